// Screenshots of the page after a few liveState frames: the editor's default 960 x 464 with a
// smooth curve and its waveform, the same in gate mode, and the smallest and largest editor
// sizes. Each picture is checked where the DOM cannot tell: that the curve line drawn in it runs
// where the playing curve (or the painted gate) lies once the display is stretched and the page
// scaled, and that the playhead's dot sits on it. The pictures stay in $TANDREL_SCREENSHOT_DIR
// (default build/web-screenshots/) for people to look at.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { setup, ensureScreenshotDir, waveFor, curvePoint, X, yAt } from "./harness.mjs";
import { decodePng } from "./png.mjs";

let env;
let dir;
before(async () => {
  env = await setup();
  dir = ensureScreenshotDir();
});
after(async () => { await env.close(); });

// A few frames as the editor would send them: the playhead moving, the gain on the curve, the
// waveform ducking with it. Resolves to the last frame's phase.
async function frames(native, count, { from = 0.1, step = 0.045, sc = true, bar = 4 } = {}) {
  const curve = await native.playingCurve();
  let phase = from;
  for (let i = 0; i < count; i++) {
    phase = (from + i * step) % 1;
    const gain = curve[Math.min(159, Math.floor(phase * 159))];
    await native.live({ phase, gain, ...waveFor(curve), sc, barQuarters: bar });
  }
  return phase;
}

async function shoot(page, name, size) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const file = path.join(dir, name);
  await page.screenshot({ path: file });
  const png = decodePng(fs.readFileSync(file));
  assert.deepEqual({ width: png.width, height: png.height }, size);
  return png;
}

// How strongly a pixel leans to the curve line's colours (its stroke gradient runs from #ff9a52
// to #ff7e96): in any column of the display the line is the most saturated warm pixel, ahead of
// the waveform's translucent bars, the fill below the line and the page's pastels.
const warmth = ([r, g, b]) => r - Math.min(g, b);

// Checks the picture's curve line against the expected line, given as points in display units
// [[x, y], ...] ascending in x (vertical steps as two points with the same x). In each checked
// column, away from the node handles and the playhead's dot (drawn in the same coral), the
// warmest pixel of the display lies within a few pixels of where the expected line crosses that
// column.
async function checkCurveLine(png, page, expected, avoidX, what) {
  const box = await page.locator("#display").boundingBox();
  const sx = box.width / 860;
  const sy = box.height / 300;
  const screen = expected.map(([x, y]) => [box.x + x * sx, box.y + y * sy]);
  const pad = 2 + 3 * Math.max(sx, sy);
  const avoid = avoidX.map((x) => box.x + x * sx);
  const yRange = (x0, x1) => {
    let lo = Infinity;
    let hi = -Infinity;
    for (let i = 0; i + 1 < screen.length; i++) {
      const [ax, ay] = screen[i];
      const [bx, by] = screen[i + 1];
      if (bx < x0 || ax > x1) continue;
      const at = (x) => (bx === ax ? ay : ay + ((Math.min(bx, Math.max(ax, x)) - ax) / (bx - ax)) * (by - ay));
      for (const y of bx === ax ? [ay, by] : [at(x0), at(x1)]) {
        lo = Math.min(lo, y);
        hi = Math.max(hi, y);
      }
    }
    return [lo - pad, hi + pad];
  };
  let checked = 0;
  for (let k = 1; k < 40; k++) {
    const x = Math.round(box.x + X(k / 40) * sx);
    if (avoid.some((a) => Math.abs(a - x) < 14 * sx + 3)) continue;
    const [lo, hi] = yRange(x - 1, x + 1);
    let best = { y: -1, w: -1 };
    for (let y = Math.ceil(box.y); y < box.y + box.height && y < png.height; y++) {
      const w = warmth(png.pixel(x, y));
      if (w > best.w) best = { y, w };
    }
    assert.ok(best.y >= lo && best.y <= hi && best.w >= 50,
      `${what}: the line at x ${x} is at y ${best.y} (warmth ${best.w}), expected y ${lo.toFixed(1)}..${hi.toFixed(1)}`);
    checked++;
  }
  assert.ok(checked >= 20, `${what}: only ${checked} columns checked`);
}

// The playhead's dot (#ff7e96) is drawn at the processor's curve sample at or before the phase.
async function checkPlayDot(png, page, curve, phase, what) {
  const box = await page.locator("#display").boundingBox();
  const index = Math.min(curve.length - 1, Math.floor(phase * (curve.length - 1)));
  const x = box.x + (X(phase) / 860) * box.width;
  const y = box.y + (yAt(curve[index]) / 300) * box.height;
  const [r, g, b] = png.pixel(x, y);
  assert.ok(r >= 245 && Math.abs(g - 126) <= 12 && Math.abs(b - 150) <= 12,
    `${what}: the dot's centre (${x.toFixed(1)}, ${y.toFixed(1)}) is rgb(${r},${g},${b})`);
}

const handleXs = (page) =>
  page.$$eval("#handles circle.node", (cs) => cs.map((c) => +c.getAttribute("cx")));

const smoothLine = (curve) => curve.map((v, i) => [X(i / (curve.length - 1)), yAt(v)]);

test("screenshot 960x464: the smooth curve, its waveform and the playhead", async () => {
  const { page, native, errors, context } = await env.open({
    params: { mix: 0.79, band: 0.62, swing: 0.18, nudge: 0.08, dynamic: true, trigger: "AUDIO", curve: "Classic" },
    userShapes: [
      { nodes: [[0, 0.1], [0.35, 0.2], [0.6, 0.9], [1, 1]], interp: "smooth" },
      { nodes: [[0, 1], [0.25, 0], [0.5, 1], [0.75, 0]], interp: "step" },
    ],
  });
  const phase = await frames(native, 14);
  const png = await shoot(page, "960x464-smooth.png", { width: 960, height: 464 });
  const curve = await native.playingCurve();
  await checkCurveLine(png, page, smoothLine(curve), [...(await handleXs(page)), X(phase)], "960x464 smooth");
  await checkPlayDot(png, page, curve, phase, "960x464 smooth");
  assert.deepEqual(errors, []);
  await context.close();
});

test("screenshot 960x464: gate mode shows the painted towers", async () => {
  const { page, native, errors, context } = await env.open({ params: { rate: "1/8", mix: 1, dynamic: false } });
  await page.locator("#gateTile").click();
  await native.idle();
  // Shift-paint a few towers lower
  await page.keyboard.down("Shift");
  for (const [p, v] of [[0.06, 0.15], [0.31, 0.55], [0.56, 0.3], [0.81, 0.7]]) {
    const a = await curvePoint(page, p, v);
    await page.mouse.click(a.x, a.y);
  }
  await page.keyboard.up("Shift");
  await native.idle();
  const phase = await frames(native, 11, { from: 0.3, step: 0.03, sc: false });
  const png = await shoot(page, "960x464-gate.png", { width: 960, height: 464 });
  // the gate as the processor holds it: eight towers, the painted ones at their levels
  const { nodes, interp } = await native.customCurve();
  assert.equal(interp, "step");
  const levels = nodes.map(([, y]) => y);
  assert.equal(levels.length, 8);
  [0.15, 1, 0.55, 1, 0.3, 1, 0.7, 1].forEach((v, i) => assert.ok(Math.abs(levels[i] - v) < 0.01, `tower ${i}: ${levels[i]}`));
  const gate = [];
  nodes.forEach(([x, y], i) => {
    if (i > 0) gate.push([X(x), yAt(nodes[i - 1][1])]);
    gate.push([X(x), yAt(y)]);
  });
  gate.push([X(1), yAt(levels[7])]);
  await checkCurveLine(png, page, gate, [...(await handleXs(page)), X(phase)], "960x464 gate");
  await checkPlayDot(png, page, await native.playingCurve(), phase, "960x464 gate");
  assert.deepEqual(errors, []);
  await context.close();
});

test("screenshots at the smallest and largest editor sizes: the scaled page draws the curve in place", async () => {
  for (const size of [{ width: 520, height: 252 }, { width: 1600, height: 780 }]) {
    const { page, native, context } = await env.open({ viewport: size, params: { curve: "Drop" } });
    const phase = await frames(native, 8);
    const name = `${size.width}x${size.height}`;
    const png = await shoot(page, `${name}-smooth.png`, size);
    const curve = await native.playingCurve();
    await checkCurveLine(png, page, smoothLine(curve), [...(await handleXs(page)), X(phase)], name);
    await context.close();
  }
});
