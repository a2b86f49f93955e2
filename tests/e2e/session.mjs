// The page's session timers in the real app. Started by session.sh with a demo box whose
// sign-in grants a 30-day session.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { remote } from "webdriverio";

const app = process.env.ORVIK_APP;
const port = Number(process.env.ORVIK_E2E_PORT);
const shots = process.env.ORVIK_E2E_SHOTS;
const box = new URL(process.env.ORVIK_E2E_BOX);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(browser, fn, what, timeout = 15000) {
  const start = Date.now();
  for (;;) {
    try {
      if (await browser.execute(fn)) return;
    } catch {
      /* page still loading */
    }
    if (Date.now() - start > timeout) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function screenshot(name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  try {
    execFileSync("import", ["-window", "root", `${shots}/${name}.png`]);
  } catch {
    /* not essential */
  }
}

// One command through the bridge, as the page's own client sends it; the envelope as text.
function call(browser, cmd, args = {}) {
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

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

test("a 30-day session: at most one auth_ensure_fresh in 10 s, the application shown", async () => {
  const added = await call(browser, "box_manual_add", {
    host: box.hostname,
    port: Number(box.port),
    scheme: "http",
    publicHost: null,
    name: null,
  });
  if (!added.ok) throw new Error(`box_manual_add: ${JSON.stringify(added)}`);
  const signed = await call(browser, "auth_password_login", { email: "ann@example.com", password: "e2e-password" });
  if (!signed.ok || signed.value.expires_in !== 2592000) throw new Error(`sign-in: ${JSON.stringify(signed)}`);

  // The page starts again and finds the session: its provider schedules the refresh.
  await browser.execute(() => location.reload());
  await sleep(300);
  await waitFor(browser, () => document.readyState === "complete" && !!window.__ORVIK_IPC__, "page loaded");
  await browser.execute(() => {
    const host = window.__ORVIK_IPC__;
    const post = host.post.bind(host);
    window.__e2eCalls = [];
    host.post = (message) => {
      window.__e2eCalls.push(message.cmd);
      return post(message);
    };
  });
  await waitFor(browser, () => !!document.querySelector('[data-stage="app"]'), "the application");
  await sleep(10_000);
  const calls = await browser.execute(() => window.__e2eCalls.filter((c) => c === "auth_ensure_fresh").length);
  screenshot("session-30-days");
  if (calls > 1) throw new Error(`${calls} auth_ensure_fresh calls in 10 s`);
});

let passed = 0;
let failed = 0;
try {
  browser = await remote({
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
} catch (e) {
  console.log(`could not start a session: ${e.message}`);
  console.log(`e2e-session: 0 passed, ${tests.length} failed`);
  process.exit(1);
}
for (const t of tests) {
  try {
    await t.fn();
    passed++;
    console.log(`ok   ${t.name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${t.name}\n     ${e.message}`);
    screenshot(`session-fail-${passed + failed}`);
  }
}
try {
  await browser.deleteSession();
} catch {
  /* already gone */
}
console.log(`e2e-session: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
