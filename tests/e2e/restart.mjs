// scripts/run-app run by a newcomer, quit and run again. Started by restart.sh, whose WebDriver
// server starts scripts/run-app as the app (ORVIK_APP), its output in ORVIK_E2E_RUN_APP_OUT.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  call,
  endSession,
  eventually,
  LONG_WAIT_MS,
  openSession,
  runTests,
  screenshot,
  sleep,
  waitFor,
  xdotool,
} from "./lib.mjs";

const outFile = process.env.ORVIK_E2E_RUN_APP_OUT;
const runAppOut = () => (existsSync(outFile) ? readFileSync(outFile, "utf8") : "");
/** What the latest run of scripts/run-app has said so far. */
const lastRun = () => runAppOut().split("== run-app\n").at(-1);

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

const visible = (selector) => waitFor(browser, (s) => !!document.querySelector(s), selector, LONG_WAIT_MS, selector);
const textShown = (text) => waitFor(browser, (t) => document.body.innerText.includes(t), `"${text}"`, LONG_WAIT_MS, text);

async function fill(id, value) {
  const el = await browser.$(`#${id}`);
  await el.waitForEnabled({ timeout: LONG_WAIT_MS });
  await el.setValue(value);
}

async function press(text) {
  const b = await browser.$(`//button[normalize-space()="${text}"]`);
  await b.waitForEnabled({ timeout: LONG_WAIT_MS });
  await b.click();
}

async function said(text) {
  await eventually(() => lastRun().includes(text), `scripts/run-app did not say "${text}"; it said:\n${lastRun()}`);
}

async function signIn() {
  await visible('[data-screen="password"]');
  await fill("email", "ann@example.com");
  await visible("#password");
  await fill("password", "orvik-demo-1");
  await press("Sign in");
  await visible('[data-stage="app"]');
}

/** Whether something accepts connections at 127.0.0.1:`port`. */
const listening = (port) =>
  new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });

// Quits as a person does (the menu's shortcut): the app ends, and scripts/run-app stops the demo box.
async function quit() {
  const win = xdotool("search", "--onlyvisible", "--name", "^Orvik$").split("\n")[0];
  xdotool("windowfocus", "--sync", win);
  xdotool("key", "--clearmodifiers", "ctrl+q");
  await eventually(async () => !(await listening(3443)), "the demo box still answers after the app quit");
  await eventually(() => {
    try {
      xdotool("search", "--onlyvisible", "--name", "^Orvik$");
      return false;
    } catch {
      return true;
    }
  }, "the app's window is still there after Quit");
  await endSession(browser);
  browser = null;
}

/** The demo box's fingerprint as the last run printed it. */
const printedFingerprint = () => /^fingerprint: (\S+)$/m.exec(lastRun())?.[1];

let firstFingerprint;

test("the first run starts the demo box; the walk-through pairs the app with it over HTTPS", async () => {
  await said("No box is paired and nothing answers at http://127.0.0.1:3000: starting the demo box there.");
  await visible('[data-view="main"]');
  await press("Enter address manually");
  await fill("box-address", "127.0.0.1:3443");
  await press("Connect");
  await visible('[data-view="trust"]');
  firstFingerprint = printedFingerprint();
  const shown = await browser.execute(() => document.querySelector('[data-testid="fingerprint"]').textContent);
  if (!firstFingerprint || shown !== firstFingerprint) throw new Error(`fingerprint ${shown}, printed ${firstFingerprint}`);
  await press("Trust & connect");
  await signIn();
  const box = await call(browser, "box_current");
  if (!box.ok || box.value.scheme !== "https" || box.value.port !== 3443 || !box.value.pinned)
    throw new Error(`box ${JSON.stringify(box)}`);
  await quit();
});

test("run again: the demo box is started again with the trusted certificate, and signing in works", async () => {
  browser = await openSession();
  await said(
    "The paired box is the demo box at https://127.0.0.1:3443, and nothing answers there: starting the demo box again (with the certificate the app trusted).",
  );
  if (printedFingerprint() !== firstFingerprint) throw new Error(`fingerprint ${printedFingerprint()}, first ${firstFingerprint}`);
  await signIn();
  await sleep(300);
  screenshot("restart-signed-in");
  await quit();
});

test("a paired box of another address that does not answer is said, and nothing is started", async () => {
  const data = join(process.env.ORVIK_E2E_APP_DATA);
  const box = JSON.parse(readFileSync(join(data, "box.json"), "utf8"));
  writeFileSync(join(data, "box.json"), JSON.stringify({ ...box, host: "127.0.0.1", port: 4443 }));
  // The app here ends at once: only what the script says is looked at.
  const stub = mkdtempSync(join(tmpdir(), "orvik-restart-"));
  try {
    const app = join(stub, "app");
    writeFileSync(app, "#!/bin/sh\nexit 0\n", { mode: 0o755 });
    mkdirSync(join(stub, "logs"));
    const env = {
      ...process.env,
      PATH: `${process.env.ORVIK_E2E_BIN}:${process.env.PATH}`,
      ORVIK_APP: app,
      ORVIK_LOGS: join(stub, "logs"),
      ORVIK_DATA_DIR: data,
    };
    delete env.ORVIK_BOX_URL;
    const out = execFileSync("bash", [new URL("../../scripts/run-app", import.meta.url).pathname], {
      env,
      encoding: "utf8",
      timeout: LONG_WAIT_MS,
    });
    const expected =
      "The paired box at https://127.0.0.1:4443 does not answer. Check that it is on and reachable from this computer;";
    if (!out.includes(expected) || out.includes("starting the demo box")) throw new Error(`run-app said:\n${out}`);
  } finally {
    rmSync(stub, { recursive: true, force: true });
  }
});

await runTests("e2e-restart", tests, {
  start: async () => (browser = await openSession()),
  stop: () => endSession(browser),
  failShot: "restart-fail",
});
