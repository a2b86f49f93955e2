// The first run of the real app against the demo box, driven through the page as a person would.
// Started by first-run.sh; the app's data folder lives across the restarts of this file.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { call as callIn, endSession, LONG_WAIT_MS, openSession, runTests, screenshot, sleep, waitFor as waitIn } from "./lib.mjs";

const announced = process.env.ORVIK_E2E_ANNOUNCED || "";
const label = process.env.ORVIK_E2E_LABEL || "e2e-first-run";
const only = process.env.ORVIK_E2E_ONLY || "";
const devboxOut = () => readFileSync(process.env.ORVIK_E2E_DEVBOX_OUT, "utf8");
const [httpUrl, httpsUrl, fingerprintLine] = devboxOut().split("\n");
const fingerprint = fingerprintLine.replace("fingerprint: ", "");

let browser;

async function session() {
  browser = await openSession();
  return browser;
}

async function restart() {
  await endSession(browser);
  await session();
}

const waitFor = (fn, what, timeout, ...args) => waitIn(browser, fn, what, timeout, ...args);

const visible = (selector) =>
  waitFor((s) => !!document.querySelector(s), selector, 20000, selector);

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

const textShown = (text) =>
  waitFor((t) => document.body.innerText.includes(t), `"${text}"`, 20000, text);

/** The screen as it is, then in the other theme (the root element's class), then back. */
async function pictures(name) {
  await waitFor(() => document.fonts.status === "loaded", "fonts");
  await sleep(250);
  const was = await browser.execute(() => (document.documentElement.classList.contains("dark") ? "dark" : "light"));
  screenshot(`first-run-${name}-${was}`);
  const other = was === "dark" ? "light" : "dark";
  await browser.execute((o, w) => {
    document.documentElement.classList.remove(w);
    document.documentElement.classList.add(o);
  }, other, was);
  await sleep(250);
  screenshot(`first-run-${name}-${other}`);
  await browser.execute((o, w) => {
    document.documentElement.classList.remove(o);
    document.documentElement.classList.add(w);
  }, other, was);
}

/** The last value the demo box printed for `pattern` (a regular expression with one group). */
async function printed(pattern, what) {
  const start = Date.now();
  for (;;) {
    const all = [...devboxOut().matchAll(pattern)];
    if (all.length) return all[all.length - 1][1];
    if (Date.now() - start > LONG_WAIT_MS) throw new Error(`the demo box printed no ${what}`);
    await sleep(100);
  }
}

const call = (cmd, args) => callIn(browser, cmd, args);

/** True when the app has a body for `cmd` (the sign-in commands of later work may not). */
async function hasCommand(cmd, args) {
  const reply = await call(cmd, args);
  return !(reply.ok === false && typeof reply.error === "string" && reply.error === `Command ${cmd} not found`);
}

const appFrame = () => visible('[data-stage="app"]');

/** Waits until the element with this id has the focus. */
const focused = (id) => waitFor((i) => document.activeElement?.id === i, `the focus in #${id}`, 20000, id);
// Real key events, one action per character (two equal characters in one action come through
// as one in this driver).
const type = async (text) => {
  for (const ch of text) await browser.keys(ch);
};
const valueOf = (id) => browser.execute((i) => document.getElementById(i)?.value ?? null, id);
const composerText = () => browser.execute(() => document.querySelector('[data-slot="composer-input"]')?.value ?? null);

/**
 * Types `text` right as the screen that `selector` marks appears, without choosing a field
 * first, and checks that it landed in the screen's first field (`read` gives its value).
 */
async function typedAsItAppears(selector, text, read, what) {
  await visible(selector);
  await type(text);
  const got = await read();
  if (got !== text) throw new Error(`keys typed as ${what} appeared: the field holds ${JSON.stringify(got)}`);
}
const clearComposer = () =>
  browser.execute(() => {
    const input = document.querySelector('[data-slot="composer-input"]');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, "");
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });

async function passwordSignIn(email, password, { remember = false } = {}) {
  await visible('[data-screen="password"]');
  await fill("email", email);
  await visible("#password");
  await fill("password", password);
  if (remember) await (await browser.$("#remember-account")).click();
  await press("Sign in");
}

// A test that answers a text was skipped for that reason (a command of later work is missing).
const tests = [];
const test = (name, fn) => {
  if (name.includes(only)) tests.push({ name, fn });
};

if (announced) {
  test("the box announced on the network is found by the scan and leads to its certificate", async () => {
    await visible('[data-view="main"]');
    const row = `//button[.//span[normalize-space()="${announced}"]]`;
    const start = Date.now();
    while (!(await (await browser.$(row)).isExisting())) {
      if (Date.now() - start > LONG_WAIT_MS) throw new Error("the announced box was not found");
      await press("Scan again").catch(() => undefined);
      await sleep(1000);
    }
    await (await browser.$(row)).click();
    await press("Connect");
    await visible('[data-view="trust"]');
    await pictures("scanned-trust");
    if (only) {
      // alone on the private network: trust the scanned box and sign in there
      await press("Trust & connect");
      await passwordSignIn("ann@example.com", "orvik-demo-1");
      await appFrame();
      return;
    }
    await press("Back");
  });
}

test("first run: an address typed, the certificate trusted, a password sign-in reaches the app frame", async () => {
  await visible('[data-view="main"]');
  await pictures("connect");
  await press("Enter address manually");
  // The address field opened has the focus at once.
  await focused("box-address");
  await fill("box-address", httpsUrl);
  await press("Connect");
  await visible('[data-view="trust"]');
  const shown = await browser.execute(() => document.querySelector('[data-testid="fingerprint"]').textContent);
  // The demo box prints it in the form the app shows, pairs of upper-case hex joined by ":".
  if (shown !== fingerprint) throw new Error(`fingerprint ${shown}, expected ${fingerprint}`);
  await pictures("trust");
  await press("Trust & connect");
  await visible('[data-screen="password"]');
  await pictures("sign-in");
  const box = await call("box_current");
  if (!box.ok || box.value.scheme !== "https" || box.value.pinned !== true) throw new Error(`box ${JSON.stringify(box)}`);
  await passwordSignIn("ann@example.com", "orvik-demo-1", { remember: true });
  await typedAsItAppears('[data-stage="app"] [data-slot="composer-input"]', "Hello", composerText, "the chat");
  await clearComposer();
  await pictures("app");
});

test("a restart with the stored session offers the unlock; an e-mail code signs in", async () => {
  await restart();
  await visible('[data-screen="password"]');
  await visible('[data-testid="remembered-accounts"]');
  await textShown("Sign in with Touch ID");
  await pictures("locked");
  await press("Sign in with a code instead");
  await fill("email", "otto@example.com");
  await press("Send code");
  await visible('[data-screen="code-entry"]');
  const code = await printed(/e-mail code for otto@example\.com: (\d{6})/g, "e-mail code");
  await pictures("code-entry");
  await fill("code", code);
  await press("Verify & sign in");
  await appFrame();
});

test("a password sign-in with two-factor", async () => {
  await restart();
  await passwordSignIn("tess@example.com", "orvik-demo-1");
  await visible('[data-screen="two-factor"]');
  const code = await printed(/two-factor code for tess@example\.com now: (\d{6})/g, "two-factor code");
  await pictures("two-factor");
  await fill("totp-code", code);
  await press("Verify & sign in");
  await appFrame();
});

test("typed with the keyboard, Enter and a pause between: the address and the password each land in their own field", async () => {
  const email = "tess@example.com";
  const password = "orvik-demo-1";
  const check = async (when) => {
    const got = { email: await valueOf("email"), password: await valueOf("password") };
    if (got.email !== email || got.password !== password) throw new Error(`${when}: ${JSON.stringify(got)}`);
  };
  // Enter once the password field has appeared while the address was typed.
  await restart();
  await visible('[data-screen="password"]');
  await focused("email"); // the screen's first field
  await type(email);
  await visible("#password");
  await browser.keys("Enter");
  await sleep(1500); // a person's pause before the password
  await type(password);
  await check("Enter after the password field appeared");
  // Enter right after the address, before the field is there.
  await restart();
  await visible('[data-screen="password"]');
  await focused("email");
  await type(email);
  await browser.keys("Enter");
  await (await browser.$("#password")).waitForEnabled({ timeout: LONG_WAIT_MS }); // what the person waits for
  await sleep(1500);
  await type(password);
  await check("Enter at once");
  await browser.keys("Enter");
  await visible('[data-screen="two-factor"]');
  await focused("totp-code");
});

test("a temporary password must be replaced; the new one signs in", async () => {
  await restart();
  await passwordSignIn("finn@example.com", "change-me-1");
  await typedAsItAppears('[data-stage="forcedPasswordChange"]', "change-me-1", () => valueOf("current-password"), "the password change");
  await fill("new-password", "finn-new-pass-1");
  await fill("confirm-password", "finn-new-pass-1");
  await pictures("forced-change");
  await press("Save new password");
  await textShown("Password changed. You have been signed out on every device");
  await pictures("password-changed");
  await passwordSignIn("finn@example.com", "finn-new-pass-1");
  await appFrame();
});

test("unpairing in the box settings returns to the connection; the README's plain address signs in", async () => {
  await appFrame();
  await browser.execute(() => {
    window.history.pushState({}, "", "/settings/box");
    window.dispatchEvent(new PopStateEvent("popstate"));
  });
  await visible('[data-page="Box settings"] [data-testid="box-status"]');
  await textShown("Trusted");
  await pictures("box-settings");
  await press("Unpair");
  await visible('[data-view="main"]');
  await press("Enter address manually");
  await fill("box-address", httpUrl);
  await press("Connect");
  await passwordSignIn("ann@example.com", "orvik-demo-1");
  await appFrame();
  const box = await call("box_current");
  if (!box.ok || box.value.scheme !== "http") throw new Error(`box ${JSON.stringify(box)}`);
});

test("an invitation code creates the account and signs it in", async () => {
  await restart();
  await visible('[data-screen="password"]');
  if (!(await hasCommand("auth_enrolment_peek", { code: "probe" }))) {
    return "the app has no auth_enrolment_peek yet";
  }
  await press("Have an enrolment code?");
  await fill("enrol-code", "WELCOME-2468");
  await press("Continue");
  await typedAsItAppears('[data-screen="enrolment-password"]', "nia-secret-1", () => valueOf("new-password"), "Set your password");
  await fill("confirm-password", "nia-secret-1");
  await pictures("enrolment");
  await press("Set password & sign in");
  await appFrame();
});

test("a directory address signs in through the demo box's own page", async () => {
  await restart();
  await visible('[data-screen="password"]');
  if (!(await hasCommand("auth_directory_poll", { ticket: "probe" }))) {
    return "the app has no auth_directory_poll yet";
  }
  await fill("email", "dana@corp.example.com");
  await press("Continue with Example Corp Directory");
  // The sign-in window is the app's own, apart from the page the driver controls: found on the
  // display by its title and used with the keyboard, as a person would.
  const title = "^Sign in with Microsoft$";
  let win;
  const start = Date.now();
  while (!win) {
    try {
      win = execFileSync("xdotool", ["search", "--onlyvisible", "--name", title], { encoding: "utf8" }).trim().split("\n")[0];
    } catch {
      if (Date.now() - start > LONG_WAIT_MS) throw new Error("no sign-in window");
      await sleep(200);
    }
  }
  // The box's page has been asked for (its request log says so), then a moment to draw it.
  const boxLog = process.env.ORVIK_E2E_DEVBOX_LOG;
  const asked = () => boxLog && existsSync(boxLog) && /GET \/demo\/directory\?ticket=/.test(readFileSync(boxLog, "utf8"));
  for (const begun = Date.now(); boxLog && !asked() && Date.now() - begun < LONG_WAIT_MS; ) await sleep(200);
  await sleep(3000);
  screenshot("first-run-directory-window");
  execFileSync("xdotool", ["windowfocus", "--sync", win]);
  execFileSync("xdotool", ["key", "Tab", "Return"]);
  await appFrame();
  const left = execFileSync("sh", ["-c", `xdotool search --onlyvisible --name '${title}' || true`], { encoding: "utf8" });
  if (left.trim()) throw new Error("the sign-in window is still open");
});

await runTests(label, tests, {
  start: session,
  stop: () => endSession(browser),
  failShot: "first-run-fail",
});
