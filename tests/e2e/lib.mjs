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

/** Runs `fn(...args)` in the page until it is truthy; errors while the page loads count as no. */
export async function waitFor(browser, fn, what, timeout = 15000, ...args) {
  const start = Date.now();
  for (;;) {
    try {
      if (await browser.execute(fn, ...args)) return;
    } catch {
      /* page still loading */
    }
    if (Date.now() - start > timeout) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** A WebDriver session that starts the app, once its page has loaded with the bridge. */
export async function openSession() {
  const browser = await remote({
    hostname: "127.0.0.1",
    port,
    path: "/",
    logLevel: "error",
    connectionRetryCount: 1,
    capabilities: {
      "wdio:enforceWebDriverClassic": true,
      "webkitgtk:browserOptions": { binary: app, args: ["--automation"] },
    },
  });
  await waitFor(browser, () => document.readyState === "complete" && !!window.__ORVIK_IPC__, "page loaded");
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
