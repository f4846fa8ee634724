// The page's layout numbers live in tandrel.js's GEOM table. index.html repeats a few of them so
// the page looks right before the script runs; they must be the same numbers.

import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { WEB_DIR } from "./harness.mjs";

const script = fs.readFileSync(path.join(WEB_DIR, "tandrel.js"), "utf8");
const html = fs.readFileSync(path.join(WEB_DIR, "index.html"), "utf8");
const literal = script.match(/^const GEOM = (\{[\s\S]*?^\});/m);
const GEOM = new Function(`return ${literal[1]};`)();

const attrsOf = (tagPattern) =>
  [...html.matchAll(tagPattern)].map((m) =>
    Object.fromEntries([...m[0].matchAll(/([\w-]+)="([^"]*)"/g)].map((a) => [a[1], a[2]])));

test("geometry: the markup's display, knob and tile numbers are the script's", () => {
  const { display, knob, icon } = GEOM;
  const [svg] = attrsOf(/<svg id="display"[^>]*>/g);
  assert.equal(svg.viewBox, `0 0 ${display.width} ${display.height}`);

  assert.match(html, new RegExp(`<svg viewBox="0 0 ${2 * knob.c} ${2 * knob.c}">`));
  const rings = attrsOf(/<circle (?:id="mixArc" )?cx="\d+" cy="\d+" r="\d+"[^>]*>/g);
  assert.equal(rings.length, 2);
  for (const ring of rings) assert.deepEqual([ring.cx, ring.cy, ring.r].map(Number), [knob.c, knob.c, knob.r]);
  const [arc] = rings.filter((r) => r.id === "mixArc");
  assert.equal(arc.transform, `rotate(${knob.startDeg} ${knob.c} ${knob.c})`);

  const tileBoxes = [...html.matchAll(/<div class="tile"[^>]*><svg viewBox="([^"]*)"/g)].map((m) => m[1]);
  assert.ok(tileBoxes.length >= 6);
  for (const box of tileBoxes) assert.equal(box, `0 0 ${icon.width} ${icon.height}`);
});
