// What the web engine itself costs for the kinds of frame the chat page draws, with no page
// code at all: plain DOM in a column like the chat's, in WebKit's MiniBrowser and in Chromium
// (started by bench/engine-floor.sh). Three cases: an idle page; words streamed into the last
// paragraph about 1,000 a second with the scroll box kept at the bottom; and a static column of
// 1,000 paragraphs scrolled to the top and back, 240 px a frame. The frames are measured as in
// bench/chat.mjs (requestAnimationFrame intervals, and how late a zero timer runs). The sides
// run interleaved over several rounds; each figure is the median over rounds, with the ratio of
// WebKit to Chromium and its spread (see stats.mjs).
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endSession, openSession, pollPage } from "../tests/e2e/webdriver.mjs";
import { installFrameProbe, launchChromium, pageProbeCheck, pageScroll, spread } from "./page-probe.mjs";
import { servePage } from "./page-server.mjs";
import { formatRatio, interleavedPlan, median, quantile, summarize } from "./stats.mjs";

const quick = process.env.ORVIK_BENCH_QUICK === "1";
const rounds = Number(process.env.ORVIK_BENCH_ROUNDS ?? (quick ? 1 : 3));
const miniBrowser = process.env.ORVIK_MINIBROWSER;
const miniPort = Number(process.env.ORVIK_BENCH_MINI_PORT);
const IDLE_S = 4;
const STREAM_S = 16;
const WORDS_PER_S = 1000;
const WORDS_PER_PARAGRAPH = 120;
const PARAGRAPHS = 1000;
const STEP_PX = 240;
// The probe's own check, once per browser: main-thread blocks it must all see.
const CHECK_BLOCKS = 20;
const CHECK_BLOCK_MS = 300;
const CHECK_GAP_MS = 200;

const fmt = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : "-");
const began = performance.now();
const progress = (what) => process.stderr.write(`[${fmt((performance.now() - began) / 1000)} s] ${what}\n`);

// The chat's column: 768 px at most, 15 px text, line height 1.625, paragraphs 8 px apart; the
// scroll box fills the window.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>engine floor</title><style>
html, body { margin: 0; height: 100%; }
body { font-family: ui-sans-serif, system-ui, sans-serif; }
#scroll { height: 100vh; overflow-y: auto; }
#column { max-width: 768px; margin: 0 auto; padding: 16px; }
#column p { margin: 0 0 8px; font-size: 15px; line-height: 1.625; white-space: pre-wrap; overflow-wrap: break-word; }
</style></head><body><div id="scroll"><div id="column"></div></div></body></html>
`;

// ---- what runs in the page (the same functions in both browsers; the probe from page-probe.mjs) ----

async function pageIdle(seconds) {
  const bench = window.__bench;
  document.getElementById("column").replaceChildren();
  await bench.frame();
  bench.start();
  await bench.sleep(seconds * 1000);
  return bench.stop();
}

// Words arrive on a timer at `perSecond` (paced by the clock, however late the timer runs);
// each frame appends what has arrived to the last paragraph, starts a new paragraph every
// `perParagraph` words and keeps the scroll box at the bottom, as the chat follows an answer.
async function pageStream(seconds, perSecond, perParagraph) {
  const bench = window.__bench;
  const scroll = document.getElementById("scroll");
  const column = document.getElementById("column");
  column.replaceChildren();
  const vocabulary =
    "the keeper climbed the stair at dusk and trimmed the wick while gulls wheeled over the reef and the tide came in grey against the rocks below".split(" ");
  let arrived = 0;
  let shown = 0;
  let paragraph = null;
  await bench.frame();
  bench.start();
  const t0 = performance.now();
  const due = () => Math.floor(((performance.now() - t0) * perSecond) / 1000);
  const timer = setInterval(() => (arrived = due()), 4);
  let on = true;
  const draw = () => {
    if (!on) return;
    while (shown < arrived) {
      if (!paragraph || shown % perParagraph === 0) {
        paragraph = document.createElement("p");
        paragraph.append("");
        column.append(paragraph);
      }
      const upto = Math.min(arrived, (Math.floor(shown / perParagraph) + 1) * perParagraph);
      let text = "";
      for (; shown < upto; shown++) text += (shown % perParagraph ? " " : "") + vocabulary[shown % vocabulary.length];
      paragraph.firstChild.appendData(text);
    }
    scroll.scrollTop = scroll.scrollHeight;
    requestAnimationFrame(draw);
  };
  requestAnimationFrame(draw);
  await bench.sleep(seconds * 1000);
  on = false;
  clearInterval(timer);
  return { words: shown, paragraphs: column.childElementCount, ...bench.stop() };
}

// ---- the browsers ----

const pageDir = mkdtempSync(join(tmpdir(), "orvik-engine-floor-"));
writeFileSync(join(pageDir, "index.html"), PAGE);
const server = await servePage(pageDir);
const pageUrl = `http://127.0.0.1:${server.address().port}/`;

async function openChromium() {
  const browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  return {
    load: async () => {
      await page.goto(pageUrl);
      await page.waitForSelector("#column", { state: "attached" });
      return page.evaluate(installFrameProbe);
    },
    run: (fn, ...args) => page.evaluate(spread(fn), args),
    close: () => browser.close(),
  };
}

async function openMini() {
  const browser = await openSession({ port: miniPort, binary: miniBrowser, scriptTimeout: 600000, ready: false });
  await browser.setWindowSize(1280, 720).catch(() => undefined);
  let sized = false;
  const load = async () => {
    await browser.url(pageUrl);
    await pollPage(browser, () => document.readyState === "complete" && !!document.getElementById("column"), {
      what: "MiniBrowser's page",
      every: 50,
    });
    return browser.execute(installFrameProbe);
  };
  return {
    load: async () => {
      if (!sized) {
        // The window holds the browser's toolbar too: grown by it, so the page is 1280 x 720.
        sized = true;
        const [w, h] = await browser.execute(() => [innerWidth, innerHeight]).catch(() => [1280, 720]);
        if (w !== 1280 || h !== 720) await browser.setWindowSize(1280 + 1280 - w, 720 + 720 - h).catch(() => undefined);
      }
      return load();
    },
    run: (fn, ...args) => browser.execute(fn, ...args),
    close: () => endSession(browser),
  };
}

// ---- the rounds ----

const open = { mini: miniBrowser && miniPort ? openMini : null, chromium: openChromium };
const kinds = Object.keys(open).filter((k) => open[k]);
if (!kinds.includes("mini")) progress("no MiniBrowser: Chromium only");
const plan = interleavedPlan(kinds, rounds, 1);
const sessions = {};
const results = [];
const checks = [];
const settle = () => new Promise((r) => setTimeout(r, 500));
for (const { round, kind } of plan) {
  progress(`round ${round + 1}: ${kind}`);
  sessions[kind] ??= await open[kind]();
  const s = sessions[kind];
  // A fresh page for every case.
  const size = await s.load();
  if (round === 0) progress(`${kind}: the page is ${size} px`);
  await settle();
  const idle = await s.run(pageIdle, IDLE_S);
  await s.load();
  await settle();
  const stream = await s.run(pageStream, STREAM_S, WORDS_PER_S, WORDS_PER_PARAGRAPH);
  await s.load();
  await settle();
  const scroll = await s.run(pageScroll, PARAGRAPHS, STEP_PX);
  results.push({ round, kind, idle, stream, scroll });
  if (round === 0) {
    await s.load();
    await settle();
    checks.push({ kind, ...(await s.run(pageProbeCheck, CHECK_BLOCKS, CHECK_BLOCK_MS, CHECK_GAP_MS)) });
  }
}
for (const s of Object.values(sessions)) await s.close();
server.close();
rmSync(pageDir, { recursive: true, force: true });

// ---- report ----

const CASES = ["idle", "stream", "scroll"];
const figures = (r) => {
  const f = {};
  for (const c of CASES) {
    const { frames, lags } = r[c];
    f[`${c}Frames`] = frames.length;
    f[`${c}P50`] = median(frames);
    f[`${c}P95`] = quantile(frames, 0.95);
    f[`${c}Max`] = Math.max(...frames);
    f[`${c}Long`] = frames.filter((x) => x > 50).length;
    f[`${c}LagP95`] = quantile(lags, 0.95);
  }
  f.streamWords = r.stream.words;
  f.scrollHeight = r.scroll.height;
  return f;
};
const all = results.map((r) => ({ ...r, f: figures(r) }));
const med = (kind, key) => median(all.filter((r) => r.kind === kind).map((r) => r.f[key]));
const ratioOf = kinds.length === 2 ? ["mini", "chromium"] : null;
const row = (label, key, unit = "ms", d = 1) => {
  const cells = kinds.map((k) => `${fmt(med(k, key), d)}${unit}`.padStart(12));
  let ratio = "";
  if (ratioOf) {
    // A count that is zero in some round of either side has no ratio worth printing.
    if (all.some((r) => !(r.f[key] > 0))) ratio = "-";
    else ratio = formatRatio(summarize(plan, all.map((r) => r.f[key]), ...ratioOf));
  }
  console.log(`${label.padEnd(40)}${cells.join("")}${ratioOf ? "   " + ratio : ""}`);
};
const mode = process.env.WEBKIT_DISABLE_COMPOSITING_MODE === "1" ? "WebKit compositing off" : "WebKit compositing on";
console.log(`== engine floor: plain DOM, no page code, 1280 x 720 (${rounds} rounds, medians; ${mode})`);
console.log(`${"".padEnd(40)}${kinds.map((k) => k.padStart(12)).join("")}${ratioOf ? "   mini / chromium" : ""}`);
const titles = {
  idle: `idle ${IDLE_S} s`,
  stream: `stream ${WORDS_PER_S} words/s, ${STREAM_S} s`,
  scroll: `scroll ${PARAGRAPHS} paragraphs`,
};
for (const c of CASES) {
  row(`${titles[c]}: frames`, `${c}Frames`, "", 0);
  row(`${titles[c]}: frame p50`, `${c}P50`);
  row(`${titles[c]}: frame p95`, `${c}P95`);
  row(`${titles[c]}: longest frame`, `${c}Max`);
  row(`${titles[c]}: frames over 50 ms`, `${c}Long`, "", 0);
  row(`${titles[c]}: timer delay p95`, `${c}LagP95`);
}
row("stream: words shown", "streamWords", "", 0);
row("scroll: column height", "scrollHeight", " px", 0);
for (const c of checks)
  console.log(`probe check, ${c.kind}: of ${c.blocks} blocks of ${CHECK_BLOCK_MS} ms, the frame intervals saw ${c.frames}, the timer delays ${c.timer}`);
if (process.env.ORVIK_BENCH_DETAIL)
  for (const r of all) {
    const at = (frames) => frames.map((f, i) => `${i}:${Math.round(f)}`).filter((_, i) => frames[i] > 50).join(" ");
    console.log(`${r.kind} round ${r.round + 1}: frames over 50 ms (index:ms): ${CASES.map((c) => `${c} ${at(r[c].frames)}`).join("; ")}`);
  }
