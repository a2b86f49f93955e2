// A streamed answer through the stream worker to orvik-dispatch's output and to the page in the
// real app, against curl reading the same stream (started by bench/stream.sh). The box is a small
// server here that stamps every event with the time it wrote it, so the readers are timed on one
// clock (the page on the wall clock in whole milliseconds, its latency as a mean over events):
//   throughput: 50,000 events written as fast as the reader takes them; events per second from
//               the first event to the last;
//   latency:    300 events 4 ms apart; per event, the time from the box's write to the line
//               reaching this process.
// The readers run interleaved over several rounds; each figure is the median over rounds, with
// the ratio to curl and its spread (see stats.mjs). The app is left out when ORVIK_APP is unset.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { createInterface } from "node:readline";
import { startDispatch } from "./dispatch.mjs";
import { formatRatio, interleavedPlan, median, quantile, summarize } from "./stats.mjs";

const app = process.env.ORVIK_APP;
const driverPort = Number(process.env.ORVIK_BENCH_PORT);

const dispatchBin = process.env.ORVIK_DISPATCH;
const quick = process.env.ORVIK_BENCH_QUICK === "1";
const ROUNDS = Number(process.env.ORVIK_BENCH_ROUNDS ?? (quick ? 2 : 7));
const FAST_EVENTS = quick ? 10000 : 50000;
const PACED_EVENTS = 300;
const PACE_MS = 4;
const fmt = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : "-");
const clock = () => performance.timeOrigin + performance.now();

// ---- the box ----

const event = (i) =>
  `event: stream\ndata: {"content":"word${i % 97} ","message_id":"m-bench","t":${clock().toFixed(3)},"w":${Date.now()}}\n\n`;
const DONE = 'event: done\ndata: {"t":0}\n\n';

async function writeFast(res) {
  const BATCH = 500;
  for (let i = 0; i < FAST_EVENTS; i += BATCH) {
    let chunk = "";
    for (let k = i; k < Math.min(FAST_EVENTS, i + BATCH); k++) chunk += event(k);
    if (!res.write(chunk)) await new Promise((r) => res.once("drain", r));
  }
  res.end(DONE);
}

function writePaced(res) {
  let i = 0;
  const next = () => {
    if (i === PACED_EVENTS) return res.end(DONE);
    res.write(event(i++));
    setTimeout(next, PACE_MS);
  };
  next();
}

const server = createServer((req, res) => {
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", () => {
    if (req.url === "/v1/models") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end('{"object":"list","data":[]}');
    }
    if (req.url === "/v1/auth/password/verify") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify({ access_token: "bench", refresh_token: "bench-r", token_type: "Bearer", expires_in: 86400,
                                      user: { id: "u-bench", email: "bench@example.com", name: "Bench" } }));
    }
    const m = /^\/v1\/chat\/threads\/(fast|paced)\/messages$/.exec(req.url);
    if (!m) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    res.flushHeaders();
    if (m[1] === "fast") writeFast(res);
    else writePaced(res);
  });
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

// ---- the readers: each run gives the arrival time and stamp of every event ----

function stampOf(line) {
  const at = line.lastIndexOf('"t":');
  return at < 0 ? NaN : parseFloat(line.slice(at + 4));
}

// curl, raw: every "data: " line of the stream, until the done event.
function runCurl(thread) {
  return new Promise((resolve, reject) => {
    const child = spawn("curl", ["-sS", "-N", "-X", "POST", "-H", "Authorization: Bearer bench", "-H", "Accept: text/event-stream",
                                 "-H", "Content-Type: application/json", "--data", '{"content":"x"}', `${base}/v1/chat/threads/${thread}/messages`]);
    const got = [];
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      if (line.startsWith("data: ")) got.push([clock(), stampOf(line)]);
    });
    child.on("error", reject);
    child.on("close", () => resolve(got.slice(0, -1)));  // the done event apart
  });
}

// orvik-dispatch, one process for every run, signed in once.
const dispatch = startDispatch(dispatchBin, base, { prefix: "orvik-bench-stream-", clock });
await dispatch.signIn("bench@example.com", "pw");

function runDispatch(thread) {
  return new Promise((resolve) => {
    const got = [];
    const id = dispatch.call("chat_stream_start", { threadId: thread, content: "x", onEvent: true }, (line, at) => {
      if (!line.includes('"event"')) return;
      if (line.includes('"type":"done"')) {
        dispatch.done(id);
        resolve(got);
      } else {
        got.push([at, stampOf(line)]);
      }
    });
  });
}

const readers = { curl: runCurl, "orvik-dispatch": runDispatch };

// The page in the real app: the stream's messages as the page's bridge receives them. The
// WebDriver module is loaded only then: without the app no WebDriver packages are needed.
const webdriver = app ? await import("../tests/e2e/webdriver.mjs") : null;
let browser = null;
if (app) {
  browser = await webdriver.openSession({ port: driverPort, binary: app, scriptTimeout: 600000 });
  const url = new URL(base);
  await webdriver.value(browser, "box_manual_add", { host: url.hostname, port: Number(url.port), scheme: "http" });
  await webdriver.value(browser, "auth_password_login", { email: "bench@example.com", password: "pw" });
  let channelId = 880000;
  readers["app page"] = async (thread) =>
    JSON.parse(
      await browser.execute(
        (thread, id) =>
          new Promise((resolve) => {
            const host = window.__ORVIK_IPC__;
            const original = host.deliver;
            const got = [];
            host.deliver = (batch) => {
              const at = Date.now();
              for (const item of JSON.parse(batch)) {
                if (item.c !== id || !("m" in item)) continue;
                if (item.m.type === "done") {
                  host.deliver = original;
                  resolve(JSON.stringify(got));
                } else {
                  got.push([at, item.m.w]);
                }
              }
            };
            host.post({ key: host.key, cmd: "chat_stream_start", args: { threadId: thread, content: "x" }, channel: id });
          }),
        thread,
        ++channelId,
      ),
    );
}
const others = Object.keys(readers).filter((k) => k !== "curl");

// ---- throughput ----

const check = (got, n, who) => {
  if (got.length !== n) throw new Error(`${who} read ${got.length} events of ${n}`);
};
for (const who of Object.keys(readers)) check(await readers[who]("fast"), FAST_EVENTS, who);  // warm up

const fastPlan = interleavedPlan(Object.keys(readers), ROUNDS, 1);
const fastTimes = [];
for (const { kind } of fastPlan) {
  const got = await readers[kind]("fast");
  check(got, FAST_EVENTS, kind);
  fastTimes.push(got[got.length - 1][0] - got[0][0]);
}
console.log(`stream throughput, ${FAST_EVENTS} events as fast as they are read:`);
const curlTime = median(fastTimes.filter((_, i) => fastPlan[i].kind === "curl"));
console.log(`  curl            ${fmt(FAST_EVENTS / (curlTime / 1000), 0)} events/s`);
for (const who of others) {
  const r = summarize(fastPlan, fastTimes, who, "curl");
  console.log(`  ${who.padEnd(15)} ${fmt(FAST_EVENTS / (r.of / 1000), 0)} events/s; time ratio to curl ${formatRatio(r)}`);
}

// ---- latency ----

const pacedPlan = interleavedPlan(Object.keys(readers), ROUNDS, 1);
const medians = [];
const p95s = Object.fromEntries(Object.keys(readers).map((k) => [k, []]));
for (const { kind } of pacedPlan) {
  const got = await readers[kind]("paced");
  check(got, PACED_EVENTS, kind);
  const delays = got.map(([at, stamp]) => at - stamp);
  // whole-millisecond clocks: their mean is right, their median is a whole number
  medians.push(kind === "app page" ? delays.reduce((a, b) => a + b, 0) / delays.length : median(delays));
  p95s[kind].push(quantile(delays, 0.95));
}
console.log(`latency, ${PACED_EVENTS} events ${PACE_MS} ms apart (box write -> line or message read):`);
const curlLatency = median(medians.filter((_, i) => pacedPlan[i].kind === "curl"));
console.log(`  curl            median ${fmt(curlLatency, 3)} ms, p95 ${fmt(median(p95s.curl), 3)} ms`);
for (const who of others) {
  const r = summarize(pacedPlan, medians, who, "curl");
  console.log(`  ${who.padEnd(15)} ${who === "app page" ? "mean" : "median"} ${fmt(r.of, 3)} ms, p95 ${fmt(median(p95s[who]), 3)} ms; ` +
              `added ${fmt(r.of - r.base, 3)} ms per event; ratio to curl ${formatRatio(r)}`);
}

if (browser) await webdriver.endSession(browser);
dispatch.close();
server.close();
process.exit(0);
