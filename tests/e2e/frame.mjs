// The application frame in the real app, under a window manager. Started by frame.sh with a box
// that requires app 9.0.0, a second WebDriver whose app has the update service configured, and
// that service's double.
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import https from "node:https";
import path from "node:path";
import {
  call,
  collected,
  endSession,
  eventually,
  LONG_WAIT_MS,
  openSession,
  runTests,
  screenshot,
  sleep,
  startCollecting,
  textShown,
  value,
  waitFor,
  xdotool,
} from "./lib.mjs";

const env = process.env;
const box = new URL(env.ORVIK_E2E_BOX);
const installed = env.ORVIK_E2E_UPDATE_APP;
const ca = readFileSync(env.ORVIK_E2E_UPDATE_CA);

const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

// Windows named Orvik (none: xdotool answers 1).
function orvikWindows() {
  try {
    return xdotool("search", "--name", "^Orvik$").split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

// The app windows (not GTK's small unmapped leader window).
const mainWindows = () =>
  orvikWindows().filter((id) => !/-geometry 10x10/.test(execFileSync("xwininfo", ["-id", id], { encoding: "utf8" })));

function mainWindow() {
  const [id] = mainWindows();
  if (!id) throw new Error("no main window");
  return id;
}
const mapState = (id) => /Map State: (\w+)/.exec(execFileSync("xwininfo", ["-id", id], { encoding: "utf8" }))[1];

// The update double's control interface.
function control(method, pathname, body) {
  return new Promise((resolve, reject) => {
    const req = https.request(`${env.ORVIK_E2E_UPDATE_URL}${pathname}`, { method, ca }, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => resolve(text));
    });
    req.on("error", reject);
    req.end(body);
  });
}
const manifestRequests = async () => Number(await control("GET", "/control/requests"));
const leftovers = () => readdirSync(path.dirname(installed)).filter((f) => f.startsWith(".orvik-update-"));

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test("if another program holds Super+Shift+L the app still starts, with its menu, and the key is not taken", async () => {
  // Another X client takes the key first: a second copy of the app with its own data.
  const other = spawn(env.ORVIK_APP, [], {
    env: { ...env, ORVIK_DATA_DIR: `${env.ORVIK_E2E_WORK}/other-data`, XDG_DATA_HOME: `${env.ORVIK_E2E_WORK}/other-xdg` },
    stdio: "ignore",
  });
  try {
    const start = Date.now();
    while (mainWindows().length < 1) {
      if (Date.now() - start > LONG_WAIT_MS) throw new Error("the other program did not start");
      await sleep(200);
    }
    await sleep(1000);
    const b = await openSession();
    try {
      await waitFor(b, () => !!document.querySelector('[data-stage="connectBox"]'), "the first screen");
      const again = await call(b, "register_global_hotkey");
      if (again.ok || !/already registered/.test(JSON.stringify(again.error)))
        throw new Error(`register_global_hotkey: ${JSON.stringify(again)}`);
      await startCollecting(b, ["new-chat"]);
      xdotool("key", "super+shift+l");
      await sleep(500);
      const got = await collected(b);
      if (got.length) throw new Error(`new-chat reached the app without the key: ${JSON.stringify(got)}`);
      screenshot("frame-grab-held-elsewhere");
    } finally {
      await endSession(b);
    }
  } finally {
    other.kill("SIGTERM");
    await new Promise((r) => other.once("exit", r));
  }
});

let browser;

test("a box that requires app 9.0.0 shows the out-of-date page; leaving it clears the box", async () => {
  browser = await openSession();
  await value(browser, "box_manual_add", { host: box.hostname, port: Number(box.port), scheme: "http", publicHost: null, name: null });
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
  if ((await value(browser, "box_current")) !== null) throw new Error("the box is still paired");
});

test("Super+Shift+L brings a minimised window back and shows /chat; held, it sends one new-chat", async () => {
  await browser.url("app://localhost/dashboard");
  await waitFor(browser, () => location.pathname === "/dashboard" && !!window.__ORVIK_IPC__, "/dashboard");
  await startCollecting(browser, ["new-chat"]);
  const win = mainWindow();
  xdotool("windowminimize", "--sync", win);
  await eventually(() => value(browser, "plugin:window|is_minimized"), "the window did not minimise");
  xdotool("key", "super+shift+l");
  await waitFor(browser, () => location.pathname === "/chat", "/chat");
  await eventually(async () => !(await value(browser, "plugin:window|is_minimized")), "still minimised");
  await eventually(() => mapState(win) === "IsViewable", `the window is ${mapState(win)}`);
  await eventually(() => xdotool("getactivewindow") === win, "the window is not the active one");
  screenshot("frame-after-shortcut");

  // Taken away from the screen by another client (unmapped): the key brings it back too.
  xdotool("windowunmap", "--sync", win);
  xdotool("key", "super+shift+l");
  await eventually(() => mapState(win) === "IsViewable", "after unmapping the window is not shown again");

  // Held down with auto-repeat: one event; then one more press, one more.
  await startCollecting(browser, ["new-chat"]);
  xdotool("keydown", "super+shift+l");
  await sleep(1500);
  xdotool("keyup", "super+shift+l");
  await eventually(async () => (await collected(browser)).length > 0, "a held press sent nothing");
  await sleep(300); // anything more it sent would be here by now
  const held = await collected(browser);
  if (held.length !== 1) throw new Error(`a held press sent ${JSON.stringify(held)}`);
  if (await browser.execute(() => location.pathname !== "/chat")) throw new Error("left /chat");
});

test("the menu's Check for Updates… on a default build says updates are not configured", async () => {
  const win = mainWindow();
  xdotool("mousemove", "--window", win, "35", "26", "click", "1");
  await sleep(700);
  screenshot("frame-menu-open");
  xdotool("mousemove", "--window", win, "107", "87", "click", "1");
  await textShown(browser, "Updates are not configured for this build", 5000);
  const text = await browser.execute(() => document.body.innerText);
  if (text.includes("up to date")) throw new Error("the page claims the build is up to date");
  screenshot("frame-menu-check-for-updates");
  await endSession(browser);
});

const updateSession = () => openSession({ port: Number(env.ORVIK_E2E_UPDATE_PORT), binary: installed });

test("a release with one flipped byte is refused and the executable stays byte-identical", async () => {
  await control("POST", "/control/mode", "flipped");
  // What a download killed in an earlier run left behind goes too.
  writeFileSync(path.join(path.dirname(installed), ".orvik-update-Kill3d"), "half a download");
  const before = sha256(installed);
  const b = await updateSession();
  try {
    // The check at start finds 0.6.0; auto-install downloads it and the signature fails. The
    // pill's dialog says so.
    await waitFor(
      b,
      () => {
        const pill = document.querySelector("[data-update-pill]");
        return pill && !pill.disabled && document.querySelector("[data-update-pill-label]").textContent === "available";
      },
      "the pill after the failed installation",
      60000,
    );
    await b.execute(() => document.querySelector("[data-update-pill]").click());
    await textShown(b, "Update failed");
    await textShown(b, "the update's signature does not match the download");
    await textShown(b, "Orvik is still running 0.5.0 and is safe to keep using.");
    if (sha256(installed) !== before) throw new Error("the executable changed");
    if (leftovers().length) throw new Error(`left behind: ${leftovers()}`);
    await sleep(300);
    screenshot("frame-update-refused");
  } finally {
    await endSession(b);
  }
});

test("a valid release installs; the pill reads ready - restart to finish", async () => {
  await control("POST", "/control/mode", "good");
  const b = await updateSession();
  try {
    await waitFor(
      b,
      () => document.querySelector("[data-update-pill-label]")?.textContent === "ready - restart to finish",
      "the pill to read ready",
      60000,
    );
    const title = await b.execute(() => document.querySelector("[data-update-pill]").title);
    if (title !== "Restart to finish updating to 0.6.0") throw new Error(`the pill's title: ${title}`);
    if (sha256(installed) !== sha256(env.ORVIK_E2E_RELEASE)) throw new Error("the executable is not the release");
    if (leftovers().length) throw new Error(`left behind: ${leftovers()}`);
    await sleep(300);
    screenshot("frame-update-installed");

    // "Check for Updates…" while it waits for the restart: the pill keeps reading ready, at no
    // moment offering the release again, and nothing is asked or downloaded again.
    const asked = await manifestRequests();
    await b.execute(() => {
      window.__pillLabels = [];
      const note = () => {
        const text = document.querySelector("[data-update-pill-label]")?.textContent ?? "(no pill)";
        if (window.__pillLabels.at(-1) !== text) window.__pillLabels.push(text);
      };
      note();
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await startCollecting(b, ["check-for-updates"]);
    const win = mainWindow();
    xdotool("mousemove", "--window", win, "35", "26", "click", "1");
    await sleep(700);
    xdotool("mousemove", "--window", win, "107", "87", "click", "1");
    await eventually(async () => (await collected(b)).includes("check-for-updates"), "the menu's check did not arrive");
    // What the check changed is on screen two frames after the event.
    await b.execute(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(null)))));
    const labels = await b.execute(() => window.__pillLabels);
    if (JSON.stringify(labels) !== JSON.stringify(["ready - restart to finish"]))
      throw new Error(`after the check the pill read ${JSON.stringify(labels)}`);
    if ((await manifestRequests()) !== asked) throw new Error("the check asked the update service again");
    if (sha256(installed) !== sha256(env.ORVIK_E2E_RELEASE)) throw new Error("the executable changed again");
    screenshot("frame-update-installed-checked-again");
  } finally {
    await endSession(b);
  }
});

test("three stored failures five hours ago skip the background check; seven hours ago it runs", async () => {
  await control("POST", "/control/mode", "down");
  const b = await updateSession();
  try {
    await waitFor(b, () => !!document.querySelector("[data-stage]"), "the page");
    await sleep(1000);
    const store = (hours) =>
      b.execute(
        (h) =>
          localStorage.setItem(
            "orvik.updateCheckState",
            JSON.stringify({ lastFailureAt: Date.now() - h * 3600000, consecutiveFailures: 3 }),
          ),
        hours,
      );
    await store(5);
    const before = await manifestRequests();
    await b.execute(() => location.reload());
    await sleep(300);
    await waitFor(b, () => !!document.querySelector("[data-stage]"), "the page again");
    await sleep(2000);
    if ((await manifestRequests()) !== before) throw new Error("the background check ran");
    await store(7);
    await b.execute(() => location.reload());
    await sleep(300);
    const start = Date.now();
    while ((await manifestRequests()) === before) {
      if (Date.now() - start > LONG_WAIT_MS) throw new Error("the background check did not run after seven hours");
      await sleep(200);
    }
    // It failed (the service is down): the failure is counted and kept.
    await waitFor(
      b,
      () => JSON.parse(localStorage.getItem("orvik.updateCheckState") ?? "{}").consecutiveFailures === 4,
      "the fourth failure stored",
    );
  } finally {
    await endSession(b);
  }
});

// Each test opens the sessions it needs.
await runTests("e2e-frame", tests, { start: () => {}, stop: () => {}, failShot: "frame-fail" });
