// The page's session timers in the real app. Started by session.sh with a demo box whose
// sign-in grants a 30-day session.
import { addBox, call, endSession, openSession, pageLoaded, runTests, screenshot, sleep, waitFor } from "./lib.mjs";

const box = new URL(process.env.ORVIK_E2E_BOX);

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

test("a 30-day session: at most one auth_ensure_fresh in 10 s, the application shown", async () => {
  await addBox(browser, box);
  const signed = await call(browser, "auth_password_login", { email: "ann@example.com", password: "e2e-password" });
  // The time left is counted from the box's answer: a busy machine may already have used a second or two.
  const left = signed.ok ? signed.value.expires_in : -1;
  if (!(left <= 2592000 && left > 2592000 - 60)) throw new Error(`sign-in: ${JSON.stringify(signed)}`);

  // The page starts again and finds the session: its provider schedules the refresh.
  await browser.execute(() => location.reload());
  await sleep(300);
  await pageLoaded(browser);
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

await runTests("e2e-session", tests, {
  start: async () => (browser = await openSession()),
  stop: () => endSession(browser),
  failShot: "session-fail",
});
