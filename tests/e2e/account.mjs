// Who is signed in, in the real app against the demo box. Started by account.sh, which passes
// the demo box's binary: this file starts it, and starts it again on the same port when a test
// needs a box that has forgotten every session.
import { spawn } from "node:child_process";
import { chmodSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  call as callIn,
  endSession,
  LONG_WAIT_MS,
  openSession,
  runTests,
  screenshot,
  sleep,
  waitFor as waitIn,
  xdotool,
} from "./lib.mjs";

const work = process.env.ORVIK_E2E_WORK;
const pamdir = process.env.ORVIK_E2E_PAMDIR;
const SESSION_ENDED = "Your session has ended. Please sign in again.";

// ---- the demo box ----

let demo = null; // { child, url }
let restarts = 0;

/** Starts the demo box (on `port`, or a free one) and waits for its address. */
async function startBox(port = 0) {
  const out = join(work, `account-box-${restarts++}.out`);
  writeFileSync(out, "");
  const child = spawn(
    "bash",
    ["-c", `exec "$0" --demo --port ${port} --https-port 0 >"$1" 2>>"$2"`, process.env.ORVIK_DEVBOX, out, join(work, "account-box.log")],
    { stdio: "ignore" },
  );
  const start = Date.now();
  for (;;) {
    const url = readFileSync(out, "utf8").split("\n")[0];
    if (url.startsWith("http")) return (demo = { child, url: new URL(url) });
    if (child.exitCode !== null || Date.now() - start > LONG_WAIT_MS) throw new Error(`the demo box did not start on port ${port}`);
    await sleep(100);
  }
}

/** The demo box stops and starts again on its port: it knows no session any more. */
async function restartBox() {
  const { child, url } = demo;
  const gone = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await gone;
  await startBox(Number(url.port));
}

// ---- the app ----

let browser;
const waitFor = (fn, what, ...args) => waitIn(browser, fn, what, LONG_WAIT_MS, ...args);
const visible = (selector) => waitFor((s) => !!document.querySelector(s), selector, selector);
const textShown = (text) => waitFor((t) => document.body.innerText.includes(t), `"${text}"`, text);
const call = (cmd, args) => callIn(browser, cmd, args);
const path = () => browser.execute(() => location.pathname);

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

async function go(to) {
  await browser.execute((p) => {
    history.pushState(null, "", p);
    dispatchEvent(new PopStateEvent("popstate"));
  }, to);
}

async function passwordSignIn(email) {
  await visible('[data-screen="password"] #email');
  await fill("email", email);
  await visible("#password");
  await fill("password", "orvik-demo-1");
  await press("Sign in");
  await visible('[data-stage="app"]');
}

/** The text of one page (the sidebar's account label left out). */
const pageText = (selector) => browser.execute((s) => document.querySelector(s)?.innerText ?? "", selector);

// The app's PAM service asks for a password; the test's module takes one word.
function pamService(secret) {
  const check = join(pamdir, "check.sh");
  writeFileSync(join(pamdir, "secret"), secret);
  writeFileSync(
    check,
    `#!/bin/bash\nIFS= read -r -d '' pw\nif [ "$pw" = "$(cat '${pamdir}/secret')" ]; then echo ok >>'${pamdir}/log'; exit 0; fi\n` +
      `echo bad >>'${pamdir}/log'; exit 1\n`,
  );
  chmodSync(check, 0o755);
  writeFileSync(join(pamdir, "orvik"), `auth required pam_exec.so expose_authtok quiet ${check}\n`);
}
const pamLog = () => (existsSync(join(pamdir, "log")) ? readFileSync(join(pamdir, "log"), "utf8").split("\n").filter(Boolean) : []);

function windowsTitled(title) {
  try {
    return xdotool("search", "--onlyvisible", "--name", `^${title}$`).split("\n").filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

async function until(fn, what) {
  const start = Date.now();
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - start > LONG_WAIT_MS) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// ---- tests ----

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test("the next account sees none of the last one's data and starts at the first page", async () => {
  await visible('[data-stage="connectBox"]');
  await press("Enter address manually");
  await fill("box-address", demo.url.href.replace(/\/$/, ""));
  await press("Connect");
  await passwordSignIn("ann@example.com");
  const made = await call("account_create_api_key", { name: "Ann's laptop" });
  if (!made.ok) throw new Error(`a key for Ann: ${JSON.stringify(made)}`);
  await go("/me/profile");
  await waitFor(() => document.querySelector('[data-page="profile"]')?.innerText.includes("ann@example.com"), "Ann's profile");
  await go("/me/api-keys");
  await textShown("Ann's laptop");
  await go("/settings/box");
  await visible('[data-page="Box settings"]');

  // Sign out in the settings dialog (which also forgets the box), connect again, sign in as Otto.
  await (await browser.$("[data-account-button]")).click();
  await press("Sign out");
  await visible('[data-stage="connectBox"]');
  await press("Enter address manually");
  await fill("box-address", demo.url.href.replace(/\/$/, ""));
  await press("Connect");
  await passwordSignIn("otto@example.com");
  const landed = await path();
  if (landed !== "/chat") throw new Error(`Otto landed on ${landed}`);
  await visible('[data-slot="chat-page"]');

  await go("/me/profile");
  await waitFor(() => document.querySelector('[data-page="profile"]')?.innerText.includes("otto@example.com"), "Otto's profile");
  const profile = await pageText('[data-page="profile"]');
  if (profile.includes("ann@example.com")) throw new Error(`Otto's profile names Ann: ${profile}`);
  await go("/me/api-keys");
  await textShown("CI pipeline");
  await sleep(300);
  screenshot("account-next-keys");
  const keys = await pageText('[data-page="api-keys"]');
  if (keys.includes("Ann's laptop")) throw new Error("Otto's key list holds Ann's key");
});

test("a session the box has forgotten ends, and the sign-in screen says so", async () => {
  await restartBox();
  // Any signed-in request now meets a box that does not know the session.
  await go("/me/activity");
  await visible('[data-screen="password"]');
  await textShown(SESSION_ENDED);
  await sleep(300);
  screenshot("account-session-ended");
  const current = await call("auth_current");
  if (!current.ok || current.value !== null) throw new Error(`the session is kept: ${JSON.stringify(current)}`);
  // Signing in again clears the notice and works.
  await passwordSignIn("otto@example.com");
  const text = await browser.execute(() => document.body.innerText);
  if (text.includes(SESSION_ENDED)) throw new Error("the notice stays after signing in");
});

test("an unlocked session the box has forgotten ends at once", async () => {
  pamService("open-sesame-42");
  // Otto's session is kept for the next start, locked; meanwhile the box forgets it.
  await endSession(browser);
  await restartBox();
  browser = await openSession();
  await until(async () => (await call("auth_is_locked")).value === true, "the locked session");
  const b = await browser.$(`//button[normalize-space()="Sign in with Touch ID"]`);
  await b.waitForEnabled({ timeout: LONG_WAIT_MS });
  await b.click();
  const dialog = await until(() => windowsTitled("Unlock Orvik")[0], "the Unlock Orvik dialog");
  await sleep(300);
  xdotool("windowfocus", "--sync", dialog);
  xdotool("type", "--delay", "30", "open-sesame-42");
  xdotool("key", "--clearmodifiers", "Return");
  await until(() => windowsTitled("Unlock Orvik").length === 0, "the dialog to close");
  if (pamLog().join(",") !== "ok") throw new Error(`passwords checked: ${pamLog()}`);
  await textShown(SESSION_ENDED);
  await visible('[data-screen="password"]');
  await sleep(300);
  screenshot("account-unlocked-session-ended");
  const locked = await call("auth_is_locked");
  const current = await call("auth_current");
  if (locked.value !== false || current.value !== null) throw new Error(`after the unlock: ${JSON.stringify({ locked, current })}`);
});

await runTests("e2e-account", tests, {
  start: async () => {
    await startBox();
    browser = await openSession();
  },
  stop: () => endSession(browser),
  failShot: "account-fail",
  finish: () => demo?.child.kill("SIGTERM"),
});
