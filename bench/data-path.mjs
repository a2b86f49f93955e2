// The shell's data path, stage by stage, for the chat benchmark's 1,000-message page and for a
// stream's first message (started by bench/data-path.sh against orvik-devbox serving a script):
//   http:     the box's reply read over HTTP by this process (the body whole, or the first event);
//   dispatch: the same command through orvik-dispatch: HTTP, the strict read, the record table and
//             the reply envelope, written as a line (the command bodies without the webview);
//   app:      the same command posted by the page in the real app, until its reply text reaches
//             the page (the native side and the bridge), then the page's parse of that text.
// Each stage's cost is the difference to the one before. The readers run interleaved over several
// rounds; each figure is the median over rounds, with the ratio and its spread (see stats.mjs).
import { writeFileSync } from "node:fs";
import { BIG_THREAD, MESSAGES, USER, signInAndBigThreadRoutes } from "./chat-data.mjs";
import { startDispatch } from "./dispatch.mjs";
import { formatRatio, interleavedPlan, median, summarize } from "./stats.mjs";

const scriptOut = process.env.ORVIK_BENCH_WRITE_SCRIPT; // write the box's script and stop
const SHORT_THREAD = "t-short";

if (scriptOut) {
  const events = [
    { type: "start", message_id: "a-short" },
    ...["The", " keeper", " climbed", " the", " stair."].map((content) => ({ type: "stream", message_id: "a-short", content })),
    { type: "end", message_id: "a-short" },
    { type: "done" },
  ].map((m) => ({ event: m.type, data: m, delay_ms: 0 }));
  const routes = [
    ...signInAndBigThreadRoutes(),
    { method: "POST", path: `/v1/chat/threads/${SHORT_THREAD}/messages`, events, stream_end: "close" },
    { path: "/v1/models", body: { data: [] } },
  ];
  writeFileSync(scriptOut, JSON.stringify({ routes }));
  process.exit(0);
}

const app = process.env.ORVIK_APP;
const driverPort = Number(process.env.ORVIK_BENCH_PORT);
const dispatchBin = process.env.ORVIK_DISPATCH;
const base = process.env.ORVIK_BENCH_BOX.replace(/\/$/, "");
const quick = process.env.ORVIK_BENCH_QUICK === "1";
const ROUNDS = Number(process.env.ORVIK_BENCH_ROUNDS ?? (quick ? 3 : 9));
const fmt = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : "-");
const progress = (what) => process.stderr.write(`${what}\n`);

// ---- http ----

const auth = { Authorization: "Bearer bench-access" };
async function httpPage() {
  const t0 = performance.now();
  const res = await fetch(`${base}/v1/chat/threads/${BIG_THREAD}/messages`, { headers: auth });
  const text = await res.text();
  const read = performance.now() - t0;
  return { total: read, bytes: text.length };
}
async function httpFirst() {
  const t0 = performance.now();
  const res = await fetch(`${base}/v1/chat/threads/${SHORT_THREAD}/messages`, {
    method: "POST",
    headers: { ...auth, "Content-Type": "application/json", Accept: "text/event-stream" },
    body: '{"content":"x"}',
  });
  const reader = res.body.getReader();
  let seen = "";
  let first = NaN;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    seen += Buffer.from(value).toString();
    if (Number.isNaN(first) && seen.includes("event: stream")) first = performance.now() - t0;
  }
  return { total: first };
}

// ---- orvik-dispatch, signed in once ----

// The page and a stream's first message through one orvik-dispatch.
async function dispatchReader(bin, prefix) {
  const dispatch = startDispatch(bin, base, { prefix });
  await dispatch.signIn(USER.email, "bench");
  const page = () =>
    new Promise((resolve, reject) => {
      const t0 = performance.now();
      const id = dispatch.call("chat_list_messages", { threadId: BIG_THREAD }, (line, at) => {
        dispatch.done(id);
        if (!line.includes('"resolve"')) reject(new Error(line.slice(0, 300)));
        resolve({ total: at - t0, bytes: line.length });
      });
    });
  const first = () =>
    new Promise((resolve) => {
      const t0 = performance.now();
      let seen = NaN;
      const id = dispatch.call("chat_stream_start", { threadId: SHORT_THREAD, content: "x", onEvent: true }, (line, at) => {
        if (!line.includes('"event"')) return;
        if (Number.isNaN(seen) && line.includes('"type":"stream"')) seen = at - t0;
        if (line.includes('"type":"done"')) {
          dispatch.done(id);
          resolve({ total: seen });
        }
      });
    });
  return { page, first, close: () => dispatch.close() };
}
const dispatch = await dispatchReader(dispatchBin, "orvik-bench-path-");
// ORVIK_BENCH_BASE_DISPATCH: an orvik-dispatch of another build, run interleaved with this one's.
const baseBin = process.env.ORVIK_BENCH_BASE_DISPATCH;
const baseDispatch = baseBin ? await dispatchReader(baseBin, "orvik-bench-path-base-") : null;

// ---- the app ----

let browser = null;
let webdriver = null;
const readers = { http: { page: httpPage, first: httpFirst }, dispatch };
if (baseDispatch) readers.base = baseDispatch;
if (app) {
  webdriver = await import("../tests/e2e/webdriver.mjs");
  browser = await webdriver.openSession({ port: driverPort, binary: app, scriptTimeout: 600000 });
  await webdriver.addBox(browser, new URL(base));
  await webdriver.value(browser, "auth_password_login", { email: USER.email, password: "bench" });
  // The reply text as the page's bridge gets it, then the page's parse of it (as its bridge does).
  readers.app = {
    page: () =>
      browser.execute(async (thread) => {
        const host = window.__ORVIK_IPC__;
        const t0 = performance.now();
        const reply = await host.post({ key: host.key, cmd: "chat_list_messages", args: { threadId: thread } });
        const t1 = performance.now();
        const value = typeof reply === "string" ? JSON.parse(reply) : reply;
        const t2 = performance.now();
        if (!value?.ok) throw new Error(String(reply).slice(0, 300));
        return { total: t1 - t0, parse: t2 - t1, bytes: typeof reply === "string" ? reply.length : NaN };
      }, BIG_THREAD),
    first: (() => {
      let channel = 990000;
      return () =>
        browser.execute(
          (thread, id) =>
            new Promise((resolve) => {
              const host = window.__ORVIK_IPC__;
              const original = host.deliver;
              const t0 = performance.now();
              let first = NaN;
              host.deliver = (batch) => {
                const at = performance.now();
                for (const item of JSON.parse(batch)) {
                  if (item.c !== id || !("m" in item)) continue;
                  if (Number.isNaN(first) && item.m.type === "stream") first = at - t0;
                  if (item.m.type === "done") {
                    host.deliver = original;
                    resolve({ total: first });
                  }
                }
              };
              host.post({ key: host.key, cmd: "chat_stream_start", args: { threadId: thread, content: "x" }, channel: id });
            }),
          SHORT_THREAD,
          ++channel,
        );
    })(),
  };
}

// ---- the rounds ----

const kinds = Object.keys(readers);
for (const k of kinds) {
  await readers[k].page(); // warm up
  await readers[k].first();
}
const plan = interleavedPlan(kinds, ROUNDS, 1);
const results = [];
for (const { round, kind } of plan) {
  if (kind === kinds[0]) progress(`round ${round + 1} of ${ROUNDS}`);
  results.push({ kind, page: await readers[kind].page(), first: await readers[kind].first() });
}

const med = (kind, pick) => median(results.filter((r) => r.kind === kind).map(pick));
const added = (a, b, pick) => {
  const values = results.map(pick);
  const s = summarize(plan, values, a, b);
  return `${fmt(s.of - s.base).padStart(7)} ms   (${a} / ${b} ${formatRatio(s)})`;
};
const page = (r) => r.page.total;
const first = (r) => r.first.total;
console.log(`== the shell's data path: the ${MESSAGES}-message page (${fmt(med("http", (r) => r.page.bytes) / 1e6, 2)} MB from the box, ` +
            `${fmt(med("dispatch", (r) => r.page.bytes) / 1e6, 2)} MB reply) and a stream's first message (${ROUNDS} rounds, medians)`);
console.log(`page: http, the body whole                     ${fmt(med("http", page)).padStart(7)} ms`);
console.log(`page: orvik-dispatch, the reply line           ${fmt(med("dispatch", page)).padStart(7)} ms`);
console.log(`      strict read, records, envelope add       ${added("dispatch", "http", page)}`);
if (baseDispatch) {
  console.log(`page: base build's orvik-dispatch             ${fmt(med("base", page)).padStart(7)} ms`);
  console.log(`      this build against the base             ${added("dispatch", "base", page)}`);
}
if (readers.app) {
  console.log(`page: app, the reply text in the page          ${fmt(med("app", page)).padStart(7)} ms`);
  console.log(`      the webview's bridge adds                ${added("app", "dispatch", page)}`);
  console.log(`      the page's parse of the reply            ${fmt(med("app", (r) => r.page.parse)).padStart(7)} ms`);
  console.log(`      the shell adds in all (bridge and parse) ${fmt(med("app", (r) => r.page.total + r.page.parse) - med("http", page)).padStart(7)} ms over http`);
}
console.log(`first message: http                            ${fmt(med("http", first)).padStart(7)} ms`);
console.log(`first message: orvik-dispatch                  ${fmt(med("dispatch", first)).padStart(7)} ms`);
console.log(`      the stream worker adds                   ${added("dispatch", "http", first)}`);
if (baseDispatch) console.log(`      this build against the base             ${added("dispatch", "base", first)}`);
if (readers.app) {
  console.log(`first message: app page                        ${fmt(med("app", first)).padStart(7)} ms`);
  console.log(`      the webview's bridge adds                ${added("app", "dispatch", first)}`);
  console.log(`      the shell adds in all                    ${added("app", "http", first)}`);
}

if (browser) await webdriver.endSession(browser);
dispatch.close();
baseDispatch?.close();
process.exit(0);
