// The one WebDriver module of the end-to-end scripts and the benchmarks: starting and ending a
// session with a browser (the real app, or another WebKit browser), the waits on the page and
// calls through the page's bridge. tests/e2e/lib.mjs adds the scripts' test loop and checks;
// bench/*.mjs import this module directly.
import { remote } from "webdriverio";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * The least time a wait for something that should happen is given before it fails. Waits end
 * as soon as what they wait for is there, so the limit only matters when something is wrong;
 * it is far beyond what a machine whose cores are all busy takes.
 */
export const LONG_WAIT_MS = 120_000;

/** The page is complete and has the app's bridge. */
const bridgeReady = () => document.readyState === "complete" && !!window.__ORVIK_IPC__;

/**
 * Runs `fn(...args)` in the page every `every` ms until it is truthy; errors while the page
 * loads count as no. After `timeout` (raised to LONG_WAIT_MS: nothing fails because the machine
 * is slow) it throws, naming `what` and the start of the page's text.
 */
export async function pollPage(browser, fn, { what, timeout = LONG_WAIT_MS, every = 100, args = [] }) {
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
    await sleep(every);
  }
}

/** Runs `fn(...args)` in the page until it is truthy (see pollPage). */
export const waitFor = (browser, fn, what, timeout = LONG_WAIT_MS, ...args) => pollPage(browser, fn, { what, timeout, args });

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
export const pageLoaded = (browser) => waitFor(browser, bridgeReady, "page loaded");

/**
 * A WebDriver session that starts `binary` (by default the app at ORVIK_APP) through the driver
 * at `port` (by default ORVIK_E2E_PORT). Scripts run in the page may take `scriptTimeout` ms
 * (null: the driver's own limit); the session is handed back once the page has loaded with the
 * bridge, or at once with `ready: false` (another browser, or a caller that times the load).
 */
export async function openSession({
  port = Number(process.env.ORVIK_E2E_PORT),
  binary = process.env.ORVIK_APP,
  scriptTimeout = 2 * LONG_WAIT_MS, // a flood of messages or a bridge call may take long on a busy machine
  ready = true,
} = {}) {
  const browser = await remote({
    hostname: "127.0.0.1",
    port,
    path: "/",
    logLevel: "error",
    connectionRetryCount: 1,
    // The client waits for an answer as long as the driver lets a script run (its own limit
    // is 2 minutes, shorter than a long script on a busy machine).
    connectionRetryTimeout: Math.max(LONG_WAIT_MS, (scriptTimeout ?? 0) + 30_000),
    capabilities: {
      "wdio:enforceWebDriverClassic": true,
      "webkitgtk:browserOptions": { binary, args: ["--automation"] },
    },
  });
  if (scriptTimeout !== null) await browser.setTimeout({ script: scriptTimeout });
  if (ready) await pageLoaded(browser);
  return browser;
}

/**
 * Ends a session and so its browser. A session that is gone already (its app quit or crashed)
 * is no failure here: what comes next (a new session, the script's result) tells.
 */
export async function endSession(browser) {
  await browser?.deleteSession().catch(() => undefined);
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

/** Adds the box at URL `box`, signs in with a password and reloads the page with the sidebar kept open. */
export async function signInWithSidebar(browser, box, email, password) {
  await addBox(browser, box);
  const signed = await call(browser, "auth_password_login", { email, password });
  if (!signed.ok) throw new Error(`sign-in: ${JSON.stringify(signed)}`);
  await browser.execute(() => {
    localStorage.setItem("orvik.sidebarLocked", "true");
    location.reload();
  });
  await sleep(500);
  await pageLoaded(browser);
}
