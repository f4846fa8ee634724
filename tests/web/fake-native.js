// The native side of JUCE's web-view bridge, played inside the page for the browser tests.
//
// installFakeNative(config) is injected with page.addInitScript, so it runs at document start
// before the page's own scripts, as JUCE's injected user script does (shared/web-bridge.md
// sections 2 to 8). It installs:
//   - window.__JUCE__ with postMessage (the page's only way to the native side: one JSON string
//     {"eventId", "payload"} per message) and initialisationData (platform, the five native
//     functions, the relay names);
//   - window.__JUCE__.backend, JUCE's backend object (addEventListener / removeEventListener /
//     emitEvent / emitByBackend), so the bridge library's own placeholder is not used;
//   - the editor's side of the protocol: nine relays with their parameter attachments
//     (requestInitialUpdate answered with propertiesChanged then valueChanged, page changes
//     written to the parameter and echoed back), the five native functions over
//     the processor's custom curve and user-shapes list, and the "liveState" event.
// Everything native -> page goes out asynchronously, in order, as the script JUCE evaluates:
//   window.__JUCE__.backend.emitByBackend("<id>", '<escaped single-line JSON>');
// Tests drive and inspect it through window.__tandrelNative.
//
// This file is plain script text, read by harness.mjs and injected as it stands, followed by a
// call with the test's config: it must stay self-contained (no imports, no exports).

function installFakeNative(config) {
  "use strict";
  config = config || {};
  const f32 = Math.fround;
  const clamp01 = (v) => Math.max(0, Math.min(1, v));

  // ---- parameters, in layout order (their parameter indexes) ----
  const layout = [
    { id: "mix", name: "Mix", kind: "float", start: 0, end: 1, def: 1 },
    { id: "depth", name: "Depth", kind: "float", start: 0, end: 1, def: 1 },
    { id: "smooth", name: "Smooth", kind: "float", start: 0, end: 1, def: 0.2 },
    { id: "rate", name: "Rate", kind: "choice", choices: ["1/16", "1/8", "1/4", "1/2", "1/1"], def: 2 },
    { id: "ratemod", name: "Rate Mod", kind: "choice", choices: ["Straight", "Triplet", "Dotted"], def: 0 },
    { id: "swing", name: "Swing", kind: "float", start: 0, end: 1, def: 0 },
    { id: "nudge", name: "Nudge", kind: "float", start: -0.5, end: 0.5, def: 0 },
    { id: "curve", name: "Curve", kind: "choice",
      choices: ["Classic", "Long", "Drop", "Notch", "Mountain", "Valley", "Custom"], def: 0 },
    { id: "band", name: "Band", kind: "float", start: 0, end: 1, def: 1 },
    { id: "dynamic", name: "Dynamic Mode", kind: "bool", def: false },
    { id: "trigger", name: "Trigger", kind: "choice", choices: ["SYNC", "MIDI", "AUDIO"], def: 0 },
    { id: "lookahead", name: "Lookahead", kind: "float", start: 0, end: 12, def: 0 },
  ];
  const P = {};
  layout.forEach((p, index) => { P[p.id] = Object.assign({ index }, p); });

  // Plain values: floats as single precision, choices as indexes, the toggle as a boolean.
  const value = {};
  for (const p of layout) value[p.id] = p.kind === "float" ? f32(p.def) : p.def;
  for (const [id, v] of Object.entries(config.params || {})) setPlain(id, v);

  function setPlain(id, v) {
    const p = P[id];
    if (p.kind === "choice" && typeof v === "string") v = p.choices.indexOf(v);
    if (p.kind === "choice") v = Math.max(0, Math.min(p.choices.length - 1, Math.round(v)));
    if (p.kind === "float") v = f32(Math.max(p.start, Math.min(p.end, v)));
    if (p.kind === "bool") v = !!v;
    const changed = value[id] !== v;
    value[id] = v;
    return changed;
  }

  const sliders = ["mix", "band", "swing", "nudge"];
  const combos = ["rate", "ratemod", "curve", "trigger"];
  const toggles = ["dynamic"];
  const relayOf = {};
  for (const id of sliders) relayOf["__juce__slider" + id] = { kind: "slider", id, last: null };
  for (const id of combos) relayOf["__juce__comboBox" + id] = { kind: "combo", id };
  for (const id of toggles) relayOf["__juce__toggle" + id] = { kind: "toggle", id };
  const relayId = (id) => Object.keys(relayOf).find((k) => relayOf[k].id === id);

  // ---- shape library ----
  const SHAPES = [
    [[0, 0], [0.13, 0], [0.5, 0.72], [1, 1]],
    [[0, 0], [0.32, 0], [0.62, 0.6], [1, 1]],
    [[0, 1], [0.32, 1], [0.6, 0], [1, 0.25]],
    [[0, 1], [0.42, 1], [0.5, 0], [1, 1]],
    [[0, 0.2], [0.5, 1], [1, 0.2]],
    [[0, 1], [0.4, 1], [0.7, 0], [0.8, 0], [1, 0.9]],
  ].map((list) => list.map(([x, y]) => ({ x: f32(x), y: f32(y) })));

  function buildCustom(list) {
    const t = new Float32Array(2048);
    const n = list.length;
    if (n < 2) { t.fill(1); return t; }
    for (let i = 0; i < 2048; i++) {
      const x = f32(i / 2048);
      let j = n - 1;
      for (let k = 0; k <= n - 2; k++) if (x <= list[k + 1].x) { j = k; break; }
      const b = Math.min(j + 1, n - 1), a = Math.max(j - 1, 0), c = Math.min(j + 2, n - 1);
      const w = Math.max(list[b].x - list[j].x, f32(0.00001));
      const u = clamp01(f32((x - list[j].x) / w));
      const p0 = list[a].y, p1 = list[j].y, p2 = list[b].y, p3 = list[c].y;
      const v = 0.5 * (2 * p1 + (p2 - p0) * u + (2 * p0 - 5 * p1 + 4 * p2 - p3) * u * u
        + (-p0 + 3 * p1 - 3 * p2 + p3) * u * u * u);
      t[i] = clamp01(v);
    }
    return t;
  }

  function buildStep(list) {
    const t = new Float32Array(2048);
    if (list.length === 0) { t.fill(1); return t; }
    for (let i = 0; i < 2048; i++) {
      const x = f32(i / 2048);
      let held = list.length - 1;
      for (let k = 1; k < list.length; k++) if (list[k].x > x) { held = k - 1; break; }
      t[i] = clamp01(list[held].y);
    }
    return t;
  }

  const builtinTables = SHAPES.map(buildCustom);

  // ---- processor state the native functions reach ----
  const proc = {
    customCurveText: null,          // the "customCurve" property (JSON text) or null
    activeCustomTable: null,        // published custom table
    customIsStep: false,
    userShapes: config.userShapes === undefined ? [] : config.userShapes, // the user-shapes "file"
  };
  if (config.customCurve) setCustomCurve(config.customCurve.nodes, config.customCurve);

  function setCustomCurve(nodesVar, options) {
    const list = [];
    if (Array.isArray(nodesVar)) {
      for (const e of nodesVar) {
        let x = 0, y = 0;
        if (Array.isArray(e)) { if (e.length >= 2) { x = +e[0]; y = +e[1]; } }
        else if (e && typeof e === "object") { x = +(e.x ?? 0); y = +(e.y ?? 0); }
        list.push({ x: f32(clamp01(f32(x))), y: f32(clamp01(f32(y))) });
      }
    }
    const step = !!options && typeof options === "object" && !Array.isArray(options)
      && String(options.interp ?? "smooth") === "step";
    if (list.length < 2) return;
    list.sort((a, b) => a.x - b.x);
    proc.activeCustomTable = step ? buildStep(list) : buildCustom(list);
    proc.customIsStep = step;
    proc.customCurveText = JSON.stringify({ nodes: nodesVar, interp: step ? "step" : "smooth" }, null, 2);
  }

  function playingTable() {
    const c = value.curve;
    if (c < SHAPES.length) return builtinTables[c];
    return proc.activeCustomTable || builtinTables[0];
  }

  // The playing table sampled at 160 points by the shape table's reading rule.
  function sampleCurve() {
    const tab = playingTable();
    const out = [];
    for (let i = 0; i < 160; i++) {
      const t = f32(i / 159);
      const f = f32(t - Math.floor(t));
      const p = f32(2048 * f);
      const i0 = Math.trunc(p) & 2047, i1 = (i0 + 1) & 2047;
      const w = f32(p - Math.floor(p));
      out.push(f32(tab[i0] + f32((tab[i1] - tab[i0]) * w)));
    }
    return out;
  }

  // Shape previews.
  function getShapes() {
    return SHAPES.map((nodes, s) => {
      const pts = [];
      for (let j = 0; j < 64; j++) {
        const t = f32(j / 63);
        const f = f32(t - Math.floor(t));
        pts.push(builtinTables[s][Math.trunc(f32(f * 2048)) & 2047]);
      }
      return { pts, nodes: nodes.map((n) => [n.x, n.y]) };
    });
  }

  const nativeFunctions = {
    getShapes: () => getShapes(),
    setCustomCurve: (args) => { if (args.length >= 2) setCustomCurve(args[0], args[1]); return null; },
    getCustomCurve: () => (proc.customCurveText === null ? null : JSON.parse(proc.customCurveText)),
    getUserShapes: () => (Array.isArray(proc.userShapes) ? JSON.parse(JSON.stringify(proc.userShapes)) : []),
    setUserShapes: (args) => { if (args.length >= 1) proc.userShapes = JSON.parse(JSON.stringify(args[0])); return null; },
  };
  const answerMode = Object.assign({}, config.answers || {}); // name -> "auto" | "hold" | "never"
  const held = [];                                            // [{name, resultId, result}]

  // ---- native -> page ----
  const outQueue = [];
  let flushScheduled = false;
  const emitted = [];

  function deliver(eventId, payload) {
    // JUCE: single-line JSON; backslashes doubled, then ' escaped; evaluated as a script.
    const json = JSON.stringify(payload === undefined ? null : payload).replace(/\\/g, "\\\\").replace(/'/g, "\\'");
    outQueue.push(`window.__JUCE__.backend.emitByBackend("${eventId}", '${json}');`);
    emitted.push({ eventId, payload });
    if (!flushScheduled) {
      flushScheduled = true;
      setTimeout(flush, 0);
    }
  }

  function flush() {
    while (outQueue.length > 0) {
      const script = outQueue.shift();
      try { (0, eval)(script); } catch (e) { pageErrors.push(String(e && e.stack || e)); }
    }
    flushScheduled = false;
  }

  // ---- page -> native ----
  const messages = [];   // every accepted page message, parsed, in order
  const invokes = [];    // native-function calls {name, params, resultId}
  const changes = [];    // parameter writes from the page {id, value, gesture}
  const gestures = [];   // {id, type: "start" | "end"}
  const dropped = [];    // messages JUCE would drop
  const pageErrors = [];
  const inGesture = {};

  function sendInitialUpdate(relay) {
    const p = P[relay.id];
    const id = relayId(relay.id);
    if (relay.kind === "slider") {
      deliver(id, { eventType: "propertiesChanged", start: p.start, end: p.end, skew: 1, name: p.name,
        label: "", numSteps: 2147483647, interval: 0, parameterIndex: p.index });
      relay.last = value[p.id];
      deliver(id, { eventType: "valueChanged", value: value[p.id] });
    } else if (relay.kind === "combo") {
      deliver(id, { eventType: "propertiesChanged", name: p.name, parameterIndex: p.index, choices: p.choices.slice() });
      deliver(id, { eventType: "valueChanged", value: f32(value[p.id] / (p.choices.length - 1)) });
    } else {
      deliver(id, { eventType: "propertiesChanged", name: p.name, parameterIndex: p.index });
      deliver(id, { eventType: "valueChanged", value: value[p.id] });
    }
  }

  // Parameter -> page, as the attachment does whenever the parameter changes.
  function echo(id) {
    const p = P[id];
    const rid = relayId(id);
    if (!rid) return;
    const relay = relayOf[rid];
    if (relay.kind === "slider") {
      relay.last = value[id];
      deliver(rid, { eventType: "valueChanged", value: value[id] });
    } else if (relay.kind === "combo") {
      deliver(rid, { eventType: "valueChanged", value: f32(value[id] / (p.choices.length - 1)) });
    } else {
      deliver(rid, { eventType: "valueChanged", value: value[id] });
    }
  }

  function onRelayMessage(relay, payload) {
    const p = P[relay.id];
    if (!payload || typeof payload.eventType !== "string") return drop("relay payload", payload);
    switch (payload.eventType) {
      case "requestInitialUpdate":
        return sendInitialUpdate(relay);
      case "sliderDragStarted":
      case "sliderDragEnded":
        if (relay.kind !== "slider") return drop("gesture on non-slider", payload);
        inGesture[relay.id] = payload.eventType === "sliderDragStarted";
        gestures.push({ id: relay.id, type: inGesture[relay.id] ? "start" : "end" });
        return;
      case "valueChanged": {
        const v = payload.value;
        if (relay.kind === "toggle") {
          if (typeof v !== "boolean") return drop("toggle value not boolean", payload);
          if (setPlain(relay.id, v)) { changes.push({ id: relay.id, value: v, gesture: true }); echo(relay.id); }
          return;
        }
        if (typeof v !== "number" || !Number.isFinite(v)) return drop("value not a number", payload);
        if (relay.kind === "slider") {
          if (relay.last !== null && Math.abs(relay.last - v) < 1e-7) return;   // relay: no change
          relay.last = v;
          const norm = f32(clamp01((v - p.start) / (p.end - p.start)));
          const plain = f32(p.start + norm * (p.end - p.start));
          if (Math.abs(plain - value[relay.id]) < 1e-7) return;                 // attachment: no change
          setPlain(relay.id, plain);
          changes.push({ id: relay.id, value: value[relay.id], gesture: !!inGesture[relay.id] });
          echo(relay.id);
          return;
        }
        const n = p.choices.length;
        const index = Math.round(clamp01(v) * (n - 1));
        if (setPlain(relay.id, index)) { changes.push({ id: relay.id, value: index, gesture: true }); echo(relay.id); }
        return;
      }
      default:
        return drop("unknown eventType", payload);
    }
  }

  function onInvoke(payload) {
    if (!payload || typeof payload.name !== "string" || !Number.isInteger(payload.resultId))
      return drop("malformed invoke", payload);
    const fn = nativeFunctions[payload.name];
    if (!fn) return drop("unknown native function", payload);
    const params = Array.isArray(payload.params) ? payload.params : [];
    invokes.push({ name: payload.name, params: JSON.parse(JSON.stringify(params)), resultId: payload.resultId });
    const result = fn(params);
    const mode = answerMode[payload.name] || "auto";
    if (mode === "never") return;
    if (mode === "hold") { held.push({ name: payload.name, resultId: payload.resultId, result }); return; }
    deliver("__juce__complete", { promiseId: payload.resultId, result: result === undefined ? null : result });
  }

  function drop(why, what) { dropped.push({ why, what }); }

  function postMessage(text) {
    if (typeof text !== "string") return drop("non-string postMessage", String(text));
    let msg;
    try { msg = JSON.parse(text); } catch (e) { return drop("bad JSON", text); }
    if (!msg || typeof msg.eventId !== "string" || !("payload" in msg)) return drop("no eventId or payload", text);
    messages.push(msg);
    if (msg.eventId === "__juce__invoke") return onInvoke(msg.payload);
    const relay = relayOf[msg.eventId];
    if (relay) return onRelayMessage(relay, msg.payload);
    return drop("no native listener", msg);
  }

  // ---- the injected bridge objects ----
  class ListenerList {
    constructor() { this.listeners = new Map(); this.next = 0; }
    add(fn) { const id = this.next++; this.listeners.set(id, fn); return id; }
    remove(id) { this.listeners.delete(id); }
    call(payload) { for (const [, fn] of this.listeners) fn(payload); }
  }
  class Backend {
    constructor() { this.lists = new Map(); }
    addEventListener(eventId, fn) {
      if (!this.lists.has(eventId)) this.lists.set(eventId, new ListenerList());
      return [eventId, this.lists.get(eventId).add(fn)];
    }
    removeEventListener([eventId, id]) { if (this.lists.has(eventId)) this.lists.get(eventId).remove(id); }
    emitEvent(eventId, object) { window.__JUCE__.postMessage(JSON.stringify({ eventId, payload: object })); }
    emitByBackend(eventId, jsonText) {
      const object = JSON.parse(jsonText);
      if (this.lists.has(eventId)) this.lists.get(eventId).call(object);
    }
    listenerCount(eventId) { return this.lists.has(eventId) ? this.lists.get(eventId).listeners.size : 0; }
  }

  window.__JUCE__ = { postMessage };
  window.__JUCE__.initialisationData = {
    __juce__platform: ["macos"],
    __juce__functions: Object.keys(nativeFunctions),
    __juce__registeredGlobalEventIds: [],
    __juce__sliders: sliders.slice(),
    __juce__toggles: toggles.slice(),
    __juce__comboBoxes: combos.slice(),
  };
  window.__JUCE__.initialisationData.__juce__registeredGlobalEventIds =
    Object.keys(relayOf).concat(["__juce__invoke"]);
  window.__JUCE__.backend = new Backend();
  window.addEventListener("error", (e) => pageErrors.push(String(e.error && e.error.stack || e.message)));

  // ---- the tests' handle ----
  window.__tandrelNative = {
    messages, invokes, changes, gestures, dropped, emitted, pageErrors, proc,
    value: (id) => value[id],
    values: () => Object.assign({}, value),
    choiceText: (id) => P[id].choices[value[id]],
    customCurve: () => (proc.customCurveText === null ? null : JSON.parse(proc.customCurveText)),
    playingCurve: () => sampleCurve(),
    shapes: () => getShapes(),
    liveListeners: () => window.__JUCE__.backend.listenerCount("liveState"),
    // The host (automation, a program change) sets a parameter: the attachment tells the page.
    setParam(id, v) { if (setPlain(id, v)) echo(id); },
    // A factory preset or restored state hands over a custom curve (no message to the page).
    hostCustomCurve(nodes, options) { setCustomCurve(nodes, options); },
    // Answers of held native calls.
    heldCalls: () => held.map((h) => h.name),
    release(name) {
      for (let i = 0; i < held.length; i++) {
        if (held[i].name !== name) continue;
        const h = held.splice(i, 1)[0];
        deliver("__juce__complete", { promiseId: h.resultId, result: h.result === undefined ? null : h.result });
        return true;
      }
      return false;
    },
    // One "liveState" frame, keys in their order; overrides replace keys.
    live(overrides) {
      overrides = overrides || {};
      const payload = {
        phase: 0, gain: 1, curve: sampleCurve(),
        wlo: new Array(128).fill(0), whi: new Array(128).fill(0), sc: false, barQuarters: 4,
      };
      for (const k of Object.keys(overrides)) payload[k] = overrides[k];
      deliver("liveState", payload);
    },
    // A running stream, as the editor's 30 Hz timer: the phase advances by `step` per frame.
    stream(hz, overrides, step) {
      this.stopStream();
      let phase = 0;
      this.streamTimer = setInterval(() => {
        phase = (phase + (step || 0.02)) % 1;
        this.live(Object.assign({ phase }, overrides || {}));
        this.streamed = (this.streamed || 0) + 1;
      }, 1000 / (hz || 30));
    },
    streamFrames(n) {
      const target = (this.streamed || 0) + n;
      return new Promise((resolve) => {
        const check = () => ((this.streamed || 0) >= target ? this.idle().then(resolve) : setTimeout(check, 5));
        check();
      });
    },
    stopStream() { if (this.streamTimer) clearInterval(this.streamTimer); this.streamTimer = null; },
    // Raw event, any payload (for malformed-payload tests).
    emit(eventId, payload) { deliver(eventId, payload); },
    // Resolves once every queued native -> page script has run and a task has passed.
    idle() {
      return new Promise((resolve) => {
        const check = () => {
          if (outQueue.length === 0 && !flushScheduled)
            setTimeout(() => (outQueue.length === 0 && !flushScheduled ? resolve() : check()), 0);
          else setTimeout(check, 0);
        };
        check();
      });
    },
  };
}

