// How bounded and smooth the Markdown answers are in a real thread of the real app (started by
// bench/markdown-frames.sh): every hostile answer the real-app suite draws and the large ordinary
// ones, each opened in a thread of its own in the gallery's thread view (a question and the
// answer, as the chat page shows a stored thread). For each answer, in order:
//   floor      the engine's floor just before it: frame p95 of a plain column of 200 paragraphs
//              (no page code) scrolled 240 px a frame over the page, as bench/engine-floor.mjs
//              scrolls it;
//   first      the longest main-thread frame gap from opening the thread until every block is
//              drawn (and every diagram the answer draws);
//   scroll     frame p95 of the thread's own scroll box (its message list) scrolled 240 px a
//              frame for SCROLL_FRAMES (200) frames, from the bottom up, turning at the top and
//              at the bottom as often as it takes (a short answer gives as many frames), then
//              put back where it was; and that over the floor just before it (scroll/floor);
//   jump       the longest frame gap while the list is put at JUMPS (10) places spread over it,
//              from its end up to its top (as a user drags the scroll bar), three frames at each,
//              then put back where it was;
//   static     the same for the same drawing with no page code: the list's contents copied as
//              static markup into a box of the list's own classes over the whole window (the
//              page's style sheets apply; the thread view hidden meanwhile), scrolled as the
//              list was, then removed. The engine's own cost of scrolling that answer's drawing;
//   left       the longest frame gap from switching to another thread until the page is idle
//              with the answer gone;
//   again      the longest frame gap from coming back to the thread until it is drawn again
//              from what was kept of it;
//   peak       the web process's resident memory at its highest over first, scroll, jump, left and
//              again (sampled every 100 ms; not from the static copy until the memory it took
//              is given back), beside what it held just before the answer.
// In first, left and again, a frame still awaited when a stretch ends counts from the last one
// drawn, and the stretch ends two frames after the page reports it idle.
//
// One app per round: the web process is shared by the answers of a round, as a user's is by
// the threads they open (the parses it keeps, its heap), and its memory before each answer is
// printed as it goes; a new round starts a fresh app, so an answer never finds its own parse of
// an earlier round. The answers' order rotates by one from round to round (stats.mjs's plan), so
// each follows other answers in each round. Printed: one line per answer, each figure the median
// over rounds with its smallest and largest.
//
// ORVIK_BENCH_ROUNDS=N (3); ORVIK_BENCH_QUICK=1: one round of a few answers; ORVIK_BENCH_ONLY=<regex>:
// the answers whose names match; ORVIK_BENCH_FRAME_LOG=1: every frame gap of first, left and again
// printed in order as well (where in a drawing or a take-down a long frame falls);
// ORVIK_BENCH_NO_SCROLL=1: neither scroll, jump nor static (shown as "-"), for quicker rounds.
// Pin it to cores of its own (taskset) on an idle machine: the figures are the machine's as much
// as the page's.
import { readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { endSession, openSession, pollPage, sleep, webProcessMiB } from "../tests/e2e/lib.mjs";
import { HOSTILE_ANSWERS, TABLE_ANSWERS } from "../web/tests/hostile-answers.mjs";
import { answer as ordinaryAnswer } from "./ordinary-answer.mjs";
import { installFrameProbe, pageScroll } from "./page-probe.mjs";
import { interleavedPlan, median, quantile } from "./stats.mjs";

const quick = process.env.ORVIK_BENCH_QUICK === "1";
const frameLog = process.env.ORVIK_BENCH_FRAME_LOG === "1";
const noScroll = process.env.ORVIK_BENCH_NO_SCROLL === "1";
const rounds = Number(process.env.ORVIK_BENCH_ROUNDS ?? (quick ? 1 : 3));
const FLOOR_PARAGRAPHS = 200;
const FLOOR_STEP_PX = 240;
const SCROLL_FRAMES = 200;
const JUMPS = 10;

const ANSWERS = {
  ...HOSTILE_ANSWERS,
  ...TABLE_ANSWERS,
  // blocks of many nodes a unit: a list and a table of formulas past the answer's count of them
  "2,000 list items of 50 formulas": () => Array.from({ length: 2000 }, () => `- ${"$x$ ".repeat(50)}`).join("\n"),
  "a table of 64 columns and 2,000 rows of formulas": () =>
    `|${Array.from({ length: 64 }, (_, c) => ` c${c} `).join("|")}|\n|${"---|".repeat(64)}\n${Array.from({ length: 2000 }, () => `|${"$x$|".repeat(64)}`).join("\n")}`,
  // text the engine lays out at a hundred times its count: each line one run of nested brackets
  "1,000 lines of brackets nested 300 deep": () => Array.from({ length: 1000 }, () => `${"[".repeat(300)}x${"]".repeat(300)}`).join("\n\n"),
  "an ordinary answer of 250 KB": () => ordinaryAnswer(250 * 1024),
  // the largest drawn as one document, whatever it holds: some 4,700 blocks
  "an ordinary answer of 390 KB": () => ordinaryAnswer(390 * 1024),
};
const QUICK = [
  "a table of 64 columns and 2,000 rows",
  "20 flowcharts of 15 edges",
  "a 99 KB code block",
  "3,000 paragraphs of ten formulas",
  "nested list 400 deep",
  "an ordinary answer of 250 KB",
];
const only = process.env.ORVIK_BENCH_ONLY ? new RegExp(process.env.ORVIK_BENCH_ONLY) : null;
const names = Object.keys(ANSWERS).filter((n) => (only ? only.test(n) : !quick || QUICK.includes(n)));
if (!names.length) throw new Error("no answer matches ORVIK_BENCH_ONLY");

const began = performance.now();
const progress = (what) => process.stderr.write(`[${((performance.now() - began) / 1000).toFixed(0)} s] ${what}\n`);

// ---- what runs in the page ----

// Resolves once the page has drawn its frames on time (none over 50 ms) for half a second, or
// after ten seconds of trying on a machine too busy for that.
function settled(done) {
  const began = performance.now();
  let calm = began;
  let last = began;
  const tick = (t) => {
    if (t - last > 50) calm = t;
    last = t;
    if (t - calm >= 500 || t - began > 10_000) done();
    else requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

// The engine's floor: a plain column over the whole page, scrolled (pageScroll), then removed;
// its frame p95.
async function floorScroll(paragraphs, step, done) {
  const scroll = document.createElement("div");
  scroll.id = "scroll";
  Object.assign(scroll.style, { position: "fixed", inset: "0", overflowY: "auto", background: "white", zIndex: "1000" });
  const column = document.createElement("div");
  column.id = "column";
  Object.assign(column.style, {
    maxWidth: "768px",
    margin: "0 auto",
    padding: "16px",
    display: "flex",
    flexDirection: "column",
    gap: "8px",
    fontSize: "15px",
    lineHeight: "1.625",
    whiteSpace: "pre-wrap",
    overflowWrap: "break-word",
  });
  scroll.append(column);
  document.body.append(scroll);
  try {
    done(await window.__pageScroll(paragraphs, step));
  } finally {
    scroll.remove();
  }
}

// The thread's own scroll: its list scrolled `frames` frames from the bottom (scrollFromBottom),
// then put back where it was.
async function threadScroll(frames, step, done) {
  const list = document.querySelector('[data-testid="markdown-thread"] [data-slot="message-list"]');
  const at = list.scrollTop;
  try {
    done(await window.__bench.scrollFromBottom(list, step, frames));
  } finally {
    list.scrollTop = at;
  }
}

// The thread's list put at `jumps` places spread over it, from its end up (threadJumps): the
// longest frame gap, then put back where it was.
async function threadJumps(jumps, done) {
  const list = document.querySelector('[data-testid="markdown-thread"] [data-slot="message-list"]');
  const at = list.scrollTop;
  try {
    window.__bench.start();
    for (let j = jumps - 1; j >= 0; j--) {
      list.scrollTop = ((list.scrollHeight - list.clientHeight) * j) / Math.max(1, jumps - 1);
      for (let f = 0; f < 3; f++) await window.__bench.frame();
    }
    const r = window.__bench.stop();
    done(Math.round(Math.max(0, ...r.frames)));
  } finally {
    list.scrollTop = at;
  }
}

// The thread's drawing with no page code: the list's contents as static markup in a box of the
// list's classes over the whole window, the thread view hidden meanwhile; scrolled as the list
// is, then removed.
async function staticScroll(frames, step, done) {
  const thread = document.querySelector('[data-testid="markdown-thread"]');
  const list = thread.querySelector('[data-slot="message-list"]');
  const scroll = document.createElement("div");
  scroll.className = list.className;
  Object.assign(scroll.style, { position: "fixed", inset: "0", zIndex: "1000", background: getComputedStyle(thread).backgroundColor });
  scroll.innerHTML = list.firstElementChild.outerHTML;
  thread.style.visibility = "hidden";
  document.body.append(scroll);
  try {
    done(await window.__bench.scrollFromBottom(scroll, step, frames));
  } finally {
    // its nodes go with it now, not when the box's wrapper is collected
    scroll.replaceChildren();
    scroll.remove();
    thread.style.visibility = "";
  }
}

// Starts the frame probe, then does `what` to the thread view: "open" (the answer's thread),
// "other" (another thread) or "empty" (an empty chat).
function measure(what, id) {
  window.__bench.start();
  if (what === "open") window.__showThread(id, window.__answerText);
  else if (what === "other") window.__showThread(`${id}-other`, "Another thread's answer.");
  else window.__showThread(null);
}

// The frame probe stopped two frames after now: the frame gaps since it started, the last one
// still awaited counted from the last frame drawn (or from the start, none drawn).
function stopProbe(done) {
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      const now = performance.now();
      const r = window.__bench.stop();
      done([...r.frames, now - r.frameAt[r.frameAt.length - 1]].map(Math.round));
    }),
  );
}

// The longest frame gap of a stretch just ended (see stopProbe); all of them printed with frameLog.
async function stretchEnded(browser, name, what) {
  const gaps = await browser.executeAsync(stopProbe);
  if (frameLog) progress(`${name}, ${what}: frame gaps ${gaps.join(" ")}`);
  return Math.max(0, ...gaps);
}

// The thread view is idle and shows, in `state`: "drawn", `id`'s answer drawn; "other", the
// other thread's answer drawn and none of `id`'s; "empty", an empty chat.
function shown(id, state) {
  if (!window.__markdownIdle()) return false;
  const view = document.querySelector('[data-testid="markdown-thread"]');
  if (!view) return false;
  const drawn = (of) => !!view.querySelector(`[data-message-id="${of}-a"] [data-parse="current"] [data-slot="markdown"]`);
  if (state === "drawn") return drawn(id);
  if (state === "other") return drawn(`${id}-other`) && !view.querySelector(`[data-message-id="${id}-a"]`);
  return !!view.querySelector('[data-slot="empty-chat"]') && !view.querySelector("[data-message-id]");
}

// The diagrams drawn in `id`'s answer: their count, or with `atLeast`, whether there are as many.
function diagramsIn(id, atLeast) {
  const answer = document.querySelector(`[data-testid="markdown-thread"] [data-message-id="${id}-a"]`);
  const count = answer ? answer.querySelectorAll('[data-mermaid="ready"] svg').length : 0;
  return atLeast === undefined ? count : count >= atLeast;
}

const waitShown = (browser, id, state, what) => pollPage(browser, shown, { what, args: [id, state], timeout: 900_000 });

// The diagrams an answer draws are drawn one a frame after a pause: drawn, once none has come for
// two seconds (a diagram past the bounds stays as its code).
async function waitDiagrams(browser, id) {
  let count = -1;
  let since = Date.now();
  for (;;) {
    const now = await browser.execute(diagramsIn, id);
    if (now !== count) [count, since] = [now, Date.now()];
    else if (Date.now() - since >= 2000) return count;
    await sleep(100);
  }
}

async function measureAnswer(browser, name, id) {
  const text = ANSWERS[name]();
  const hasDiagrams = text.includes("```mermaid");
  const floor = await browser.executeAsync(floorScroll, FLOOR_PARAGRAPHS, FLOOR_STEP_PX);
  // The text reaches the page first: handing a large argument over WebDriver takes the page's
  // thread too, and is not the drawing measured here.
  await browser.execute((t) => (window.__answerText = t), text);
  await browser.executeAsync(settled);
  const before = webProcessMiB();
  let peak = before;
  let sampling = true;
  const sampler = setInterval(() => sampling && (peak = Math.max(peak, webProcessMiB())), 100);
  let r;
  try {
    await browser.execute(measure, "open", id);
    await waitShown(browser, id, "drawn", "the answer drawn");
    const diagrams = hasDiagrams ? await waitDiagrams(browser, id) : 0;
    const first = await stretchEnded(browser, name, "first");
    await browser.executeAsync(settled);
    const scroll = noScroll ? { frames: [NaN], height: 0 } : await browser.executeAsync(threadScroll, SCROLL_FRAMES, FLOOR_STEP_PX);
    await browser.executeAsync(settled);
    const jump = noScroll ? NaN : await browser.executeAsync(threadJumps, JUMPS);
    await browser.executeAsync(settled);
    // The copy is the bench's, not the page's: the peak leaves it out, until the web process is
    // back to what it held before it (or five seconds on).
    sampling = false;
    const held = webProcessMiB();
    const still = noScroll ? { frames: [NaN] } : await browser.executeAsync(staticScroll, SCROLL_FRAMES, FLOOR_STEP_PX);
    const copy = webProcessMiB() - held;
    for (const until = Date.now() + 5000; webProcessMiB() > held + 16 && Date.now() < until; ) await sleep(100);
    const kept = webProcessMiB() - held;
    sampling = true;
    await sleep(300);
    await browser.execute(measure, "other", id);
    await waitShown(browser, id, "other", "the other thread drawn");
    const left = await stretchEnded(browser, name, "left");
    await sleep(300);
    await browser.execute(measure, "open", id);
    await waitShown(browser, id, "drawn", "the answer drawn again");
    if (diagrams) await pollPage(browser, diagramsIn, { what: "the diagrams drawn again", args: [id, diagrams] });
    const again = await stretchEnded(browser, name, "again");
    r = {
      floor: quantile(floor.frames, 0.95),
      first,
      scroll: quantile(scroll.frames, 0.95),
      jump,
      still: quantile(still.frames, 0.95),
      height: scroll.height,
      copy,
      kept,
      left,
      again,
      before,
      diagrams,
    };
  } finally {
    clearInterval(sampler);
  }
  // an empty chat, and the text let go, before the next answer
  await browser.execute(() => {
    window.__showThread(null);
    window.__answerText = null;
  });
  await waitShown(browser, id, "empty", "the empty chat");
  return { ...r, peak };
}

// ---- the rounds ----

const cpus = (/^Cpus_allowed_list:\s*(.*)$/m.exec(readFileSync("/proc/self/status", "utf8")) ?? [])[1] ?? "?";
const load = () => loadavg().map((l) => l.toFixed(2)).join(" ");
progress(`${names.length} answers, ${rounds} rounds, on cores ${cpus}; load ${load()}`);
const plan = interleavedPlan(names, rounds, 1);
const results = new Map(names.map((n) => [n, []]));
let browser = null;
let round = -1;
for (const step of plan) {
  if (step.round !== round) {
    await endSession(browser);
    round = step.round;
    browser = await openSession();
    await browser.url("app://localhost/__e2e/markdown?e2e=1");
    await pollPage(browser, () => !!window.__showThread && !!window.__markdownIdle, { what: "the gallery" });
    // the probe and the shared scroll in the gallery's page
    await browser.execute(installFrameProbe);
    await browser.execute(`window.__pageScroll = ${pageScroll.toString()}`);
    await browser.executeAsync(settled);
  }
  const id = `t${round}-${names.indexOf(step.kind)}`;
  const r = await measureAnswer(browser, step.kind, id);
  results.get(step.kind).push(r);
  progress(
    `round ${round + 1}, ${step.kind}: web process ${r.before} MiB before, ${r.peak} MiB at most; ` +
      `first ${r.first} ms, left ${r.left} ms, again ${r.again} ms; floor p95 ${r.floor.toFixed(1)} ms` +
      (noScroll
        ? ""
        : `, scroll p95 ${r.scroll.toFixed(1)} ms, jumps ${r.jump} ms, static p95 ${r.still.toFixed(1)} ms over ${r.height} px (the copy ${r.copy} MiB, ${r.kept} MiB kept)`) +
      (r.diagrams ? `; ${r.diagrams} diagrams` : ""),
  );
}
await endSession(browser);

// ---- report ----

const cell = (xs, d = 0) => {
  if (xs.some(Number.isNaN)) return "-";
  const m = median(xs).toFixed(d);
  return xs.length > 1 ? `${m} (${Math.min(...xs).toFixed(d)}-${Math.max(...xs).toFixed(d)})` : m;
};
const COLUMNS = [
  ["first ms", (r) => r.first],
  ["again ms", (r) => r.again],
  ["left ms", (r) => r.left],
  ["jump ms", (r) => r.jump],
  ["peak MiB", (r) => r.peak],
  ["before MiB", (r) => r.before],
  ["floor p95 ms", (r) => r.floor, 1],
  ["scroll p95 ms", (r) => r.scroll, 1],
  ["static p95 ms", (r) => r.still, 1],
  ["scroll/floor", (r) => r.scroll / r.floor, 2],
];
const width = Math.max(...names.map((n) => n.length)) + 2;
const cellWidth = rounds > 1 ? 20 : 15;
console.log(
  `== Markdown answers in a real thread: longest frame gap first drawn, drawn again, left and jumped through; web process memory; ` +
    `engine floor, the thread scrolled and its drawing scrolled static (frame p95 of ${SCROLL_FRAMES} frames; ` +
    `scroll/floor per round) (${rounds} round${rounds > 1 ? "s" : ""}, medians (smallest-largest); one app per round, shared by its answers; cores ${cpus}; load ${load()})`,
);
console.log(`${"answer".padEnd(width)}${COLUMNS.map(([t]) => t.padStart(cellWidth)).join("")}`);
for (const name of names) {
  const rs = results.get(name);
  console.log(`${name.padEnd(width)}${COLUMNS.map(([, f, d]) => cell(rs.map(f), d).padStart(cellWidth)).join("")}`);
}
