// What a streamed answer leaves in the web process beside the same answer opened stored, in the
// real app's Markdown gallery (started by bench/markdown-memory.sh): an ordinary answer of about
// 80 KB and one of about 250 KB, streamed in 300 steps (each drawn before the next) or shown
// finished at once, then replaced by an empty answer, as when the user moves to an empty chat.
// Each sample runs in a fresh app; streamed and stored alternate within every round. Printed:
// the web process's resident memory at its peak and two seconds after the answer was left,
// medians over rounds, and the median per-round ratio of streamed to stored (see stats.mjs).
import { endSession, openSession, pollPage, sleep } from "../tests/e2e/webdriver.mjs";
import { webProcessMiB } from "../tests/e2e/lib.mjs";
import { answer } from "./ordinary-answer.mjs";
import { formatRatio, interleavedPlan, median, summarize } from "./stats.mjs";

const quick = process.env.ORVIK_BENCH_QUICK === "1";
const rounds = Number(process.env.ORVIK_BENCH_ROUNDS ?? (quick ? 1 : 3));
const STEPS = 300;

const idle = (browser) => pollPage(browser, () => window.__markdownIdle?.() && !!document.querySelector('[data-answer="extra"] [data-parse="current"]'), { what: "the answer drawn" });

async function sample(text, streamed) {
  const browser = await openSession();
  try {
    await browser.url("app://localhost/__e2e/markdown?e2e=1");
    await pollPage(browser, () => !!window.__showAnswer, { what: "the gallery" });
    await sleep(1000);
    const before = webProcessMiB();
    let peak = before;
    const sampler = setInterval(() => (peak = Math.max(peak, webProcessMiB())), 100);
    await browser.execute((t) => (window.__answerText = t), text);
    if (streamed) {
      for (let step = 1; step <= STEPS; step++) {
        const end = Math.round((text.length * step) / STEPS);
        await browser.execute((end) => window.__showAnswer(window.__answerText.slice(0, end), true), end);
        await idle(browser);
      }
    }
    await browser.execute(() => window.__showAnswer(window.__answerText, false));
    await idle(browser);
    await browser.execute(() => window.__showAnswer("", false));
    await sleep(2000);
    clearInterval(sampler);
    const after = webProcessMiB();
    return { before, peak: Math.max(peak, after), after };
  } finally {
    await endSession(browser);
  }
}

for (const kb of [80, 250]) {
  const text = answer(kb * 1024);
  const plan = interleavedPlan(["streamed", "stored"], rounds, 1);
  const after = [];
  const peak = [];
  for (const { round, kind } of plan) {
    const s = await sample(text, kind === "streamed");
    process.stderr.write(`${kb} KB round ${round + 1} ${kind}: before ${s.before} MiB, peak ${s.peak} MiB, after ${s.after} MiB\n`);
    after.push(s.after);
    peak.push(s.peak);
  }
  const left = summarize(plan, after, "streamed", "stored");
  const top = summarize(plan, peak, "streamed", "stored");
  const of = (xs, kind) => median(xs.filter((_, i) => plan[i].kind === kind));
  console.log(
    `${kb} KB answer (${text.length} chars): left behind streamed ${of(after, "streamed")} MiB, stored ${of(after, "stored")} MiB: ${formatRatio(left)}; ` +
      `peak streamed ${of(peak, "streamed")} MiB, stored ${of(peak, "stored")} MiB: ${formatRatio(top)}`,
  );
}
