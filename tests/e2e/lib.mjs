// Shared pieces of the end-to-end scripts: the session, waits and bridge calls of the one
// WebDriver module (webdriver.mjs, passed on from here), screenshots, native events,
// comparisons and the loop that runs a script's tests.
// The scripts' .sh starters pass ORVIK_APP, ORVIK_E2E_PORT and ORVIK_E2E_SHOTS.
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync } from "node:fs";

export * from "./webdriver.mjs";

const shots = process.env.ORVIK_E2E_SHOTS;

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

/**
 * The processes below `rootPid` (a WebDriver server: the browser it started and that browser's
 * children), each with its pid, name, resident memory and thread count (memory in KiB); with
 * `pss`, also its proportional share of memory (shared pages divided among their processes).
 */
export function processesBelow(rootPid, { pss = false } = {}) {
  const procs = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const status = readFileSync(`/proc/${d}/status`, "utf8");
      const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status) || [0, 0])[1]);
      procs.set(Number(d), {
        name: /^Name:\s+(.*)$/m.exec(status)[1],
        ppid: field("PPid"),
        rss: field("VmRSS"),
        threads: field("Threads"),
      });
    } catch {
      /* gone */
    }
  }
  const below = (pid) => {
    for (let p = procs.get(pid); p; p = procs.get(p.ppid)) if (p.ppid === rootPid) return true;
    return false;
  };
  return [...procs]
    .filter(([pid]) => below(pid))
    .map(([pid, p]) => ({ pid, ...p, ...(pss ? { pss: pssOf(pid) } : {}) }));
}

function pssOf(pid) {
  try {
    return Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);
  } catch {
    return 0;
  }
}

/** The processes below the WebDriver server of this run (ORVIK_E2E_DRIVER_PID): the app and its WebKit processes. */
export const processesBelowDriver = () => processesBelow(Number(process.env.ORVIK_E2E_DRIVER_PID));

/** The resident memory (MiB) of the webview's page process: the largest of WebKit's web processes below the driver. */
export function webProcessMiB() {
  const rss = processesBelowDriver().filter((p) => p.name.startsWith("WebKitWebProces")).map((p) => p.rss);
  return Math.round(Math.max(0, ...rss) / 1024);
}
