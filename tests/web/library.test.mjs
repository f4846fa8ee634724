// Stock tiles, the gate tile and the user library (save, load, delete, previews), and
// the mended fault: a save or delete made before "getUserShapes" has answered keeps the stored
// shapes.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setup, hasClass, handles, near, curvePoint } from "./harness.mjs";

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

const sent = (native, name) => native.invokes(name);
async function lastSent(native, name) {
  const c = await sent(native, name);
  return c.length ? c[c.length - 1].params : null;
}
const HINT = 'draw a shape and click "save shape"';
const userTileCount = (page) => page.locator("#userTiles .usertile").count();
const previewPoints = async (page, i) => {
  const d = await page.locator(`#userTiles .usertile[data-u="${i}"] path`).getAttribute("d");
  return d.split(" ").map((s) => s.slice(1).split(",").map(Number));
};

test("stock tiles: icons drawn from the previews, a click selects the shape, the lit tile follows", async () => {
  const { page, native, context } = await env.open();
  const shapes = await native.shapes();
  const paths = await page.$$eval("#tiles .tile:not(.gate) path", (ps) => ps.map((p) => p.getAttribute("d")));
  assert.equal(paths.length, 6);
  shapes.forEach((s, i) => {
    const want = s.pts.map((v, k) => `${k ? "L" : "M"}${(2 + (k / 63) * 38).toFixed(1)},${(27 - Math.max(0, Math.min(1, v)) * 24).toFixed(1)}`).join(" ");
    assert.equal(paths[i], want, `tile ${i}`);
  });
  assert.match(paths[0], /^M2\.0,27\.0 /);       // Classic starts at level 0
  assert.match(paths[2], /^M2\.0,3\.0 /);        // Drop starts at level 1
  assert.equal(await page.locator("#gateTile path").getAttribute("d"), "M2,27 L11.5,27 L11.5,3 L21,3 L21,27 L30.5,27 L30.5,3 L40,3");
  assert.equal(await page.locator("#gateTile").getAttribute("title"), "gate — Shift-drag to draw towers");
  await page.locator("#tiles .tile").nth(2).click();
  await native.idle();
  assert.equal(await native.choiceText("curve"), "Drop");
  assert.ok(await hasClass(page, "#tiles .tile:nth-child(3)", "on"));
  assert.equal(await page.locator("#tiles .tile.on").count(), 1);
  near((await handles(page)).map((h) => h.x), [0, 0.32, 0.6, 1], 2e-3);
  assert.equal((await sent(native, "setCustomCurve")).length, 0, "choosing a built-in shape sends no curve");
  await native.setParam("curve", "Valley");          // host
  assert.ok(await hasClass(page, "#tiles .tile:nth-child(6)", "on"));
  assert.equal(await page.locator("#tiles .tile.on").count(), 1);
  await context.close();
});

test("gate tile: loads the starter gate and is lit exactly while Custom is in gate mode", async () => {
  const { page, native, context } = await env.open({ params: { rate: "1/4" } });
  await page.locator("#gateTile").click();
  await native.idle();
  assert.deepEqual(await lastSent(native, "setCustomCurve"), [[[0, 0], [0.25, 1], [0.5, 0], [0.75, 1]], { interp: "step" }]);
  assert.equal(await native.choiceText("curve"), "Custom");
  assert.ok(await hasClass(page, "#gateTile", "on"));
  assert.equal(await page.locator("#tiles .tile.on").count(), 1, "only the gate tile");
  // Custom in smooth mode: no tile lit
  const q = await curvePoint(page, 0.5, 0.5);
  await page.mouse.dblclick(q.x, q.y);
  await native.idle();
  assert.equal(await native.choiceText("curve"), "Custom");
  assert.equal(await page.locator("#tiles .tile.on").count(), 0);
  await context.close();
});

test("save with a built-in shape selected, load it later: Custom plays the same shape", async () => {
  const { page, native, context } = await env.open();
  assert.equal(await page.locator("#userTiles .uhint").textContent(), HINT);
  const classicCurve = await native.playingCurve();
  await page.locator("#saveBtn").click();
  await native.idle();
  const [list] = await lastSent(native, "setUserShapes");
  const classic = (await native.shapes())[0].nodes;
  assert.deepEqual(list, [{ nodes: classic, interp: "smooth" }]);
  assert.deepEqual(await native.userShapes(), list);
  assert.equal(await userTileCount(page), 1);
  assert.equal(await page.locator("#userTiles .uhint").count(), 0);
  assert.equal(await page.locator('#userTiles .usertile[data-u="0"] .del[data-del="0"]').textContent(), "×");
  // choose another shape, then load the saved one
  await page.locator("#tiles .tile").nth(3).click();
  await native.idle();
  await page.locator('#userTiles .usertile[data-u="0"]').click();
  await native.idle();
  assert.deepEqual(await lastSent(native, "setCustomCurve"), [classic, { interp: "smooth" }]);
  assert.equal(await native.choiceText("curve"), "Custom");
  near(await native.playingCurve(), classicCurve, 1e-6, "played curve");
  near((await handles(page)).map((h) => h.x), classic.map((n) => n[0]), 2e-3);
  assert.equal(await page.locator("#userTiles .usertile.on").count(), 0, "user tiles are never lit");
  await context.close();
});

test("delete: the badge removes its entry, writes the list and loads nothing; the last one brings the hint back", async () => {
  const stored = [
    { nodes: [[0, 0.5], [1, 0.5]], interp: "smooth" },
    { nodes: [[0, 1], [0.5, 0]], interp: "step", name: "kept as it came" },
  ];
  const { page, native, context } = await env.open({ userShapes: stored });
  assert.equal(await userTileCount(page), 2);
  await page.locator('#userTiles .usertile[data-u="0"]').hover();
  assert.ok(await page.locator('#userTiles .del[data-del="0"]').isVisible());
  assert.ok(!(await page.locator('#userTiles .del[data-del="1"]').isVisible()), "badge only on the hovered tile");
  await page.locator('#userTiles .del[data-del="0"]').click();
  await native.idle();
  assert.deepEqual(await lastSent(native, "setUserShapes"), [[stored[1]]], "received entries go back unchanged");
  assert.equal((await sent(native, "setCustomCurve")).length, 0, "the shape is not loaded");
  assert.equal(await userTileCount(page), 1);
  await page.locator('#userTiles .usertile[data-u="0"]').hover();
  await page.locator('#userTiles .del[data-del="0"]').click();
  await native.idle();
  assert.deepEqual(await lastSent(native, "setUserShapes"), [[]]);
  assert.deepEqual(await native.userShapes(), []);
  assert.equal(await page.locator("#userTiles .uhint").textContent(), HINT);
  await context.close();
});

test("saving appends what the editor holds: a gate keeps its step mode, entries as {nodes, interp}", async () => {
  const stored = [{ nodes: [[0, 0.2], [1, 0.8]], interp: "smooth" }];
  const { page, native, context } = await env.open({ userShapes: stored, params: { rate: "1/2" } });
  await page.locator("#gateTile").click();
  await page.locator("#saveBtn").click();
  await native.idle();
  const [list] = await lastSent(native, "setUserShapes");
  assert.equal(list.length, 2);
  assert.deepEqual(list[0], stored[0]);
  assert.deepEqual(list[1], { nodes: [[0, 0], [0.5, 1]], interp: "step" });
  assert.deepEqual(Object.keys(list[1]), ["nodes", "interp"]);
  // no duplicates check: saving again appends again
  await page.locator("#saveBtn").click();
  await native.idle();
  assert.equal((await lastSent(native, "setUserShapes"))[0].length, 3);
  assert.equal(await userTileCount(page), 3);
  await context.close();
});

test("saving with fewer than two nodes does nothing", async () => {
  const { page, native, context } = await env.open({ answers: { getShapes: "never" } });
  await page.locator("#saveBtn").click();
  await native.idle();
  assert.equal((await sent(native, "setUserShapes")).length, 0);
  assert.equal(await page.locator("#userTiles .uhint").textContent(), HINT);
  await context.close();
});

test("loading a step user shape enters gate mode with its own nodes; the next Shift-press keeps or replaces them", async () => {
  const gate3 = { nodes: [[0, 0.2], [1 / 3, 0.9], [2 / 3, 0.4]], interp: "step" };
  const { page, native, context } = await env.open({ userShapes: [gate3], params: { rate: "1/4" } });
  await page.locator('#userTiles .usertile[data-u="0"]').click();
  await native.idle();
  assert.deepEqual(await lastSent(native, "setCustomCurve"), [gate3.nodes, { interp: "step" }]);
  assert.ok(await hasClass(page, "#gateTile", "on"));
  near((await handles(page)).map((h) => h.x), [0, 1 / 3, 2 / 3], 2e-3);
  // 4/4 at 1/4 is a 4-tower grid: the 3-tower gate is replaced by an open grid
  let a = await curvePoint(page, 0.1, 0.5);
  await page.keyboard.down("Shift");
  await page.mouse.click(a.x, a.y);
  await page.keyboard.up("Shift");
  await native.idle();
  let nodes = (await lastSent(native, "setCustomCurve"))[0];
  assert.equal(nodes.length, 4);
  near(nodes.map((n) => n[1]), [0.5, 1, 1, 1], 0.005);
  // at a 3/4 bar the same 3-tower gate is painted on unchanged
  await page.locator('#userTiles .usertile[data-u="0"]').click();
  await native.live({ barQuarters: 3 });
  a = await curvePoint(page, 0.9, 0.1);
  await page.keyboard.down("Shift");
  await page.mouse.click(a.x, a.y);
  await page.keyboard.up("Shift");
  await native.idle();
  nodes = (await lastSent(native, "setCustomCurve"))[0];
  assert.equal(nodes.length, 3);
  near(nodes.map((n) => n[1]), [0.2, 0.9, 0.1], 0.005);
  // a smooth user shape leaves gate mode
  await context.close();
});

test("loading a user shape selects Custom even when it already is, and a smooth one leaves gate mode", async () => {
  const smooth = { nodes: [[0, 1], [0.5, 0.3], [1, 1]], interp: "smooth" };
  const { page, native, context } = await env.open({ userShapes: [smooth], params: { curve: "Custom" } });
  await page.locator("#gateTile").click();
  await native.idle();
  const before = (await native.messages()).filter((m) => m.eventId === "__juce__comboBoxcurve" && m.payload.eventType === "valueChanged").length;
  await page.locator('#userTiles .usertile[data-u="0"]').click();
  await native.idle();
  const msgs = (await native.messages()).filter((m) => m.eventId === "__juce__comboBoxcurve" && m.payload.eventType === "valueChanged");
  assert.equal(msgs.length, before + 1, "Custom selected again");
  assert.equal(msgs[msgs.length - 1].payload.value, 1);
  assert.ok(!(await hasClass(page, "#gateTile", "on")));
  near((await handles(page)).map((h) => h.y), [1, 0.3, 1], 2e-3);
  await context.close();
});

test("previews: flat, Catmull-Rom and step shapes as the page draws them", async () => {
  const stored = [
    { nodes: [[0, 0.5], [1, 0.5]], interp: "smooth" },
    { nodes: [[0, 0], [1, 1]], interp: "smooth" },
    { nodes: [[0, 1], [0.25, 0], [0.5, 0.5], [0.75, 0.25]], interp: "step" },
  ];
  const { page, context } = await env.open({ userShapes: stored });
  const flat = await previewPoints(page, 0);
  assert.equal(flat.length, 72);
  for (const [, y] of flat) assert.equal(y, 15);
  near(flat.map((p) => p[0]), Array.from({ length: 72 }, (_, k) => +(2 + (38 * k) / 71).toFixed(1)), 1e-9);
  const ramp = await previewPoints(page, 1);
  ramp.forEach(([, y], k) => {
    const u = k / 71;
    near(y, +(27 - 24 * 0.5 * (u + 3 * u * u - 2 * u * u * u)).toFixed(1), 1e-9, `ramp ${k}`);
  });
  const step = await previewPoints(page, 2);
  step.forEach(([, y], k) => {
    const p = k / 71;
    const v = p >= 0.75 ? 0.25 : p >= 0.5 ? 0.5 : p >= 0.25 ? 0 : 1;
    near(y, +(27 - 24 * v).toFixed(1), 1e-9, `step ${k}`);
  });
  await context.close();
});

test("an answer of getUserShapes that is not an array leaves an empty library with the hint", async () => {
  const { page, native, context } = await env.open({ userShapes: { not: "a list" } });
  assert.equal(await page.locator("#userTiles .uhint").textContent(), HINT);
  await page.locator("#saveBtn").click();
  await native.idle();
  assert.equal((await lastSent(native, "setUserShapes"))[0].length, 1);
  await context.close();
});

test("fault mended: saves and deletions before getUserShapes answers keep the stored shapes", async () => {
  const stored = [
    { nodes: [[0, 0.3], [1, 0.7]], interp: "smooth" },
    { nodes: [[0, 1], [0.5, 0]], interp: "step" },
  ];
  const { page, native, context } = await env.open({ userShapes: stored, answers: { getUserShapes: "hold" } });
  assert.equal(await page.locator("#userTiles").innerHTML(), "", "empty until the answer");
  // save twice and delete one of the new ones, all before the answer
  await page.locator("#saveBtn").click();                              // Classic
  await page.locator("#tiles .tile").nth(4).click();                   // Mountain
  await native.idle();
  await page.locator("#saveBtn").click();
  await page.locator("#tiles .tile").nth(5).click();                   // Valley
  await native.idle();
  await page.locator("#saveBtn").click();
  assert.equal(await userTileCount(page), 3, "the new shapes show at once");
  await page.locator('#userTiles .usertile[data-u="1"]').hover();
  await page.locator('#userTiles .del[data-del="1"]').click();         // Mountain goes
  await native.idle();
  assert.equal((await sent(native, "setUserShapes")).length, 0, "nothing written before the answer");
  assert.deepEqual(await native.userShapes(), stored, "the file is untouched");
  await native.release("getUserShapes");
  const writes = await sent(native, "setUserShapes");
  assert.equal(writes.length, 1, "one write of the merged list");
  const shapes = await native.shapes();
  const merged = [...stored, { nodes: shapes[0].nodes, interp: "smooth" }, { nodes: shapes[5].nodes, interp: "smooth" }];
  assert.deepEqual(writes[0].params, [merged]);
  assert.deepEqual(await native.userShapes(), merged);
  assert.equal(await userTileCount(page), 4);
  // from now on every change is written at once
  await page.locator('#userTiles .usertile[data-u="0"]').hover();
  await page.locator('#userTiles .del[data-del="0"]').click();
  await native.idle();
  assert.deepEqual(await native.userShapes(), merged.slice(1));
  await context.close();
});

test("fault mended: with no answer from getUserShapes at all, nothing is ever written", async () => {
  const stored = [{ nodes: [[0, 0.3], [1, 0.7]], interp: "smooth" }];
  const { page, native, context } = await env.open({ userShapes: stored, answers: { getUserShapes: "never" } });
  await page.locator("#saveBtn").click();
  await native.idle();
  assert.equal(await userTileCount(page), 1);
  assert.equal((await sent(native, "setUserShapes")).length, 0);
  assert.deepEqual(await native.userShapes(), stored);
  // and without changes before the answer, the answer writes nothing
  const other = await env.open({ userShapes: stored, answers: { getUserShapes: "hold" } });
  await other.native.release("getUserShapes");
  assert.equal((await other.native.invokes("setUserShapes")).length, 0);
  assert.equal(await other.page.locator("#userTiles .usertile").count(), 1);
  await other.context.close();
  await context.close();
});
