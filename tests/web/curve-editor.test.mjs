// The curve editor — node drags and their bounds, insert and delete, gate painting on
// the tower grid, resampling on rate changes, leaving gate mode, adopting the stored curve.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setup, curvePoint, displayPoint, hasClass, handles, near, attr } from "./harness.mjs";

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

const f32 = Math.fround;
const CLASSIC = [[0, 0], [0.13, 0], [0.5, 0.72], [1, 1]].map(([x, y]) => [f32(x), f32(y)]);

const sent = (native) => native.invokes("setCustomCurve");
async function lastSent(native) {
  const c = await sent(native);
  return c.length ? c[c.length - 1].params : null;
}
const xs = (list) => list.map((n) => n[0]);
const ys = (list) => list.map((n) => n[1]);
const ascendingOk = (list) => list.every((n, i) => i === 0 || list[i - 1][0] <= n[0]);

async function dragFromTo(page, from, to, steps = 6) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps });
  await page.mouse.up();
}

async function handlePoint(page, i) {
  const h = (await handles(page))[i];
  return curvePoint(page, h.x, h.y);
}

async function shiftPress(page, p, v, moveTo) {
  const a = await curvePoint(page, p, v);
  await page.keyboard.down("Shift");
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  if (moveTo) for (const [mp, mv] of moveTo) {
    const b = await curvePoint(page, mp, mv);
    await page.mouse.move(b.x, b.y);
  }
  await page.mouse.up();
  await page.keyboard.up("Shift");
}

test("a built-in shape shows its own nodes as handles", async () => {
  const { page, context } = await env.open();
  const h = await handles(page);
  near(h.map((n) => n.x), xs(CLASSIC), 1e-3, "x");
  near(h.map((n) => n.y), ys(CLASSIC), 1e-3, "y");
  assert.deepEqual(await page.$$eval("#handles circle", (cs) => cs.map((c) => [c.getAttribute("r"), c.getAttribute("fill"), c.getAttribute("stroke"), c.getAttribute("stroke-width")])),
    CLASSIC.map(() => ["7", "#fff", "#ff7e96", "2.6"]));
  await context.close();
});

test("pressing a handle of a built-in shape sends exactly that shape, smooth, and selects Custom", async () => {
  const { page, native, context } = await env.open();
  const p = await handlePoint(page, 1);
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.mouse.up();
  await native.idle();
  const calls = await sent(native);
  assert.equal(calls.length, 1);
  assert.deepEqual(calls[0].params, [CLASSIC, { interp: "smooth" }]);
  assert.equal(await native.choiceText("curve"), "Custom");
  assert.deepEqual((await native.customCurve()).nodes, CLASSIC);
  // a press on the display away from handles, without Shift, does nothing
  const q = await curvePoint(page, 0.3, 0.9);
  await page.mouse.click(q.x, q.y);
  await native.idle();
  assert.equal((await sent(native)).length, 1);
  await context.close();
});

test("dragging a node moves it under the pointer and sends the nodes at every move", async () => {
  const { page, native, context } = await env.open();
  await dragFromTo(page, await handlePoint(page, 2), await curvePoint(page, 0.7, 0.3), 5);
  await native.idle();
  const calls = await sent(native);
  assert.equal(calls.length, 1 + 5, "the press, then one per move");
  const last = calls[calls.length - 1].params;
  assert.deepEqual(last[1], { interp: "smooth" });
  near(last[0][2], [0.7, 0.3], 0.005, "dragged node");
  assert.deepEqual(last[0].filter((_, i) => i !== 2), CLASSIC.filter((_, i) => i !== 2));
  const h = await handles(page);
  near([h[2].x, h[2].y], [0.7, 0.3], 0.005);
  assert.equal(await native.choiceText("curve"), "Custom");
  // the processor now plays it
  const curve = await native.playingCurve();
  assert.ok(Math.abs(curve[Math.round(0.7 * 159)] - 0.3) < 0.05);
  await context.close();
});

test("drag bounds: 0.02 from each neighbour, 0 and 1 at the ends, levels clamped", async () => {
  const { page, native, context } = await env.open();
  // first node to the right: stops 0.02 before the second (0.13)
  await dragFromTo(page, await handlePoint(page, 0), await curvePoint(page, 0.6, 0.2));
  await native.idle();
  let nodes = (await lastSent(native))[0];
  near(nodes[0], [f32(0.13) - 0.02, 0.2], 0.005);
  // back to the left, beyond the display: stops at 0; above the display: level 1
  await dragFromTo(page, await handlePoint(page, 0), await displayPoint(page, -200, -100));
  await native.idle();
  nodes = (await lastSent(native))[0];
  assert.deepEqual(nodes[0], [0, 1]);
  // last node: right stops at 1 (not pinned), left stops 0.02 after the third (0.5)
  await dragFromTo(page, await handlePoint(page, 3), await curvePoint(page, 0.1, 0.5));
  await native.idle();
  nodes = (await lastSent(native))[0];
  near(nodes[3], [f32(0.5) + 0.02, 0.5], 0.005);
  await dragFromTo(page, await handlePoint(page, 3), await displayPoint(page, 2000, 400));
  await native.idle();
  nodes = (await lastSent(native))[0];
  assert.deepEqual(nodes[3], [1, 0]);
  for (const c of await sent(native)) assert.ok(ascendingOk(c.params[0]), JSON.stringify(c.params[0]));
  await context.close();
});

test("fault mended: a node whose neighbours are closer than 0.04 never passes them", async () => {
  const stored = { nodes: [[0, 0], [0.5, 0.5], [0.505, 0.6], [0.51, 0.7], [1, 1]], interp: "smooth" };
  const { page, native, context } = await env.open({ params: { curve: "Custom" }, customCurve: stored });
  near((await handles(page)).map((h) => h.x), stored.nodes.map((n) => n[0]), 1e-3);
  // inner node 2 dragged far right, then far left: held between 0.5 and 0.51
  await dragFromTo(page, await handlePoint(page, 2), await curvePoint(page, 0.95, 0.4));
  await native.idle();
  let nodes = (await lastSent(native))[0];
  assert.ok(nodes[2][0] >= 0.5 && nodes[2][0] <= 0.51, `x ${nodes[2][0]}`);
  near(nodes[2][1], 0.4, 0.005);
  await dragFromTo(page, await handlePoint(page, 2), await curvePoint(page, 0.05, 0.2));
  await native.idle();
  nodes = (await lastSent(native))[0];
  assert.ok(nodes[2][0] >= 0.5 && nodes[2][0] <= 0.51, `x ${nodes[2][0]}`);
  for (const c of await sent(native)) assert.ok(ascendingOk(c.params[0]), JSON.stringify(c.params[0]));
  await context.close();
});

test("fault mended: the first node with its neighbour within 0.02 stays before it", async () => {
  const stored = { nodes: [[0.004, 0.3], [0.01, 0.5], [1, 1]], interp: "smooth" };
  const { page, native, context } = await env.open({ params: { curve: "Custom" }, customCurve: stored });
  await dragFromTo(page, await handlePoint(page, 0), await curvePoint(page, 0.8, 0.8));
  await native.idle();
  const nodes = (await lastSent(native))[0];
  assert.ok(nodes[0][0] >= 0 && nodes[0][0] <= 0.01, `x ${nodes[0][0]}`);
  assert.ok(ascendingOk(nodes));
  await context.close();
});

test("double-click between the second and third node inserts the new node as the third", async () => {
  const { page, native, context } = await env.open();
  const p = await curvePoint(page, 0.3, 0.9);
  await page.mouse.dblclick(p.x, p.y);
  await native.idle();
  const [nodes, opts] = await lastSent(native);
  assert.deepEqual(opts, { interp: "smooth" });
  assert.equal(nodes.length, 5);
  near(nodes[2], [0.3, 0.9], 0.005);
  assert.ok(ascendingOk(nodes));
  assert.equal(await native.choiceText("curve"), "Custom");
  assert.equal((await handles(page)).length, 5);
  // before the first node's x (on a curve whose first node is not at 0) and after the last
  await page.mouse.dblclick((await curvePoint(page, 0.97, 0.5)).x, (await curvePoint(page, 0.97, 0.5)).y);
  await native.idle();
  const after = (await lastSent(native))[0];
  assert.equal(after.length, 6);
  near(after[4], [0.97, 0.5], 0.005);
  await context.close();
});

test("double-click on a handle deletes inner nodes only, never below two", async () => {
  const { page, native, context } = await env.open({ params: { curve: "Mountain" } });
  assert.equal((await handles(page)).length, 3);
  for (const i of [0, 2]) {
    const p = await handlePoint(page, i);
    await page.mouse.dblclick(p.x, p.y);
  }
  await native.idle();
  assert.equal((await handles(page)).length, 3, "first and last stay");
  // the presses of those double-clicks are drags that send the unchanged nodes
  const calls = await sent(native);
  assert.equal(calls.length, 4);
  for (const c of calls) assert.equal(c.params[0].length, 3);
  const mid = await handlePoint(page, 1);
  await page.mouse.dblclick(mid.x, mid.y);
  await native.idle();
  const nodes = (await lastSent(native))[0];
  assert.equal(nodes.length, 2);
  near(nodes, [[0, 0.2], [1, 0.2]].map(([x, y]) => [x, f32(y)]), 1e-6);
  for (const i of [0, 1]) {
    const p = await handlePoint(page, i);
    await page.mouse.dblclick(p.x, p.y);
  }
  await native.idle();
  assert.equal((await handles(page)).length, 2, "a two-node curve keeps both");
  await context.close();
});

test("with liveState streaming, a double-click on a handle still deletes its node and drags still work", async () => {
  const { page, native, context } = await env.open({ params: { curve: "Classic" } });
  await native.stream(60);
  await native.streamFrames(6);
  const p = await handlePoint(page, 2);
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await native.streamFrames(3);                // frames rebuild the handles under the pressed pointer
  await page.mouse.up();
  await page.mouse.down({ clickCount: 2 });
  await native.streamFrames(3);
  await page.mouse.up({ clickCount: 2 });
  await native.streamFrames(3);
  assert.equal((await handles(page)).length, 3, "the inner node is gone");
  // a drag across several frames
  const q = await handlePoint(page, 1);
  await page.mouse.move(q.x, q.y);
  await page.mouse.down();
  for (let i = 1; i <= 5; i++) {
    const t = await curvePoint(page, 0.02 + i * 0.08, 0.1 * i);
    await page.mouse.move(t.x, t.y);
    await native.streamFrames(2);
  }
  await page.mouse.up();
  await native.stopStream();
  const nodes = (await lastSent(native))[0];
  assert.equal(nodes.length, 3);
  near(nodes[1], [0.42, 0.5], 0.005);
  await context.close();
});

// Tower counts: n = max(1, round(barQuarters / quarters of the rate)); the modifier plays no part.
const GRID = [
  { bar: 4, rate: "1/16", n: 16 },
  { bar: 4, rate: "1/8", n: 8 },
  { bar: 4, rate: "1/4", n: 4 },
  { bar: 4, rate: "1/2", n: 2 },
  { bar: 4, rate: "1/1", n: 1 },
  { bar: 4, rate: "1/4", mod: "Triplet", n: 4 },
  { bar: 4, rate: "1/8", mod: "Dotted", n: 8 },
  { bar: 3.5, rate: "1/1", n: 1 },
  { bar: 3.5, rate: "1/2", n: 2 },
  { bar: 3.5, rate: "1/16", n: 14 },
  { bar: 3, rate: "1/2", n: 2 },
  { bar: 3, rate: "1/4", n: 3 },
];

test("Shift-paint: the tower grid for several bar lengths and rates", async () => {
  const { page, native, context } = await env.open();
  for (const g of GRID) {
    const label = `${g.bar} quarters, ${g.rate} ${g.mod || ""}`;
    await native.setParam("rate", g.rate);
    await native.setParam("ratemod", g.mod || "Straight");
    await native.live({ barQuarters: g.bar });
    await shiftPress(page, 0.6, 0.25);
    await native.idle();
    const [nodes, opts] = await lastSent(native);
    assert.deepEqual(opts, { interp: "step" }, label);
    assert.equal(nodes.length, g.n, label);
    near(xs(nodes), Array.from({ length: g.n }, (_, k) => k / g.n), 1e-9, label);
    const painted = Math.floor(0.6 * g.n);
    nodes.forEach((nd, k) => near(nd[1], k === painted ? 0.25 : 1, 0.005, `${label} tower ${k}`));
    assert.equal(await native.choiceText("curve"), "Custom", label);
    assert.ok(await hasClass(page, "#gateTile", "on"), label);
    assert.equal((await handles(page)).length, g.n >= 2 ? g.n : 0, label);
    // leave gate mode so the next case starts from a fresh grid
    const q = await curvePoint(page, 0.5, 0.5);
    await page.mouse.dblclick(q.x, q.y);
    await native.idle();
  }
  await context.close();
});

test("Shift-paint: edges, dragging across towers, a gate of another count is replaced", async () => {
  const { page, native, context } = await env.open({ params: { rate: "1/4" } });
  // right edge paints the last tower
  const right = await displayPoint(page, 858, 200);
  await page.keyboard.down("Shift");
  await page.mouse.move(right.x, right.y);
  await page.mouse.down();
  await page.mouse.up();
  // left of the frame (inside the display's padding) paints the first
  const left = await displayPoint(page, 3, 200);
  await page.mouse.move(left.x, left.y);
  await page.mouse.down();
  await page.mouse.up();
  await page.keyboard.up("Shift");
  await native.idle();
  let nodes = (await lastSent(native))[0];
  const lv = (286 - 200) / 262;
  near(ys(nodes), [lv, 1, 1, lv], 0.005);
  // a paint drag: Shift need only be held at the press; every move paints
  await shiftPress(page, 0.1, 0.9, [[0.3, 0.5], [0.6, 0.1], [0.9, 0.0]]);
  await page.mouse.move(10, 10);   // after pointer up, moves paint nothing
  await native.idle();
  nodes = (await lastSent(native))[0];
  near(ys(nodes), [0.9, 0.5, 0.1, 0], 0.005);
  // the step path is drawn from the page's own nodes
  const d = await attr(page, "#curveLinePath", "d");
  assert.match(d, /^M26\.0,\d+\.\d L228\.0,\d+\.\d L228\.0,/);
  // a new bar length: the next Shift-press replaces the 4-tower gate with an open 3-tower grid
  await native.live({ barQuarters: 3 });
  await shiftPress(page, 0.5, 0.4);
  await native.idle();
  nodes = (await lastSent(native))[0];
  assert.equal(nodes.length, 3);
  near(ys(nodes), [1, 0.4, 1], 0.005);
  await context.close();
});

test("rate changes in gate mode resample the gate, from the page or from the host", async () => {
  const { page, native, context } = await env.open({ params: { rate: "1/8" } });
  await page.locator("#gateTile").click();
  await native.idle();
  let [nodes, opts] = await lastSent(native);
  assert.deepEqual(opts, { interp: "step" });
  assert.deepEqual(ys(nodes), [0, 1, 0, 1, 0, 1, 0, 1]);
  await page.locator('[data-rate="1/16"]').click();
  await native.idle();
  [nodes, opts] = await lastSent(native);
  assert.deepEqual(opts, { interp: "step" });
  assert.deepEqual(ys(nodes), [0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1]);
  near(xs(nodes), Array.from({ length: 16 }, (_, k) => k / 16), 1e-12);
  await page.locator('[data-rate="1/8"]').click();
  await native.idle();
  assert.deepEqual(ys((await lastSent(native))[0]), [0, 1, 0, 1, 0, 1, 0, 1]);
  const before = (await sent(native)).length;
  await native.setParam("rate", "1/4");              // host automation
  assert.equal((await sent(native)).length, before + 1);
  assert.deepEqual(ys((await lastSent(native))[0]), [1, 1, 1, 1]);
  // the rate modifier is no rate change for the grid
  await native.setParam("ratemod", "Triplet");
  assert.equal((await sent(native)).length, before + 1);
  // outside gate mode a rate change sends nothing
  const q = await curvePoint(page, 0.5, 0.5);
  await page.mouse.dblclick(q.x, q.y);
  await native.idle();
  const n = (await sent(native)).length;
  await native.setParam("rate", "1/2");
  assert.equal((await sent(native)).length, n);
  await context.close();
});

test("double-click in gate mode leaves it: the first built-in shape's nodes, smooth, Custom", async () => {
  const { page, native, context } = await env.open({ params: { curve: "Drop" } });
  await shiftPress(page, 0.3, 0.3);
  await native.idle();
  assert.ok(await hasClass(page, "#gateTile", "on"));
  const h = (await handles(page))[1];
  const p = await curvePoint(page, h.x, h.y);             // also on a handle, also with Shift
  await page.keyboard.down("Shift");
  await page.mouse.dblclick(p.x, p.y);
  await page.keyboard.up("Shift");
  await native.idle();
  assert.deepEqual(await lastSent(native), [CLASSIC, { interp: "smooth" }]);
  assert.equal(await native.choiceText("curve"), "Custom");
  assert.ok(!(await hasClass(page, "#gateTile", "on")));
  near((await handles(page)).map((n) => n.x), xs(CLASSIC), 1e-3);
  // the next liveState draws the processor's curve again
  await native.live({});
  assert.equal((await attr(page, "#curveLinePath", "d")).split("L").length, 160);
  await context.close();
});

test("double-click in gate mode without shapes falls back to three default nodes", async () => {
  const { page, native, context } = await env.open({ answers: { getShapes: "never" } });
  await page.locator("#gateTile").click();
  const q = await curvePoint(page, 0.5, 0.5);
  await page.mouse.dblclick(q.x, q.y);
  await native.idle();
  assert.deepEqual(await lastSent(native), [[[0, 0], [0.5, 0.72], [1, 1]], { interp: "smooth" }]);
  await context.close();
});

test("choosing a built-in shape leaves gate mode, shows its nodes and sends nothing", async () => {
  const { page, native, context } = await env.open();
  await page.locator("#gateTile").click();
  await native.idle();
  const n = (await sent(native)).length;
  await native.setParam("curve", "Notch");
  assert.equal((await sent(native)).length, n);
  assert.ok(!(await hasClass(page, "#gateTile", "on")));
  const h = await handles(page);
  near(h.map((x) => x.x), [0, 0.42, 0.5, 1], 1e-3);
  // and selecting Custom by the host (a program) changes neither nodes nor mode
  await native.setParam("curve", "Custom");
  near((await handles(page)).map((x) => x.x), [0, 0.42, 0.5, 1], 1e-3);
  assert.equal((await sent(native)).length, n);
  await context.close();
});

test("a program selecting Custom with a new curve leaves the page's gate and nodes", async () => {
  const { page, native, context } = await env.open({ params: { rate: "1/4" } });
  await page.locator("#gateTile").click();
  await native.idle();
  const n = (await sent(native)).length;
  await native.setParam("curve", "Classic");                       // the gate tile was Custom
  assert.ok(!(await hasClass(page, "#gateTile", "on")));
  await shiftPress(page, 0.1, 0.5);                                // back in gate mode, 4 towers
  await native.idle();
  const mine = (await lastSent(native))[0];
  const count = (await sent(native)).length;
  // "Trance Gate 1/16": a step curve of 16 towers, then curve = Custom
  await native.eval(() => window.__tandrelNative.hostCustomCurve(
    Array.from({ length: 16 }, (_, k) => [k / 16, k % 2 ? 0 : 1]), { interp: "step" }));
  await native.setParam("curve", "Custom");
  assert.equal((await sent(native)).length, count, "the page sends nothing");
  await native.live({});
  const d = await attr(page, "#curveLinePath", "d");
  assert.equal(d.split("L").length - 1, 7, "the page's own 4-tower gate is drawn, not the 16 of the processor");
  assert.equal((await handles(page)).length, 4);
  // the next edit sends the page's nodes
  await shiftPress(page, 0.9, 0.7);
  await native.idle();
  const next = (await lastSent(native))[0];
  assert.equal(next.length, 4);
  near(next.slice(0, 3).flat(), mine.slice(0, 3).flat(), 1e-9);
  assert.ok(n > 0);
  await context.close();
});

test("adopting the stored custom curve: a step curve enters gate mode when Custom is selected", async () => {
  const stored = { nodes: [[0, 1], [0.25, 0.2], [0.5, 1], [0.75, 0.2]], interp: "step" };
  const { page, native, context } = await env.open({ params: { curve: "Custom" }, customCurve: stored });
  assert.ok(await hasClass(page, "#gateTile", "on"));
  near((await handles(page)).map((h) => [h.x, h.y]).flat(), stored.nodes.flat(), 2e-3);
  assert.equal(await attr(page, "#curveLinePath", "d"),
    "M26.0,24.0 L228.0,24.0 L228.0,233.6 L430.0,233.6 L430.0,24.0 L632.0,24.0 L632.0,233.6 L834.0,233.6");
  assert.equal((await sent(native)).length, 0, "adopting sends nothing");
  // liveState frames keep drawing the page's gate
  await native.live({});
  assert.match(await attr(page, "#curveLinePath", "d"), /^M26\.0,24\.0 L228\.0,24\.0/);
  await context.close();
});

test("adopting the stored custom curve: {x, y} nodes, smooth; not adopted unless Custom is selected", async () => {
  const stored = { nodes: [{ x: 0, y: 0.5 }, { x: 0.4, y: 0.1 }, { x: 1, y: 0.9 }], interp: "smooth" };
  let { page, context } = await env.open({ params: { curve: "Custom" }, customCurve: stored });
  near((await handles(page)).map((h) => [h.x, h.y]).flat(), [0, 0.5, 0.4, 0.1, 1, 0.9], 2e-3);
  assert.ok(!(await hasClass(page, "#gateTile", "on")));
  await context.close();
  ({ page, context } = await env.open({ params: { curve: "Long" }, customCurve: stored }));
  near((await handles(page)).map((h) => h.x), [0, 0.32, 0.62, 1], 2e-3);
  await context.close();
});
