// The live display — waveform and its automatic gain, curve line, playhead and dot,
// gate-mode drawing, bar length, and payloads with wrong or missing keys.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setup, attr, near, handles, curvePoint, X, yAt } from "./harness.mjs";

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

const wavePaths = (page) =>
  page.$$eval("#wave path", (ps) => ps.map((p) => ({ d: p.getAttribute("d"), stroke: p.getAttribute("stroke") })));

// Half-heights of the bars of one band path: [{x, a}]
function bars(d) {
  const out = [];
  const re = /M([\d.]+) ([\d.]+)L([\d.]+) ([\d.]+)/g;
  let m;
  while ((m = re.exec(d))) out.push({ x: +m[1], a: (+m[4] - +m[2]) / 2, top: +m[2], bottom: +m[4] });
  return out;
}

// One bin at `peak` in the low band, the rest silent.
const onePeak = (peak, bin = 64) => {
  const wlo = new Array(128).fill(0);
  wlo[bin] = peak;
  return { wlo, whi: new Array(128).fill(0) };
};

test("waveform: two persistent paths, highs under lows, one bar per audible bin", async () => {
  const { page, native, context } = await env.open();
  const wlo = Array.from({ length: 128 }, (_, k) => (k % 2 ? 0.3 : 0.001));
  const whi = Array.from({ length: 128 }, (_, k) => (k < 64 ? 0.2 : 0));
  await native.live({ wlo, whi });
  let p = await wavePaths(page);
  assert.equal(p.length, 2);
  assert.equal(p[0].stroke, "rgba(126,170,255,0.34)");
  assert.equal(p[1].stroke, "rgba(255,120,146,0.62)");
  const attrs = await page.$$eval("#wave path", (ps) => ps.map((x) => [x.getAttribute("fill"), x.getAttribute("stroke-width"), x.getAttribute("stroke-linecap")]));
  assert.deepEqual(attrs, [["none", "5", "round"], ["none", "5", "round"]]);
  const lo = bars(p[1].d);
  const hi = bars(p[0].d);
  assert.equal(lo.length, 64, "bins below 0.4 of half-height are left out");
  assert.equal(hi.length, 64);
  assert.equal(lo[0].x, +X(1 / 127).toFixed(1));
  assert.equal(hi[0].x, +X(0).toFixed(1));
  for (const b of lo) assert.equal(+(b.top + b.bottom).toFixed(1), 316, "centred on 158");
  assert.match(p[1].d, /^M\d+\.\d \d+\.\dL\d+\.\d \d+\.\d/);
  // the elements are reused frame after frame
  await page.evaluate(() => { window.__firstPath = document.querySelector("#wave path"); });
  await native.live({ wlo, whi });
  assert.ok(await page.evaluate(() => document.querySelector("#wave path") === window.__firstPath));
  assert.equal(await page.locator("#wave path").count(), 2);
  await context.close();
});

test("waveform scale: approaches 0.82 / peak at 0.08 per frame, held in 0.25..3.2; silence changes nothing", async () => {
  const { page, native, context } = await env.open();
  const silent = { wlo: new Array(128).fill(0), whi: new Array(128).fill(0) };
  for (let i = 0; i < 3; i++) await native.live(silent);
  assert.equal((await wavePaths(page)).map((p) => p.d).join(""), "", "silence draws no bars");
  // peak 0.41: target 2.0; from 1: 1.08 after one frame, about 1.566 after ten
  let scale = 1;
  for (let i = 1; i <= 10; i++) {
    await native.live(onePeak(0.41));
    scale += (2 - scale) * 0.08;
    const [b] = bars((await wavePaths(page))[1].d);
    near(b.a, Math.min(1, 0.41 * scale) * 104, 0.06, `frame ${i}`);
    if (i === 1) near(scale, 1.08, 1e-12);
  }
  near(scale, 1.566, 1e-3);
  // silence again: the scale holds
  await native.live(silent);
  await native.live(onePeak(0.41));
  scale += (2 - scale) * 0.08;
  near(bars((await wavePaths(page))[1].d)[0].a, 0.41 * scale * 104, 0.06, "after silence");
  await context.close();
});

test("waveform scale: a quiet peak of 0.2 pushes towards 3.2, a loud one of 4 towards 0.25", async () => {
  let { page, native, context } = await env.open();
  await native.live(onePeak(0.2));
  near(bars((await wavePaths(page))[1].d)[0].a, 0.2 * (1 + (3.2 - 1) * 0.08) * 104, 0.06);
  await context.close();
  ({ page, native, context } = await env.open());
  const loud = onePeak(4);
  loud.whi[10] = 0.5;
  await native.live(loud);
  const s = 1 + (0.25 - 1) * 0.08;
  const [p0, p1] = await wavePaths(page);
  near(bars(p1.d)[0].a, 104, 1e-9, "clamped to the full half-height");
  near(bars(p0.d)[0].a, 0.5 * s * 104, 0.06, "the high band takes the same scale");
  await context.close();
});

test("smooth mode: each frame draws the processor's 160 samples as line and fill", async () => {
  const { page, native, context } = await env.open();
  const curve = Array.from({ length: 160 }, (_, i) => i / 159);
  await native.live({ curve });
  const line = await attr(page, "#curveLinePath", "d");
  const pts = line.split(" ");
  assert.equal(pts.length, 160);
  assert.equal(pts[0], `M${X(0).toFixed(1)},${yAt(0).toFixed(1)}`);
  assert.equal(pts[79], `L${X(79 / 159).toFixed(1)},${yAt(79 / 159).toFixed(1)}`);
  assert.equal(pts[159], `L${X(1).toFixed(1)},${yAt(1).toFixed(1)}`);
  const fill = await attr(page, "#curveFillPath", "d");
  assert.ok(fill.startsWith("M26.0,286.0 L26.0,286.0 L"));
  assert.ok(fill.endsWith("L834.0,24.0 L834.0,286.0 Z"));
  // the real playing curve (Classic) begins and ends at 0, rises to nearly 1 before its end
  await native.live({});
  const real = await native.playingCurve();
  assert.equal(real.length, 160);
  assert.equal(real[0], real[159]);
  assert.ok(real[158] > 0.99);
  assert.equal((await attr(page, "#curveLinePath", "d")).split(" ")[158], `L${X(158 / 159).toFixed(1)},${yAt(real[158]).toFixed(1)}`);
  await context.close();
});

test("playhead: line at X(phase), dot on the sample at or before it, without interpolation", async () => {
  const { page, native, context } = await env.open();
  const curve = Array.from({ length: 160 }, (_, i) => i / 159);
  const cases = [
    { phase: 0.5, index: 79 },
    { phase: 1, index: 159 },
    { phase: -0.2, index: 0 },
    { phase: 0.999, index: 158 },
    { phase: 0.25, index: 39 },
  ];
  for (const c of cases) {
    await native.live({ phase: c.phase, curve });
    assert.equal(await attr(page, "#playhead", "x1"), X(c.phase).toFixed(1), `phase ${c.phase}`);
    assert.equal(await attr(page, "#playhead", "x2"), X(c.phase).toFixed(1));
    assert.equal(await attr(page, "#playDot", "cx"), X(c.phase).toFixed(1));
    assert.equal(await attr(page, "#playDot", "cy"), yAt(curve[c.index]).toFixed(1), `phase ${c.phase} -> sample ${c.index}`);
  }
  assert.equal(await attr(page, "#playhead", "y1"), "10");
  assert.equal(await attr(page, "#playhead", "y2"), "290");
  // without a curve the line moves and the dot stays
  await native.live({ phase: 0.75, curve: "nope" });
  assert.equal(await attr(page, "#playhead", "x1"), X(0.75).toFixed(1));
  assert.equal(await attr(page, "#playDot", "cx"), X(0.25).toFixed(1));
  await context.close();
});

test("gate mode: every frame draws the editor's own gate; the dot still reads the processor's samples", async () => {
  const { page, native, context } = await env.open({ params: { rate: "1/4" } });
  await page.locator("#gateTile").click();
  await native.idle();
  const gate = "M26.0,286.0 L228.0,286.0 L228.0,24.0 L430.0,24.0 L430.0,286.0 L632.0,286.0 L632.0,24.0 L834.0,24.0";
  assert.equal(await attr(page, "#curveLinePath", "d"), gate);
  const curve = Array.from({ length: 160 }, () => 0.5);
  await native.live({ phase: 0.3, curve });
  assert.equal(await attr(page, "#curveLinePath", "d"), gate);
  assert.equal(await attr(page, "#curveFillPath", "d"), `M26.0,286.0 ${gate.replace("M", "L")} L834.0,286.0 Z`);
  assert.equal(await attr(page, "#playDot", "cy"), yAt(0.5).toFixed(1));
  assert.equal(await page.locator("#handles circle").count(), 4);
  await context.close();
});

test("bar length: a 3/4 bar gives the next gate three towers at 1/4; a bad bar length keeps the last", async () => {
  const { page, native, context } = await env.open({ params: { rate: "1/4" } });
  await native.live({ barQuarters: 3 });
  await native.live({ barQuarters: 0 });
  await native.live({ barQuarters: "4" });
  await native.emit("liveState", { phase: 0.1 });          // no barQuarters at all
  await page.locator("#gateTile").click();
  await native.idle();
  const nodes = (await native.invokes("setCustomCurve")).pop().params[0];
  assert.deepEqual(nodes.map((n) => n[1]), [0, 1, 0]);
  near(nodes.map((n) => n[0]), [0, 1 / 3, 2 / 3], 1e-12);
  await context.close();
});

test("payloads with missing or wrong keys change only what they carry; none breaks the page", async () => {
  const { page, native, errors, context } = await env.open();
  await native.live({ phase: 0.5, wlo: onePeak(0.5).wlo, whi: onePeak(0.5).whi });
  const before = {
    line: await attr(page, "#curveLinePath", "d"),
    x: await attr(page, "#playhead", "x1"),
    wave: (await wavePaths(page)).map((p) => p.d),
  };
  await native.emit("liveState", null);
  await native.emit("liveState", { phase: "0.9", curve: {}, wlo: "x", gain: null, sc: "yes" });
  assert.equal(await attr(page, "#curveLinePath", "d"), before.line);
  assert.equal(await attr(page, "#playhead", "x1"), before.x);
  assert.deepEqual((await wavePaths(page)).map((p) => p.d), before.wave);
  // an empty wlo list draws nothing; an empty curve neither
  await native.emit("liveState", { wlo: [], whi: [], curve: [] });
  assert.deepEqual((await wavePaths(page)).map((p) => p.d), before.wave);
  assert.equal(await attr(page, "#curveLinePath", "d"), before.line);
  // text with quotes and backslashes survives JUCE's escaping
  await native.emit("liveState", { phase: 0.2, note: "it's a \"test\" \\ ok" });
  assert.equal(await attr(page, "#playhead", "x1"), X(0.2).toFixed(1));
  assert.deepEqual(errors, []);
  assert.deepEqual(await native.pageErrors(), []);
  await context.close();
});

test("handles are redrawn by every frame, in step with the nodes", async () => {
  const { page, native, context } = await env.open();
  await page.evaluate(() => { document.getElementById("handles").innerHTML = ""; });
  await native.live({});
  assert.equal((await handles(page)).length, 4);
  const p = await curvePoint(page, 0.5, 0.72);
  await page.mouse.dblclick(p.x, p.y);            // delete Classic's third node
  await native.live({});
  assert.equal((await handles(page)).length, 3);
  await context.close();
});
