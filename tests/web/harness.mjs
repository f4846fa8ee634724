// Shared pieces of the browser tests: a loopback static server for web/, Debian's Chromium driven
// by playwright-core, and pages opened with (or without) the fake native side of JUCE's bridge.

import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, "..", "..");
export const WEB_DIR = path.join(ROOT, "web");
export const SCREENSHOT_DIR = path.resolve(
  ROOT,
  process.env.TANDREL_SCREENSHOT_DIR || path.join("build", "web-screenshots")
);
const FAKE_NATIVE = fs.readFileSync(path.join(here, "fake-native.js"), "utf8");

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

// Serves a folder on 127.0.0.1 at an ephemeral port. Resolves to { url, close }.
export function startServer(dir = WEB_DIR) {
  const root = path.resolve(dir);
  const server = http.createServer((req, res) => {
    let rel;
    try {
      rel = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (rel === "/favicon.ico") {
      res.writeHead(204).end();
      return;
    }
    if (rel.endsWith("/")) rel += "index.html";
    const file = path.resolve(root, "." + rel);
    if (file !== root && !file.startsWith(root + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, {
        "Content-Type": MIME[path.extname(file).toLowerCase()] || "application/octet-stream",
        "Cache-Control": "no-store",
      });
      res.end(data);
    });
  });
  return listenOnLoopback(server);
}

// Starts a server on an ephemeral loopback port; resolves to { url, close, ...extra }.
function listenOnLoopback(server, extra = {}) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/`,
        ...extra,
        close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }),
      });
    });
  });
}

// The four files the build embeds in BinaryData, by file name.
export const RESOURCE_FILES = {
  "index.html": path.join(WEB_DIR, "index.html"),
  "tandrel.js": path.join(WEB_DIR, "tandrel.js"),
  "index.js": path.join(WEB_DIR, "js", "juce", "index.js"),
  "check_native_interop.js": path.join(WEB_DIR, "js", "juce", "check_native_interop.js"),
};

// Serves the page as the editor's resource provider does: only the last path
// segment counts, an empty one is "index.html", the key is the name with "." and "-" made "_",
// looked up among the four embedded resources; the MIME type follows the name's ending.
// Resolves to { url, close, requests } where requests lists every path asked for.
// opts.charset adds a charset to every Content-Type, as a web view that guesses one would
// decode the bytes.
export function startResourceServer(opts = {}) {
  const table = {};
  for (const [name, file] of Object.entries(RESOURCE_FILES))
    table[name.replace(/[.-]/g, "_")] = fs.readFileSync(file);
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = req.url;
    requests.push(url);
    const beforeQuery = url.split("?")[0];
    let name = beforeQuery.slice(beforeQuery.lastIndexOf("/") + 1);
    if (name === "") name = "index.html";
    const data = table[name.replace(/[.-]/g, "_")];
    if (!data) {
      res.writeHead(404).end();
      return;
    }
    const lower = name.toLowerCase();
    const mime = lower.endsWith(".html") ? "text/html" : lower.endsWith(".js") ? "text/javascript"
      : lower.endsWith(".css") ? "text/css" : "application/octet-stream";
    res.writeHead(200, { "Content-Type": opts.charset ? `${mime}; charset=${opts.charset}` : mime });
    res.end(data);
  });
  return listenOnLoopback(server, { requests });
}

// Debian's Chromium (package chromium), headless; no browser download, no network use.
export const CHROMIUM = process.env.TANDREL_CHROMIUM || "/usr/bin/chromium";
export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-dev-shm-usage",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-domain-reliability",
  "--disable-sync",
  "--disable-default-apps",
  "--no-first-run",
  "--no-default-browser-check",
  "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication,CertificateTransparencyComponentUpdater",
  "--font-render-hinting=none",
];

// How long the browser may take to start, a page to load or an element to appear: sized for a
// loaded two-core machine. Waits end as soon as what they wait for has happened.
export const WAIT_LIMIT_MS = 5 * 60 * 1000;

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, timeout: WAIT_LIMIT_MS });
}

// A browser context whose waits (navigation, actions, locators) have the limit above.
export async function newContext(browser, options) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(WAIT_LIMIT_MS);
  context.setDefaultNavigationTimeout(WAIT_LIMIT_MS);
  return context;
}

// Shared set-up of a test file: one server and one browser for all its tests.
export async function setup() {
  const server = await startServer();
  const browser = await launchBrowser();
  return {
    server,
    browser,
    open: (opts) => openPage(browser, server.url, opts),
    close: async () => {
      await browser.close();
      await server.close();
    },
  };
}

// Opens the page in a new context.
// opts.viewport     { width, height }, default the editor's 960 x 464
// opts.bridge       false: no injected window.__JUCE__ at all (a plain browser)
// opts.params       initial parameter values { id: plain value | choice text | bool }
// opts.customCurve  a stored custom curve { nodes, interp }
// opts.userShapes   the stored user-shapes list
// opts.answers      { nativeFunctionName: "auto" | "hold" | "never" }
// Resolves to { page, native, context, errors } once the start-up traffic has settled.
export async function openPage(browser, baseUrl, opts = {}) {
  const context = await newContext(browser, {
    viewport: opts.viewport || { width: 960, height: 464 },
    deviceScaleFactor: 1,
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e && e.stack ? e.stack : e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  if (opts.bridge !== false) {
    const config = {
      params: opts.params || {},
      customCurve: opts.customCurve || null,
      userShapes: opts.userShapes,
      answers: opts.answers || {},
    };
    await page.addInitScript({ content: `${FAKE_NATIVE}\ninstallFakeNative(${JSON.stringify(config)});` });
  }
  await page.goto(baseUrl, { waitUntil: "load" });
  const native = opts.bridge === false ? null : new Native(page);
  if (native) await native.idle();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  return { page, native, context, errors };
}

// The tests' handle on the fake native side living in the page.
export class Native {
  constructor(page) {
    this.page = page;
  }
  eval(fn, arg) {
    return this.page.evaluate(fn, arg);
  }
  idle() {
    return this.page.evaluate(() => window.__tandrelNative.idle());
  }
  value(id) {
    return this.page.evaluate((i) => window.__tandrelNative.value(i), id);
  }
  choiceText(id) {
    return this.page.evaluate((i) => window.__tandrelNative.choiceText(i), id);
  }
  async setParam(id, v) {
    await this.page.evaluate(([i, x]) => window.__tandrelNative.setParam(i, x), [id, v]);
    await this.idle();
  }
  invokes(name) {
    return this.page.evaluate(
      (n) => window.__tandrelNative.invokes.filter((c) => !n || c.name === n),
      name || null
    );
  }
  messages() {
    return this.page.evaluate(() => window.__tandrelNative.messages);
  }
  changes(id) {
    return this.page.evaluate((i) => window.__tandrelNative.changes.filter((c) => !i || c.id === i), id || null);
  }
  gestures(id) {
    return this.page.evaluate((i) => window.__tandrelNative.gestures.filter((c) => !i || c.id === i), id || null);
  }
  dropped() {
    return this.page.evaluate(() => window.__tandrelNative.dropped);
  }
  customCurve() {
    return this.page.evaluate(() => window.__tandrelNative.customCurve());
  }
  userShapes() {
    return this.page.evaluate(() => window.__tandrelNative.proc.userShapes);
  }
  shapes() {
    return this.page.evaluate(() => window.__tandrelNative.shapes());
  }
  playingCurve() {
    return this.page.evaluate(() => window.__tandrelNative.playingCurve());
  }
  async release(name) {
    const ok = await this.page.evaluate((n) => window.__tandrelNative.release(n), name);
    await this.idle();
    return ok;
  }
  async live(overrides) {
    await this.page.evaluate((o) => window.__tandrelNative.live(o), overrides || {});
    await this.idle();
  }
  stream(hz = 30, overrides = {}, step = 0.02) {
    return this.page.evaluate(([h, o, st]) => window.__tandrelNative.stream(h, o, st), [hz, overrides, step]);
  }
  // Resolves once the running stream has sent n more frames and the page has run them.
  streamFrames(n) {
    return this.page.evaluate((k) => window.__tandrelNative.streamFrames(k), n);
  }
  async stopStream() {
    await this.page.evaluate(() => window.__tandrelNative.stopStream());
    await this.idle();
  }
  async emit(eventId, payload) {
    await this.page.evaluate(([e, p]) => window.__tandrelNative.emit(e, p), [eventId, payload]);
    await this.idle();
  }
  pageErrors() {
    return this.page.evaluate(() => window.__tandrelNative.pageErrors);
  }
}

// ---- page geometry helpers ----

// Centre of an element in viewport pixels.
export async function centre(page, selector) {
  const b = await page.locator(selector).boundingBox();
  if (!b) throw new Error(`no box for ${selector}`);
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

// The display's coordinates as the tests expect them: viewBox 0 0 860 300 stretched to the SVG's
// box; a cycle position p (0..1) at x = 26 + p * 808, a level v (0..1) at y = 286 - v * 262.
const clamp01 = (v) => Math.max(0, Math.min(1, v));
export const X = (p) => 26 + clamp01(p) * 808;
export const yAt = (v) => 286 - clamp01(v) * 262;

// Viewport point of display coordinates.
export async function displayPoint(page, vx, vy) {
  const r = await page.locator("#display").boundingBox();
  return { x: r.x + (vx / 860) * r.width, y: r.y + (vy / 300) * r.height };
}

// Viewport point of a curve position p (0..1) and level v (0..1).
export function curvePoint(page, p, v) {
  return displayPoint(page, X(p), yAt(v));
}

export const attr = (page, selector, name) => page.locator(selector).getAttribute(name);
export const classes = async (page, selector) =>
  ((await page.locator(selector).getAttribute("class")) || "").split(/\s+/).filter(Boolean);
export const hasClass = async (page, selector, c) => (await classes(page, selector)).includes(c);

// Reads the page's handles as {x, y} in curve units.
export function handles(page) {
  return page.$$eval("#handles circle.node", (els) =>
    els.map((e) => ({
      i: +e.getAttribute("data-node"),
      x: (+e.getAttribute("cx") - 26) / 808,
      y: (286 - +e.getAttribute("cy")) / 262,
    }))
  );
}

// A plausible two-band waveform for a curve: the low band ducks with the curve, the highs less.
export function waveFor(curve, { lo = 0.55, hi = 0.3, band = 0.5 } = {}) {
  const at = (p) => curve[Math.min(curve.length - 1, Math.floor(p * (curve.length - 1)))];
  const wlo = [];
  const whi = [];
  for (let k = 0; k < 128; k++) {
    const g = at(k / 127);
    const tex = 0.72 + 0.28 * Math.abs(Math.sin(k * 0.93) * Math.cos(k * 0.21));
    wlo.push(lo * tex * (0.08 + 0.92 * g));
    whi.push(hi * (0.75 + 0.25 * Math.abs(Math.sin(k * 1.7))) * (1 - band + band * (0.3 + 0.7 * g)));
  }
  return { wlo, whi };
}

export function ensureScreenshotDir() {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  return SCREENSHOT_DIR;
}

// Asserts |actual - expected| <= tol (numbers, or arrays of numbers element by element).
export function near(actual, expected, tol = 1e-4, what = "") {
  if (Array.isArray(expected)) {
    if (!Array.isArray(actual) || actual.length !== expected.length)
      throw new Error(`${what} length ${actual && actual.length} != ${expected.length}: ${JSON.stringify(actual)}`);
    expected.forEach((e, i) => near(actual[i], e, tol, `${what}[${i}]`));
    return;
  }
  if (!(Math.abs(actual - expected) <= tol))
    throw new Error(`${what} ${actual} is not within ${tol} of ${expected}`);
}
