// tandrel's editor page: controls, curve editor, shape tiles, user library and live display.
// It talks to the plug-in only through JUCE's JavaScript bridge library: a state object per
// relay, native functions that return promises, and the "liveState" event.
//
// Sections, in order: helpers, geometry, page state, bridge, fit, controls, curve editor,
// library (stock tiles and user shapes), live display, start-up. All mutable state lives in the
// one `page` object; the sections below read and write it and hold none of their own.

import {
  getSliderState,
  getComboBoxState,
  getToggleState,
  getNativeFunction,
} from "./js/juce/index.js";

// =============================================================================================
// Helpers

const clamp = (v, lo = 0, hi = 1) => Math.max(lo, Math.min(hi, v));
const $ = (id) => document.getElementById(id);
const f1 = (v) => v.toFixed(1);
const SVG_NS = "http://www.w3.org/2000/svg";

// "M x,y L x,y ..." through points given as [x, y], one decimal each.
const polyline = (pts) => pts.map((p, i) => `${i ? "L" : "M"}${f1(p[0])},${f1(p[1])}`).join(" ");

// =============================================================================================
// Geometry: the layout numbers the script draws with. The display's frame (viewBox, grid lines,
// floor line) is laid out from them at start-up. index.html repeats only what its static
// picture needs before this script runs: the display's viewBox, the knob's rings and the stock
// tiles' icon viewBox (tests/web/geometry.test.mjs holds the two to the same numbers).

const GEOM = {
  // The window element's design size; fit() scales it into the web view.
  design: { width: 1200, height: 580, margin: 40 },
  // The display SVG's user units. Cycle positions 0..1 run from padX to width - padX; levels
  // 0..1 from floor up to top.
  display: { width: 860, height: 300, padX: 26, floor: 286, top: 24, gridLines: 4 },
  // The waveform's centre line and largest half-height, in display units.
  wave: { cy: 158, halfHeight: 104 },
  // The mix knob's arc in its SVG: centre, radius, the arc's length (270 degrees) and the
  // ring's circumference, starting at 135 degrees.
  knob: { c: 116, r: 100, arc: 471, ring: 628, startDeg: 135, sweepDeg: 270 },
  // Tile icons in their width x height viewBox: x from x0 over xSpan, level 0..1 from yBase
  // up ySpan.
  icon: { width: 42, height: 30, x0: 2, xSpan: 38, yBase: 27, ySpan: 24 },
};

const D = GEOM.display;
const PLOT_W = D.width - 2 * D.padX;
const PLOT_H = D.floor - D.top;
const X = (p) => D.padX + clamp(p) * PLOT_W;
const yAt = (v) => D.floor - clamp(v) * PLOT_H;

// =============================================================================================
// Page state

const RATE_QUARTERS = [0.25, 0.5, 1, 2, 4];
const GATE_BAR_QUARTERS = 4;

const page = {
  // JUCE state objects, one per relay; set at start-up when the bridge exists.
  relay: {
    mix: null, band: null, swing: null, nudge: null,
    rate: null, ratemod: null, trigger: null, curve: null, dynamic: null,
  },
  // Native functions, made on first use.
  native: {},
  // The built-in shapes' previews from "getShapes", in the order of the "curve" choices.
  shapes: [],
  // The curve editor: the nodes shown and played when Custom, their interpolation, the node
  // being dragged (index or null), whether a Shift-paint is under way, and the bar length in
  // quarter notes that sizes the gate grid.
  editor: {
    nodes: [],
    interp: "smooth",
    drag: null,
    gatePaint: false,
    barQuarters: GATE_BAR_QUARTERS,
  },
  // The user library. `shapes` is what the page shows; until "getUserShapes" has answered it
  // holds only the shapes saved in this session (and not yet written), and saves and deletions
  // are not written: a write then would replace the stored shapes with a list that lacks them.
  // When the answer comes, the stored shapes are put first and the local ones after them, and
  // the merged list is written once if the user changed anything meanwhile.
  library: { shapes: [], loaded: false, dirty: false },
  // The live display: the waveform's automatic gain and its two band paths, made on the first
  // waveform frame.
  live: { waveScale: 1, wavePaths: null },
};

// =============================================================================================
// Bridge

// Native functions: every call is fire-and-forget or handled by its promise; a failure,
// synchronous or not, is swallowed.
function callNative(name, ...args) {
  try {
    if (!page.native[name]) page.native[name] = getNativeFunction(name);
    return Promise.resolve(page.native[name](...args));
  } catch (e) {
    return Promise.reject(e);
  }
}
const quiet = (promise) => promise.catch(() => {});

const choiceText = (state) => {
  const choices = state.properties.choices || [];
  return choices[state.getChoiceIndex()];
};

// Runs render now and on every value and properties notification of the state object.
function follow(state, render) {
  state.valueChangedEvent.addListener(render);
  state.propertiesChangedEvent.addListener(render);
  render();
}

// =============================================================================================
// Fit to the window

function fit() {
  const plugin = $("plugin");
  if (!plugin) return;
  const { width, height, margin } = GEOM.design;
  const s = Math.min(1, (window.innerWidth - margin) / width, (window.innerHeight - margin) / height);
  plugin.style.transformOrigin = "center center";
  plugin.style.transform = `scale(${s})`;
}

// =============================================================================================
// Controls

function setMixVisual(n) {
  const k = GEOM.knob;
  const arc = $("mixArc");
  const dot = $("mixDot");
  const val = $("mixVal");
  if (arc) arc.setAttribute("stroke-dasharray", `${f1(n * k.arc)} ${k.ring}`);
  if (dot) {
    const a = ((k.startDeg + k.sweepDeg * n) * Math.PI) / 180;
    dot.setAttribute("cx", f1(k.c + k.r * Math.cos(a)));
    dot.setAttribute("cy", f1(k.c + k.r * Math.sin(a)));
  }
  if (val) val.textContent = `${Math.round(n * 100)}%`;
}

// A drag that starts with a pointer down on `el` and ends with the next pointer up anywhere in
// the window. onStart gets the press, onMove every move while dragging; the state object hears
// the gesture's start and end.
function bindDrag(el, state, onStart, onMove) {
  let dragging = false;
  el.addEventListener("pointerdown", (e) => {
    dragging = true;
    try { el.setPointerCapture(e.pointerId); } catch (_) { /* ignored */ }
    state.sliderDragStarted();
    onStart(e);
    e.preventDefault();
  });
  window.addEventListener("pointermove", (e) => {
    if (dragging) onMove(e);
  });
  window.addEventListener("pointerup", () => {
    if (!dragging) return;
    dragging = false;
    state.sliderDragEnded();
  });
}

function bindKnob(el, state, visual) {
  let startY = 0;
  let startValue = 0;
  follow(state, () => visual(state.getNormalisedValue()));
  if (!el) return;
  bindDrag(
    el,
    state,
    (e) => {
      startY = e.clientY;
      startValue = state.getNormalisedValue();
    },
    (e) => {
      const n = clamp(startValue + (startY - e.clientY) / 200);
      state.setNormalisedValue(n);
      visual(n);
    }
  );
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
  follow(state, render);
  if (!track) return;
  const setFromPointer = (e) => {
    const r = track.getBoundingClientRect();
    const n = r.width > 0 ? clamp((e.clientX - r.left) / r.width) : 0;
    state.setNormalisedValue(n);
    visual(n);
  };
  bindDrag(track, state, setFromPointer, setFromPointer);
  if (bipolar) {
    track.addEventListener("dblclick", () => {
      state.setNormalisedValue(0.5);
      render();
    });
  }
}

// A segment of options, each naming a choice text in its data attribute: an option is lit when
// its text is the current choice. A click selects the choice that target(option's text, current
// text) names, when the relay has it.
const selectOption = (text) => text;
const toggleOption = (text, current) => (current === text ? "Straight" : text);

function bindSeg(seg, state, attr, target = selectOption) {
  const options = seg ? Array.from(seg.querySelectorAll(`[data-${attr}]`)) : [];
  follow(state, () => {
    const label = choiceText(state);
    for (const o of options) o.classList.toggle("on", o.dataset[attr] === label);
  });
  for (const o of options) {
    o.addEventListener("click", () => {
      const index = (state.properties.choices || []).indexOf(target(o.dataset[attr], choiceText(state)));
      if (index >= 0) state.setChoiceIndex(index);
    });
  }
}

function updateLed(duck) {
  const led = document.querySelector("#dynBtn .led");
  const dynamic = page.relay.dynamic;
  if (!led || !dynamic) return;
  if (dynamic.getValue()) {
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
  follow(state, () => {
    if (btn) btn.classList.toggle("off", !state.getValue());
    updateLed(0);
  });
  if (btn) btn.addEventListener("click", () => state.setValue(!state.getValue()));
}

function bindControls() {
  const r = page.relay;
  bindKnob($("mixKnob"), r.mix, setMixVisual);
  bindSlider("band", r.band, false);
  bindSlider("swing", r.swing, false);
  bindSlider("nudge", r.nudge, true);
  bindSeg($("rateSeg"), r.rate, "rate");
  bindSeg($("trigSeg"), r.trigger, "trig");
  bindSeg($("modSeg"), r.ratemod, "mod", toggleOption);
  bindDynamic($("dynBtn"), r.dynamic);
}

// =============================================================================================
// Curve editor

const ed = page.editor;

const kCustom = () => {
  const curve = page.relay.curve;
  return Math.max(0, (curve ? curve.properties.choices || [] : []).length - 1);
};
const isCustom = () => !!page.relay.curve && page.relay.curve.getChoiceIndex() === kCustom();
const pairs = (list) => list.map((n) => [n.x, n.y]);
const fromPair = (p) => (Array.isArray(p) ? { x: +p[0], y: +p[1] } : { x: +p.x, y: +p.y });
// Node lists the editor takes in are put into ascending x (stable), which the rest of the editor
// relies on; the processor sorts what it receives in the same way.
const ascending = (list) => list.slice().sort((a, b) => a.x - b.x);

function pushCustom() {
  quiet(callNative("setCustomCurve", pairs(ed.nodes), { interp: ed.interp }));
}

function selectCustom() {
  if (page.relay.curve) page.relay.curve.setChoiceIndex(kCustom());
}

function toCustom() {
  if (!isCustom()) selectCustom();
  pushCustom();
}

function gateGrid() {
  const index = page.relay.rate ? page.relay.rate.getChoiceIndex() : 2;
  const quarters = RATE_QUARTERS[index] !== undefined ? RATE_QUARTERS[index] : 1;
  const n = Math.max(1, Math.round(ed.barQuarters / quarters));
  return { n, w: 1 / n };
}

function stepValAt(list, p) {
  if (!list || list.length === 0) return 1;
  let k = 0;
  while (k + 1 < list.length && p >= list[k + 1].x) k++;
  return clamp(list[k].y);
}

// The curve position and level under the pointer.
function toCurve(e) {
  const svg = $("display");
  if (!svg) return { x: 0, y: 0 };
  const r = svg.getBoundingClientRect();
  if (!(r.width > 0) || !(r.height > 0)) return { x: 0, y: 0 };
  const vx = ((e.clientX - r.left) / r.width) * D.width;
  const vy = ((e.clientY - r.top) / r.height) * D.height;
  return { x: clamp((vx - D.padX) / PLOT_W), y: clamp((D.floor - vy) / PLOT_H) };
}

// The handles are kept as one circle per node and only their attributes change from frame to
// frame; circles are added or removed only when the node count changes. Replacing them at every
// "liveState" would remove the circle under a pressed pointer, and the browser then fires no
// click and no double-click on it (a double-click on a handle would not delete its node).
function drawHandles() {
  const g = $("handles");
  if (!g) return;
  const nodes = ed.nodes;
  const count = nodes.length < 2 ? 0 : nodes.length;
  while (g.childElementCount > count) g.lastElementChild.remove();
  while (g.childElementCount < count) {
    const c = document.createElementNS(SVG_NS, "circle");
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

// Sets the display's curve line and its fill (closed down to the floor) from the line's points.
function setCurvePaths(pts) {
  const line = polyline(pts);
  const fill = polyline([[X(0), D.floor], ...pts, [X(1), D.floor]]) + " Z";
  const linePath = $("curveLinePath");
  const fillPath = $("curveFillPath");
  if (linePath) linePath.setAttribute("d", line);
  if (fillPath) fillPath.setAttribute("d", fill);
}

function drawStep(list) {
  if (!list || list.length === 0) return;
  const sorted = list.slice().sort((a, b) => a.x - b.x);
  const pts = [[X(0), yAt(sorted[0].y)]];
  for (let k = 1; k < sorted.length; k++) {
    pts.push([X(sorted[k].x), yAt(sorted[k - 1].y)]);
    pts.push([X(sorted[k].x), yAt(sorted[k].y)]);
  }
  pts.push([X(1), yAt(sorted[sorted.length - 1].y)]);
  setCurvePaths(pts);
}

function redrawEditor() {
  if (ed.interp === "step") drawStep(ed.nodes);
  drawHandles();
  const gate = $("gateTile");
  if (gate) gate.classList.toggle("on", isCustom() && ed.interp === "step");
}

function onCurveChange() {
  const curve = page.relay.curve;
  if (curve && !isCustom()) {
    ed.interp = "smooth";
    const shape = page.shapes[curve.getChoiceIndex()];
    if (shape && Array.isArray(shape.nodes)) ed.nodes = shape.nodes.map(fromPair);
  }
  redrawEditor();
}

function enterGateGrid() {
  const { n, w } = gateGrid();
  if (ed.interp === "step" && ed.nodes.length === n) return;
  ed.nodes = Array.from({ length: n }, (_, k) => ({ x: k * w, y: 1 }));
  ed.interp = "step";
}

function paintGateAt(e) {
  const p = toCurve(e);
  const { n, w } = gateGrid();
  const index = Math.min(n - 1, Math.max(0, Math.floor(p.x / w)));
  const node = ed.nodes[index];
  if (node) {
    node.x = index * w;
    node.y = p.y;
  }
  pushCustom();
  // redrawEditor draws the step path and the handles, and also lights the gate tile, which a
  // Shift-press made while Custom was already selected (so no curve notification follows) needs.
  redrawEditor();
}

function loadStarterGate() {
  const { n, w } = gateGrid();
  ed.interp = "step";
  ed.nodes = Array.from({ length: n }, (_, k) => ({ x: k * w, y: k % 2 === 0 ? 0 : 1 }));
  if (!isCustom()) selectCustom();
  pushCustom();
  redrawEditor();
}

function onRateChange() {
  if (ed.interp !== "step") return;
  const old = ed.nodes;
  const { n, w } = gateGrid();
  ed.nodes = Array.from({ length: n }, (_, k) => ({ x: k * w, y: stepValAt(old, (k + 0.5) * w) }));
  pushCustom();
  redrawEditor();
}

// A node drag keeps the nodes ascending: lo and hi keep 0.02 from the neighbours, and where the
// neighbours are too close for that (lo above hi) the node is held midway between them, so it
// never passes either neighbour.
function dragBounds(i) {
  const prev = ed.nodes[i - 1];
  const next = ed.nodes[i + 1];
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
    if (Number.isInteger(i) && i >= 0 && i < ed.nodes.length) return i;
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
      ed.gatePaint = true;
      ed.drag = null;
      enterGateGrid();
      if (!isCustom()) selectCustom();
      paintGateAt(e);
      capture(e);
      e.preventDefault();
      return;
    }
    const i = handleIndexAt(e);
    if (i < 0) return;
    ed.drag = i;
    toCustom();
    capture(e);
    e.preventDefault();
  });

  svg.addEventListener("pointermove", (e) => {
    if (ed.gatePaint) {
      paintGateAt(e);
      return;
    }
    if (ed.drag === null || !ed.nodes[ed.drag]) return;
    const p = toCurve(e);
    const node = ed.nodes[ed.drag];
    if (ed.interp === "step") {
      node.y = p.y;
      pushCustom();
      drawStep(ed.nodes);
      drawHandles();
      return;
    }
    const { lo, hi } = dragBounds(ed.drag);
    node.x = Math.min(hi, Math.max(lo, p.x));
    node.y = p.y;
    pushCustom();
    drawHandles();
  });

  svg.addEventListener("pointerup", () => {
    ed.drag = null;
    ed.gatePaint = false;
  });

  svg.addEventListener("dblclick", (e) => {
    if (ed.interp === "step") {
      ed.interp = "smooth";
      const first = page.shapes[0];
      ed.nodes = first && Array.isArray(first.nodes)
        ? first.nodes.map(fromPair)
        : [{ x: 0, y: 0 }, { x: 0.5, y: 0.72 }, { x: 1, y: 1 }];
      if (!isCustom()) selectCustom();
      pushCustom();
      redrawEditor();
      return;
    }
    const i = handleIndexAt(e);
    if (i >= 0) {
      if (ed.nodes.length > 2 && i > 0 && i < ed.nodes.length - 1) {
        ed.nodes.splice(i, 1);
        toCustom();
        drawHandles();
      }
      return;
    }
    const p = toCurve(e);
    let at = ed.nodes.findIndex((n) => !(n.x < p.x));
    if (at < 0) at = ed.nodes.length;
    ed.nodes.splice(at, 0, { x: p.x, y: p.y });
    toCustom();
    drawHandles();
  });
}

function adoptCustomCurve(answer) {
  if (answer && typeof answer === "object" && Array.isArray(answer.nodes) && isCustom()) {
    ed.nodes = ascending(answer.nodes.map(fromPair));
    ed.interp = answer.interp === "step" ? "step" : "smooth";
  }
  redrawEditor();
}

// =============================================================================================
// Library: stock tiles and user shapes

const lib = page.library;

const stockTiles = () => {
  const tiles = $("tiles");
  return tiles ? Array.from(tiles.querySelectorAll(".tile:not(.gate)")) : [];
};

function iconPath(levels) {
  const { x0, xSpan, yBase, ySpan } = GEOM.icon;
  const N = levels.length;
  return polyline(levels.map((v, i) => [x0 + (N > 1 ? i / (N - 1) : 0) * xSpan, yBase - clamp(v) * ySpan]));
}

function drawTileIcon(tile, pts) {
  const path = tile.querySelector("path");
  if (path && Array.isArray(pts) && pts.length > 0) path.setAttribute("d", iconPath(pts));
}

function paint() {
  const curve = page.relay.curve;
  const index = curve ? curve.getChoiceIndex() : -1;
  stockTiles().forEach((tile, i) => {
    const shape = page.shapes[i];
    tile.classList.toggle("hidden", !shape);
    tile.classList.toggle("on", !!shape && i === index && !isCustom());
    if (shape) drawTileIcon(tile, shape.pts);
  });
}

function bindTiles() {
  const curve = page.relay.curve;
  stockTiles().forEach((tile, i) => {
    tile.addEventListener("click", () => {
      if (page.shapes[i] && curve) curve.setChoiceIndex(i);
    });
  });
  const gate = $("gateTile");
  if (gate) gate.addEventListener("click", loadStarterGate);
  if (curve) follow(curve, paint);
  else paint();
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

const entryNodes = (entry) =>
  entry && Array.isArray(entry.nodes) ? entry.nodes.map(fromPair) : [];

function writeUserShapes() {
  if (!lib.loaded) {
    lib.dirty = true;
    return;
  }
  quiet(callNative("setUserShapes", lib.shapes));
}

function renderUserTiles() {
  const area = $("userTiles");
  if (!area) return;
  if (lib.shapes.length === 0) {
    area.innerHTML = '<span class="uhint">draw a shape and click "save shape"</span>';
    return;
  }
  area.innerHTML = lib.shapes
    .map((entry, i) => {
      const list = entryNodes(entry);
      const step = entry && entry.interp === "step";
      const levels = Array.from({ length: 72 }, (_, k) =>
        step ? stepValAt(list, k / 71) : catmull(list, k / 71)
      );
      return (
        `<div class="usertile" data-u="${i}"><svg viewBox="0 0 ${GEOM.icon.width} ${GEOM.icon.height}"><path d="${iconPath(levels)}"></path></svg>` +
        `<div class="del" data-del="${i}">&times;</div></div>`
      );
    })
    .join("");
}

function loadUserShape(index) {
  const entry = lib.shapes[index];
  if (!entry) return;
  ed.nodes = ascending(entryNodes(entry));
  ed.interp = entry.interp === "step" ? "step" : "smooth";
  pushCustom();
  selectCustom();
  redrawEditor();
}

function bindUserLibrary() {
  const save = $("saveBtn");
  if (save) {
    save.addEventListener("click", () => {
      if (ed.nodes.length < 2) return;
      lib.shapes.push({ nodes: pairs(ed.nodes), interp: ed.interp });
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
        if (i >= 0 && i < lib.shapes.length) {
          lib.shapes.splice(i, 1);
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
    lib.loaded = true;
    lib.shapes = stored.concat(lib.shapes);
    if (lib.dirty) {
      lib.dirty = false;
      writeUserShapes();
    }
  }
  renderUserTiles();
}

// =============================================================================================
// Live display

const live = page.live;

// The display's static frame: its viewBox, the grid lines splitting the width into equal parts
// and the floor line under level 0.
function drawFrame() {
  const svg = $("display");
  if (svg) svg.setAttribute("viewBox", `0 0 ${D.width} ${D.height}`);
  document.querySelectorAll("#display line.grid").forEach((line, i) => {
    const x = String((D.width * (i + 1)) / D.gridLines);
    line.setAttribute("x1", x);
    line.setAttribute("x2", x);
    line.setAttribute("y1", "0");
    line.setAttribute("y2", String(D.height));
  });
  const floor = $("floorLine");
  if (floor) {
    floor.setAttribute("x1", "0");
    floor.setAttribute("x2", String(D.width));
    floor.setAttribute("y1", String(D.floor));
    floor.setAttribute("y2", String(D.floor));
  }
}

function barPath(values, N) {
  const { cy, halfHeight } = GEOM.wave;
  let d = "";
  for (let i = 0; i < N; i++) {
    const a = clamp((+values[i] || 0) * live.waveScale) * halfHeight;
    if (a < 0.4) continue;
    const x = f1(X(i / (N - 1)));
    d += `M${x} ${f1(cy - a)}L${x} ${f1(cy + a)}`;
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
  const target = peak > 0.001 ? clamp(0.82 / peak, 0.25, 3.2) : live.waveScale;
  live.waveScale += (target - live.waveScale) * 0.08;
  if (!live.wavePaths) {
    const make = (stroke) => {
      const p = document.createElementNS(SVG_NS, "path");
      p.setAttribute("fill", "none");
      p.setAttribute("stroke", stroke);
      p.setAttribute("stroke-width", "5");
      p.setAttribute("stroke-linecap", "round");
      g.appendChild(p);
      return p;
    };
    const highPath = make("rgba(126,170,255,0.34)");
    const lowPath = make("rgba(255,120,146,0.62)");
    live.wavePaths = { high: highPath, low: lowPath };
  }
  live.wavePaths.high.setAttribute("d", barPath(high, N));
  live.wavePaths.low.setAttribute("d", barPath(lo, N));
}

function drawCurve(samples) {
  const N = samples.length;
  if (N === 0) return;
  setCurvePaths(samples.map((v, i) => [X(N > 1 ? i / (N - 1) : 0), yAt(+v)]));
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
  if (typeof s.barQuarters === "number" && s.barQuarters > 0) ed.barQuarters = s.barQuarters;
  const sc = $("scDot");
  if (sc) sc.classList.toggle("lit", s.sc === true);
  if (Array.isArray(s.wlo)) drawWave(s.wlo, s.whi);
  if (Array.isArray(s.curve)) {
    if (ed.interp === "step") drawStep(ed.nodes);
    else drawCurve(s.curve);
  }
  if (typeof s.phase === "number") movePlayhead(s.phase, s.curve);
  updateLed(typeof s.gain === "number" ? 1 - s.gain : 0);
  drawHandles();
}

// =============================================================================================
// Start-up

drawFrame();
window.addEventListener("resize", fit);
fit();

if (window.__JUCE__) {
  const r = page.relay;
  r.mix = getSliderState("mix");
  r.band = getSliderState("band");
  r.swing = getSliderState("swing");
  r.nudge = getSliderState("nudge");
  r.rate = getComboBoxState("rate");
  r.ratemod = getComboBoxState("ratemod");
  r.trigger = getComboBoxState("trigger");
  r.curve = getComboBoxState("curve");
  r.dynamic = getToggleState("dynamic");

  bindControls();
  bindTiles();

  r.rate.valueChangedEvent.addListener(onRateChange);
  r.curve.valueChangedEvent.addListener(onCurveChange);
  r.curve.propertiesChangedEvent.addListener(onCurveChange);
  bindCurveEditor();

  callNative("getCustomCurve").then(adoptCustomCurve, () => {});
  callNative("getShapes").then(
    (answer) => {
      if (Array.isArray(answer)) page.shapes = answer;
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
