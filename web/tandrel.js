// tandrel's editor page: controls, curve editor, shape tiles, user library and live display.
// One module with file-level state, bound once at load. It talks to the plug-in only through
// JUCE's JavaScript bridge library: a state object per relay, native functions that return
// promises, and the "liveState" event.

import {
  getSliderState,
  getComboBoxState,
  getToggleState,
  getNativeFunction,
} from "./js/juce/index.js";

// ---------------------------------------------------------------------------------------------
// Shared helpers and display coordinates

const clamp = (v, lo = 0, hi = 1) => Math.max(lo, Math.min(hi, v));
const $ = (id) => document.getElementById(id);
const f1 = (v) => v.toFixed(1);

const PADX = 26;
const FLOOR = 286;
const X = (p) => PADX + clamp(p) * (860 - 2 * PADX);
const yAt = (v) => FLOOR - clamp(v) * 262;

const DESIGN_W = 1200;
const DESIGN_H = 580;

// Native functions: every call is fire-and-forget or handled by its promise; a failure,
// synchronous or not, is swallowed.
const native = {};
function callNative(name, ...args) {
  try {
    if (!native[name]) native[name] = getNativeFunction(name);
    return Promise.resolve(native[name](...args));
  } catch (e) {
    return Promise.reject(e);
  }
}
const quiet = (promise) => promise.catch(() => {});

// ---------------------------------------------------------------------------------------------
// Fit to the window

function fit() {
  const plugin = $("plugin");
  if (!plugin) return;
  const s = Math.min(1, (window.innerWidth - 40) / DESIGN_W, (window.innerHeight - 40) / DESIGN_H);
  plugin.style.transformOrigin = "center center";
  plugin.style.transform = `scale(${s})`;
}

// ---------------------------------------------------------------------------------------------
// State objects

let mixState = null;
let bandState = null;
let swingState = null;
let nudgeState = null;
let rateState = null;
let modState = null;
let trigState = null;
let curveState = null;
let dynState = null;

const choiceText = (state) => {
  const choices = state.properties.choices || [];
  return choices[state.getChoiceIndex()];
};

// ---------------------------------------------------------------------------------------------
// Controls

function setMixVisual(n) {
  const arc = $("mixArc");
  const dot = $("mixDot");
  const val = $("mixVal");
  if (arc) arc.setAttribute("stroke-dasharray", `${f1(n * 471)} 628`);
  if (dot) {
    const a = ((135 + 270 * n) * Math.PI) / 180;
    dot.setAttribute("cx", f1(116 + 100 * Math.cos(a)));
    dot.setAttribute("cy", f1(116 + 100 * Math.sin(a)));
  }
  if (val) val.textContent = `${Math.round(n * 100)}%`;
}

function bindKnob(el, state, visual) {
  let dragging = false;
  let startY = 0;
  let startValue = 0;
  const render = () => visual(state.getNormalisedValue());
  state.valueChangedEvent.addListener(render);
  state.propertiesChangedEvent.addListener(render);
  render();
  if (!el) return;
  el.addEventListener("pointerdown", (e) => {
    dragging = true;
    startY = e.clientY;
    startValue = state.getNormalisedValue();
    try { el.setPointerCapture(e.pointerId); } catch (_) { /* ignored */ }
    state.sliderDragStarted();
    e.preventDefault();
  });
  window.addEventListener("pointermove", (e) => {
    if (!dragging) return;
    const n = clamp(startValue + (startY - e.clientY) / 200);
    state.setNormalisedValue(n);
    visual(n);
  });
  window.addEventListener("pointerup", () => {
    if (!dragging) return;
    dragging = false;
    state.sliderDragEnded();
  });
  el.addEventListener("dblclick", () => {
    state.setNormalisedValue(1);
    visual(1);
  });
}

function setTrack(fill, handle, n) {
  if (fill) {
    fill.style.left = "0%";
    fill.style.width = `${100 * n}%`;
  }
  if (handle) handle.style.left = `${100 * n}%`;
}

function setBipolarTrack(fill, handle, n) {
  if (fill) {
    if (n >= 0.5) {
      fill.style.left = "50%";
      fill.style.width = `${100 * (n - 0.5)}%`;
    } else {
      fill.style.left = `${100 * n}%`;
      fill.style.width = `${100 * (0.5 - n)}%`;
    }
  }
  if (handle) handle.style.left = `${100 * n}%`;
}

function bindSlider(name, state, bipolar) {
  const track = $(`${name}Track`);
  const fill = $(`${name}Fill`);
  const handle = $(`${name}Handle`);
  const visual = (n) => (bipolar ? setBipolarTrack : setTrack)(fill, handle, n);
  const render = () => visual(state.getNormalisedValue());
  state.valueChangedEvent.addListener(render);
  state.propertiesChangedEvent.addListener(render);
  render();
  if (!track) return;
  let dragging = false;
  const valueAt = (e) => {
    const r = track.getBoundingClientRect();
    return r.width > 0 ? clamp((e.clientX - r.left) / r.width) : 0;
  };
  const setFromPointer = (e) => {
    const n = valueAt(e);
    state.setNormalisedValue(n);
    visual(n);
  };
  track.addEventListener("pointerdown", (e) => {
    dragging = true;
    try { track.setPointerCapture(e.pointerId); } catch (_) { /* ignored */ }
    state.sliderDragStarted();
    setFromPointer(e);
    e.preventDefault();
  });
  window.addEventListener("pointermove", (e) => {
    if (dragging) setFromPointer(e);
  });
  window.addEventListener("pointerup", () => {
    if (!dragging) return;
    dragging = false;
    state.sliderDragEnded();
  });
  if (bipolar) {
    track.addEventListener("dblclick", () => {
      state.setNormalisedValue(0.5);
      render();
    });
  }
}

// A segment of options, each naming a choice text in its data attribute.
function bindSeg(seg, state, attr) {
  const options = seg ? Array.from(seg.querySelectorAll(`[data-${attr}]`)) : [];
  const render = () => {
    const label = choiceText(state);
    for (const o of options) o.classList.toggle("on", o.dataset[attr] === label);
  };
  state.valueChangedEvent.addListener(render);
  state.propertiesChangedEvent.addListener(render);
  render();
  for (const o of options) {
    o.addEventListener("click", () => {
      const index = (state.properties.choices || []).indexOf(o.dataset[attr]);
      if (index >= 0) state.setChoiceIndex(index);
    });
  }
}

function bindRateMod(seg, state) {
  const options = seg ? Array.from(seg.querySelectorAll("[data-mod]")) : [];
  const render = () => {
    const label = choiceText(state);
    for (const o of options) o.classList.toggle("on", o.dataset.mod === label);
  };
  state.valueChangedEvent.addListener(render);
  state.propertiesChangedEvent.addListener(render);
  render();
  for (const o of options) {
    o.addEventListener("click", () => {
      const target = choiceText(state) === o.dataset.mod ? "Straight" : o.dataset.mod;
      const index = (state.properties.choices || []).indexOf(target);
      if (index >= 0) state.setChoiceIndex(index);
    });
  }
}

function updateLed(duck) {
  const led = document.querySelector("#dynBtn .led");
  if (!led || !dynState) return;
  if (dynState.getValue()) {
    const d = clamp(duck);
    led.style.transform = `scale(${(1 + 0.7 * d).toFixed(3)})`;
    led.style.background = "radial-gradient(circle at 35% 30%, #fff, #ffd98a)";
    led.style.boxShadow =
      `0 0 ${(6 + 16 * d).toFixed(0)}px rgba(255,236,180,${(0.55 + 0.45 * d).toFixed(2)}), 0 0 4px #fff`;
  } else {
    led.style.transform = "scale(0.9)";
    led.style.background =
      "radial-gradient(circle at 35% 30%, rgba(255,255,255,0.75), rgba(180,150,160,0.55))";
    led.style.boxShadow = "none";
  }
}

function bindDynamic(btn, state) {
  const render = () => {
    if (btn) btn.classList.toggle("off", !state.getValue());
    updateLed(0);
  };
  state.valueChangedEvent.addListener(render);
  state.propertiesChangedEvent.addListener(render);
  render();
  if (btn) btn.addEventListener("click", () => state.setValue(!state.getValue()));
}

// ---------------------------------------------------------------------------------------------
// Curve editor

const RATE_QUARTERS = [0.25, 0.5, 1, 2, 4];
const GATE_BAR_QUARTERS = 4;

let allShapes = [];
let nodes = [];
let curveInterp = "smooth";
let drag = null;
let gatePaint = false;
let barQuarters = GATE_BAR_QUARTERS;

const kCustom = () => Math.max(0, (curveState ? curveState.properties.choices || [] : []).length - 1);
const isCustom = () => !!curveState && curveState.getChoiceIndex() === kCustom();
const pairs = (list) => list.map((n) => [n.x, n.y]);
const fromPair = (p) => (Array.isArray(p) ? { x: +p[0], y: +p[1] } : { x: +p.x, y: +p.y });
// Node lists the editor takes in are put into ascending x (stable), which the rest of the editor
// relies on; the processor sorts what it receives in the same way.
const ascending = (list) => list.slice().sort((a, b) => a.x - b.x);

function pushCustom() {
  quiet(callNative("setCustomCurve", pairs(nodes), { interp: curveInterp }));
}

function selectCustom() {
  if (curveState) curveState.setChoiceIndex(kCustom());
}

function toCustom() {
  if (!isCustom()) selectCustom();
  pushCustom();
}

function gateGrid() {
  const index = rateState ? rateState.getChoiceIndex() : 2;
  const quarters = RATE_QUARTERS[index] !== undefined ? RATE_QUARTERS[index] : 1;
  const n = Math.max(1, Math.round(barQuarters / quarters));
  return { n, w: 1 / n };
}

function stepValAt(list, p) {
  if (!list || list.length === 0) return 1;
  let k = 0;
  while (k + 1 < list.length && p >= list[k + 1].x) k++;
  return clamp(list[k].y);
}

function toCurve(e) {
  const svg = $("display");
  if (!svg) return { x: 0, y: 0 };
  const r = svg.getBoundingClientRect();
  if (!(r.width > 0) || !(r.height > 0)) return { x: 0, y: 0 };
  const vx = ((e.clientX - r.left) / r.width) * 860;
  const vy = ((e.clientY - r.top) / r.height) * 300;
  return { x: clamp((vx - PADX) / (860 - 2 * PADX)), y: clamp((FLOOR - vy) / 262) };
}

// The handles are kept as one circle per node and only their attributes change from frame to
// frame; circles are added or removed only when the node count changes. Replacing them at every
// "liveState" would remove the circle under a pressed pointer, and the browser then fires no
// click and no double-click on it (a double-click on a handle would not delete its node).
function drawHandles() {
  const g = $("handles");
  if (!g) return;
  const count = nodes.length < 2 ? 0 : nodes.length;
  while (g.childElementCount > count) g.lastElementChild.remove();
  while (g.childElementCount < count) {
    const c = document.createElementNS("http://www.w3.org/2000/svg", "circle");
    c.setAttribute("class", "node");
    c.setAttribute("r", "7");
    c.setAttribute("fill", "#fff");
    c.setAttribute("stroke", "#ff7e96");
    c.setAttribute("stroke-width", "2.6");
    c.setAttribute("cursor", "grab");
    g.appendChild(c);
  }
  const circles = g.children;
  for (let i = 0; i < count; i++) {
    const c = circles[i];
    c.setAttribute("data-node", String(i));
    c.setAttribute("cx", f1(X(nodes[i].x)));
    c.setAttribute("cy", f1(yAt(nodes[i].y)));
  }
}

function drawStep(list) {
  if (!list || list.length === 0) return;
  const sorted = list.slice().sort((a, b) => a.x - b.x);
  const pts = [[X(0), yAt(sorted[0].y)]];
  for (let k = 1; k < sorted.length; k++) {
    pts.push([X(sorted[k].x), yAt(sorted[k - 1].y)]);
    pts.push([X(sorted[k].x), yAt(sorted[k].y)]);
  }
  const last = sorted[sorted.length - 1].y;
  pts.push([X(1), yAt(last)]);
  const line = pts.map((p, i) => `${i ? "L" : "M"}${f1(p[0])},${f1(p[1])}`).join(" ");
  const fillPts = [[X(0), FLOOR], ...pts, [X(1), FLOOR]];
  const fill = fillPts.map((p, i) => `${i ? "L" : "M"}${f1(p[0])},${f1(p[1])}`).join(" ") + " Z";
  const linePath = $("curveLinePath");
  const fillPath = $("curveFillPath");
  if (linePath) linePath.setAttribute("d", line);
  if (fillPath) fillPath.setAttribute("d", fill);
}

function redrawEditor() {
  if (curveInterp === "step") drawStep(nodes);
  drawHandles();
  const gate = $("gateTile");
  if (gate) gate.classList.toggle("on", isCustom() && curveInterp === "step");
}

function onCurveChange() {
  if (curveState && !isCustom()) {
    curveInterp = "smooth";
    const shape = allShapes[curveState.getChoiceIndex()];
    if (shape && Array.isArray(shape.nodes)) nodes = shape.nodes.map(fromPair);
  }
  redrawEditor();
}

function enterGateGrid() {
  const { n, w } = gateGrid();
  if (curveInterp === "step" && nodes.length === n) return;
  nodes = Array.from({ length: n }, (_, k) => ({ x: k * w, y: 1 }));
  curveInterp = "step";
}

function paintGateAt(e) {
  const p = toCurve(e);
  const { n, w } = gateGrid();
  const index = Math.min(n - 1, Math.max(0, Math.floor(p.x / w)));
  if (nodes[index]) {
    nodes[index].x = index * w;
    nodes[index].y = p.y;
  }
  pushCustom();
  // redrawEditor draws the step path and the handles, and also lights the gate tile, which a
  // Shift-press made while Custom was already selected (so no curve notification follows) needs.
  redrawEditor();
}

function loadStarterGate() {
  const { n, w } = gateGrid();
  curveInterp = "step";
  nodes = Array.from({ length: n }, (_, k) => ({ x: k * w, y: k % 2 === 0 ? 0 : 1 }));
  if (!isCustom()) selectCustom();
  pushCustom();
  redrawEditor();
}

function onRateChange() {
  if (curveInterp !== "step") return;
  const old = nodes;
  const { n, w } = gateGrid();
  nodes = Array.from({ length: n }, (_, k) => ({ x: k * w, y: stepValAt(old, (k + 0.5) * w) }));
  pushCustom();
  redrawEditor();
}

// A node drag keeps the nodes ascending: lo and hi keep 0.02 from the neighbours, and where the
// neighbours are too close for that (lo above hi) the node is held midway between them, so it
// never passes either neighbour.
function dragBounds(i) {
  const prev = nodes[i - 1];
  const next = nodes[i + 1];
  let lo = prev ? prev.x + 0.02 : 0;
  let hi = next ? next.x - 0.02 : 1;
  if (lo > hi) {
    const mid = ((prev ? prev.x : 0) + (next ? next.x : 1)) / 2;
    lo = mid;
    hi = mid;
  }
  return { lo, hi };
}

function handleIndexAt(e) {
  let el = null;
  try { el = document.elementFromPoint(e.clientX, e.clientY); } catch (_) { el = null; }
  if (!el || !el.classList || !el.classList.contains("node")) el = e.target;
  if (el && el.classList && el.classList.contains("node")) {
    const i = parseInt(el.getAttribute("data-node"), 10);
    if (Number.isInteger(i) && i >= 0 && i < nodes.length) return i;
  }
  return -1;
}

function bindCurveEditor() {
  const svg = $("display");
  if (!svg) return;
  const capture = (e) => {
    try { svg.setPointerCapture(e.pointerId); } catch (_) { /* ignored */ }
  };

  svg.addEventListener("pointerdown", (e) => {
    if (e.shiftKey) {
      gatePaint = true;
      drag = null;
      enterGateGrid();
      if (!isCustom()) selectCustom();
      paintGateAt(e);
      capture(e);
      e.preventDefault();
      return;
    }
    const i = handleIndexAt(e);
    if (i < 0) return;
    drag = i;
    toCustom();
    capture(e);
    e.preventDefault();
  });

  svg.addEventListener("pointermove", (e) => {
    if (gatePaint) {
      paintGateAt(e);
      return;
    }
    if (drag === null || !nodes[drag]) return;
    const p = toCurve(e);
    const node = nodes[drag];
    if (curveInterp === "step") {
      node.y = p.y;
      pushCustom();
      drawStep(nodes);
      drawHandles();
      return;
    }
    const { lo, hi } = dragBounds(drag);
    node.x = Math.min(hi, Math.max(lo, p.x));
    node.y = p.y;
    pushCustom();
    drawHandles();
  });

  svg.addEventListener("pointerup", () => {
    drag = null;
    gatePaint = false;
  });

  svg.addEventListener("dblclick", (e) => {
    if (curveInterp === "step") {
      curveInterp = "smooth";
      const first = allShapes[0];
      nodes = first && Array.isArray(first.nodes)
        ? first.nodes.map(fromPair)
        : [{ x: 0, y: 0 }, { x: 0.5, y: 0.72 }, { x: 1, y: 1 }];
      if (!isCustom()) selectCustom();
      pushCustom();
      redrawEditor();
      return;
    }
    const i = handleIndexAt(e);
    if (i >= 0) {
      if (nodes.length > 2 && i > 0 && i < nodes.length - 1) {
        nodes.splice(i, 1);
        toCustom();
        drawHandles();
      }
      return;
    }
    const p = toCurve(e);
    let at = nodes.findIndex((n) => !(n.x < p.x));
    if (at < 0) at = nodes.length;
    nodes.splice(at, 0, { x: p.x, y: p.y });
    toCustom();
    drawHandles();
  });
}

function adoptCustomCurve(answer) {
  if (answer && typeof answer === "object" && Array.isArray(answer.nodes) && isCustom()) {
    nodes = ascending(answer.nodes.map(fromPair));
    curveInterp = answer.interp === "step" ? "step" : "smooth";
  }
  redrawEditor();
}

// ---------------------------------------------------------------------------------------------
// Shape tiles and user library

const stockTiles = () => {
  const tiles = $("tiles");
  return tiles ? Array.from(tiles.querySelectorAll(".tile:not(.gate)")) : [];
};

function iconPath(levels, x0, xSpan, yBase, ySpan) {
  const N = levels.length;
  return levels
    .map((v, i) => {
      const x = x0 + (N > 1 ? i / (N - 1) : 0) * xSpan;
      const y = yBase - clamp(v) * ySpan;
      return `${i ? "L" : "M"}${f1(x)},${f1(y)}`;
    })
    .join(" ");
}

function drawTileIcon(tile, pts) {
  const path = tile.querySelector("path");
  if (path && Array.isArray(pts) && pts.length > 0) path.setAttribute("d", iconPath(pts, 2, 38, 27, 24));
}

function paint() {
  const index = curveState ? curveState.getChoiceIndex() : -1;
  stockTiles().forEach((tile, i) => {
    const shape = allShapes[i];
    tile.classList.toggle("hidden", !shape);
    tile.classList.toggle("on", !!shape && i === index && !isCustom());
    if (shape) drawTileIcon(tile, shape.pts);
  });
}

function bindTiles() {
  stockTiles().forEach((tile, i) => {
    tile.addEventListener("click", () => {
      if (allShapes[i] && curveState) curveState.setChoiceIndex(i);
    });
  });
  const gate = $("gateTile");
  if (gate) gate.addEventListener("click", loadStarterGate);
  if (curveState) {
    curveState.valueChangedEvent.addListener(paint);
    curveState.propertiesChangedEvent.addListener(paint);
  }
  paint();
}

function catmull(list, p) {
  const n = list.length;
  if (n < 2) return 1;
  let s = 0;
  while (s + 1 < n && p > list[s + 1].x) s++;
  const P1 = list[s];
  const P2 = list[Math.min(s + 1, n - 1)];
  const P0 = list[Math.max(s - 1, 0)];
  const P3 = list[Math.min(s + 2, n - 1)];
  const len = Math.max(0.00001, P2.x - P1.x);
  const u = clamp((p - P1.x) / len);
  return clamp(
    0.5 *
      (2 * P1.y +
        (P2.y - P0.y) * u +
        (2 * P0.y - 5 * P1.y + 4 * P2.y - P3.y) * u * u +
        (3 * P1.y - P0.y - 3 * P2.y + P3.y) * u * u * u)
  );
}

// The user library. `userShapes` is what the page shows; until "getUserShapes" has answered it
// holds only the shapes saved in this session (and not yet written), and saves and deletions are
// not written: a write then would replace the stored shapes with a list that lacks them. When the
// answer comes, the stored shapes are put first and the local ones after them, and the merged
// list is written once if the user changed anything meanwhile.
let userShapes = [];
let userShapesLoaded = false;
let userShapesDirty = false;

const entryNodes = (entry) =>
  entry && Array.isArray(entry.nodes) ? entry.nodes.map(fromPair) : [];

function writeUserShapes() {
  if (!userShapesLoaded) {
    userShapesDirty = true;
    return;
  }
  quiet(callNative("setUserShapes", userShapes));
}

function renderUserTiles() {
  const area = $("userTiles");
  if (!area) return;
  if (userShapes.length === 0) {
    area.innerHTML = '<span class="uhint">draw a shape and click "save shape"</span>';
    return;
  }
  area.innerHTML = userShapes
    .map((entry, i) => {
      const list = entryNodes(entry);
      const step = entry && entry.interp === "step";
      const levels = Array.from({ length: 72 }, (_, k) =>
        step ? stepValAt(list, k / 71) : catmull(list, k / 71)
      );
      return (
        `<div class="usertile" data-u="${i}"><svg viewBox="0 0 42 30"><path d="${iconPath(levels, 2, 38, 27, 24)}"></path></svg>` +
        `<div class="del" data-del="${i}">&times;</div></div>`
      );
    })
    .join("");
}

function loadUserShape(index) {
  const entry = userShapes[index];
  if (!entry) return;
  nodes = ascending(entryNodes(entry));
  curveInterp = entry.interp === "step" ? "step" : "smooth";
  quiet(callNative("setCustomCurve", pairs(nodes), { interp: curveInterp }));
  selectCustom();
  redrawEditor();
}

function bindUserLibrary() {
  const save = $("saveBtn");
  if (save) {
    save.addEventListener("click", () => {
      if (nodes.length < 2) return;
      userShapes.push({ nodes: pairs(nodes), interp: curveInterp });
      writeUserShapes();
      renderUserTiles();
    });
  }
  const area = $("userTiles");
  if (area) {
    area.addEventListener("click", (e) => {
      const del = e.target.closest ? e.target.closest("[data-del]") : null;
      if (del) {
        const i = parseInt(del.getAttribute("data-del"), 10);
        if (i >= 0 && i < userShapes.length) {
          userShapes.splice(i, 1);
          writeUserShapes();
          renderUserTiles();
        }
        e.stopPropagation();
        return;
      }
      const tile = e.target.closest ? e.target.closest("[data-u]") : null;
      if (tile) loadUserShape(parseInt(tile.getAttribute("data-u"), 10));
    });
  }
}

// A failed call (JUCE's bridge has no rejection path, so this is a broken bridge) leaves the
// stored shapes unknown: the page then shows what it holds and never writes, so the file keeps
// whatever it has.
function onUserShapes(answer, failed) {
  if (!failed) {
    const stored = Array.isArray(answer) ? answer : [];
    userShapesLoaded = true;
    userShapes = stored.concat(userShapes);
    if (userShapesDirty) {
      userShapesDirty = false;
      writeUserShapes();
    }
  }
  renderUserTiles();
}

// ---------------------------------------------------------------------------------------------
// Live display

const WAVE_CY = 158;
const WAVE_H = 104;
let waveScale = 1;
let wavePaths = null;

function barPath(values, N) {
  let d = "";
  for (let i = 0; i < N; i++) {
    const a = clamp((+values[i] || 0) * waveScale) * WAVE_H;
    if (a < 0.4) continue;
    const x = f1(X(i / (N - 1)));
    d += `M${x} ${f1(WAVE_CY - a)}L${x} ${f1(WAVE_CY + a)}`;
  }
  return d;
}

function drawWave(lo, hi) {
  const g = $("wave");
  if (!g || lo.length === 0) return;
  const N = lo.length;
  const high = Array.isArray(hi) ? hi : [];
  let peak = 0;
  for (let i = 0; i < N; i++) peak = Math.max(peak, +lo[i] || 0, +high[i] || 0);
  const target = peak > 0.001 ? clamp(0.82 / peak, 0.25, 3.2) : waveScale;
  waveScale += (target - waveScale) * 0.08;
  if (!wavePaths) {
    const make = (stroke) => {
      const p = document.createElementNS("http://www.w3.org/2000/svg", "path");
      p.setAttribute("fill", "none");
      p.setAttribute("stroke", stroke);
      p.setAttribute("stroke-width", "5");
      p.setAttribute("stroke-linecap", "round");
      g.appendChild(p);
      return p;
    };
    const highPath = make("rgba(126,170,255,0.34)");
    const lowPath = make("rgba(255,120,146,0.62)");
    wavePaths = { high: highPath, low: lowPath };
  }
  wavePaths.high.setAttribute("d", barPath(high, N));
  wavePaths.low.setAttribute("d", barPath(lo, N));
}

function drawCurve(samples) {
  const N = samples.length;
  if (N === 0) return;
  const pts = samples.map((v, i) => `${f1(X(N > 1 ? i / (N - 1) : 0))},${f1(yAt(+v))}`);
  const line = pts.map((p, i) => `${i ? "L" : "M"}${p}`).join(" ");
  const fill = `M${f1(X(0))},${f1(FLOOR)} ` + pts.map((p) => `L${p}`).join(" ") + ` L${f1(X(1))},${f1(FLOOR)} Z`;
  const linePath = $("curveLinePath");
  const fillPath = $("curveFillPath");
  if (linePath) linePath.setAttribute("d", line);
  if (fillPath) fillPath.setAttribute("d", fill);
}

function movePlayhead(phase, curve) {
  const x = X(phase);
  const line = $("playhead");
  if (line) {
    line.setAttribute("x1", f1(x));
    line.setAttribute("x2", f1(x));
  }
  if (Array.isArray(curve) && curve.length > 0) {
    const N = curve.length;
    const index = Math.min(N - 1, Math.floor(clamp(phase) * (N - 1)));
    const dot = $("playDot");
    if (dot) {
      dot.setAttribute("cx", f1(x));
      dot.setAttribute("cy", f1(yAt(+curve[index])));
    }
  }
}

function onLiveState(s) {
  if (!s || typeof s !== "object") return;
  if (typeof s.barQuarters === "number" && s.barQuarters > 0) barQuarters = s.barQuarters;
  const sc = $("scDot");
  if (sc) sc.classList.toggle("lit", s.sc === true);
  if (Array.isArray(s.wlo)) drawWave(s.wlo, s.whi);
  if (Array.isArray(s.curve)) {
    if (curveInterp === "step") drawStep(nodes);
    else drawCurve(s.curve);
  }
  if (typeof s.phase === "number") movePlayhead(s.phase, s.curve);
  updateLed(typeof s.gain === "number" ? 1 - s.gain : 0);
  drawHandles();
}

// ---------------------------------------------------------------------------------------------
// Start-up

window.addEventListener("resize", fit);
fit();

if (window.__JUCE__) {
  mixState = getSliderState("mix");
  bandState = getSliderState("band");
  swingState = getSliderState("swing");
  nudgeState = getSliderState("nudge");
  rateState = getComboBoxState("rate");
  modState = getComboBoxState("ratemod");
  trigState = getComboBoxState("trigger");
  curveState = getComboBoxState("curve");
  dynState = getToggleState("dynamic");

  bindKnob($("mixKnob"), mixState, setMixVisual);
  bindSlider("band", bandState, false);
  bindSlider("swing", swingState, false);
  bindSlider("nudge", nudgeState, true);
  bindSeg($("rateSeg"), rateState, "rate");
  bindSeg($("trigSeg"), trigState, "trig");
  bindRateMod($("modSeg"), modState);
  bindDynamic($("dynBtn"), dynState);

  bindTiles();

  rateState.valueChangedEvent.addListener(onRateChange);
  curveState.valueChangedEvent.addListener(onCurveChange);
  curveState.propertiesChangedEvent.addListener(onCurveChange);
  bindCurveEditor();

  callNative("getCustomCurve").then(adoptCustomCurve, () => {});
  callNative("getShapes").then(
    (answer) => {
      if (Array.isArray(answer)) allShapes = answer;
      paint();
      onCurveChange();
    },
    () => {}
  );
  bindUserLibrary();
  callNative("getUserShapes").then(
    (answer) => onUserShapes(answer, false),
    () => onUserShapes(null, true)
  );

  window.__JUCE__.backend.addEventListener("liveState", onLiveState);
}
