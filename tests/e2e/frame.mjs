// The application frame in the real app, under a window manager. Started by frame.sh with a box
// that requires app 9.0.0, a second WebDriver whose app has the update service configured, and
// that service's double.
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync } from "node:fs";
import https from "node:https";
import path from "node:path";
import { remote } from "webdriverio";

const env = process.env;
const shots = env.ORVIK_E2E_SHOTS;
const box = new URL(env.ORVIK_E2E_BOX);
const installed = env.ORVIK_E2E_UPDATE_APP;
const ca = readFileSync(env.ORVIK_E2E_UPDATE_CA);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");
const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();

async function session({ port = Number(env.ORVIK_E2E_PORT), binary = env.ORVIK_APP } = {}) {
  const b = await remote({
    hostname: "127.0.0.1",
    port,
    path: "/",
    logLevel: "error",
    connectionRetryCount: 1,
    capabilities: {
      "wdio:enforceWebDriverClassic": true,
      "webkitgtk:browserOptions": { binary, args: ["--automation"] },
    },
  });
  await waitFor(b, () => document.readyState === "complete" && !!window.__ORVIK_IPC__, "page loaded");
  return b;
}

async function waitFor(b, fn, what, timeout = 15000, ...args) {
  const start = Date.now();
  for (;;) {
    try {
      if (await b.execute(fn, ...args)) return;
    } catch {
      /* page still loading */
    }
    if (Date.now() - start > timeout) {
      const text = await b.execute(() => document.body.innerText).catch(() => "");
      throw new Error(`timed out waiting for ${what}; the page reads: ${text.slice(0, 400).replace(/\n+/g, " | ")}`);
    }
    await sleep(100);
  }
}
const waitForText = (b, text, timeout = 15000) =>
  waitFor(b, (t) => document.body.innerText.includes(t), `"${text}"`, timeout, text);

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
async function value(b, cmd, args) {
  const r = await call(b, cmd, args);
  if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r)}`);
  return r.value;
}

// Native events of the given names, collected in the page (its own client still gets them).
async function startCollecting(b, names) {
  await b.execute(async (names) => {
    const host = window.__ORVIK_IPC__;
    window.__e2eEvents = [];
    if (!window.__e2eOriginalDeliver) window.__e2eOriginalDeliver = host.deliver;
    const original = window.__e2eOriginalDeliver;
    host.deliver = (batch) => {
      for (const item of JSON.parse(batch)) if (names.includes(item.e)) window.__e2eEvents.push(item.e);
      original.call(host, batch);
    };
    for (const event of names) await host.post({ key: host.key, cmd: "plugin:event|listen", args: { event } });
  }, names);
}
const collected = (b) => b.execute(() => window.__e2eEvents.slice());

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
      if (Date.now() - start > 15000) throw new Error("the other program did not start");
      await sleep(200);
    }
    await sleep(1000);
    const b = await session();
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
      await b.deleteSession();
    }
  } finally {
    other.kill("SIGTERM");
    await new Promise((r) => other.once("exit", r));
  }
});

let browser;

test("a box that requires app 9.0.0 shows the out-of-date page; leaving it clears the box", async () => {
  browser = await session();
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
  await sleep(300);
  if (!(await value(browser, "plugin:window|is_minimized"))) throw new Error("the window did not minimise");
  xdotool("key", "super+shift+l");
  await waitFor(browser, () => location.pathname === "/chat", "/chat");
  await sleep(300);
  if (await value(browser, "plugin:window|is_minimized")) throw new Error("still minimised");
  if (mapState(win) !== "IsViewable") throw new Error(`the window is ${mapState(win)}`);
  if (xdotool("getactivewindow") !== win) throw new Error("the window is not the active one");
  screenshot("frame-after-shortcut");

  // Taken away from the screen by another client (unmapped): the key brings it back too.
  xdotool("windowunmap", "--sync", win);
  xdotool("key", "super+shift+l");
  await sleep(700);
  if (mapState(win) !== "IsViewable") throw new Error(`after unmapping the window is ${mapState(win)}`);

  // Held down with auto-repeat: one event; then one more press, one more.
  await startCollecting(browser, ["new-chat"]);
  xdotool("keydown", "super+shift+l");
  await sleep(1500);
  xdotool("keyup", "super+shift+l");
  await sleep(300);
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
  await waitForText(browser, "Updates are not configured for this build", 5000);
  const text = await browser.execute(() => document.body.innerText);
  if (text.includes("up to date")) throw new Error("the page claims the build is up to date");
  screenshot("frame-menu-check-for-updates");
  await browser.deleteSession();
});

const updateSession = () => session({ port: Number(env.ORVIK_E2E_UPDATE_PORT), binary: installed });

test("a release with one flipped byte is refused and the executable stays byte-identical", async () => {
  await control("POST", "/control/mode", "flipped");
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
    await waitForText(b, "Update failed");
    await waitForText(b, "the update's signature does not match the download");
    await waitForText(b, "Orvik is still running 0.5.0 and is safe to keep using.");
    if (sha256(installed) !== before) throw new Error("the executable changed");
    if (leftovers().length) throw new Error(`left behind: ${leftovers()}`);
    await sleep(300);
    screenshot("frame-update-refused");
  } finally {
    await b.deleteSession();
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
  } finally {
    await b.deleteSession();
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
      if (Date.now() - start > 10000) throw new Error("the background check did not run after seven hours");
      await sleep(200);
    }
    // It failed (the service is down): the failure is counted and kept.
    await waitFor(
      b,
      () => JSON.parse(localStorage.getItem("orvik.updateCheckState") ?? "{}").consecutiveFailures === 4,
      "the fourth failure stored",
    );
  } finally {
    await b.deleteSession();
  }
});

let passed = 0;
let failed = 0;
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
console.log(`e2e-frame: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
