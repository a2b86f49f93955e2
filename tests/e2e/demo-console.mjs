// The demo box's developer console in the real app. Started by demo-console.sh.
import { execFileSync } from "node:child_process";
import { createHmac } from "node:crypto";
import { readFileSync } from "node:fs";
import {
  addBox,
  call,
  endSession,
  LONG_WAIT_MS,
  openSession,
  pageLoaded,
  present as presentIn,
  runTests,
  screenshot,
  sleep,
  textShown as textShownIn,
  waitFor,
} from "./lib.mjs";

const box = new URL(process.env.ORVIK_E2E_BOX);
const boxConsole = process.env.ORVIK_E2E_BOX_CONSOLE;
const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

const present = (selector, timeout) => presentIn(browser, selector, timeout);
const textShown = (text, timeout) => textShownIn(browser, text, timeout);
const value = (selector) => browser.execute((s) => document.querySelector(s)?.value ?? "", selector);
const clickButton = async (text) => {
  const b = await browser.$(`button=${text}`);
  await b.waitForEnabled({ timeout: LONG_WAIT_MS });
  await b.click();
};

/** The clipboard as another program reads it (null when it holds no text). */
function clipboard() {
  try {
    return execFileSync("xclip", ["-selection", "clipboard", "-o"], { encoding: "utf8", timeout: 20000 });
  } catch {
    return null;
  }
}

/** The six-digit code of a base32 secret now (30-second steps, HMAC-SHA-1). */
function totp(secret) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of secret.replace(/=+$/, "")) bits += alphabet.indexOf(c).toString(2).padStart(5, "0");
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 30000)));
  const mac = createHmac("sha1", key).update(counter).digest();
  const o = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(o) & 0x7fffffff) % 1000000).padStart(6, "0");
}

async function signIn(email) {
  const signed = await call(browser, "auth_password_login", { email, password: "orvik-demo-1" });
  if (!signed.ok) throw new Error(`sign-in: ${JSON.stringify(signed)}`);
  await browser.execute(() => location.reload());
  await sleep(500);
  await pageLoaded(browser);
}

async function go(path) {
  await browser.execute((p) => {
    history.pushState(null, "", p);
    dispatchEvent(new PopStateEvent("popstate"));
  }, path);
}

test("a required two-factor set-up with the printed secret shows the recovery codes once", async () => {
  await addBox(browser, box);
  await signIn("rosa@example.com");
  await present("#totp-secret", 20000);
  let secret = await value("#totp-secret");
  if (!/^[A-Z2-7]{32}$/.test(secret)) throw new Error(`secret: ${secret}`);
  if (!readFileSync(boxConsole, "utf8").includes(`secret ${secret}`)) throw new Error("the demo box did not print the secret");
  screenshot("console-two-factor");
  await (await browser.$("#totp-code")).setValue("000000");
  await clickButton("Verify");
  await textShown("Incorrect code. Please try again.");
  // The fifth wrong code ends the box's enrolment: the screen says so, and Start again hands out a
  // new secret, whose code then passes.
  for (let i = 2; i <= 5; i++) {
    await (await browser.$("#totp-code")).setValue("000000");
    await clickButton("Verify");
    await waitFor(browser, () => !Array.from(document.querySelectorAll("button")).some((b) => b.innerText === "Verifying…"), "the answer");
  }
  await textShown("Too many incorrect codes. Start the set-up again to get a new secret.");
  screenshot("console-two-factor-too-many");
  const page = await browser.execute(() => document.body.innerText);
  if (page.includes("HTTP") || page.includes("not shown")) throw new Error(`the screen reads: ${page}`);
  await clickButton("Start again");
  await waitFor(browser, (old) => { const v = document.querySelector("#totp-secret")?.value; return v && v !== old; }, "a new secret", undefined, secret);
  secret = await value("#totp-secret");
  if (!readFileSync(boxConsole, "utf8").includes(`secret ${secret}`)) throw new Error("the demo box did not print the new secret");
  // Typed at once, without choosing the field: the code field has the keys.
  const code = totp(secret);
  for (const digit of code) await browser.keys(digit);
  const typed = await value("#totp-code");
  if (typed !== code) throw new Error(`keys typed after Start again: the code field holds ${JSON.stringify(typed)}`);
  await clickButton("Verify");
  await textShown("Save your recovery codes");
  await sleep(500);
  screenshot("console-recovery-codes");
  await clickButton("Done");
  await present('[data-slot="chat-page"]', 20000);
  const me = await call(browser, "account_get_me");
  if (!me.ok || me.value.totp_enabled !== true) throw new Error(`totp_enabled: ${JSON.stringify(me)}`);
  await call(browser, "auth_logout");
});

test("a new API key is shown once and copied until the clipboard is emptied 30 s later", async () => {
  await signIn("ann@example.com");
  await present('[data-slot="chat-page"]', 20000);
  await go("/me/api-keys");
  await textShown("CI pipeline");
  await textShown("Old notebook");
  screenshot("console-api-keys");
  await clickButton("Create API key");
  await (await browser.$('input[placeholder="Enter a name for this key"]')).setValue("Nightly report");
  await clickButton("Create");
  await present("#created-key");
  const key = await value("#created-key");
  if (!/^sk-orvik-[0-9a-f]{40}$/.test(key)) throw new Error(`key: ${key}`);
  await clickButton("Copy");
  const copiedAt = Date.now();
  await textShown("Copied!");
  if (clipboard() !== key) throw new Error("the key is not on the clipboard");
  screenshot("console-api-key-created");
  if (readFileSync(boxConsole, "utf8").includes(key)) throw new Error("the demo box printed the whole key");
  await clickButton("Done");
  await textShown("Nightly report");
  // The app empties the clipboard 30 s after the copy, which came after `copiedAt`: a reading
  // done before copiedAt + 30 s must still hold the key (one the machine was too slow to finish
  // by then proves nothing and is not judged). Then it is emptied, however late it is looked at.
  await sleep(Math.max(0, copiedAt + 26000 - Date.now()));
  const before = clipboard();
  if (Date.now() - copiedAt < 30000 && before !== key) throw new Error("the key left the clipboard before 30 s");
  let after = before;
  while (after !== "" && Date.now() - copiedAt < 30000 + LONG_WAIT_MS) {
    await sleep(500);
    after = clipboard();
  }
  if (after !== "") throw new Error(`the clipboard after 30 s: ${JSON.stringify(after)}`);
  if (Date.now() - copiedAt < 30000) throw new Error("the clipboard was emptied before 30 s");
});

test("the dashboard, the analytics and a streamed playground answer", async () => {
  await go("/dashboard");
  await textShown("Requests (7d)");
  await waitFor(browser, () => !document.querySelector('[data-slot="skeleton"]'), "the figures", 15000);
  await sleep(500);
  screenshot("console-dashboard");
  await go("/me/activity");
  await textShown("dizadado/orvik-swift");
  await sleep(500);
  screenshot("console-activity");
  await go("/me/api-playground");
  await present("#pg-user");
  await (await browser.$("#pg-user")).setValue("What can the box do?");
  await clickButton("Send");
  await waitFor(browser, () => (document.querySelector('[data-testid="playground-answer"]')?.innerText ?? "").length > 40,
    "a streamed answer", 30000);
  await sleep(300);
  screenshot("console-playground-streaming");
  await waitFor(browser, () => !Array.from(document.querySelectorAll("button")).some((b) => b.innerText === "Stop"),
    "the answer's end", 90000);
  screenshot("console-playground");
});

await runTests("e2e-demo-console", tests, {
  start: async () => (browser = await openSession()),
  stop: () => endSession(browser),
  failShot: "demo-console-fail",
});
