// A streamed answer through the stream worker to orvik-dispatch's output, against curl reading
// the same stream (started by bench/stream.sh). The box is a small server here that stamps every
// event with the time it wrote it, so both readers are timed on one clock:
//   throughput: 50,000 events written as fast as the reader takes them; events per second from
//               the first event to the last;
//   latency:    300 events 4 ms apart; per event, the time from the box's write to the line
//               reaching this process.
// curl and orvik-dispatch run interleaved over several rounds; each figure is the median over
// rounds, with the ratio orvik-dispatch / curl and its spread (see stats.mjs).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { formatRatio, interleavedPlan, median, quantile, summarize } from "./stats.mjs";

const dispatchBin = process.env.ORVIK_DISPATCH;
const quick = process.env.ORVIK_BENCH_QUICK === "1";
const ROUNDS = Number(process.env.ORVIK_BENCH_ROUNDS ?? (quick ? 2 : 7));
const FAST_EVENTS = quick ? 10000 : 50000;
const PACED_EVENTS = 300;
const PACE_MS = 4;
const fmt = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : "-");

// ---- the box ----

const event = (i) =>
  `event: stream\ndata: {"content":"word${i % 97} ","message_id":"m-bench","t":${performance.now().toFixed(3)}}\n\n`;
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
      if (line.startsWith("data: ")) got.push([performance.now(), stampOf(line)]);
    });
    child.on("error", reject);
    child.on("close", () => resolve(got.slice(0, -1)));  // the done event apart
  });
}

// orvik-dispatch, one process for every run, signed in once.
const data = mkdtempSync(join(tmpdir(), "orvik-bench-stream-"));
const dispatch = spawn(dispatchBin, [], { env: { ...process.env, ORVIK_DATA_DIR: data, ORVIK_BOX_URL: base }, stdio: ["pipe", "pipe", "inherit"] });
const waiting = new Map();  // id -> handler of its lines
createInterface({ input: dispatch.stdout }).on("line", (line) => {
  const at = performance.now();
  const id = Number(/^\{"id":(\d+)/.exec(line)?.[1]);
  waiting.get(id)?.(line, at);
});
let nextId = 0;
function dispatchCall(cmd, args, onLine) {
  const id = ++nextId;
  waiting.set(id, onLine);
  dispatch.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
  return id;
}
await new Promise((resolve, reject) =>
  dispatchCall("auth_password_login", { email: "bench@example.com", password: "pw" }, (line) =>
    line.includes('"resolve"') ? resolve() : reject(new Error(line))));

function runDispatch(thread) {
  return new Promise((resolve) => {
    const got = [];
    const id = dispatchCall("chat_stream_start", { threadId: thread, content: "x", onEvent: true }, (line, at) => {
      if (!line.includes('"event"')) return;
      if (line.includes('"type":"done"')) {
        waiting.delete(id);
        resolve(got);
      } else {
        got.push([at, stampOf(line)]);
      }
    });
  });
}

const readers = { curl: runCurl, "orvik-dispatch": runDispatch };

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
const fast = summarize(fastPlan, fastTimes, "orvik-dispatch", "curl");
console.log(`stream throughput, ${FAST_EVENTS} events as fast as they are read:`);
console.log(`  curl            ${fmt(FAST_EVENTS / (fast.base / 1000), 0)} events/s`);
console.log(`  orvik-dispatch  ${fmt(FAST_EVENTS / (fast.of / 1000), 0)} events/s`);
console.log(`  time ratio orvik-dispatch / curl: ${formatRatio(fast)}`);

// ---- latency ----

const pacedPlan = interleavedPlan(Object.keys(readers), ROUNDS, 1);
const medians = [];
const p95s = { curl: [], "orvik-dispatch": [] };
for (const { kind } of pacedPlan) {
  const got = await readers[kind]("paced");
  check(got, PACED_EVENTS, kind);
  const delays = got.map(([at, stamp]) => at - stamp);
  medians.push(median(delays));
  p95s[kind].push(quantile(delays, 0.95));
}
const lat = summarize(pacedPlan, medians, "orvik-dispatch", "curl");
console.log(`added latency, ${PACED_EVENTS} events ${PACE_MS} ms apart (box write -> line read here):`);
console.log(`  curl            median ${fmt(lat.base, 3)} ms, p95 ${fmt(median(p95s.curl), 3)} ms`);
console.log(`  orvik-dispatch  median ${fmt(lat.of, 3)} ms, p95 ${fmt(median(p95s["orvik-dispatch"]), 3)} ms`);
console.log(`  added by the worker and orvik-dispatch: ${fmt(lat.of - lat.base, 3)} ms per event; ratio ${formatRatio(lat)}`);

dispatch.stdin.end();
dispatch.kill();
server.close();
rmSync(data, { recursive: true, force: true });
process.exit(0);
