// An attachment of SIZE MiB (default 50) uploaded to the box by curl, by orvik-dispatch (the
// bytes as Base64 text, the form a JSON line carries) and by the real app's page (a file put into
// the chat composer's file input: the page's own upload path through the bridge and its file
// worker), started by
// bench/upload.sh. The box is tests/e2e/upload-box.mjs, which takes the form and answers; each side's
// upload is checked byte for byte after it is timed.
//   time:     curl: the process from start to exit; orvik-dispatch: the line written to its reply
//             read; the app: the file handed to the composer to the reply reaching the page;
//   blocks:   the page's longest main-thread block (how late a zero timer ran, polled every
//             ~20 ms), and the longest round trip of a bare message to the shell's main thread
//             and back, sent one after another all through the upload (it stalls when either
//             main thread does);
//             The same probes run for 5 s with nothing uploaded after each of the app's runs: what
//             the machine's load alone gives them.
//   memory:   the peak resident size above the size before the upload, per byte of the file, of
//             orvik-dispatch, the app's process and its web process (peaks reset before each run).
//   timeline: with ORVIK_BENCH_TIMELINE=1, the moments of the app's uploads from the file handed
//             to the composer (medians over its runs): the page's (the file worker's reads and
//             requests of each piece), the shell's (each piece's request arriving, its body read,
//             the piece taken into the file's stream; ORVIK_UPLOAD_TIMES) and the box's (the
//             request's head, first bytes and end).
// The sides run interleaved over several rounds; the times are medians over rounds with the
// ratio to curl and its spread (see stats.mjs).
import { spawn } from "node:child_process";
import { readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startDispatch } from "./dispatch.mjs";
import { sha256, startUploadBox } from "../tests/e2e/upload-box.mjs";
import { installFrameProbe } from "./page-probe.mjs";
import { formatRatio, interleavedPlan, median, summarize } from "./stats.mjs";

const app = process.env.ORVIK_APP;
const driverPort = Number(process.env.ORVIK_BENCH_PORT);
const driverPid = Number(process.env.ORVIK_BENCH_DRIVER_PID);
const dispatchBin = process.env.ORVIK_DISPATCH;
const quick = process.env.ORVIK_BENCH_QUICK === "1";
const ROUNDS = Number(process.env.ORVIK_BENCH_ROUNDS ?? (quick ? 2 : 5));
const MIB = Number(process.env.ORVIK_BENCH_MIB ?? 50);
const SIZE = MIB * 1024 * 1024;
const fmt = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : "-");
const shellTimes = process.env.ORVIK_UPLOAD_TIMES; // set by upload.sh for a timeline
const began = performance.now();
const progress = (what) => process.stderr.write(`[${fmt((performance.now() - began) / 1000)} s] ${what}\n`);

// The file: every byte value, in an order that is no repeat of a short pattern.
const byteAt = (i) => (i * 7 + (i >> 12)) & 0xff;
const file = Buffer.alloc(SIZE);
for (let i = 0; i < SIZE; i++) file[i] = byteAt(i);
const fileHash = sha256(file);
const filePath = join(tmpdir(), `orvik-bench-upload-${process.pid}.bin`);
writeFileSync(filePath, file);

// ---- the box ----

const box = await startUploadBox({ id: "u-bench", email: "bench@example.com", name: "Bench" }, SIZE);
const { base, uploads } = box;

function checkUpload(who) {
  const got = uploads.at(-1);
  if (!got || got.size !== SIZE || got.hash !== fileHash)
    throw new Error(`${who}: the box got ${got ? `${got.size} bytes, hash ${got.hash.slice(0, 12)}` : "no file part"}`);
}

// ---- memory: the peak resident size of a process, reset before each run ----

const status = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/status`, "utf8");
  } catch {
    return "";
  }
};
const kib = (pid, field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(status(pid))?.[1] ?? NaN);
const resetPeak = (pid) => {
  try {
    writeFileSync(`/proc/${pid}/clear_refs`, "5");
  } catch {
    /* an older kernel: the peak since start */
  }
};
const childrenOf = (pid) =>
  readdirSync("/proc")
    .filter((d) => /^\d+$/.test(d))
    .filter((d) => {
      try {
        return Number(readFileSync(`/proc/${d}/stat`, "utf8").replace(/^.*\) /s, "").split(" ")[1]) === pid;
      } catch {
        return false;
      }
    })
    .map(Number);
const commandOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
};
function watchMemory(pids) {
  const before = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, kib(pid, "VmRSS")]));
  for (const pid of Object.values(pids)) resetPeak(pid);
  return () => Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, ((kib(pid, "VmHWM") - before[k]) * 1024) / SIZE]));
}

// ---- the sides ----

// curl, the same form to the same box.
const runCurl = () =>
  new Promise((resolve, reject) => {
    const t0 = performance.now();
    const child = spawn("curl", ["-sS", "-o", "/dev/null", "-H", "Authorization: Bearer up",
                                 "-F", `file=@${filePath};type=application/octet-stream;filename=big.bin`, `${base}/v1/chat/uploads`]);
    child.on("error", reject);
    child.on("close", (code) => {
      if (code !== 0) return reject(new Error(`curl exited with ${code}`));
      checkUpload("curl");
      resolve({ time: performance.now() - t0 });
    });
  });

// orvik-dispatch, one process for every run, signed in once; the bytes as the page sends them.
const dispatch = startDispatch(dispatchBin, base, { prefix: "orvik-bench-upload-" });
await dispatch.signIn("bench@example.com", "pw");
const dispatchPid = Number(childrenOf(process.pid).find((pid) => commandOf(pid).startsWith("orvik-dispatch")));
const base64 = file.toString("base64");
const runDispatch = () =>
  new Promise((resolve, reject) => {
    const memory = watchMemory({ "orvik-dispatch": dispatchPid });
    const t0 = performance.now();
    const id = dispatch.call("chat_uploads_create", { filename: "big.bin", mime: "application/octet-stream", bytes: base64 }, (line) => {
      dispatch.done(id);
      if (!line.includes('"resolve"')) return reject(new Error(line.slice(0, 300)));
      const time = performance.now() - t0;
      checkUpload("orvik-dispatch");
      resolve({ time, memory: memory() });
    });
  });

const sides = { curl: runCurl, "orvik-dispatch": runDispatch };

// The real app: signed in, on the chat page; the file is made in the page once.
const webdriver = app ? await import("../tests/e2e/webdriver.mjs") : null;
let browser = null;
if (app) {
  progress("starting the app");
  browser = await webdriver.openSession({ port: driverPort, binary: app, scriptTimeout: 600000 });
  const url = new URL(base);
  await webdriver.value(browser, "box_manual_add", { host: url.hostname, port: Number(url.port), scheme: "http", publicHost: null, name: null });
  await webdriver.value(browser, "auth_password_login", { email: "bench@example.com", password: "pw" });
  await browser.execute(() => location.reload());
  await webdriver.pageLoaded(browser);
  await webdriver.waitFor(browser, () => !!document.querySelector('[data-slot="composer-file-input"]'), "the chat composer");
  const appPid = childrenOf(driverPid).find((pid) => commandOf(pid).startsWith("orvik"));
  const webPid = appPid && childrenOf(appPid).find((pid) => commandOf(pid).startsWith("WebKitWebProces"));
  if (!appPid || !webPid) throw new Error(`no app (${appPid}) or web process (${webPid}) under the driver ${driverPid}`);
  progress(`app ${appPid}, web process ${webPid}; making the file in the page`);
  await browser.execute((size) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 7 + (i >> 12)) & 0xff;
    window.__benchFile = new File([bytes], "big.bin", { type: "application/octet-stream" });
  }, SIZE);
  // The probes: the page's main thread by the shared timer probe (every long task delays one of
  // its timers), the shell's main thread by bare messages there and back, one after another.
  await browser.execute(installFrameProbe);
  await browser.execute(() => {
    const echo = window.webkit.messageHandlers.orvik_echo;
    let echoes = null;
    window.__uploadProbe = {
      start() {
        window.__bench.start();
        const mine = (echoes = []);
        void (async () => {
          while (echoes === mine) {
            const asked = performance.now();
            await echo.postMessage(1);
            mine.push(performance.now() - asked);
            await new Promise((r) => setTimeout(r, 5));
          }
        })();
      },
      stop() {
        const { lags } = window.__bench.stop();
        const out = { lag: Math.max(0, ...lags), echo: Math.max(0, ...echoes) };
        echoes = null;
        return out;
      },
    };
  });

  sides["app page"] = async () => {
    const memory = watchMemory({ app: appPid, "web process": webPid });
    const r = JSON.parse(
      await browser.execute(
        () =>
          new Promise((resolve, reject) => {
            const host = window.__ORVIK_IPC__;
            const post = host.post;
            const fetch = window.fetch;
            const toWorker = Worker.prototype.postMessage;
            window.__uploadProbe.start();
            let t0 = 0;
            let firstPiece = NaN;
            let pieces = 0;
            let toFileWorker = NaN;
            // The file's pieces the page sends itself (where no file worker starts): requests to
            // the shell's address for files; else the file handed to the file worker.
            window.fetch = function (url, init) {
              if (String(url).startsWith(host.files) && !pieces++) firstPiece = performance.now() - t0;
              return fetch.call(this, url, init);
            };
            Worker.prototype.postMessage = function (job, ...rest) {
              if (job?.blob && Number.isNaN(toFileWorker)) toFileWorker = performance.now() - t0;
              return toWorker.call(this, job, ...rest);
            };
            host.post = function (message) {
              const reply = post.call(this, message);
              const head = typeof message === "string" ? message.slice(0, 200) : JSON.stringify(message);
              if (head.includes('"cmd":"chat_uploads_create"')) {
                const command = performance.now() - t0;
                Promise.resolve(reply).then((text) => {
                  const time = performance.now() - t0;
                  const { lag, echo } = window.__uploadProbe.stop();
                  host.post = post;
                  window.fetch = fetch;
                  Worker.prototype.postMessage = toWorker;
                  const envelope = typeof text === "string" ? JSON.parse(text) : text;
                  if (!envelope.ok) return reject(new Error(JSON.stringify(envelope.error)));
                  resolve(JSON.stringify({ time, firstPiece, toFileWorker, command, pieces, lag, echo }));
                }, reject);
              }
              return reply;
            };
            const input = document.querySelector('[data-slot="composer-file-input"]');
            const files = new DataTransfer();
            files.items.add(window.__benchFile);
            if (window.__orvikUploadMarks) window.__orvikUploadMarks = [];
            t0 = performance.now();
            window.__uploadStart = performance.timeOrigin + t0;
            input.files = files.files;
            input.dispatchEvent(new Event("change", { bubbles: true }));
          }),
      ),
    );
    checkUpload("app page");
    if (shellTimes) r.timeline = await timelineOf(r);
    // The chip of this upload goes, so the next run starts from an empty composer.
    await browser.execute(() => {
      for (const b of document.querySelectorAll('button[aria-label^="Remove"]')) b.click();
    });
    return { ...r, memory: memory() };
  };
}

// The moments of the run just made, in ms from the file handed to the composer: the page's marks,
// the shell's (its file emptied for the next run) and the box's.
async function timelineOf(r) {
  // The file worker tells its marks once its last request is answered, which may come after the
  // command's answer.
  const [start, marks] = JSON.parse(
    await browser.execute(
      () =>
        new Promise((resolve) => {
          const until = performance.now() + 5000;
          const look = () => {
            if (window.__orvikUploadMarks.length || performance.now() > until)
              resolve(JSON.stringify([window.__uploadStart, window.__orvikUploadMarks]));
            else setTimeout(look, 10);
          };
          look();
        }),
    ),
  );
  const out = [];
  const piece = (what, at) => `${what} ${at / 1048576}`;
  for (const [what, at, when] of marks ?? []) out.push([piece(what, at), when - start]);
  for (const line of readFileSync(shellTimes, "utf8").split("\n").filter(Boolean)) {
    const [when, what, detail = ""] = line.split(" ");
    const at = /\/(\d+)$/.exec(detail)?.[1] ?? (/^\d+$/.test(detail) ? detail : null);
    out.push([at === null ? what : piece(what, Number(at)), Number(when) - start]);
  }
  writeFileSync(shellTimes, "");
  const box = uploads.at(-1).times;
  out.push(["box-head", box.head - start], ["box-first-bytes", box.first - start], ["box-end", box.end - start]);
  out.push(["page-command-posted", r.command], ["page-answer", r.time]);
  return out;
}

// The same probes with nothing to upload: what the machine's load alone gives them.
async function idleProbes() {
  return JSON.parse(
    await browser.execute(
      () =>
        new Promise((resolve) => {
          window.__uploadProbe.start();
          setTimeout(() => resolve(JSON.stringify(window.__uploadProbe.stop())), 5000);
        }),
    ),
  );
}

// ---- the runs ----

if (shellTimes) await browser?.execute(() => void (window.__orvikUploadMarks = []));
progress(`warming up (${MIB} MiB)`);
const warmUp = {};
for (const who of Object.keys(sides)) warmUp[who] = await sides[who]();
const plan = interleavedPlan(Object.keys(sides), ROUNDS, 1);
const results = [];
const idle = [];
for (const { kind, round } of plan) {
  progress(`round ${round + 1}: ${kind}`);
  results.push(await sides[kind]());
  if (browser && kind === "app page") idle.push(await idleProbes());
}

const times = results.map((r) => r.time);
const of = (kind, pick) => results.filter((_, i) => plan[i].kind === kind).map(pick);
console.log(`upload of ${MIB} MiB to a box on this machine, ${ROUNDS} rounds:`);
console.log(`  curl            ${fmt(median(of("curl", (r) => r.time)), 0)} ms`);
for (const who of Object.keys(sides).filter((k) => k !== "curl")) {
  const s = summarize(plan, times, who, "curl");
  console.log(`  ${who.padEnd(15)} ${fmt(s.of, 0)} ms; time ratio to curl ${formatRatio(s)}`);
  const memories = of(who, (r) => r.memory);
  for (const process of Object.keys(memories[0] ?? {}))
    console.log(`    peak memory of ${process}: ${fmt(median(memories.map((m) => m[process])), 2)} bytes per byte ` +
                `(largest ${fmt(Math.max(...memories.map((m) => m[process])), 2)})`);
  if (who === "app page") {
    console.log(`    longest page main-thread block: ${fmt(Math.max(...of(who, (r) => r.lag)), 0)} ms ` +
                `(median over runs ${fmt(median(of(who, (r) => r.lag)), 0)} ms)`);
    console.log(`    longest bare round trip to the shell's main thread: ${fmt(Math.max(...of(who, (r) => r.echo)), 0)} ms ` +
                `(median over runs ${fmt(median(of(who, (r) => r.echo)), 0)} ms)`);
    console.log(`    the same probes for 5 s with no upload (the machine's load alone): longest page block ` +
                `${fmt(Math.max(...idle.map((r) => r.lag)), 0)} ms, longest round trip ${fmt(Math.max(...idle.map((r) => r.echo)), 0)} ms`);
    console.log(`    the page's first upload (the warm-up run, not counted above): ${fmt(warmUp[who].time, 0)} ms`);
    const first = of(who, (r) => r.pieces)[0];
    const handed = first ? `first piece sent by the page ${fmt(median(of(who, (r) => r.firstPiece)), 0)} ms`
                         : `file handed to the file worker ${fmt(median(of(who, (r) => r.toFileWorker)), 0)} ms`;
    console.log(`    the page itself sent ${first} pieces beside the command (the file worker sends them where it starts); ` +
                `median times: upload command sent ${fmt(median(of(who, (r) => r.command)), 0)} ms, ` +
                `${handed}, its answer ${fmt(median(of(who, (r) => r.time)), 0)} ms`);
  }
}

if (shellTimes && browser) {
  // Each moment's median over the runs it came in, in the order of those medians.
  const timelines = of("app page", (r) => r.timeline ?? []);
  const by = new Map();
  for (const line of timelines) for (const [what, t] of line) by.set(what, [...(by.get(what) ?? []), t]);
  const rows = [...by].map(([what, ts]) => [what, median(ts), ts.length]).sort((a, b) => a[1] - b[1]);
  console.log(`    timeline of the app's uploads (ms from the file handed to the composer, medians over ${timelines.length} runs):`);
  for (const [what, t, n] of rows) console.log(`      ${fmt(t).padStart(7)}  ${what}${n < timelines.length ? ` (in ${n} runs)` : ""}`);
  const first = new Map(warmUp["app page"].timeline ?? []);
  console.log(`    the page's first upload: the file worker had the file at ${fmt(first.get("page-worker-got 0"))} ms, ` +
              `its first piece read at ${fmt(first.get("page-read 0"))} ms, at the shell at ${fmt(first.get("shell-post-arrived 0"))} ms`);
}
if (browser) await webdriver.endSession(browser);
dispatch.close();
box.close();
rmSync(filePath, { force: true });
process.exit(0);
