// Shared pieces of the WebDriver scripts: the session with the real app, waiting, screenshots,
// calls through the bridge, comparisons and the loop that runs a script's tests.
// The scripts' .sh starters pass ORVIK_APP, ORVIK_E2E_PORT and ORVIK_E2E_SHOTS.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { remote } from "webdriverio";

const app = process.env.ORVIK_APP;
const port = Number(process.env.ORVIK_E2E_PORT);
const shots = process.env.ORVIK_E2E_SHOTS;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * The least time a wait for something that should happen is given before it fails. Waits end
 * as soon as what they wait for is there, so the limit only matters when something is wrong;
 * it is far beyond what a machine whose cores are all busy takes.
 */
export const LONG_WAIT_MS = 120_000;

/**
 * Runs `fn(...args)` in the page until it is truthy; errors while the page loads count as no.
 * `timeout` is raised to LONG_WAIT_MS: a script never fails because the machine is slow.
 */
export async function waitFor(browser, fn, what, timeout = LONG_WAIT_MS, ...args) {
  timeout = Math.max(timeout ?? 0, LONG_WAIT_MS);
  const start = Date.now();
  for (;;) {
    try {
      if (await browser.execute(fn, ...args)) return;
    } catch {
      /* page still loading */
    }
    if (Date.now() - start > timeout) {
      const text = await browser.execute(() => document.body.innerText).catch(() => "");
      throw new Error(`timed out waiting for ${what}; the page reads: ${text.slice(0, 400).replace(/\n+/g, " | ")}`);
    }
    await sleep(100);
  }
}

/** Waits until `fn()` (run here, not in the page) is truthy; throws `what` after LONG_WAIT_MS. */
export async function eventually(fn, what) {
  const start = Date.now();
  for (;;) {
    if (await fn()) return;
    if (Date.now() - start > LONG_WAIT_MS) throw new Error(what);
    await sleep(100);
  }
}

/** Waits until the page holds an element matching `selector`. */
export const present = (browser, selector, timeout = LONG_WAIT_MS) =>
  waitFor(browser, (s) => !!document.querySelector(s), selector, timeout, selector);

/** Waits until the page's text holds `text`. */
export const textShown = (browser, text, timeout = LONG_WAIT_MS) =>
  waitFor(browser, (t) => document.body.innerText.includes(t), `"${text}"`, timeout, text);

/** Waits until the (re)loaded page is complete and has the bridge. */
export const pageLoaded = (browser) =>
  waitFor(browser, () => document.readyState === "complete" && !!window.__ORVIK_IPC__, "page loaded");

/**
 * A WebDriver session that starts the app, once its page has loaded with the bridge; by default
 * the driver at ORVIK_E2E_PORT and the app at ORVIK_APP.
 */
export async function openSession({ port: driverPort = port, binary = app } = {}) {
  const browser = await remote({
    hostname: "127.0.0.1",
    port: driverPort,
    path: "/",
    logLevel: "error",
    connectionRetryCount: 1,
    capabilities: {
      "wdio:enforceWebDriverClassic": true,
      "webkitgtk:browserOptions": { binary, args: ["--automation"] },
    },
  });
  // Scripts run in the page (a flood of messages, a bridge call) may take long on a busy machine.
  await browser.setTimeout({ script: 2 * LONG_WAIT_MS });
  await pageLoaded(browser);
  return browser;
}

/** The whole X display as ORVIK_E2E_SHOTS/<name>.png (nothing when that is unset). */
export function screenshot(name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  try {
    execFileSync("import", ["-window", "root", `${shots}/${name}.png`]);
  } catch {
    /* not essential */
  }
}

/** One command through the bridge, as the page's own client sends it; the envelope read. */
export function call(browser, cmd, args = {}) {
  return browser
    .execute(
      async (cmd, args) => {
        const host = window.__ORVIK_IPC__;
        const reply = await host.post({ key: host.key, cmd, args });
        // The envelope arrives as JSON text (or, from an older shell, as an object).
        return typeof reply === "string" ? reply : JSON.stringify(reply);
      },
      cmd,
      args,
    )
    .then((text) => JSON.parse(text));
}

/** One command's value through the bridge; an error reply throws. */
export async function value(browser, cmd, args) {
  const r = await call(browser, cmd, args);
  if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r)}`);
  return r.value;
}

/** Adds the box at URL `box` by hand, as the first-run screen does. */
export const addBox = (browser, box) =>
  value(browser, "box_manual_add", { host: box.hostname, port: Number(box.port), scheme: "http", publicHost: null, name: null });

/** Collects native events of the given names in the page (the page's own client still gets them). */
export async function startCollecting(browser, names) {
  await browser.execute(async (names) => {
    const host = window.__ORVIK_IPC__;
    window.__e2eEvents = [];
    if (!window.__e2eOriginalDeliver) window.__e2eOriginalDeliver = host.deliver;
    const original = window.__e2eOriginalDeliver;
    host.deliver = (batch) => {
      for (const item of JSON.parse(batch)) if (names.includes(item.e)) window.__e2eEvents.push(item.e);
      original.call(host, batch);
    };
    for (const event of names) await host.post({ key: host.key, cmd: "plugin:event|listen", args: { event } });
  }, names);
}
/** The events collected since startCollecting. */
export const collected = (browser) => browser.execute(() => window.__e2eEvents.slice());

export const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();

/** JSON text with the keys of every object sorted, for comparing values. */
export function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(",")}]`;
  if (v && typeof v === "object")
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(",")}}`;
  return JSON.stringify(v);
}
export function assertEqual(actual, expected, what) {
  const a = canonical(actual);
  const e = canonical(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

/**
 * Starts the session (`start`), runs each test in turn (a test that returns a string is skipped
 * for that reason), ends the session (`stop`) and exits with the "<label>: N passed, N failed"
 * line last. A failure prints its message, then `onFail()`, and takes `<failShot>-<n>`.
 */
export async function runTests(label, tests, { start, stop, failShot, onFail = () => {}, finish = () => {} }) {
  let passed = 0;
  let failed = 0;
  let skipped = 0;
  try {
    await start();
  } catch (e) {
    console.log(`could not start a session: ${e.message}`);
    console.log(`${label}: 0 passed, ${tests.length} failed`);
    process.exit(1);
  }
  for (const t of tests) {
    try {
      const skip = await t.fn();
      if (typeof skip === "string") {
        skipped++;
        console.log(`skip ${t.name}: ${skip}`);
      } else {
        passed++;
        console.log(`ok   ${t.name}`);
      }
    } catch (e) {
      failed++;
      console.log(`FAIL ${t.name}\n     ${e.message}`);
      onFail();
      screenshot(`${failShot}-${passed + failed}`);
    }
  }
  try {
    await stop();
  } catch {
    /* already gone */
  }
  finish();
  if (skipped) console.log(`(${skipped} skipped)`);
  console.log(`${label}: ${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}
