// Switching boxes from the settings page to a box that speaks plain HTTP, in the real app.
// Started by box-switch.sh with a scripted box to sign in to and a plain HTTP box to switch to.
//
// The app asks the new box over TLS, which a plain HTTP box never answers: it waits for the end
// of a request that never comes, so the app's check of the box and then its fetch of the
// certificate each run into the app's own 15 s limit, and the page shows why. What used to
// follow, 8 to 15 s later, was a crash in the webview's script engine: the webview lets its
// script context go after 10 s without page messages, and an answer still pending then held
// the last reference to it, answered in it and let it go (from whichever thread let the answer
// go last). The page is left alone while the commands run (what the driver does in the page
// counts as use), and the app is asked again once the page has been quiet that long after the
// failure.
import { addBox, call, endSession, openSession, pageLoaded, runTests, screenshot, sleep, value, waitFor } from "./lib.mjs";

const box = new URL(process.env.ORVIK_E2E_BOX);
const plainUrl = process.env.ORVIK_E2E_PLAIN_BOX;
// The webview's limit is 10 s; a little more, for its timer.
const QUIET_MS = 12_000;
// The app's limits for the two commands, which cannot run out sooner.
const COMMANDS_MS = 30_000;

// Notes, in the page, when it last posted a message to the shell.
const notePosts = (browser) =>
  browser.execute(() => {
    const host = window.__ORVIK_IPC__;
    if (host.__e2eNoted) return;
    const post = host.post.bind(host);
    window.__e2eLastPost = performance.now();
    host.post = (message) => {
      window.__e2eLastPost = performance.now();
      return post(message);
    };
    host.__e2eNoted = true;
  });

// Waits until the page has posted nothing for `ms`, looking at the page as seldom as that
// allows (what the driver does in the page keeps the app busy).
async function quietFor(browser, ms) {
  const start = Date.now();
  for (;;) {
    const since = await browser.execute(() => performance.now() - window.__e2eLastPost);
    if (since >= ms) return;
    if (Date.now() - start > 10 * 60_000) throw new Error(`the page never stayed quiet for ${ms} ms`);
    await sleep(ms - since + 100);
  }
}

const HTTPS_ONLY = "Box settings connects only HTTPS boxes.";

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

test("switching to a plain HTTP box fails late with the reason, and the app lives on", async () => {
  await addBox(browser, box);
  const signed = await call(browser, "auth_password_login", { email: "ann@example.com", password: "e2e-password" });
  if (!signed.ok) throw new Error(`sign-in: ${JSON.stringify(signed)}`);
  await browser.execute(() => location.reload());
  await sleep(300);
  await pageLoaded(browser);
  await waitFor(browser, () => !!document.querySelector('[data-stage="app"]'), "the application");
  // Settings → Connection leads here; the router is sent there directly.
  await browser.execute(() => {
    history.pushState({}, "", "/settings/box");
    dispatchEvent(new PopStateEvent("popstate", { state: {} }));
  });
  await waitFor(browser, () => !!document.querySelector("#box-address"), "the box settings page");
  await notePosts(browser);

  const input = await browser.$("#box-address");
  const connect = () =>
    browser.execute(() => {
      const button = [...document.querySelectorAll("button[type=submit]")].find((b) => b.textContent.trim() === "Connect");
      button.click();
    });
  // Typed with "http://", the page says at once that it connects only HTTPS boxes, and how.
  await input.setValue(plainUrl);
  await connect();
  const said = await browser.execute(() => document.querySelector('[data-page="Box settings"] [role="alert"]')?.textContent ?? "");
  if (!said.startsWith(HTTPS_ONLY)) throw new Error(`after an http:// address the page reads: ${JSON.stringify(said)}`);
  if (await browser.execute(() => document.body.innerText.includes("Connecting…"))) throw new Error("the http:// address was tried");
  screenshot("box-switch-https-only");
  // Typed without a scheme, the plain box is asked over TLS.
  await input.setValue(plainUrl.replace(/^http:\/\//, ""));
  await connect();
  await waitFor(browser, () => document.body.innerText.includes("Connecting…"), '"Connecting…"');
  screenshot("box-switch-connecting");
  await sleep(COMMANDS_MS);
  await waitFor(browser, () => document.body.innerText.includes("Failed to fetch certificate"), "the reason");
  screenshot("box-switch-failed");

  // The webview lets its script context go again after this long; the app is still there, on
  // the box it had.
  await quietFor(browser, QUIET_MS);
  const current = await value(browser, "box_current");
  if (!current || Number(current.port) !== Number(box.port)) throw new Error(`box_current: ${JSON.stringify(current)}`);
  const text = await browser.execute(() => document.body.innerText);
  if (!text.includes("Failed to fetch certificate")) throw new Error(`the page reads: ${text.slice(0, 400)}`);
});

await runTests("e2e-box-switch", tests, {
  start: async () => (browser = await openSession()),
  stop: () => endSession(browser),
  failShot: "box-switch-fail",
});
