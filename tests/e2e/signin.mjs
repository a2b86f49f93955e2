// The directory sign-in window and the device-owner dialog of the real app. Started by
// signin.sh. The box is a small HTTP (and HTTPS, with a self-signed certificate) server here, so
// every request the app and the sign-in window make is seen; windows are looked up on the X
// display by their titles.
import { execFileSync } from "node:child_process";
import { X509Certificate } from "node:crypto";
import { chmodSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import { join } from "node:path";
import { assertEqual, call as callIn, endSession, LONG_WAIT_MS, openSession, runTests, screenshot, sleep, waitFor as waitIn, xdotool } from "./lib.mjs";

const pamdir = process.env.ORVIK_E2E_PAMDIR;
const dataDir = process.env.ORVIK_DATA_DIR;
const SIGN_IN = "Sign in with Microsoft";

// ---- the box ----

const seen = []; // {method, url, at}
const reports = [];
const replies = { start: [], result: [] };

const probePage = `<!doctype html><title>probe</title><p>Probe page</p><script>
(async () => {
  const r = {};
  const key = new URLSearchParams(location.search).get("key");
  r.ipc = typeof window.__ORVIK_IPC__;
  r.handler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvik);
  try {
    await window.webkit.messageHandlers.orvik.postMessage({ key, cmd: "box_clear", args: {} });
    r.post = "answered";
  } catch (e) { r.post = "refused"; }
  try { const res = await fetch("app://localhost/index.html"); r.fetch = "status " + res.status; }
  catch (e) { r.fetch = "failed"; }
  r.img = await new Promise((ok) => { const i = new Image(); i.onload = () => ok("loaded");
    i.onerror = () => ok("failed"); i.src = "app://localhost/favicon.png"; });
  r.script = await new Promise((ok) => { const s = document.createElement("script"); s.onload = () => ok("loaded");
    s.onerror = () => ok("failed"); s.src = "app://localhost/index.html"; document.head.appendChild(s); });
  await fetch("/report", { method: "POST", body: JSON.stringify(r) });
  location.href = "app://localhost/index.html";
  setTimeout(() => fetch("/report", { method: "POST", body: JSON.stringify({ after: location.href }) }), 700);
})();
</script>`;

const certs = process.env.ORVIK_E2E_CERTS;
const tlsKeys = (name) => ({ key: readFileSync(join(certs, `${name}.key`)), cert: readFileSync(join(certs, `${name}.pem`)) });
const pinOf = (name) => new X509Certificate(tlsKeys(name).cert).fingerprint256.replaceAll(":", "").toLowerCase();
let tlsServer;

function handle(req, res) {
  const url = new URL(req.url, "http://x");
  seen.push({ method: req.method, url: req.url, at: Date.now() });
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    const json = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(typeof value === "string" ? value : JSON.stringify(value));
    };
    const html = (text) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(text);
    };
    const route = `${req.method} ${url.pathname}`;
    if (route === "GET /v1/models") return json(200, { object: "list", data: [] });
    if (route === "GET /v1/meta/version")
      return json(200, { data: { backend_version: "1.4.0", os_version: "2025.2", min_app_version: "0.1.0", enforcement: "none" } });
    if (route === "GET /v1/auth/capabilities") return json(200, { password: true, otp: true, totp: false });
    if (route === "POST /v1/auth/oidc/start") {
      const next = replies.start.shift();
      if (!next) return json(500, "{}");
      const { thenServe, ...reply } = next;
      json(200, reply);
      // From here on new connections see another certificate (the app's own is answered).
      if (thenServe) res.on("finish", () => tlsServer.setSecureContext(tlsKeys(thenServe)));
      return;
    }
    if (route === "GET /v1/auth/oidc/result") {
      const next = replies.result.shift();
      return next ? json(200, next) : json(500, "{}");
    }
    if (route === "GET /page/plain") return html(`<!doctype html><title>plain</title><h1>Directory page ${url.searchParams.get("n")}</h1>`);
    if (route === "GET /page/probe") return html(probePage);
    if (route === "GET /page/redirect") {
      res.writeHead(302, { Location: "/marked?app_return=1" });
      return res.end();
    }
    if (route === "POST /report") {
      reports.push(JSON.parse(body));
      return json(200, "{}");
    }
    res.writeHead(404);
    res.end();
  });
}
const server = http.createServer(handle);
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const boxPort = server.address().port;
const base = `http://127.0.0.1:${boxPort}`;
// The same box over HTTPS, and a server with another certificate on a port of its own.
tlsServer = https.createServer(tlsKeys("box"), handle);
await new Promise((r) => tlsServer.listen(0, "127.0.0.1", r));
const tlsPort = tlsServer.address().port;
const tlsBase = `https://127.0.0.1:${tlsPort}`;
const otherServer = https.createServer(tlsKeys("other"), handle);
await new Promise((r) => otherServer.listen(0, "127.0.0.1", r));
const otherBase = `https://127.0.0.1:${otherServer.address().port}`;
const closedPort = await new Promise((r) => {
  const s = http.createServer();
  s.listen(0, "127.0.0.1", () => {
    const p = s.address().port;
    s.close(() => r(p));
  });
});

// ---- the app ----

let browser;

async function session() {
  browser = await openSession();
}

const waitFor = (fn, what, timeout, ...args) => waitIn(browser, fn, what, timeout, ...args);

async function until(fn, what, timeout = LONG_WAIT_MS) {
  timeout = Math.max(timeout, LONG_WAIT_MS);
  const start = Date.now();
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - start > timeout) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

const call = (cmd, args) => callIn(browser, cmd, args);

// The visible windows with exactly this title.
function windowsTitled(title) {
  try {
    return xdotool("search", "--onlyvisible", "--name", `^${title}$`).split("\n").filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

const requested = (path) => seen.filter((r) => r.url.startsWith(path));
const couldNotOpen = { ok: false, error: { code: "network_error", message: "Could not open Microsoft sign-in." } };

// ---- tests ----

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let firstWindow;

test("the test box is paired", async () => {
  const r = await call("box_manual_add", { host: "127.0.0.1", port: boxPort, scheme: "http" });
  if (!r.ok) throw new Error(JSON.stringify(r));
});

test(`a start opens exactly one window titled "${SIGN_IN}", 480 × 720, child of the main window`, async () => {
  replies.start.push({ url: `${base}/page/plain?n=1`, ticket: "T1" });
  assertEqual(await call("auth_directory_start", { email: "dana@corp.example" }), { ok: true, value: { ticket: "T1" } }, "start");
  const wins = await until(() => windowsTitled(SIGN_IN).length && windowsTitled(SIGN_IN), "the sign-in window");
  await until(() => requested("/page/plain?n=1").length, "the page load");
  await sleep(500);
  assertEqual(windowsTitled(SIGN_IN).length, 1, "windows titled " + SIGN_IN);
  firstWindow = wins[0];
  const geometry = xdotool("getwindowgeometry", "--shell", firstWindow);
  if (!geometry.includes("WIDTH=480") || !geometry.includes("HEIGHT=720")) throw new Error(geometry);
  const main = windowsTitled("Orvik")[0];
  const transient = execFileSync("xprop", ["-id", firstWindow, "WM_TRANSIENT_FOR"], { encoding: "utf8" });
  if (!transient.includes(`0x${Number(main).toString(16)}`)) throw new Error(`not a child of main: ${transient}`);
  screenshot("signin-window");
});

test("a second start replaces the window", async () => {
  replies.start.push({ url: `${base}/page/plain?n=2`, ticket: "T2" });
  assertEqual(await call("auth_directory_start", { email: "dana@corp.example" }), { ok: true, value: { ticket: "T2" } }, "start");
  await until(() => requested("/page/plain?n=2").length, "the second page");
  await sleep(500);
  const wins = windowsTitled(SIGN_IN);
  assertEqual(wins.length, 1, "windows titled " + SIGN_IN);
  if (wins[0] === firstWindow) throw new Error("the first window is still the one shown");
});

test("a page in the sign-in window reaches no command and none of the app's assets", async () => {
  const key = await browser.execute(() => window.__ORVIK_IPC__.key);
  replies.start.push({ url: `${base}/page/probe?key=${encodeURIComponent(key)}`, ticket: "T3" });
  assertEqual(await call("auth_directory_start", { email: "dana@corp.example" }), { ok: true, value: { ticket: "T3" } }, "start");
  await until(() => reports.length >= 2, "the probe's reports");
  const [r, after] = reports;
  assertEqual(r, { ipc: "undefined", handler: false, post: "refused", fetch: "failed", img: "failed", script: "failed" }, "probe");
  assertEqual(after, { after: `${base}/page/probe?key=${encodeURIComponent(key)}` }, "the window stays on its page");
  const box = await call("box_current");
  if (!box.ok || !box.value || box.value.port !== boxPort) throw new Error(`the box was cleared: ${JSON.stringify(box)}`);
});

test("a redirect to an app_return=1 address closes the window, unfetched", async () => {
  replies.start.push({ url: `${base}/page/redirect`, ticket: "T4" });
  assertEqual(await call("auth_directory_start", { email: "dana@corp.example" }), { ok: true, value: { ticket: "T4" } }, "start");
  await until(() => requested("/page/redirect")[0], "the redirecting page");
  await until(() => windowsTitled(SIGN_IN).length === 0, "the window to close");
  await sleep(1500);
  assertEqual(requested("/marked").length, 0, "requests of the marked address");
  assertEqual(windowsTitled(SIGN_IN).length, 0, "windows after the close");
});

test("a relative or file: address opens nothing", async () => {
  for (const url of ["/page/plain?n=3", "file:///etc/hostname", "app://localhost/index.html"]) {
    replies.start.push({ url, ticket: "T5" });
    assertEqual(await call("auth_directory_start", { email: "dana@corp.example" }), couldNotOpen, url);
  }
  await sleep(1000);
  assertEqual(windowsTitled(SIGN_IN).length, 0, "windows");
  assertEqual(requested("/page/plain?n=3").length, 0, "requests of the relative address");
});

test("over HTTPS the window loads the paired box's page with its pinned self-signed certificate", async () => {
  const r = await call("box_enrol", { host: "127.0.0.1", port: tlsPort, expectedSha256: pinOf("box") });
  if (!r.ok) throw new Error(JSON.stringify(r));
  replies.start.push({ url: `${tlsBase}/page/plain?n=tls`, ticket: "T6" });
  assertEqual(await call("auth_directory_start", { email: "dana@corp.example" }), { ok: true, value: { ticket: "T6" } }, "start");
  await until(() => requested("/page/plain?n=tls").length, "the page over HTTPS");
  await until(() => windowsTitled(SIGN_IN).length === 1, "the sign-in window");
  await sleep(700);
  screenshot("signin-window-https");
});

test("any other certificate is refused: the start fails at once and no window stays", async () => {
  const cases = [
    { what: "the paired host and port, another certificate", url: `${tlsBase}/page/plain?n=swapped`, thenServe: "other" },
    { what: "the paired host, another port", url: `${otherBase}/page/plain?n=other-port` },
    { what: "nothing answering", url: `http://127.0.0.1:${closedPort}/page/plain?n=closed` },
  ];
  for (const c of cases) {
    replies.start.push({ url: c.url, ticket: "T7", thenServe: c.thenServe });
    const answer = await call("auth_directory_start", { email: "dana@corp.example" });
    tlsServer.setSecureContext(tlsKeys("box"));
    assertEqual(answer, couldNotOpen, c.what);
    assertEqual(requested(new URL(c.url).pathname + new URL(c.url).search).length, 0, `${c.what}: requests of the page`);
    await until(() => windowsTitled(SIGN_IN).length === 0, `${c.what}: no sign-in window`, 3000);
  }
});

test("polling answers pending, then the session", async () => {
  replies.result.push({ pending: true });
  replies.result.push({
    access_token: "DA", refresh_token: "DR", token_type: "Bearer", expires_in: 3600,
    user: { id: "u-dana", email: "dana@corp.example", name: "Dana" },
  });
  assertEqual(await call("auth_directory_poll", { ticket: "a b&c" }), { ok: true, value: { pending: true } }, "first poll");
  const r = await call("auth_directory_poll", { ticket: "a b&c" });
  if (!r.ok || r.value.kind !== "session" || r.value.user.id !== "u-dana") throw new Error(JSON.stringify(r));
  assertEqual(requested("/v1/auth/oidc/result").map((q) => q.url), [
    "/v1/auth/oidc/result?ticket=a+b%26c", "/v1/auth/oidc/result?ticket=a+b%26c",
  ], "poll targets");
  assertEqual((await call("auth_current")).value.user.email, "dana@corp.example", "current user");
});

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

async function touchId() {
  const b = await browser.$(`//button[normalize-space()="Sign in with Touch ID"]`);
  await b.waitForEnabled({ timeout: LONG_WAIT_MS });
  await b.click();
  return until(() => windowsTitled("Unlock Orvik")[0], "the Unlock Orvik dialog");
}

function typeInto(win, ...keys) {
  xdotool("windowfocus", "--sync", win);
  for (const k of keys) {
    if (k.startsWith("key:")) xdotool("key", "--clearmodifiers", k.slice(4));
    else xdotool("type", "--delay", "30", k);
  }
}

test("after a restart the locked session unlocks through the Unlock Orvik dialog", async () => {
  pamService("open-sesame-42");
  await endSession(browser);
  await session();
  assertEqual(await call("auth_is_locked"), { ok: true, value: true }, "locked after the restart");

  // Closing the dialog fails the unlock; the session stays locked.
  let dialog = await touchId();
  await sleep(700);
  screenshot("unlock-dialog");
  typeInto(dialog, "key:Escape");
  await until(() => windowsTitled("Unlock Orvik").length === 0, "the dialog to close");
  await waitFor(() => document.body.innerText.length > 0, "page");
  assertEqual(await call("auth_is_locked"), { ok: true, value: true }, "locked after closing the dialog");
  assertEqual(pamLog(), [], "passwords checked");

  // A wrong password may be tried again; the right one unlocks.
  dialog = await touchId();
  await sleep(300);
  typeInto(dialog, "not-it", "key:Return");
  await until(() => pamLog().length === 1, "the first answer");
  await sleep(700);
  screenshot("unlock-dialog-retry");
  typeInto(dialog, "open-sesame-42", "key:Return");
  await until(() => windowsTitled("Unlock Orvik").length === 0, "the dialog to close");
  assertEqual(pamLog(), ["bad", "ok"], "passwords checked");
  await until(async () => (await call("auth_is_locked")).value === false, "the unlock");
  const current = await call("auth_current");
  assertEqual(current.value.user.email, "dana@corp.example", "current user");
  const file = readFileSync(join(dataDir, "session.json"), "utf8");
  if (!file.startsWith('{"access_token":"DA","refresh_token":"DR","user":{"id":"u-dana"')) throw new Error(file);
  await sleep(500);
  screenshot("unlock-done");
});

await runTests("e2e-signin", tests, {
  start: session,
  stop: () => endSession(browser),
  failShot: "signin-fail",
  onFail: () => console.log(`     box requests: ${seen.map((r) => `${r.method} ${r.url}`).join(", ")}`),
  finish: () => {
    server.close();
    tlsServer.close();
    otherServer.close();
  },
});
