// Screenshots of the page after a few liveState frames, for people to look at: the editor's
// default 960 x 464 with a smooth curve and its waveform, the same in gate mode, and the smallest
// and largest editor sizes. Written to $TANDREL_SCREENSHOT_DIR (default build/web-screenshots/).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { setup, ensureScreenshotDir, waveFor, curvePoint } from "./harness.mjs";

let env;
let dir;
before(async () => {
  env = await setup();
  dir = ensureScreenshotDir();
});
after(async () => { await env.close(); });

function pngSize(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.toString("latin1", 1, 4), "PNG", `${file} is a PNG`);
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
}

// A few frames as the editor would send them: the playhead moving, the gain on the curve, the
// waveform ducking with it.
async function frames(native, count, { from = 0.1, step = 0.045, sc = true, bar = 4 } = {}) {
  const curve = await native.playingCurve();
  for (let i = 0; i < count; i++) {
    const phase = (from + i * step) % 1;
    const gain = curve[Math.min(159, Math.floor(phase * 159))];
    await native.live({ phase, gain, ...waveFor(curve), sc, barQuarters: bar });
  }
}

async function shoot(page, name, size) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const file = path.join(dir, name);
  await page.screenshot({ path: file });
  assert.deepEqual(pngSize(file), size);
  return file;
}

test("screenshot 960x464: smooth curve with waveform", async () => {
  const { page, native, errors, context } = await env.open({
    params: { mix: 0.79, band: 0.62, swing: 0.18, nudge: 0.08, dynamic: true, trigger: "AUDIO", curve: "Classic" },
    userShapes: [
      { nodes: [[0, 0.1], [0.35, 0.2], [0.6, 0.9], [1, 1]], interp: "smooth" },
      { nodes: [[0, 1], [0.25, 0], [0.5, 1], [0.75, 0]], interp: "step" },
    ],
  });
  await frames(native, 14);
  await shoot(page, "960x464-smooth.png", { width: 960, height: 464 });
  assert.deepEqual(errors, []);
  await context.close();
});

test("screenshot 960x464: gate mode", async () => {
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
  await frames(native, 12, { from: 0.3, step: 0.03, sc: false });
  await shoot(page, "960x464-gate.png", { width: 960, height: 464 });
  assert.deepEqual(errors, []);
  await context.close();
});

test("screenshots at the smallest and largest editor sizes", async () => {
  for (const size of [{ width: 520, height: 252 }, { width: 1600, height: 780 }]) {
    const { page, native, context } = await env.open({ viewport: size, params: { curve: "Drop" } });
    await frames(native, 8);
    await shoot(page, `${size.width}x${size.height}-smooth.png`, size);
    await context.close();
  }
});
