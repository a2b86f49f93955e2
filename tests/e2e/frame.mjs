// The application frame in the real app. Started by frame.sh with a box that requires app 9.0.0.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { remote } from "webdriverio";

const app = process.env.ORVIK_APP;
const port = Number(process.env.ORVIK_E2E_PORT);
const shots = process.env.ORVIK_E2E_SHOTS;
const box = new URL(process.env.ORVIK_E2E_BOX);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function session() {
  const b = await remote({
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
  await waitFor(b, () => document.readyState === "complete" && !!window.__ORVIK_IPC__, "page loaded");
  return b;
}

async function waitFor(b, fn, what, timeout = 15000) {
  const start = Date.now();
  for (;;) {
    try {
      if (await b.execute(fn)) return;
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

// One command through the bridge, as the page's own client sends it.
function call(b, cmd, args = {}) {
  return b
    .execute(
      async (cmd, args) => {
        const host = window.__ORVIK_IPC__;
        const reply = await host.post({ key: host.key, cmd, args });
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

test("a box that requires app 9.0.0 shows the out-of-date page; leaving it clears the box", async () => {
  const added = await call(browser, "box_manual_add", {
    host: box.hostname,
    port: Number(box.port),
    scheme: "http",
    publicHost: null,
    name: null,
  });
  if (!added.ok) throw new Error(`box_manual_add: ${JSON.stringify(added)}`);
  await browser.execute(() => location.reload());
  await sleep(300);
  await waitFor(browser, () => !!document.querySelector('[data-stage="outOfDate"]'), "the out-of-date page");
  const text = await browser.execute(() => document.body.innerText);
  for (const part of ["This app is out of date", "Required", "9.0.0", "0.5.0", "Connect to a different Dizad Ado"])
    if (!text.includes(part)) throw new Error(`the page lacks "${part}": ${text}`);
  await waitFor(browser, () => document.fonts.status === "loaded", "fonts");
  await sleep(300);
  screenshot("frame-out-of-date");
  await browser.execute(() =>
    [...document.querySelectorAll("button")].find((b) => b.textContent === "Connect to a different Dizad Ado").click(),
  );
  await waitFor(browser, () => !document.querySelector('[data-stage="outOfDate"]'), "the page to go");
  const current = await call(browser, "box_current");
  if (!current.ok || current.value !== null) throw new Error(`box_current: ${JSON.stringify(current)}`);
});

let passed = 0;
let failed = 0;
try {
  browser = await session();
} catch (e) {
  console.log(`could not start a session: ${e.message}`);
  console.log(`e2e-frame: 0 passed, ${tests.length} failed`);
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
    screenshot(`frame-fail-${passed + failed}`);
  }
}
try {
  await browser.deleteSession();
} catch {
  /* already gone */
}
console.log(`e2e-frame: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
