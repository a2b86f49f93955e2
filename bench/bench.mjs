// Benchmarks of the shell in the real webview (started by bench/run.sh). What is compared runs
// interleaved in one loop over several rounds; each figure is the median of the per-round
// ratios with their spread (see stats.mjs).
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createTcpServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endSession, openSession, pollPage, processesBelow, sleep } from "../tests/e2e/lib.mjs";
import { servePage } from "./page-server.mjs";
import { formatRatio, interleavedPlan, median, quantile, summarize } from "./stats.mjs";

const app = process.env.ORVIK_APP;
const port = Number(process.env.ORVIK_BENCH_PORT);
const driverPid = Number(process.env.ORVIK_BENCH_DRIVER_PID);
const dist = process.env.ORVIK_WEB_DIST;
const miniBrowser = process.env.ORVIK_MINIBROWSER;
const quick = process.env.ORVIK_BENCH_QUICK === "1"; // fewer rounds, for trying the script

// A session with `binary`, handed back at once: the caller waits for its page (and times it).
const open = (binary) => openSession({ port, binary, scriptTimeout: null, ready: false });
const fmt = (n, d = 1) => n.toFixed(d);
const began = performance.now();
const progress = (what) => process.stderr.write(`[${fmt((performance.now() - began) / 1000)} s] ${what}\n`);

// Polled often: the start-up figure is the time until this sees the page drawn.
const until = (browser, fn) => pollPage(browser, fn, { what: "the page", every: 5 });

// Resident memory of the tree in MiB: RSS (shared pages counted in every process that maps
// them) and PSS (shared pages divided among the processes sharing them), with each process's.
function treeMemory() {
  const procs = processesBelow(driverPid, { pss: true });
  const sum = (key) => procs.reduce((a, p) => a + p[key], 0) / 1024;
  return { rss: sum("rss"), pss: sum("pss"), each: procs.map((p) => `${p.name} ${fmt(p.rss / 1024)}/${fmt(p.pss / 1024)}`) };
}

// ---- start-up and memory: the app and MiniBrowser launched alternately ----

// MiniBrowser shows the same page, served over loopback HTTP.
const pageServer = await servePage(dist);
const pageUrl = `http://127.0.0.1:${pageServer.address().port}/index.html`;

// One launch: time from asking for the browser to the page's load event, then the resident
// memory of the browser's process tree once it has settled.
async function launch(kind) {
  const t0 = performance.now();
  const browser = await open(kind === "app" ? app : miniBrowser);
  if (kind === "mini") await browser.url(pageUrl);
  await until(browser, () => document.readyState === "complete" && !!document.querySelector("#root")?.childElementCount);
  const ms = performance.now() - t0;
  await sleep(2000);
  const mem = treeMemory();
  await endSession(browser);
  await sleep(300);
  return { ms, ...mem };
}

let startup = null;
if (miniBrowser) {
  progress("start-up and memory");
  const plan = interleavedPlan(["app", "mini"], quick ? 2 : 7, 1);
  const results = [];
  for (const { kind } of plan) results.push(await launch(kind));
  startup = {
    time: summarize(plan, results.map((r) => r.ms), "app", "mini"),
    memory: summarize(plan, results.map((r) => r.rss), "app", "mini"),
    pss: summarize(plan, results.map((r) => r.pss), "app", "mini"),
    each: { app: results[plan.findIndex((p) => p.kind === "app")].each, mini: results[plan.findIndex((p) => p.kind === "mini")].each },
  };
}
pageServer.close();

// ---- round trips and channel throughput, in one app session ----

progress("round trips");
let browser = await open(app);
await browser.setTimeout({ script: 600000 });
await browser.url("app://localhost/index.html?e2e=1");
await until(browser, () => document.readyState === "complete" && !!window.__orvikTest && !!window.__ORVIK_IPC__);

// The page runs the plan: each block is `size` calls of one kind, timed as a whole.
const roundTripBlock = 50;
const rtKinds = ["bare", "dispatcher", "raw", "plugin"];
const rtPlan = interleavedPlan(rtKinds, quick ? 3 : 9, quick ? 4 : 8);
const rtTimes = await browser.execute(
  async (plan, size) => {
    const host = window.__ORVIK_IPC__;
    const message = { key: host.key, cmd: "box_current", args: {} };
    const bareHandler = window.webkit.messageHandlers.orvik_echo;
    const calls = {
      // The same message to a handler that answers it at once.
      bare: () => bareHandler.postMessage(message),
      // The page's command layer: bridge, key, dispatcher, a sync command, envelope, parse.
      dispatcher: () => window.__orvikTest.invokeCommand("box_current"),
      // The raw bridge message without the page's client.
      raw: () => host.post(message),
      plugin: () => host.post({ key: host.key, cmd: "plugin:test|echo", args: { value: 1 } }),
    };
    for (const kind of Object.keys(calls)) for (let i = 0; i < 50; i++) await calls[kind](); // warm up
    const times = [];
    for (const { kind } of plan) {
      const call = calls[kind];
      const t = performance.now();
      for (let i = 0; i < size; i++) await call();
      times.push((performance.now() - t) / size);
    }
    return times;
  },
  rtPlan,
  roundTripBlock, // the page's clock counts whole milliseconds: long blocks keep that error small
);
const rt = {
  dispatcher: summarize(rtPlan, rtTimes, "dispatcher", "bare"),
  raw: summarize(rtPlan, rtTimes, "raw", "bare"),
  plugin: summarize(rtPlan, rtTimes, "plugin", "bare"),
};

// Channel throughput: N messages sent one by one from a worker thread through a channel,
// against the same N items handed to the page in one bare script call from the main thread.
progress("channel throughput");
const N = 200000;
const chPlan = interleavedPlan(["channel", "bare"], quick ? 3 : 15, 2);
const chTimes = [];
for (const { kind } of chPlan) {
  chTimes.push(
    await browser.execute(
      async (kind, N) => {
        const host = window.__ORVIK_IPC__;
        const original = host.deliver;
        const id = 900002;
        let got = 0;
        let batches = 0;
        let produced = 0;
        const t = performance.now();
        await new Promise((resolve) => {
          if (kind === "channel") {
            host.deliver = (batch) => {
              batches++;
              for (const item of JSON.parse(batch)) if (item.c === id) got++;
              if (got >= N) resolve();
            };
            // Answered once the worker has sent the last message.
            window.__benchFlood = host
              .post({ key: host.key, cmd: "plugin:test|flood", args: { count: N }, channel: id })
              .then(() => (produced = performance.now() - t));
          } else {
            window.__orvikBenchBare = (batch) => {
              got += JSON.parse(batch).length;
              if (got >= N) resolve();
            };
            host.post({ key: host.key, cmd: "plugin:test|bare_flood", args: { count: N } });
          }
        });
        const ms = performance.now() - t;
        host.deliver = original;
        if (kind === "channel") await window.__benchFlood;
        return { ms, batches, produced };
      },
      kind,
      N,
    ),
  );
}
const chDetail = chTimes.filter((_, i) => chPlan[i].kind === "channel");
// Throughput is the inverse of time: channel rate over bare rate = bare time over channel time.
const ch = summarize(chPlan, chTimes.map((x) => x.ms), "bare", "channel");
await endSession(browser);

// ---- a sync command while thousands of async calls wait on a silent box ----

// A box that accepts connections and never answers.
const held = [];
const silent = createTcpServer((socket) => {
  socket.on("error", () => {});
  held.push(socket);
});
await new Promise((r) => silent.listen({ port: 0, host: "127.0.0.1", backlog: 4096 }, r));
const work = mkdtempSync(join(tmpdir(), "orvik-bench-"));
const wrapper = join(work, "orvik-silent-box");
writeFileSync(wrapper, `#!/bin/sh\nORVIK_BOX_URL=http://127.0.0.1:${silent.address().port} exec "${app}" "$@"\n`);
chmodSync(wrapper, 0o755);

progress("sync command under load");
const PENDING = Number(process.env.ORVIK_BENCH_PENDING ?? (quick ? 2000 : 10000));
browser = await open(wrapper);
await browser.setTimeout({ script: 600000 });
await browser.url("app://localhost/index.html?e2e=1");
await until(browser, () => document.readyState === "complete" && !!window.__orvikTest && !!window.__ORVIK_IPC__);
const appProcess = () => processesBelow(driverPid).find((p) => p.name === "orvik");
const threadsBefore = appProcess()?.threads ?? 0;

await browser.execute(() => {
  window.__benchSync = async (n) => {
    const lat = [];
    for (let i = 0; i < n; i++) {
      const t = performance.now();
      await window.__orvikTest.invokeCommand("box_current");
      lat.push(performance.now() - t);
    }
    return lat;
  };
});
const idle = await browser.execute(() => window.__benchSync(300));
// Fire the async calls without waiting, then time sync calls right away and for a few seconds.
const load = await browser.execute(async (pending) => {
  const host = window.__ORVIK_IPC__;
  window.__benchPending = 0;
  const t0 = performance.now();
  for (let i = 0; i < pending; i++) {
    window.__benchPending++;
    host.post({ key: host.key, cmd: "auth_capabilities", args: {} }).finally(() => window.__benchPending--);
  }
  const posted = performance.now() - t0;
  const lat = [];
  const deadline = performance.now() + 5000;
  while (performance.now() < deadline) lat.push(...(await window.__benchSync(20)));
  return { posted, lat, stillPending: window.__benchPending };
}, PENDING);
const threadsUnderLoad = appProcess()?.threads ?? 0;
await endSession(browser);
for (const s of held) s.destroy();
silent.close();
rmSync(work, { recursive: true, force: true });

// ---- report ----

const us = (ms) => `${fmt(ms * 1000)} µs`;
console.log(`== round trip page -> native -> page, per call (interleaved blocks of ${roundTripBlock} calls)`);
console.log(`bare script message (same message, echoed)     ${us(rt.dispatcher.base)}`);
console.log(`dispatcher, invokeCommand("box_current")       ${us(rt.dispatcher.of)}   ${formatRatio(rt.dispatcher)}   goal <= 1.10x`);
console.log(`  raw bridge message, no page client           ${us(rt.raw.of)}   ${formatRatio(rt.raw)}`);
console.log(`  plug-in echo                                 ${us(rt.plugin.of)}   ${formatRatio(rt.plugin)}`);
console.log(`== channel throughput, ${N} messages (interleaved)`);
// (ch: of = bare time, base = channel time)
console.log(`bare batched script call                       ${fmt(N / ch.of)}k msg/s (${fmt(ch.of)} ms)`);
console.log(`channel from a worker thread                   ${fmt(N / ch.base)}k msg/s (${fmt(ch.base)} ms)   ${formatRatio(ch)}   goal >= 1.00x`);
console.log(
  `  flood answered (worker done) after ${fmt(median(chDetail.map((d) => d.produced)))} ms; ${fmt(median(chDetail.map((d) => d.batches)), 0)} batches delivered`,
);
if (startup) {
  console.log("== start-up to a drawn page and resident memory of the process tree (launches alternating)");
  console.log(`MiniBrowser   ${fmt(startup.time.base, 0)} ms   RSS ${fmt(startup.memory.base)} MiB   PSS ${fmt(startup.pss.base)} MiB`);
  console.log(`orvik         ${fmt(startup.time.of, 0)} ms   RSS ${fmt(startup.memory.of)} MiB   PSS ${fmt(startup.pss.of)} MiB`);
  console.log(`start-up     ${formatRatio(startup.time)}   goal <= 1.00x`);
  console.log(`memory, RSS  ${formatRatio(startup.memory)}   goal <= 1.00x`);
  console.log(`memory, PSS  ${formatRatio(startup.pss)}`);
  console.log(`  per process, RSS/PSS MiB: MiniBrowser: ${startup.each.mini.join(", ")}; orvik: ${startup.each.app.join(", ")}`);
} else console.log("MiniBrowser not found: no start-up or memory comparison");
const ms = (x) => `${fmt(x, 1)} ms`;
console.log(`== sync box_current while ${PENDING} async calls wait on a silent box`);
console.log(`idle:        p50 ${ms(median(idle))}   p99 ${ms(quantile(idle, 0.99))}   (${idle.length} calls)`);
console.log(
  `under load:  p50 ${ms(median(load.lat))}   p99 ${ms(quantile(load.lat, 0.99))}   max ${ms(Math.max(...load.lat))}   first ${ms(load.lat[0])}   (${load.lat.length} calls over 5 s)`,
);
console.log(
  `posting the ${PENDING} calls took ${ms(load.posted)} in the page; ${load.stillPending} still waiting after; app threads ${threadsBefore} -> ${threadsUnderLoad}`,
);
