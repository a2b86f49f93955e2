// The application menu's Quit, by its shortcut and by the menu itself. Started by quit.sh.
import { readFileSync } from "node:fs";
import {
  endSession,
  eventually,
  LONG_WAIT_MS,
  openSession,
  present,
  runTests,
  screenshot,
  signInWithSidebar,
  sleep,
  textShown,
  waitFor,
  xdotool,
} from "./lib.mjs";

const box = new URL(process.env.ORVIK_E2E_BOX);
const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

const QUESTION = "Quit and discard this incognito chat?";

function assert(ok, what) {
  if (!ok) throw new Error(what);
}

// The app's main window (none: xdotool answers 1).
function appWindow() {
  try {
    return xdotool("search", "--onlyvisible", "--name", "^Orvik$").split("\n")[0];
  } catch {
    return "";
  }
}

// Whether the process runs (one that ended but was not yet collected by the driver does not).
function running(pid) {
  try {
    return !/^\d+ \(.*\) [ZX]/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

async function ended(pid, what) {
  for (const start = Date.now(); running(pid); ) {
    if (Date.now() - start > LONG_WAIT_MS) throw new Error(`the app still runs ${what}`);
    await sleep(100);
  }
  // The X server lets the window go once it has seen the process's connection close.
  await eventually(() => !appWindow(), `the window is still there ${what}`);
}

// The window and the process behind it, the window focused for the keys.
function focusedApp() {
  const win = appWindow();
  assert(win, "no app window");
  const pid = Number(xdotool("getwindowpid", win));
  assert(running(pid), `no app process for window ${win}`);
  xdotool("windowfocus", "--sync", win);
  return { win, pid };
}

const quitByShortcut = () => xdotool("key", "--clearmodifiers", "ctrl+q");

// The application submenu (titled with the product name) opened, then its last item.
async function quitByMenu(win) {
  xdotool("mousemove", "--window", win, "35", "26", "click", "1");
  await sleep(700);
  screenshot("quit-app-menu");
  xdotool("key", "Up", "Return");
}

test("with nothing to lose, the shortcut ends the app at once", async () => {
  const { pid } = focusedApp();
  quitByShortcut();
  await ended(pid, "after Ctrl+Q on the first-run screen");
});

test("with an incognito chat the menu's Quit asks: Keep it open keeps the app, Discard and quit ends it", async () => {
  await endSession(browser); // its app has ended
  browser = await openSession();
  await browser.setTimeout({ script: 60000 });
  await signInWithSidebar(browser, box, "ann@example.com", "orvik-demo-1");
  await present(browser, '[data-slot="chat-page"]');
  await waitFor(browser, () => !document.querySelector('[data-slot="composer-model"]')?.disabled, "the model list");
  await browser.$('[data-slot="start-incognito"]').click();
  const input = await browser.$('[data-slot="composer-input"]');
  await input.waitForEnabled({ timeout: LONG_WAIT_MS });
  await input.setValue("What should I pack for a rainy weekend?");
  await browser.keys("Enter");
  await present(browser, '[data-slot="composer-stop"]');
  await waitFor(browser, () => !document.querySelector('[data-slot="composer-stop"]'), "the answer's end", 60000);

  const { win, pid } = focusedApp();
  quitByShortcut();
  await textShown(browser, QUESTION);
  await sleep(400);
  screenshot("quit-dialog-light");
  await browser.$("button=Keep it open").click();
  await waitFor(browser, () => !document.querySelector('[data-slot="dialog-content"]'), "the dialog to close");
  await sleep(300);
  assert(running(pid) && appWindow() === win, "the app ended on Keep it open");
  await textShown(browser, "What should I pack for a rainy weekend?");

  await quitByMenu(win);
  await textShown(browser, QUESTION);
  await sleep(400);
  screenshot("quit-dialog-by-menu");
  assert(running(pid), "the app ended before the answer");
  // The click ends the app and with it the WebDriver session: sent from the page after this answer.
  await browser.execute(() => {
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Discard and quit");
    setTimeout(() => button.click(), 100);
  });
  await ended(pid, "after Discard and quit");
});

await runTests("e2e-quit", tests, {
  start: async () => (browser = await openSession()),
  stop: () => endSession(browser),
  failShot: "quit-fail",
});
