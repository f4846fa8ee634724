// The page shell, its start-up order and native calls, fit scaling, and the page with
// no bridge at all.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { setup, centre, hasClass, attr, near, newContext, openPage, startResourceServer, RESOURCE_FILES } from "./harness.mjs";

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

const RELAYS = [
  "__juce__slidermix", "__juce__sliderband", "__juce__sliderswing", "__juce__slidernudge",
  "__juce__toggledynamic",
  "__juce__comboBoxrate", "__juce__comboBoxratemod", "__juce__comboBoxcurve", "__juce__comboBoxtrigger",
];

test("start-up: every relay asks for its state, then the three getters go out in order, then liveState is heard", async () => {
  const { page, native, errors, context } = await env.open();
  const msgs = await native.messages();
  const ids = msgs.map((m) => (m.eventId === "__juce__invoke" ? `invoke:${m.payload.name}` : `${m.eventId}:${m.payload.eventType}`));
  assert.deepEqual(ids, [
    ...RELAYS.map((r) => `${r}:requestInitialUpdate`),
    "invoke:getCustomCurve",
    "invoke:getShapes",
    "invoke:getUserShapes",
  ]);
  for (const m of msgs.filter((x) => x.eventId === "__juce__invoke")) assert.deepEqual(m.payload.params, []);
  assert.equal(await page.evaluate(() => window.__tandrelNative.liveListeners()), 1);
  assert.deepEqual(await native.dropped(), []);
  assert.deepEqual(errors, []);
  assert.deepEqual(await native.pageErrors(), []);
  // the document
  assert.equal(await page.title(), "tandrel — liquid glass sidechain");
  assert.equal(await page.locator("html").getAttribute("lang"), "en");
  assert.equal(await page.evaluate(() => document.body.lastElementChild.outerHTML),
    '<script type="module" src="tandrel.js"></script>');
  // the display's frame: quarter grid lines over the full height, the floor line under level 0
  assert.equal(await attr(page, "#display", "viewBox"), "0 0 860 300");
  const lines = await page.$$eval("#display line.grid, #floorLine", (ls) =>
    ls.map((l) => ["x1", "y1", "x2", "y2"].map((a) => l.getAttribute(a)).join(" ")));
  assert.deepEqual(lines, ["215 0 215 300", "430 0 430 300", "645 0 645 300", "0 286 860 286"]);
  await context.close();
});

test("start-up: the controls show the parameters' values once the relays have answered", async () => {
  const { page, context } = await env.open({
    params: { mix: 0.5, rate: "1/8", trigger: "MIDI", ratemod: "Dotted", dynamic: true, curve: "Drop" },
  });
  assert.equal(await page.locator("#mixVal").textContent(), "50%");
  assert.ok(await hasClass(page, '[data-rate="1/8"]', "on"));
  assert.ok(!(await hasClass(page, '[data-rate="1/4"]', "on")));
  assert.ok(await hasClass(page, '[data-trig="MIDI"]', "on"));
  assert.ok(await hasClass(page, '[data-mod="Dotted"]', "on"));
  assert.ok(!(await hasClass(page, "#dynBtn", "off")));
  assert.ok(await hasClass(page, "#tiles .tile:nth-child(3)", "on"));
  await context.close();
});

test("start-up never waits for an answer: with no native call answering the page still works", async () => {
  const { page, native, errors, context } = await env.open({
    answers: { getShapes: "never", getCustomCurve: "never", getUserShapes: "never" },
  });
  assert.deepEqual((await native.invokes()).map((c) => c.name), ["getCustomCurve", "getShapes", "getUserShapes"]);
  // stock tiles hidden but keeping their places, the gate tile shown, the user area empty
  const vis = await page.$$eval("#tiles .tile", (ts) => ts.map((t) => getComputedStyle(t).visibility));
  assert.deepEqual(vis, ["hidden", "hidden", "hidden", "hidden", "hidden", "hidden", "visible"]);
  assert.equal(await page.locator("#userTiles").innerHTML(), "");
  // stock tiles ignore clicks while their shape is missing
  await page.locator("#tiles .tile").first().click({ force: true });
  await native.idle();
  assert.equal(await native.choiceText("curve"), "Classic");
  assert.deepEqual(await native.changes("curve"), []);
  // controls work
  const k = await centre(page, "#mixKnob");
  await page.mouse.move(k.x, k.y);
  await page.mouse.down();
  await page.mouse.move(k.x, k.y + 100, { steps: 4 });
  await page.mouse.up();
  await native.idle();
  near(await native.value("mix"), 0.5, 1e-5);
  assert.equal(await page.locator("#mixVal").textContent(), "50%");
  assert.deepEqual(errors, []);
  await context.close();
});

test("getShapes: the stock tiles appear when it answers, with the current shape lit and its nodes shown", async () => {
  const { page, native, context } = await env.open({ answers: { getShapes: "hold" } });
  assert.equal(await page.locator("#handles circle").count(), 0);
  assert.equal(await page.locator("#tiles .tile.hidden").count(), 6);
  await native.release("getShapes");
  assert.equal(await page.locator("#tiles .tile.hidden").count(), 0);
  assert.ok(await hasClass(page, "#tiles .tile:nth-child(1)", "on"));
  assert.equal(await page.locator("#tiles .tile.on").count(), 1);
  assert.equal(await page.locator("#handles circle.node").count(), 4);
  await context.close();
});

test("static content shows until the script has bound the controls", async () => {
  const { browser } = env;
  const context = await newContext(browser, { viewport: { width: 960, height: 464 } });
  const page = await context.newPage();
  await page.route("**/tandrel.js", (r) => r.abort());
  await page.goto(env.server.url);
  assert.equal(await page.locator("#mixVal").textContent(), "79%");
  assert.equal(await attr(page, "#mixArc", "stroke-dasharray"), "372 380");
  assert.equal(await attr(page, "#mixDot", "cx"), "214");
  assert.equal(await attr(page, "#playhead", "x1"), "720");
  assert.equal(await attr(page, "#playDot", "cy"), "56");
  assert.match(await attr(page, "#curveLinePath", "d"), /^M -10,250 C 35,250/);
  const widths = await page.$$eval(".track .fill", (fs) => fs.map((f) => f.style.width || getComputedStyle(f).width));
  assert.equal(widths.length, 3);
  assert.equal(await page.locator("#userTiles").innerHTML(), "");
  await context.close();
});

test("fit: the 1200 x 580 window is scaled to the editor's sizes and kept centred", async () => {
  const cases = [
    { width: 960, height: 464, scale: Math.min((960 - 40) / 1200, (464 - 40) / 580) },
    { width: 520, height: 252, scale: Math.min((520 - 40) / 1200, (252 - 40) / 580) },
    { width: 1600, height: 780, scale: 1 },
    { width: 1240, height: 620, scale: 1 },
  ];
  const { page, context } = await env.open({ viewport: { width: 960, height: 464 } });
  for (const c of cases) {
    await page.setViewportSize({ width: c.width, height: c.height });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    const t = await page.evaluate(() => document.getElementById("plugin").style.transform);
    const s = +/scale\(([^)]+)\)/.exec(t)[1];
    assert.ok(Math.abs(s - c.scale) < 1e-5, `${c.width}x${c.height}: scale ${s}, expected ${c.scale}`);
    const b = await page.locator("#plugin").boundingBox();
    assert.ok(Math.abs(b.width - 1200 * c.scale) < 1, `width ${b.width}`);
    assert.ok(Math.abs(b.height - 580 * c.scale) < 1, `height ${b.height}`);
    assert.ok(Math.abs(b.x + b.width / 2 - c.width / 2) < 1, `centred horizontally at ${c.width}`);
    assert.ok(Math.abs(b.y + b.height / 2 - c.height / 2) < 1, `centred vertically at ${c.height}`);
  }
  assert.equal((await page.evaluate(() => document.getElementById("plugin").style.transform)), "scale(1)");
  await page.setViewportSize({ width: 960, height: 464 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  const t = await page.evaluate(() => document.getElementById("plugin").style.transform);
  assert.match(t, /^scale\(0\.731/);
  await context.close();
});

test("no bridge at all: the controls bind to JUCE's placeholder and work locally", async () => {
  const { page, errors, context } = await env.open({ bridge: false });
  // defaults of the state objects: sliders at 0, no segment lit, dynamic off
  assert.equal(await page.locator("#mixVal").textContent(), "0%");
  assert.equal(await page.locator(".seg .opt.on").count(), 0);
  assert.ok(await hasClass(page, "#dynBtn", "off"));
  assert.equal(await page.locator("#tiles .tile.hidden").count(), 6);
  assert.equal(await page.locator("#userTiles").innerHTML(), "");
  // the knob follows a drag locally
  const k = await centre(page, "#mixKnob");
  await page.mouse.move(k.x, k.y);
  await page.mouse.down();
  await page.mouse.move(k.x, k.y - 60, { steps: 3 });
  await page.mouse.up();
  assert.equal(await page.locator("#mixVal").textContent(), "30%");
  // a track follows a press
  const b = await page.locator("#swingTrack").boundingBox();
  await page.mouse.click(b.x + b.width * 0.75, b.y + b.height / 2);
  assert.match(await page.evaluate(() => document.getElementById("swingFill").style.width), /^75(\.\d+)?%$/);
  // segments do not light (no relay answers)
  await page.locator('[data-rate="1/8"]').click();
  assert.equal(await page.locator(".seg .opt.on").count(), 0);
  // the placeholder curve stays until a gate is painted
  const placeholder = await attr(page, "#curveLinePath", "d");
  assert.match(placeholder, /^M -10,250/);
  const d = await page.locator("#display").boundingBox();
  await page.keyboard.down("Shift");
  await page.mouse.move(d.x + d.width * 0.1, d.y + d.height * 0.8);
  await page.mouse.down();
  await page.mouse.up();
  await page.keyboard.up("Shift");
  assert.notEqual(await attr(page, "#curveLinePath", "d"), placeholder);
  assert.ok((await page.locator("#handles circle.node").count()) >= 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test("served from the four embedded resources only, looked up as the resource provider does", async () => {
  const res = await startResourceServer();
  try {
    const { page, native, errors, context } = await openPage(env.browser, res.url, {});
    const paths = res.requests.filter((r) => r !== "/favicon.ico");
    assert.deepEqual([...paths].sort(), ["/", "/js/juce/check_native_interop.js", "/js/juce/index.js", "/tandrel.js"].sort());
    assert.deepEqual((await native.invokes()).map((c) => c.name), ["getCustomCurve", "getShapes", "getUserShapes"]);
    assert.equal(await page.locator("#tiles .tile.hidden").count(), 0);
    assert.deepEqual(errors.filter((e) => !/favicon|404/.test(e)), []);
    await context.close();
  } finally {
    await res.close();
  }
});

test("the served files are plain ASCII, so the page reads the same whatever encoding a web view assumes", async () => {
  for (const [name, file] of Object.entries(RESOURCE_FILES)) {
    const bytes = fs.readFileSync(file);
    const at = bytes.findIndex((b) => b > 0x7f);
    if (at >= 0) {
      const line = bytes.subarray(0, at).toString("latin1").split("\n").length;
      assert.fail(`${name}: byte 0x${bytes[at].toString(16)} at line ${line}`);
    }
  }
  // Decoded as Windows-1252, the page's non-ASCII characters still come out right.
  const res = await startResourceServer({ charset: "windows-1252" });
  try {
    const { page, native, errors, context } = await openPage(env.browser, res.url, {
      userShapes: [{ nodes: [[0, 0], [1, 1]], interp: "smooth" }],
    });
    assert.equal(await page.evaluate(() => document.characterSet), "windows-1252");
    assert.equal(await page.title(), "tandrel \u2014 liquid glass sidechain");
    assert.equal(await page.locator('[data-mod="Dotted"]').textContent(), "\u00b7");
    assert.equal(await page.locator("#gateTile").getAttribute("title"), "gate \u2014 Shift-drag to draw towers");
    assert.equal(await page.locator("#saveBtn").textContent(), "\uff0b save shape");
    assert.equal(await page.locator("#userTiles .del").textContent(), "\u00d7");
    assert.deepEqual((await native.invokes()).map((c) => c.name), ["getCustomCurve", "getShapes", "getUserShapes"]);
    assert.deepEqual(errors.filter((e) => !/favicon|404/.test(e)), []);
    await context.close();
  } finally {
    await res.close();
  }
});
