// The chat page under load, in the real app against a scripted box, and the same page against a
// fake bridge with the same content in WebKit's MiniBrowser (the same engine without the shell)
// and in Chromium (started by bench/chat.sh): opening a thread of 1,000 messages and scrolling
// through it, and a streamed answer of 20,000 tokens. The sides run interleaved over several
// rounds; each figure is the median over rounds, with the ratio of the app to each other side
// and its spread (see stats.mjs).
import { writeFileSync } from "node:fs";
import { addBox, endSession, openSession, pollPage, value, waitFor } from "../tests/e2e/webdriver.mjs";
import {
  BIG_THREAD,
  CAPABILITIES,
  MESSAGES,
  MODELS,
  NEW_THREAD,
  QUESTION,
  TITLE,
  TOKENS,
  USER,
  answerEvents,
  bigThreadMessages,
  newThreadMessages,
  signInAndBigThreadRoutes,
  thread,
} from "./chat-data.mjs";
import { installFrameProbe, launchChromium, pageProbeCheck, spread } from "./page-probe.mjs";
import { servePage } from "./page-server.mjs";
import { interleavedPlan, median, quantile, summarize, formatRatio } from "./stats.mjs";

const app = process.env.ORVIK_APP;
const port = Number(process.env.ORVIK_BENCH_PORT);
const dist = process.env.ORVIK_WEB_DIST;
const boxUrl = process.env.ORVIK_BENCH_BOX ? new URL(process.env.ORVIK_BENCH_BOX) : null;
const scriptOut = process.env.ORVIK_BENCH_WRITE_SCRIPT; // write the box's script and stop
const quick = process.env.ORVIK_BENCH_QUICK === "1";
const rounds = Number(process.env.ORVIK_BENCH_ROUNDS ?? (quick ? 1 : 3));
const miniBrowser = process.env.ORVIK_MINIBROWSER;
const miniPort = Number(process.env.ORVIK_BENCH_MINI_PORT);
const sides = (process.env.ORVIK_BENCH_SIDES ?? `app${miniBrowser ? ",mini" : ""},chromium`).split(",");
const TOKEN_PACE_MS = 1; // the box sends a token every millisecond (a fast model)
// The probe's own check (ORVIK_BENCH_NO_CHECK=1 leaves it out): main-thread blocks it must see.
const noCheck = process.env.ORVIK_BENCH_NO_CHECK === "1";
const CHECK_BLOCKS = 20;
const CHECK_BLOCK_MS = 300;
const CHECK_GAP_MS = 200;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fmt = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : "-");
const began = performance.now();
const progress = (what) => process.stderr.write(`[${fmt((performance.now() - began) / 1000)} s] ${what}\n`);


// ---- the box's script for orvik-devbox ----

if (scriptOut) {
  const events = answerEvents().map((m) => ({ event: m.type, data: m, delay_ms: TOKEN_PACE_MS }));
  const routes = [
    ...signInAndBigThreadRoutes(),
    { method: "POST", path: "/v1/chat/threads", body: { data: thread(NEW_THREAD, null) } },
    // paced by the clock: the answer takes its 20,000 ms however late the box wakes, so "done"
    // measures the app, not the box's sleeping
    { method: "POST", path: `/v1/chat/threads/${NEW_THREAD}/messages`, events, stream_end: "close", pace: "clock" },
    { path: `/v1/chat/threads/${NEW_THREAD}/messages`, body: newThreadMessages() },
    { method: "PUT", path: `/v1/chat/threads/${NEW_THREAD}`, body: { data: thread(NEW_THREAD, "The lighthouse keeper's year") } },
    { method: "POST", path: "/v1/chat/completions", body: TITLE },
    { path: "/v1/chat/capabilities", body: { data: CAPABILITIES } },
    { path: "/v1/models", body: MODELS },
    { path: "/v1/chat/uploads", body: { data: [], quota: null } },
    { method: "POST", path: "/v1/totp/enroll", status: 400, body: "Two-factor is already on" },
  ];
  writeFileSync(scriptOut, JSON.stringify({ routes }));
  process.exit(0);
}

// ---- what runs in the page (the same functions in both browsers) ----

// Runs after installFrameProbe: waiting for the page, and the bridge's calls and deliveries.
function installProbe() {
  const bench = window.__bench;
  bench.until = (fn, timeout = 120000) =>
    new Promise((resolve, reject) => {
      const t0 = performance.now();
      const check = () => {
        if (fn()) return resolve(performance.now());
        if (performance.now() - t0 > timeout) return reject(new Error("timed out"));
        setTimeout(check, 5);
      };
      check();
    });
  // When each command was asked for and when its answer reached the page (before the page
  // reads it): what the bridge and the native side took, apart from the page's own work.
  bench.calls = [];
  const host = window.__ORVIK_IPC__;
  const post = host.post;
  host.post = function (message) {
    const call = { cmd: message?.cmd, asked: performance.now(), answered: NaN };
    bench.calls.push(call);
    if (bench.calls.length > 200) bench.calls.shift();
    const reply = post.call(this, message);
    Promise.resolve(reply).then(
      () => (call.answered = performance.now()),
      () => (call.answered = performance.now()),
    );
    return reply;
  };
  // When the first batch of channel messages reached the page since `firstBatch` was cleared.
  bench.firstBatch = NaN;
  const deliver = host.deliver;
  host.deliver = function (batch) {
    if (Number.isNaN(bench.firstBatch) && typeof batch === "string" && batch.startsWith('[{"c":')) bench.firstBatch = performance.now();
    return deliver.call(this, batch);
  };
  return true;
}

async function pageOpen(thread, messages) {
  const bench = window.__bench;
  const rows = () => document.querySelectorAll('[data-slot="message-row"]').length;
  const shown = () => document.querySelectorAll('[data-slot="message-row"][data-drawn="true"]').length;
  document.querySelector('[data-nav-item="/chat"]').click(); // a new chat first: the list is empty
  await bench.until(() => rows() === 0 && !!document.querySelector(`[data-thread="${thread}"]`));
  await sleep(300);
  bench.start();
  const t0 = performance.now();
  document.querySelector(`[data-thread="${thread}"]`).click();
  const first = (await bench.until(() => shown() > 0)) - t0;
  // Usable: every message has its row (the column has its whole height) and the rows in view
  // are drawn, none of them showing raw text that waits to be drawn. The thread opens at its
  // end: the rows in view are found from the last one up.
  const list = () => document.querySelector('[data-slot="message-list"]');
  const usable = () => {
    const l = list();
    if (!l || rows() < messages) return false;
    const view = l.getBoundingClientRect();
    const all = l.querySelectorAll('[data-slot="message-row"]');
    for (let i = all.length - 1; i >= 0; i--) {
      const r = all[i].getBoundingClientRect();
      if (r.bottom < view.top) break;
      if (r.top > view.bottom) continue;
      if (all[i].dataset.drawn === "false" || all[i].querySelector('[data-slot="markdown-pending"]')) return false;
    }
    return true;
  };
  const all = (await bench.until(usable)) - t0;
  // Every row drawn (the list's rows not drawn yet are counted in its data-waiting).
  const mounted = (await bench.until(() => list()?.dataset.waiting === "0" && rows() >= messages)) - t0;
  await sleep(1000);
  const calls = bench.calls.filter((c) => c.asked >= t0).map((c) => ({ cmd: c.cmd, asked: c.asked - t0, answered: c.answered - t0 }));
  const call = calls.find((c) => c.cmd === "chat_list_messages");
  return { first, all, mounted, asked: call?.asked ?? NaN, answered: call?.answered ?? NaN, calls, ...bench.stop() };

  function sleep(ms) {
    return new Promise((r) => setTimeout(r, ms));
  }
}

async function pageScroll() {
  const bench = window.__bench;
  const list = document.querySelector('[data-slot="message-list"]');
  list.scrollTop = list.scrollHeight;
  await bench.frame();
  await bench.frame();
  bench.start();
  const t0 = performance.now();
  await bench.scrollTopAndBack(list, 240);
  const ms = performance.now() - t0;
  const calls = bench.calls.filter((c) => c.asked >= t0).map((c) => ({ cmd: c.cmd, asked: c.asked - t0, answered: c.answered - t0 }));
  return { ms, height: list.scrollHeight, calls, ...bench.stop() };
}

async function pageStream(question, tokens) {
  const bench = window.__bench;
  document.querySelector('[data-nav-item="/chat"]').click();
  await bench.until(() => !!document.querySelector('[data-slot="composer-input"]') && !document.querySelector('[data-slot="message-row"]'));
  const input = document.querySelector('[data-slot="composer-input"]');
  await bench.until(() => !document.querySelector('[data-slot="composer-model"]')?.disabled);
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, question);
  input.dispatchEvent(new Event("input", { bubbles: true }));
  await bench.frame();
  bench.start();
  bench.firstBatch = NaN;
  const t0 = performance.now();
  input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  const started = (await bench.until(() => !!document.querySelector('[data-slot="composer-stop"]'))) - t0;
  const firstText = (await bench.until(() => !!document.querySelector('[data-slot="message-content"]'))) - t0;
  const done = (await bench.until(() => !document.querySelector('[data-slot="composer-stop"]'), 300000)) - t0;
  const shown = [...document.querySelectorAll('[data-slot="message-content"]')].map((e) => e.textContent).join("");
  const words = shown.split(/\s+/).filter(Boolean).length;
  const firstBatch = bench.firstBatch - t0;
  const calls = bench.calls
    .filter((c) => c.asked >= t0 && c.asked - t0 < firstText)
    .map((c) => ({ cmd: c.cmd, asked: c.asked - t0, answered: c.answered - t0 }));
  return { started, firstBatch, firstText, done, words, tokens, calls, ...bench.stop() };
}

// ---- Chromium: the same page over loopback HTTP with a fake bridge ----

function fakeBridge(data) {
  const key = "0123456789abcdefghij";
  const user = data.user;
  const answers = {
    auth_ensure_fresh: { user, expires_in: 2592000, must_set_password: false },
    auth_is_locked: false,
    box_current: { name: "Bench box", host: "127.0.0.1", port: 3000, scheme: "http", pinned: false, lan_host: null, public_host: null },
    box_meta_version: null,
    chat_list_threads: data.threads,
    chat_create_thread: data.newThread,
    chat_capabilities: data.capabilities,
    chat_list_models: data.models,
    chat_completions: data.title,
    chat_update_thread: data.newThread,
    chat_uploads_list: { data: [], quota: null },
    chat_stream_stop: null,
  };
  let nextListener = 1;
  window.__ORVIK_IPC__ = {
    key,
    pending: [],
    deliver(batch) {
      this.pending.push(batch);
    },
    post(message) {
      const cmd = message.cmd;
      const ok = (value) => Promise.resolve(JSON.stringify({ ok: true, value }));
      if (cmd === "plugin:event|listen") return ok(nextListener++);
      if (cmd.startsWith("plugin:")) return ok(null);
      if (cmd === "totp_enroll") return Promise.resolve(JSON.stringify({ ok: false, error: { code: "bad_request", message: "x" } }));
      if (cmd === "chat_list_messages") return ok(message.args.threadId === data.bigThread ? data.big : data.fresh);
      if (cmd === "chat_stream_start") {
        // The box sends a token every `pace` ms; the page gets what has arrived every 4 ms (the
        // shell delivers as its calls come back, one on its way at a time).
        const channel = message.channel;
        const events = data.events;
        const t0 = performance.now();
        let sent = 0;
        const pump = () => {
          const due = Math.min(events.length, Math.floor((performance.now() - t0) / data.pace) + 1);
          if (due > sent) {
            const batch = events.slice(sent, due).map((m) => ({ c: channel, m }));
            sent = due;
            window.__ORVIK_IPC__.deliver(JSON.stringify(batch));
          }
          if (sent < events.length) setTimeout(pump, 4);
        };
        setTimeout(pump, 4);
        return ok("bench-stream");
      }
      if (cmd in answers) return ok(answers[cmd]);
      return Promise.resolve(JSON.stringify({ ok: false, error: `Command ${cmd} not found` }));
    },
  };
  localStorage.setItem("orvik.sidebarLocked", "true");
}

// What the fake bridge answers with, the same content the scripted box serves.
const bridgeData = () => ({
  user: USER,
  threads: { data: [thread(BIG_THREAD, "A thousand messages")], next_cursor: null },
  newThread: thread(NEW_THREAD, null),
  capabilities: CAPABILITIES,
  models: MODELS,
  title: TITLE,
  bigThread: BIG_THREAD,
  big: bigThreadMessages(),
  fresh: newThreadMessages(),
  events: answerEvents(),
  pace: TOKEN_PACE_MS,
});

async function openChromium() {
  const server = await servePage(dist);
  const browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  await page.addInitScript(fakeBridge, bridgeData());
  await page.goto(`http://127.0.0.1:${server.address().port}/chat`);
  await page.waitForSelector(`[data-thread="${BIG_THREAD}"]`, { timeout: 30000 });
  await page.evaluate(installFrameProbe);
  await page.evaluate(installProbe);
  return {
    run: (fn, ...args) => page.evaluate(fn, args.length <= 1 ? args[0] : args),
    close: async () => {
      await browser.close();
      server.close();
    },
  };
}

// ---- MiniBrowser: the same page and fake bridge in WebKit, without the shell ----

async function openMini() {
  const server = await servePage(dist, { headScript: `(${fakeBridge})(${JSON.stringify(bridgeData())});` });
  const browser = await openSession({ port: miniPort, binary: miniBrowser, scriptTimeout: 600000, ready: false });
  await browser.setWindowSize(1280, 720).catch(() => undefined);
  await browser.url(`http://127.0.0.1:${server.address().port}/chat`);
  // The window holds the browser's toolbar too: grown by it, so the page is 1280 x 720, as the
  // app's is.
  const [w, h] = await browser.execute(() => [innerWidth, innerHeight]).catch(() => [1280, 720]);
  if (w !== 1280 || h !== 720) await browser.setWindowSize(1280 + 1280 - w, 720 + 720 - h).catch(() => undefined);
  await pollPage(browser, (id) => !!document.querySelector(`[data-thread="${id}"]`), {
    what: "MiniBrowser's thread list",
    every: 50,
    args: [BIG_THREAD],
  });
  await browser.execute(installFrameProbe);
  await browser.execute(installProbe);
  return {
    run: (fn, ...args) => browser.execute(fn, ...args),
    close: async () => {
      await endSession(browser);
      server.close();
    },
  };
}

// ---- the real app through WebKitWebDriver, signed in to the scripted box ----

async function openApp() {
  const browser = await openSession({ port, binary: app, scriptTimeout: 600000 });
  await addBox(browser, boxUrl);
  await value(browser, "auth_password_login", { email: USER.email, password: "bench" });
  await browser.execute(() => {
    localStorage.setItem("orvik.sidebarLocked", "true");
    location.reload();
  });
  await sleep(500);
  await waitFor(browser, () => !!document.querySelector("[data-thread]"), "the signed-in app's thread list");
  await browser.execute(installFrameProbe);
  await browser.execute(installProbe);
  // WebDriver hands arguments over as an array; the page functions take them spread.
  return {
    run: (fn, ...args) => browser.execute(fn, ...args),
    close: () => endSession(browser),
  };
}

// ---- the rounds ----

const open = {
  app: sides.includes("app") ? openApp : null,
  mini: sides.includes("mini") && miniBrowser && miniPort ? openMini : null,
  chromium: sides.includes("chromium") ? openChromium : null,
};
const kinds = sides.filter((s) => open[s]);
const plan = interleavedPlan(kinds, rounds, 1);
const sessions = {};
const results = [];
const checks = [];
for (const { round, kind } of plan) {
  progress(`round ${round + 1}: ${kind}`);
  sessions[kind] ??= await open[kind]();
  const s = sessions[kind];
  const run = kind === "chromium" ? (fn, ...args) => s.run(spread(fn), args) : (fn, ...args) => s.run(fn, ...args);
  if (round === 0) progress(`${kind}: the page is ${await run(() => `${innerWidth} x ${innerHeight}`)} px`);
  const opened = await run(pageOpen, BIG_THREAD, MESSAGES);
  const scrolled = await run(pageScroll);
  const streamed = await run(pageStream, QUESTION, TOKENS);
  results.push({ round, kind, opened, scrolled, streamed });
  // The probe's own check, once per side: main-thread blocks it must all see.
  if (round === 0 && !noCheck) checks.push({ kind, ...(await run(pageProbeCheck, CHECK_BLOCKS, CHECK_BLOCK_MS, CHECK_GAP_MS)) });
}
for (const s of Object.values(sessions)) await s.close();

// ---- report ----

const long = (xs, over = 50) => xs.filter((x) => x > over).length;
const figures = (r) => ({
  openAsked: r.opened.asked,
  openAnswered: r.opened.answered,
  openFirst: r.opened.first,
  openAll: r.opened.all,
  openMounted: r.opened.mounted,
  openMaxFrame: Math.max(...r.opened.frames),
  openLong: long(r.opened.frames),
  openMaxLag: Math.max(...r.opened.lags),
  openLongLags: long(r.opened.lags),
  scrollFrames: r.scrolled.frames.length,
  scrollP50: median(r.scrolled.frames),
  scrollP95: quantile(r.scrolled.frames, 0.95),
  scrollMax: Math.max(...r.scrolled.frames),
  scrollLong: long(r.scrolled.frames),
  scrollLongLags: long(r.scrolled.lags),
  streamDone: r.streamed.done,
  streamFirstBatch: r.streamed.firstBatch,
  streamFirst: r.streamed.firstText,
  streamP95: quantile(r.streamed.frames, 0.95),
  streamMax: Math.max(...r.streamed.frames),
  streamLong: long(r.streamed.frames),
  streamOver100: long(r.streamed.frames, 100),
  streamLongLags: long(r.streamed.lags),
  streamMaxLag: Math.max(...r.streamed.lags),
  streamLagP95: quantile(r.streamed.lags, 0.95),
  words: r.streamed.words,
});
const all = results.map((r) => ({ ...r, f: figures(r) }));
const med = (kind, key) => median(all.filter((r) => r.kind === kind).map((r) => r.f[key]));
// The app against each other side.
const others = kinds.includes("app") ? kinds.filter((k) => k !== "app") : [];
const row = (label, key, unit = "ms", d = 1) => {
  const cells = kinds.map((k) => `${fmt(med(k, key), d)}${unit}`.padStart(12));
  const ratios = others.map((k) => {
    // A count that is zero in some round of either side has no ratio worth printing.
    if (all.some((r) => (r.kind === "app" || r.kind === k) && !(r.f[key] > 0))) return "-".padEnd(36);
    const pair = plan.map((p, i) => ({ p, v: all[i].f[key] })).filter(({ p }) => p.kind === "app" || p.kind === k);
    const s = summarize(pair.map(({ p }) => p), pair.map(({ v }) => v), "app", k);
    return formatRatio(s).padEnd(36);
  });
  console.log(`${label.padEnd(46)}${cells.join("")}${ratios.length ? "   " + ratios.join("") : ""}`);
};
console.log(`== chat page: ${MESSAGES}-message thread and a ${TOKENS}-token answer (${rounds} rounds, medians)`);
console.log(`${"".padEnd(46)}${kinds.map((k) => k.padStart(12)).join("")}${others.length ? "   " + others.map((k) => `app / ${k}`.padEnd(36)).join("") : ""}`);
row("open: messages asked for", "openAsked");
row("open: messages reached the page", "openAnswered");
row("open: first rows shown", "openFirst");
row("open: thread usable (all rows, view drawn)", "openAll");
row("open: every message drawn", "openMounted");
row("open: longest frame", "openMaxFrame");
row("open: frames over 50 ms", "openLong", "", 0);
row("open: longest timer delay", "openMaxLag");
row("open: timer delays over 50 ms", "openLongLags", "", 0);
row("scroll: frames (top and back)", "scrollFrames", "", 0);
row("scroll: frame p50", "scrollP50");
row("scroll: frame p95", "scrollP95");
row("scroll: longest frame", "scrollMax");
row("scroll: frames over 50 ms", "scrollLong", "", 0);
row("scroll: timer delays over 50 ms", "scrollLongLags", "", 0);
row("stream: first messages reached the page", "streamFirstBatch");
row("stream: first text shown", "streamFirst");
row("stream: done", "streamDone");
row("stream: frame p95", "streamP95");
row("stream: longest frame", "streamMax");
row("stream: frames over 50 ms", "streamLong", "", 0);
row("stream: frames over 100 ms", "streamOver100", "", 0);
row("stream: timer delays over 50 ms", "streamLongLags", "", 0);
row("stream: timer delay p95", "streamLagP95");
row("stream: longest timer delay", "streamMaxLag");
row("stream: words shown", "words", "", 0);
for (const c of checks)
  console.log(`probe check, ${c.kind}: of ${c.blocks} blocks of ${CHECK_BLOCK_MS} ms, the frame intervals saw ${c.frames}, the timer delays ${c.timer}`);
if (process.env.ORVIK_BENCH_DETAIL)
  for (const r of all) {
    // index:interval, then when in the stretch it ended and the longest timer delay that overlaps
    // it: a long frame with no long delay was not held up on the page's main thread
    const at = ({ frames, frameAt, lags, lagAt }) =>
      frames
        .map((f, i) => {
          if (f <= 50) return null;
          const [s, e] = [frameAt[i], frameAt[i + 1]];
          const lag = lags.reduce((m, l, j) => (lagAt[j] >= s && lagAt[j] - l <= e ? Math.max(m, l) : m), 0);
          return `${i}:${Math.round(f)}@${((e - frameAt[0]) / 1000).toFixed(1)}s/${Math.round(lag)}`;
        })
        .filter(Boolean)
        .join(" ");
    const calls = (cs) => cs.map((c) => `${c.cmd} ${Math.round(c.asked)}-${Math.round(c.answered)}`).join(", ");
    console.log(`${r.kind} round ${r.round + 1}: thread usable ${Math.round(r.opened.all)} ms, its messages reached the page ${Math.round(r.opened.answered)} ms`);
    console.log(`${r.kind} round ${r.round + 1}: frames over 50 ms (index:ms@end/longest timer delay in it): open ${at(r.opened)}; scroll ${at(r.scrolled)}; stream ${at(r.streamed)}`);
    console.log(`${r.kind} round ${r.round + 1}: calls (asked-answered, ms): open ${calls(r.opened.calls)}; scroll ${calls(r.scrolled.calls)}; stream until the first text ${calls(r.streamed.calls)}`);
  }
