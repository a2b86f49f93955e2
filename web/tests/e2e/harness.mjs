// Whole-page test harness: serves web/dist on 127.0.0.1, drives Debian's Chromium
// through playwright-core, and injects a fake native bridge before any page script.
import http from "node:http";
import { after, before } from "node:test";
import { readFile, mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const dist = path.join(web, "dist");
export const shotsDir = path.join(web, "test-results");

// How long a page's waits and actions may take before they fail: waits end as soon as what
// they wait for is there, so the limit only matters when something is wrong, and a machine
// whose cores are all busy never comes near it.
export const WAIT_MS = 90_000;

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".txt": "text/plain",
  ".svg": "image/svg+xml",
};

export async function startServer() {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    let file = path.join(dist, path.normalize(decodeURIComponent(url.pathname)));
    if (!file.startsWith(dist)) {
      res.writeHead(403).end();
      return;
    }
    let body;
    try {
      body = await readFile(file);
    } catch {
      // unknown paths get the page, as the app's router decides
      file = path.join(dist, "index.html");
      body = await readFile(file);
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  return { base: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs in the page before its scripts. `table` maps a command name to a list of
// answers used in turn (the last one repeats): {value}, {error}, {hang: true},
// optionally with {delay} in ms. Unlisted plug-in calls answer null; unlisted
// application commands answer "Command <name> not found".
function fakeBridge(table) {
  const calls = [];
  const used = {};
  const key = "0123456789abcdefghij";
  let nextListener = 1;
  window.__fakeCalls = calls;
  window.__ORVIK_IPC__ = {
    key,
    pending: [],
    deliver(batch) {
      this.pending.push(batch);
    },
    post(message) {
      calls.push(message);
      if (message.key !== key) return Promise.resolve({ ok: false, error: "invalid invoke key" });
      const answers = table[message.cmd];
      if (!answers) {
        if (message.cmd === "plugin:event|listen") return Promise.resolve({ ok: true, value: nextListener++ });
        if (message.cmd.startsWith("plugin:")) return Promise.resolve({ ok: true, value: null });
        return Promise.resolve({ ok: false, error: `Command ${message.cmd} not found` });
      }
      const i = used[message.cmd] ?? 0;
      used[message.cmd] = i + 1;
      const a = answers[Math.min(i, answers.length - 1)];
      if (a.hang) return new Promise(() => undefined);
      const reply = "error" in a ? { ok: false, error: a.error } : { ok: true, value: a.value ?? null };
      return new Promise((r) => setTimeout(() => r(reply), a.delay ?? 0));
    },
  };
  // What native does for an event: a batch string through deliver().
  window.__fakeEmit = (event, payload = null) =>
    window.__ORVIK_IPC__.deliver(JSON.stringify([{ e: event, p: payload }]));
}

/** One server and one browser for the tests of a file: `env.browser`, `env.base`. */
export function pageEnvironment() {
  const env = { browser: null, base: "" };
  let server;
  before(async () => {
    server = await startServer();
    env.base = server.base;
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    await server?.close();
  });
  return env;
}

export async function openPage(env, table, { path: p = "/", colorScheme = "light", viewport, script, scriptArg } = {}) {
  const context = await env.browser.newContext({ colorScheme, viewport: viewport ?? { width: 1280, height: 720 } });
  const { page, errors } = await openInContext(env, context, table, { path: p, script, scriptArg });
  return { page, context, errors };
}

/**
 * A new page of an existing context (its local storage shared) with its own fake bridge.
 * `script(scriptArg)`, when given, runs in the page right after the fake bridge is installed
 * (before any page script): a test's stateful double can wrap `window.__ORVIK_IPC__.post`.
 */
export async function openInContext(env, context, table, { path: p = "/", script, scriptArg } = {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  await page.addInitScript(fakeBridge, table);
  if (script) await page.addInitScript(script, scriptArg);
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  await page.goto(env.base + p);
  return { page, errors };
}

export const callsOf = (page, cmd) =>
  page.evaluate((c) => window.__fakeCalls.filter((m) => m.cmd === c), cmd);

export async function shot(page, name) {
  await mkdir(shotsDir, { recursive: true });
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`) });
}

export const BOX = { name: "Home box", host: "box.local", port: 443, scheme: "https", pinned: true, lan_host: null, public_host: null };
export const USER = { id: "u1", email: "ann@example.com", name: "Ann" };
export const GRANT = { user: USER, expires_in: 3600, must_set_password: false };
