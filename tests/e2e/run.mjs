// End-to-end tests of the real app through WebKitWebDriver. Started by run.sh.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import {
  assertEqual,
  collected,
  endSession,
  LONG_WAIT_MS,
  openSession as session,
  processesBelowDriver,
  runTests,
  screenshot,
  sleep,
  startCollecting,
  waitFor,
  xdotool,
} from "./lib.mjs";

// Posts one raw bridge message from the page through the injected host (which reads the
// shell's reply, however it came) and gives the envelope (or the thrown text). The shell answers
// with the envelope as JSON text, handed back as it came (WebDriver clients would read an
// "error" member of an object as their own failure).
function post(browser, message, withKey = true) {
  return browser.execute(
    async (message, withKey) => {
      const host = window.__ORVIK_IPC__;
      const m = withKey ? { key: host.key, ...message } : message;
      try {
        const reply = await host.post(m);
        return typeof reply === "string" ? reply : JSON.stringify({ notText: reply });
      } catch (e) {
        return JSON.stringify({ thrown: String(e) });
      }
    },
    message,
    withKey,
  ).then((text) => JSON.parse(text));
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

let browser;

// Large answers travel by a script call of their own. Texts of both kinds (one byte a character
// and two) on either side of that size, one after another.
test("large answers reach the page whole, again and again", async () => {
  const out = [];
  const sizes = [1000, 100000, 300000, 1000000, 3000000];
  for (const size of sizes)
    for (const unit of ["x", "\u2019"]) {
      const same = await browser.execute(async (args) => {
        const host = window.__ORVIK_IPC__;
        let same = 0;
        for (let i = 0; i < 6; i++) {
          const reply = JSON.parse(await host.post({ key: host.key, cmd: "plugin:test|echo", args }));
          if (reply.value === args.value) same++;
          await new Promise((r) => setTimeout(r, 30));
        }
        return same;
      }, { value: unit.repeat(size) });
      out.push(`${size} ${unit}: ${same} of 6`);
    }
  assertEqual(out, sizes.flatMap((n) => ["x", "\u2019"].map((u) => `${n} ${u}: 6 of 6`)), "echoed texts");
});

// Replies made in a script engine of the shell's own, beside WebKit's, corrupted the engines'
// shared allocator within a few hundred answers: many answers of every size at once, then
// answers that come after a quiet wait longer than WebKit keeps its own engine for messages.
test("answers stay whole under many calls at once, and after a long quiet wait", async () => {
  const many = await browser.execute(async () => {
    const host = window.__ORVIK_IPC__;
    const sizes = [50, 300, 2000, 9000, 30000, 60000, 100000];
    let same = 0;
    let n = 0;
    for (let i = 0; i < 40; i++) {
      const all = [];
      for (let k = 0; k < 8; k++) {
        const size = sizes[(i * 8 + k) % sizes.length];
        const value = (k % 2 ? "\u2019" : "ab\u00e9").repeat(size / 3);
        // Some answered at once on the main thread, some later from a worker.
        const args = { value, afterMs: k % 3 ? 0 : 2 };
        all.push(host.post({ key: host.key, cmd: "plugin:test|echo", args }).then((t) => {
          n++;
          if (JSON.parse(t).value === value) same++;
        }));
      }
      await Promise.all(all);
    }
    return `${same} of ${n}`;
  });
  assertEqual(many, "320 of 320", "answers at once");
  const late = await browser.execute(async () => {
    const host = window.__ORVIK_IPC__;
    const values = ["late", "\u2019".repeat(100000)];
    const replies = await Promise.all(
      values.map((value) => host.post({ key: host.key, cmd: "plugin:test|echo", args: { value, afterMs: 12000 } })),
    );
    return replies.map((t, i) => JSON.parse(t).value === values[i]);
  });
  assertEqual(late, [true, true], "answers after a quiet wait");
});

test("the page loads from the app scheme with the bridge in the top frame", async () => {
  const info = await browser.execute(() => ({
    href: location.href,
    key: window.__ORVIK_IPC__.key.length,
    title: document.title,
  }));
  if (!info.href.startsWith("app://localhost/")) throw new Error(`page at ${info.href}`);
  assertEqual(info.key, 20, "invoke key length");
  // The gate has drawn its steps (fonts in, nothing busy): the window shows the page.
  await waitFor(
    browser,
    () =>
      !!document.querySelector('[data-testid="onboarding-steps"]') &&
      !document.querySelector('[data-testid="onboarding-busy"]') &&
      document.fonts.status === "loaded",
    "the gate",
  );
  await sleep(300);
  screenshot("main-window");
});

test("the system sees the window titled Orvik", async () => {
  const win = xdotool("search", "--onlyvisible", "--class", "^Orvik$").split("\n")[0];
  const props = execFileSync("xprop", ["-id", win, "_NET_WM_NAME", "WM_NAME"], { encoding: "utf8" });
  assertEqual(
    props.trim().split("\n"),
    ['_NET_WM_NAME(UTF8_STRING) = "Orvik"', 'WM_NAME(STRING) = "Orvik"'],
    "window names",
  );
});

test("a call without the invoke key, or with a wrong one, is refused", async () => {
  assertEqual(await post(browser, { cmd: "box_current", args: {} }, false), { ok: false, error: "invalid invoke key" }, "no key");
  assertEqual(
    await post(browser, { key: "0".repeat(20), cmd: "box_current", args: {} }, false),
    { ok: false, error: "invalid invoke key" },
    "wrong key",
  );
});

test("granted plug-in calls work; others are refused by the ACL", async () => {
  assertEqual(await post(browser, { cmd: "plugin:app|version", args: {} }), { ok: true, value: "0.5.0" }, "version");
  assertEqual(
    await post(browser, { cmd: "plugin:window|set_title", args: { title: "x" } }),
    { ok: false, error: "Command plugin:window|set_title not allowed by ACL" },
    "set_title",
  );
  assertEqual(
    await post(browser, { cmd: "plugin:window|is_fullscreen", args: {} }),
    { ok: true, value: false },
    "is_fullscreen",
  );
  assertEqual(
    await post(browser, { cmd: "plugin:opener|open_url", args: { url: "file:///etc/passwd" } }),
    { ok: false, error: "Not allowed to open url file:///etc/passwd" },
    "opener rule",
  );
  assertEqual(await post(browser, { cmd: "no_such_command", args: {} }), { ok: false, error: "Command no_such_command not found" }, "unknown");
});

test("frames of other origins get no bridge and the window stays on the app", async () => {
  const result = JSON.parse(await browser.execute(async () => {
    const seen = [];
    const onMessage = (e) => seen.push(e.data);
    window.addEventListener("message", onMessage);
    const probe = `<script>
      var r = { ipc: typeof window.__ORVIK_IPC__ };
      try {
        var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvik;
        r.handler = !!h;
        if (h) h.postMessage({ cmd: "box_current", args: {} }).then(function (v) { r.reply = JSON.parse(v); parent.postMessage(r, "*"); },
                                                                function (e) { r.reply = String(e); parent.postMessage(r, "*"); });
        else parent.postMessage(r, "*");
      } catch (e) { r.error = String(e); parent.postMessage(r, "*"); }
    <\/script>`;
    const data = document.createElement("iframe");
    data.src = "data:text/html," + encodeURIComponent(probe);
    document.body.appendChild(data);
    const sandboxed = document.createElement("iframe");
    sandboxed.setAttribute("sandbox", "allow-scripts");
    sandboxed.srcdoc = probe;
    document.body.appendChild(sandboxed);
    await new Promise((r) => setTimeout(r, 2000));
    window.removeEventListener("message", onMessage);
    data.remove();
    sandboxed.remove();
    return JSON.stringify(seen);
  }));
  // Frames off the app's origin are refused before they load; one that loaded anyway must
  // see no bridge object, and its bare call is refused for want of the key.
  for (const r of result) {
    if (r.ipc !== "undefined") throw new Error(`a frame saw the bridge: ${JSON.stringify(r)}`);
    if (r.reply && !(r.reply.ok === false && r.reply.error === "invalid invoke key"))
      throw new Error(`a frame's call was answered: ${JSON.stringify(r)}`);
  }
  if (result.length) throw new Error(`a frame of another origin loaded: ${JSON.stringify(result)}`);
  await browser.execute(() => {
    location.href = "data:text/html,<p>elsewhere</p>";
  });
  await new Promise((r) => setTimeout(r, 1000));
  const href = await browser.execute(() => location.href);
  if (!href.startsWith("app://localhost/")) throw new Error(`the window navigated to ${href}`);
});

test("a channel receives 10,000 messages from a worker thread, complete and in order", async () => {
  const result = JSON.parse(await browser.execute(async () => {
    const host = window.__ORVIK_IPC__;
    const id = 900001;
    const got = [];
    const original = host.deliver;
    host.deliver = (batch) => {
      const items = JSON.parse(batch);
      const rest = [];
      for (const item of items) {
        if (item.c === id) got.push(item.m.n);
        else rest.push(item);
      }
      if (rest.length) original.call(host, JSON.stringify(rest));
    };
    const post = async (m) => JSON.parse(await host.post(m));
    const reply = await post({ key: host.key, cmd: "plugin:test|flood", args: { count: 10000 }, channel: id });
    const start = Date.now();
    while (got.length < 10000 && Date.now() - start < 120000) await new Promise((r) => setTimeout(r, 20));
    host.deliver = original;
    // After the page drops the channel, sends answer false.
    await post({ key: host.key, cmd: "plugin:channel|drop", args: { id } });
    const after = await post({ key: host.key, cmd: "plugin:test|flood", args: { count: 5 }, channel: id });
    let inOrder = true;
    for (let i = 0; i < got.length; i++) if (got[i] !== i) inOrder = false;
    return JSON.stringify({ reply, count: got.length, inOrder, after });
  }));
  assertEqual(result.reply, { ok: true, value: 10000 }, "sent");
  assertEqual(result.count, 10000, "received");
  assertEqual(result.inOrder, true, "in order");
  // After the page dropped the channel, every send answers false.
  assertEqual(result.after, { ok: true, value: 0 }, "sent after drop");
});

// The app process below the WebDriver server (the app's own children are WebKit's processes).
function appPid() {
  const app = processesBelowDriver().find((p) => p.name === "orvik");
  if (!app) throw new Error(`no app process below the driver ${process.env.ORVIK_E2E_DRIVER_PID}`);
  return app.pid;
}
const residentKiB = (pid) => Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);

// What the app hands to the page is given back: each round is a 1,000,000-item batch (about
// 27 MB) in one script call and a 1,000,000-message flood on a channel. After two rounds to
// warm up, eight more leave the app's resident memory within 100 MiB of where it was (the
// allocator's own steps; kept batches add about 55 MiB a round, over 400 MiB in eight).
test("the app's memory stays flat over ten rounds of large deliveries to the page", async () => {
  const pid = appPid();
  const N = 1_000_000;
  const samples = [];
  for (let round = 1; round <= 10; round++) {
    // Started in the page and looked at until done: one round may take long on a busy machine.
    await browser.execute((N, id) => {
      const host = window.__ORVIK_IPC__;
      const original = host.deliver;
      const round = (window.__e2eRound = { bare: 0, channel: 0, done: false });
      new Promise((resolve) => {
        window.__orvikBenchBare = (batch) => {
          round.bare += JSON.parse(batch).length;
          if (round.bare >= N) resolve();
        };
        host.post({ key: host.key, cmd: "plugin:test|bare_flood", args: { count: N } });
      })
        .then(() => {
          let sent;
          return new Promise((resolve) => {
            host.deliver = (batch) => {
              for (const item of JSON.parse(batch)) if (item.c === id) round.channel++;
              if (round.channel >= N) resolve(sent);
            };
            sent = host.post({ key: host.key, cmd: "plugin:test|flood", args: { count: N }, channel: id });
          });
        })
        .then(async (sent) => {
          host.deliver = original;
          await sent;
          await host.post({ key: host.key, cmd: "plugin:channel|drop", args: { id } });
          delete window.__orvikBenchBare;
          round.done = true;
        });
    }, N, 900010 + round); // a dropped channel's id is not used again
    await waitFor(browser, () => window.__e2eRound.done, `round ${round} of the flood`, 600000);
    const got = await browser.execute(() => ({ bare: window.__e2eRound.bare, channel: window.__e2eRound.channel }));
    assertEqual(got, { bare: N, channel: N }, `round ${round}: items delivered`);
    await sleep(300);
    samples.push(residentKiB(pid));
  }
  const mib = samples.map((k) => Math.round(k / 1024));
  const growth = (samples[9] - samples[1]) / 1024;
  if (growth > 100) throw new Error(`the app grew by ${growth.toFixed(1)} MiB over rounds 3 to 10 (MiB after each round: ${mib.join(", ")})`);
  console.log(`     the app's MiB after each round: ${mib.join(", ")}`);
});

test("native events wait for the first listener; the menu item sends check-for-updates", async () => {
  const result = JSON.parse(await browser.execute(async () => {
    const host = window.__ORVIK_IPC__;
    const call = async (cmd, args) => JSON.parse(await host.post({ key: host.key, cmd, args }));
    const got = [];
    const original = host.deliver;
    host.deliver = (batch) => {
      for (const item of JSON.parse(batch)) if (item.e === "e2e-early" || item.e === "check-for-updates") got.push(item);
      original.call(host, batch);
    };
    await call("plugin:test|emit", { event: "e2e-early" });
    await new Promise((r) => setTimeout(r, 300));
    const before = got.length;
    const listen = await call("plugin:event|listen", { event: "e2e-early" });
    await call("plugin:event|listen", { event: "check-for-updates" });
    await call("plugin:test|menu", { id: "check-for-updates" });
    await call("plugin:test|menu", { id: "check-for-updates " });
    await new Promise((r) => setTimeout(r, 500));
    host.deliver = original;
    await call("plugin:event|unlisten", { event: "e2e-early", id: listen.value });
    return JSON.stringify({ before, listen, got });
  }));
  assertEqual(result.before, 0, "delivered before a listener");
  if (!result.listen.ok || typeof result.listen.value !== "number") throw new Error(JSON.stringify(result.listen));
  assertEqual(result.got, [{ e: "e2e-early", p: null }, { e: "check-for-updates", p: null }], "events");
  screenshot("after-check-for-updates");
});


test("Super+Shift+L sends new-chat once per press; the shortcut is already registered", async () => {
  await startCollecting(browser, ["new-chat"]);
  xdotool("keydown", "super+shift+l");
  await sleep(1500); // held: auto-repeat must not send more
  xdotool("keyup", "super+shift+l");
  await sleep(300);
  assertEqual(await collected(browser), ["new-chat"], "after one held press");
  xdotool("key", "super+shift+l");
  xdotool("key", "shift+l"); // not the shortcut
  await sleep(500);
  assertEqual(await collected(browser), ["new-chat", "new-chat"], "after a second press");
  assertEqual(
    await post(browser, { cmd: "register_global_hotkey", args: {} }),
    { ok: false, error: "HotKey already registered: Super+Shift+L" },
    "second registration",
  );
});

test("the menu's Check for Updates… item sends check-for-updates", async () => {
  await startCollecting(browser, ["check-for-updates"]);
  const win = xdotool("search", "--onlyvisible", "--name", "^Orvik$").split("\n")[0];
  xdotool("mousemove", "--window", win, "35", "26", "click", "1");
  await sleep(700);
  screenshot("menu-open");
  xdotool("mousemove", "--window", win, "107", "87", "click", "1");
  await sleep(700);
  assertEqual(await collected(browser), ["check-for-updates"], "events");
  // This build has no update service: the page says so, never "up to date".
  await waitFor(
    browser,
    () => document.body.innerText.includes("Updates are not configured for this build"),
    "the update toast",
    5000,
  );
  const text = await browser.execute(() => document.body.innerText);
  if (text.includes("up to date")) throw new Error("the page claims the build is up to date");
  screenshot("after-menu-click");
});

test("the clipboard is written and read through the platform from a worker thread", async () => {
  const text = `orvik clipboard ${Date.now()} ✓`;
  assertEqual(await post(browser, { cmd: "plugin:test|clipboard", args: { text } }), { ok: true, value: { write: true, read: text } }, "clipboard");
});

test("a page button calls a command and shows its answer", async () => {
  await browser.url("app://localhost/__e2e?e2e=1");
  await waitFor(browser, () => !!document.querySelector("#e2e-call"), "e2e page");
  const button = await browser.$("#e2e-call");
  await button.click();
  const out = await browser.$("#e2e-result");
  await out.waitUntil(async () => (await out.getText()) !== "", { timeout: LONG_WAIT_MS });
  assertEqual(await out.getText(), "null", "box_current with no paired box");
  screenshot("e2e-page");
});

test("replies reach the page's client with members in the order the command wrote them", async () => {
  const result = JSON.parse(await browser.execute(async () => {
    const { invokeCommand } = window.__orvikTest;
    const rejections = {};
    const records = {};
    const count = (tally, keys) => {
      const k = JSON.stringify(keys);
      tally[k] = (tally[k] ?? 0) + 1;
    };
    for (let i = 0; i < 100; i++) {
      try {
        await invokeCommand("auth_change_password", { currentPassword: "a", newPassword: "b" });
        count(rejections, "resolved");
      } catch (e) {
        count(rejections, Object.keys(e));
      }
      count(records, Object.keys(await invokeCommand("auth_debug_snapshot")));
    }
    return JSON.stringify({ rejections, records });
  }));
  assertEqual(result.rejections, { '["code","message"]': 100 }, "rejection keys in 100 calls");
  const snapshot = [
    "has_session", "expires_in", "refresh_skew_seconds", "last_refresh_at", "last_refresh_error_at",
    "last_refresh_error", "last_signout_reason", "last_signout_at", "refresh_count", "debug_enabled",
  ];
  assertEqual(result.records, { [JSON.stringify(snapshot)]: 100 }, "record keys in 100 calls");
});

test("local storage survives an app restart", async () => {
  const value = `v-${Date.now()}`;
  await browser.execute((v) => localStorage.setItem("orvik.e2e.persist", v), value);
  await new Promise((r) => setTimeout(r, 200));
  await endSession(browser);
  browser = await session();
  const read = await browser.execute(() => localStorage.getItem("orvik.e2e.persist"));
  assertEqual(read, value, "stored value");
});

// Last: it closes the window, which ends the app.
test("while the page listens, a close request is held back and sent to it; destroy closes the window", async () => {
  await browser.execute(() => {
    const host = window.__ORVIK_IPC__;
    const deliver = host.deliver;
    window.__e2eCloses = 0;
    host.deliver = (batch) => {
      for (const item of JSON.parse(batch)) if (item.e === "close-requested") window.__e2eCloses++;
      return deliver.call(host, batch);
    };
  });
  const listened = await post(browser, { cmd: "plugin:event|listen", args: { event: "close-requested" } });
  if (!listened.ok) throw new Error(`listen: ${JSON.stringify(listened)}`);
  const win = xdotool("search", "--onlyvisible", "--name", "^Orvik$").split("\n")[0];
  const geometry = Object.fromEntries(
    xdotool("getwindowgeometry", "--shell", win).split("\n").map((l) => l.split("=")),
  );
  // The title bar's close button, at its right end.
  xdotool("mousemove", "--window", win, String(Number(geometry.WIDTH) - 22), "22", "click", "1");
  await sleep(700);
  assertEqual(await post(browser, { cmd: "plugin:window|close", args: {} }), { ok: true, value: null }, "close");
  await sleep(500);
  assertEqual(await browser.execute(() => window.__e2eCloses), 2, "close requests the page received");
  screenshot("close-held-back");
  if (!xdotool("search", "--onlyvisible", "--name", "^Orvik$")) throw new Error("the window closed");
  // Sent after this script has answered: the window and its session go with it.
  await browser.execute(() => {
    const host = window.__ORVIK_IPC__;
    setTimeout(() => host.post({ key: host.key, cmd: "plugin:window|destroy", args: {} }), 100);
  });
  for (let i = 0; ; i++) {
    let left = "";
    try {
      left = xdotool("search", "--onlyvisible", "--name", "^Orvik$");
    } catch {
      left = ""; // xdotool answers 1 when it finds nothing
    }
    if (!left) break;
    if (i > 50) throw new Error("the window is still open after destroy");
    await sleep(100);
  }
});

await runTests("e2e", tests, {
  start: async () => (browser = await session()),
  stop: () => endSession(browser),
  failShot: "fail",
});
