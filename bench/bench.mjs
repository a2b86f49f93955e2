// Benchmarks of the shell in the real webview (started by bench/run.sh).
import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join } from "node:path";
import { remote } from "webdriverio";

const app = process.env.ORVIK_APP;
const port = Number(process.env.ORVIK_BENCH_PORT);
const dist = process.env.ORVIK_WEB_DIST;
const miniBrowser = process.env.ORVIK_MINIBROWSER;

const caps = (binary) => ({
  "wdio:enforceWebDriverClassic": true,
  "webkitgtk:browserOptions": { binary, args: ["--automation"] },
});
const open = (binary) => remote({ hostname: "127.0.0.1", port, path: "/", logLevel: "error", capabilities: caps(binary) });

async function until(browser, fn, timeout = 20000) {
  const start = Date.now();
  for (;;) {
    try {
      if (await browser.execute(fn)) return;
    } catch {
      /* loading */
    }
    if (Date.now() - start > timeout) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 5));
  }
}

// Resident memory of a process and all its descendants, in MiB.
function treeRss(rootName) {
  const procs = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const status = readFileSync(`/proc/${d}/status`, "utf8");
      const name = /^Name:\s+(.*)$/m.exec(status)[1];
      const ppid = Number(/^PPid:\s+(\d+)$/m.exec(status)[1]);
      const rss = Number((/^VmRSS:\s+(\d+)/m.exec(status) || [0, 0])[1]);
      procs.set(Number(d), { name, ppid, rss });
    } catch {
      /* gone */
    }
  }
  const roots = [...procs].filter(([, p]) => p.name === rootName).map(([pid]) => pid);
  let total = 0;
  const stack = [...roots];
  const seen = new Set();
  while (stack.length) {
    const pid = stack.pop();
    if (seen.has(pid)) continue;
    seen.add(pid);
    total += procs.get(pid)?.rss ?? 0;
    for (const [child, p] of procs) if (p.ppid === pid) stack.push(child);
  }
  return { mib: total / 1024, processes: seen.size };
}

const fmt = (n, d = 1) => n.toFixed(d);

// ---- the app ----
const t0 = performance.now();
let browser = await open(app);
await until(browser, () => document.readyState === "complete" && !!window.__ORVIK_IPC__);
const appStart = performance.now() - t0;
await new Promise((r) => setTimeout(r, 2000));
const appMem = treeRss("orvik");

const rt = JSON.parse(
  await browser.execute(async () => {
    const host = window.__ORVIK_IPC__;
    const N = 2000;
    const time = async (fn) => {
      for (let i = 0; i < 100; i++) await fn(i); // warm up
      const t = performance.now();
      for (let i = 0; i < N; i++) await fn(i);
      return ((performance.now() - t) / N) * 1000; // µs per round trip
    };
    const bare = await time((i) => window.webkit.messageHandlers.orvik_echo.postMessage(i));
    const plugin = await time((i) => host.post({ key: host.key, cmd: "plugin:test|echo", args: { value: i } }));
    const command = await time(() => host.post({ key: host.key, cmd: "box_current", args: {} }));
    return JSON.stringify({ bare, plugin, command });
  }),
);

const ch = JSON.parse(
  await browser.execute(async () => {
    const host = window.__ORVIK_IPC__;
    const original = host.deliver;
    const N = 100000;
    let got = 0;
    let done;
    const id = 900002;
    host.deliver = (batch) => {
      const items = JSON.parse(batch);
      for (const item of items) if (item.c === id) got++;
      if (got >= N && done) done();
    };
    // Channel throughput: worker thread -> queue -> batched deliveries -> handler.
    let t = performance.now();
    await new Promise((resolve) => {
      done = resolve;
      host.post({ key: host.key, cmd: "plugin:test|flood", args: { count: N }, channel: id });
    });
    const channelMs = performance.now() - t;
    // The same number of items as one bare batched script call.
    got = 0;
    t = performance.now();
    await new Promise((resolve) => {
      window.__orvikBenchBare = (batch) => {
        got += JSON.parse(batch).length;
        if (got >= N) resolve();
      };
      host.post({ key: host.key, cmd: "plugin:test|bare_flood", args: { count: N } });
    });
    const bareMs = performance.now() - t;
    // Latency of one message: request, worker send, delivery to the handler.
    const lat = [];
    for (let i = 0; i < 200; i++) {
      got = 0;
      const s = performance.now();
      await new Promise((resolve) => {
        done = null;
        host.deliver = (batch) => {
          if (JSON.parse(batch).some((x) => x.c === id)) resolve();
        };
        host.post({ key: host.key, cmd: "plugin:test|flood", args: { count: 1 }, channel: id });
      });
      lat.push(performance.now() - s);
    }
    host.deliver = original;
    lat.sort((a, b) => a - b);
    // The same through a bare script call made on the main thread.
    const bareLat = [];
    for (let i = 0; i < 200; i++) {
      const s = performance.now();
      await new Promise((resolve) => {
        window.__orvikBenchBare = () => resolve();
        host.post({ key: host.key, cmd: "plugin:test|bare_flood", args: { count: 1 } });
      });
      bareLat.push(performance.now() - s);
    }
    bareLat.sort((a, b) => a - b);
    const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
    return JSON.stringify({ N, channelMs, bareMs, latencyMs: mean(lat), bareLatencyMs: mean(bareLat) });
  }),
);
await browser.deleteSession().catch(() => {});

// ---- MiniBrowser on the same page over loopback HTTP ----
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".png": "image/png", ".svg": "image/svg+xml", ".json": "application/json" };
const server = createServer((req, res) => {
  let p = decodeURIComponent(new URL(req.url, "http://x").pathname);
  if (p === "/" || !extname(p)) p = "/index.html";
  try {
    const body = readFileSync(join(dist, p));
    res.writeHead(200, { "Content-Type": types[extname(p)] ?? "application/octet-stream" });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}/index.html`;
let mini = null;
if (miniBrowser) {
  const m0 = performance.now();
  browser = await open(miniBrowser);
  await browser.url(url);
  await until(browser, () => document.readyState === "complete");
  const miniStart = performance.now() - m0;
  await new Promise((r) => setTimeout(r, 2000));
  mini = { start: miniStart, mem: treeRss("MiniBrowser") };
  await browser.deleteSession().catch(() => {});
}
server.close();

console.log("== round trip page -> native -> page (µs, mean of 2000)");
console.log(`bare script message (echo handler)   ${fmt(rt.bare)}`);
console.log(`bridge, plug-in echo                 ${fmt(rt.plugin)}   ratio ${fmt(rt.plugin / rt.bare, 2)}x`);
console.log(`bridge, dispatcher box_current       ${fmt(rt.command)}   ratio ${fmt(rt.command / rt.bare, 2)}x`);
console.log(`== channel, ${ch.N} messages from a worker thread`);
const chRate = ch.N / (ch.channelMs / 1000);
const bareRate = ch.N / (ch.bareMs / 1000);
console.log(`channel throughput                   ${fmt(chRate / 1000)}k msg/s (${fmt(ch.channelMs)} ms)`);
console.log(`bare batched script call             ${fmt(bareRate / 1000)}k msg/s (${fmt(ch.bareMs)} ms)   ratio ${fmt(bareRate / chRate, 2)}x`);
console.log(`one message, request to handler      ${fmt(ch.latencyMs, 2)} ms mean of 200 (worker thread, queue, batch)`);
console.log(`same, bare script call from main     ${fmt(ch.bareLatencyMs, 2)} ms mean of 200   ratio ${fmt(ch.latencyMs / ch.bareLatencyMs, 2)}x`);
console.log("== start-up to the load event, resident memory of the process tree");
console.log(`orvik        ${fmt(appStart, 0)} ms   ${fmt(appMem.mib)} MiB in ${appMem.processes} processes`);
if (mini)
  console.log(`MiniBrowser  ${fmt(mini.start, 0)} ms   ${fmt(mini.mem.mib)} MiB in ${mini.mem.processes} processes   ratio ${fmt(appStart / mini.start, 2)}x time, ${fmt(appMem.mib / mini.mem.mib, 2)}x memory`);
else console.log("MiniBrowser not found");
