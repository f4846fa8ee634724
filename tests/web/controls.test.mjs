// Every control in both directions, page -> parameter and parameter -> page.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setup, centre, hasClass, attr, near } from "./harness.mjs";

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

const style = (page, id, prop) => page.evaluate(([i, p]) => document.getElementById(i).style[p], [id, prop]);
const pct = async (page, id, prop) => parseFloat(await style(page, id, prop));

async function dragBy(page, selector, dx, dy) {
  const c = await centre(page, selector);
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(c.x + dx, c.y + dy, { steps: 5 });
  await page.mouse.up();
}

function mixVisual(n) {
  const a = ((135 + 270 * n) * Math.PI) / 180;
  return { dash: `${(n * 471).toFixed(1)} 628`, cx: (116 + 100 * Math.cos(a)).toFixed(1), cy: (116 + 100 * Math.sin(a)).toFixed(1) };
}

test("mix knob: host automation moves arc, dot and readout", async () => {
  const { page, native, context } = await env.open();
  assert.equal(await page.locator("#mixVal").textContent(), "100%");
  await native.setParam("mix", 0.3);
  const v = mixVisual(Math.fround(0.3));
  assert.equal(await page.locator("#mixVal").textContent(), "30%");
  assert.equal(await attr(page, "#mixArc", "stroke-dasharray"), v.dash);
  assert.equal(await attr(page, "#mixDot", "cx"), v.cx);
  assert.equal(await attr(page, "#mixDot", "cy"), v.cy);
  await context.close();
});

test("mix knob: vertical drags, 200 window pixels for the whole range, as one gesture", async () => {
  const { page, native, context } = await env.open({ params: { mix: 0.3 } });
  await dragBy(page, "#mixKnob", 0, -100);
  await native.idle();
  near(await native.value("mix"), 0.8, 1e-4);
  assert.equal(await page.locator("#mixVal").textContent(), "80%");
  const g = await native.gestures("mix");
  assert.deepEqual(g.map((x) => x.type), ["start", "end"]);
  const ch = await native.changes("mix");
  assert.ok(ch.length >= 1 && ch.every((c) => c.gesture), "every change inside the gesture");
  await dragBy(page, "#mixKnob", 0, -300);
  await native.idle();
  assert.equal(await native.value("mix"), 1);
  await dragBy(page, "#mixKnob", 0, 500);
  await native.idle();
  assert.equal(await native.value("mix"), 0);
  assert.equal(await page.locator("#mixVal").textContent(), "0%");
  // the drag goes on outside the knob and ends on the next pointer up anywhere
  const c = await centre(page, "#mixKnob");
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(c.x + 300, c.y - 40, { steps: 4 });
  await page.mouse.up();
  await page.mouse.move(c.x + 300, c.y - 150, { steps: 2 });
  await native.idle();
  near(await native.value("mix"), 0.2, 1e-4);
  await context.close();
});

test("mix knob: the same drag spans the same range whatever the page's scale", async () => {
  const { page, native, context } = await env.open({ params: { mix: 0 }, viewport: { width: 520, height: 252 } });
  await dragBy(page, "#mixKnob", 0, -50);
  await native.idle();
  near(await native.value("mix"), 0.25, 1e-4);
  await context.close();
});

test("mix knob: double-click sets 100 %", async () => {
  const { page, native, context } = await env.open({ params: { mix: 0.2 } });
  const c = await centre(page, "#mixKnob");
  await page.mouse.dblclick(c.x, c.y);
  await native.idle();
  assert.equal(await native.value("mix"), 1);
  assert.equal(await page.locator("#mixVal").textContent(), "100%");
  assert.equal(await attr(page, "#mixArc", "stroke-dasharray"), "471.0 628");
  await context.close();
});

test("tracks: a press jumps to the pressed point, a drag follows, host changes show", async () => {
  const { page, native, context } = await env.open();
  const b = await page.locator("#bandTrack").boundingBox();
  const y = b.y + b.height / 2;
  await page.mouse.move(b.x + b.width * 0.25, y);
  await page.mouse.down();
  await native.idle();
  near(await native.value("band"), 0.25, 0.01);
  near(await pct(page, "bandFill", "width"), 25, 1);
  await page.mouse.move(b.x + b.width * 0.75, y + 40, { steps: 4 });
  await native.idle();
  near(await native.value("band"), 0.75, 0.01);
  await page.mouse.move(b.x + b.width * 2, y, { steps: 2 });
  await page.mouse.up();
  await native.idle();
  assert.equal(await native.value("band"), 1);
  assert.equal(await style(page, "bandFill", "width"), "100%");
  assert.equal(await style(page, "bandHandle", "left"), "100%");
  assert.deepEqual((await native.gestures("band")).map((g) => g.type), ["start", "end"]);
  // host automation of swing
  await native.setParam("swing", 0.4);
  near(await pct(page, "swingFill", "width"), 40, 1e-3);
  near(await pct(page, "swingHandle", "left"), 40, 1e-3);
  await context.close();
});

test("nudge track: bipolar fill around the centre, double-click returns to no nudge", async () => {
  const { page, native, context } = await env.open();
  assert.equal(await style(page, "nudgeFill", "width"), "0%");
  assert.equal(await style(page, "nudgeHandle", "left"), "50%");
  await native.setParam("nudge", -0.25);            // normalised 0.25
  assert.equal(await style(page, "nudgeFill", "left"), "25%");
  assert.equal(await style(page, "nudgeFill", "width"), "25%");
  await native.setParam("nudge", 0.25);             // normalised 0.75
  assert.equal(await style(page, "nudgeFill", "left"), "50%");
  assert.equal(await style(page, "nudgeFill", "width"), "25%");
  const b = await page.locator("#nudgeTrack").boundingBox();
  await page.mouse.click(b.x + b.width * 0.1, b.y + b.height / 2);
  await native.idle();
  near(await native.value("nudge"), -0.4, 0.01);
  await page.mouse.dblclick(b.x + b.width * 0.9, b.y + b.height / 2);
  await native.idle();
  assert.equal(await native.value("nudge"), 0);
  assert.equal(await style(page, "nudgeHandle", "left"), "50%");
  await context.close();
});

test("band and swing tracks have no double-click action: it sets the value under the pointer", async () => {
  const { page, native, context } = await env.open();
  const b = await page.locator("#swingTrack").boundingBox();
  await page.mouse.dblclick(b.x + b.width * 0.3, b.y + b.height / 2);
  await native.idle();
  near(await native.value("swing"), 0.3, 0.01);
  await context.close();
});

test("rate segment: a click lights its option only when the relay reports back", async () => {
  const { page, native, context } = await env.open();
  assert.ok(await hasClass(page, '[data-rate="1/4"]', "on"));
  const litAtClick = await page.evaluate(() => {
    const o = document.querySelector('[data-rate="1/8"]');
    o.click();
    return o.classList.contains("on");
  });
  assert.equal(litAtClick, false);
  await native.idle();
  assert.equal(await native.choiceText("rate"), "1/8");
  assert.ok(await hasClass(page, '[data-rate="1/8"]', "on"));
  assert.equal(await page.locator("#rateSeg .opt.on").count(), 1);
  // host automation
  await native.setParam("rate", "1/1");
  assert.ok(await hasClass(page, '[data-rate="1/1"]', "on"));
  assert.equal(await page.locator("#rateSeg .opt.on").count(), 1);
  await context.close();
});

test("trigger segment follows both ways", async () => {
  const { page, native, context } = await env.open();
  assert.ok(await hasClass(page, '[data-trig="SYNC"]', "on"));
  await page.locator('[data-trig="MIDI"]').click();
  await native.idle();
  assert.equal(await native.choiceText("trigger"), "MIDI");
  assert.ok(await hasClass(page, '[data-trig="MIDI"]', "on"));
  await native.setParam("trigger", "AUDIO");
  assert.ok(await hasClass(page, '[data-trig="AUDIO"]', "on"));
  assert.equal(await page.locator("#trigSeg .opt.on").count(), 1);
  await context.close();
});

test("rate modifier: two toggles over Straight, Triplet and Dotted", async () => {
  const { page, native, context } = await env.open();
  assert.equal(await page.locator("#modSeg .opt.on").count(), 0);
  await page.locator('[data-mod="Triplet"]').click();
  await native.idle();
  assert.equal(await native.choiceText("ratemod"), "Triplet");
  assert.ok(await hasClass(page, '[data-mod="Triplet"]', "on"));
  await page.locator('[data-mod="Triplet"]').click();          // clicking the lit one: Straight
  await native.idle();
  assert.equal(await native.choiceText("ratemod"), "Straight");
  assert.equal(await page.locator("#modSeg .opt.on").count(), 0);
  await native.setParam("ratemod", "Triplet");
  await page.locator('[data-mod="Dotted"]').click();           // the other one: straight to Dotted
  await native.idle();
  assert.equal(await native.choiceText("ratemod"), "Dotted");
  assert.ok(await hasClass(page, '[data-mod="Dotted"]', "on"));
  assert.ok(!(await hasClass(page, '[data-mod="Triplet"]', "on")));
  assert.equal(await page.locator("#modSeg").getAttribute("title"), "rhythm: T = triplet, dot = dotted");
  await context.close();
});

test("dynamic button and LED: toggled by click and by the host; the LED swells with the duck", async () => {
  const { page, native, context } = await env.open();
  const led = (prop) => page.evaluate((p) => document.querySelector("#dynBtn .led").style[p], prop);
  assert.ok(await hasClass(page, "#dynBtn", "off"));
  assert.equal(await led("transform"), "scale(0.9)");
  await native.live({ gain: 0.4 });
  assert.equal(await led("transform"), "scale(0.9)", "off: the LED stays small");
  assert.equal(await led("boxShadow"), "none");
  await page.locator("#dynBtn").click();
  await native.idle();
  assert.equal(await native.value("dynamic"), true);
  assert.ok(!(await hasClass(page, "#dynBtn", "off")));
  assert.equal(await led("transform"), "scale(1)");   // rendered with duck 0: "scale(1.000)"
  await native.live({ gain: 0.4 });
  assert.equal(await led("transform"), "scale(1.42)");
  const shadow = await led("boxShadow");
  assert.match(shadow, /16px/);
  assert.match(shadow, /rgba\(255, 236, 180, 0\.82\)/);
  await native.live({ gain: "loud" });                 // not a number: duck 0
  assert.equal(await led("transform"), "scale(1)");
  await native.setParam("dynamic", false);
  assert.ok(await hasClass(page, "#dynBtn", "off"));
  assert.equal(await led("transform"), "scale(0.9)");
  await page.locator("#dynBtn").click();
  await page.locator("#dynBtn").click();
  await native.idle();
  assert.equal(await native.value("dynamic"), false);
  await context.close();
});

test("sidechain dot: lit exactly when liveState says sc, whatever the trigger", async () => {
  const { page, native, context } = await env.open({ params: { trigger: "MIDI" } });
  assert.ok(!(await hasClass(page, "#scDot", "lit")));
  await native.live({ sc: true });
  assert.ok(await hasClass(page, "#scDot", "lit"));
  await native.live({ sc: false });
  assert.ok(!(await hasClass(page, "#scDot", "lit")));
  await native.live({ sc: 1 });                         // not a boolean true
  assert.ok(!(await hasClass(page, "#scDot", "lit")));
  await context.close();
});

test("an option whose text is not among the relay's choices is never lit and does nothing", async () => {
  const { page, native, context } = await env.open({ params: { rate: "1/16" } });
  assert.ok(await hasClass(page, '[data-rate="1/16"]', "on"));
  // the relay's choices without "1/16": index 0 is now "1/32"
  await native.emit("__juce__comboBoxrate", { eventType: "propertiesChanged", name: "Rate", parameterIndex: 3,
    choices: ["1/32", "1/8", "1/4", "1/2", "1/1"] });
  assert.equal(await page.locator("#rateSeg .opt.on").count(), 0);
  await page.locator('[data-rate="1/16"]').click();
  await native.idle();
  assert.deepEqual(await native.changes("rate"), []);
  await page.locator('[data-rate="1/2"]').click();
  await native.idle();
  assert.equal(await native.choiceText("rate"), "1/2");
  await context.close();
});
