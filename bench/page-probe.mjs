// What the page benchmarks share: the frame probe they run in the page, the plain column the
// engine floor scrolls, and Chromium as they start it.
import { chromium } from "../web/node_modules/playwright-core/index.mjs";

/**
 * Runs in the page: `window.__bench` with start() and stop() around a measured stretch, frame(),
 * sleep(ms), scrollTopAndBack(box, step, frames) and scrollFromBottom(box, step, frames). Gives
 * the page's size.
 *
 * Two measures of the main thread: frame intervals from requestAnimationFrame, and how late a
 * timer runs after its due time. A timer is always pending (each one asks for the next when it
 * runs), so any task that holds the main thread, whenever it starts, delays one timer by about
 * its length: every long task shows in `lags`. stop() also gives when each frame callback ran
 * (`frameAt`, one more than the intervals: the first is when start() ran) and when each timer ran
 * (`lagAt`; the timer was due its delay before).
 * `period`: how often the timer probe asks for a timer (ms).
 */
export function installFrameProbe(period = 10) {
  const bench = (window.__bench = { frames: null, lags: null });
  bench.start = () => {
    const frames = (bench.frames = []);
    const frameAt = (bench.frameAt = []);
    const lags = (bench.lags = []);
    const lagAt = (bench.lagAt = []);
    // the first interval counts from now: what the stretch's own call does at once (a thread
    // shown renders in a task before the first frame) holds that frame back too
    let last = performance.now();
    frameAt.push(last);
    const tick = (t) => {
      if (bench.frames !== frames) return;
      frames.push(Math.max(0, t - last));
      // when the callback ran (a frame's time stamp may be when it began, before a long task)
      frameAt.push(performance.now());
      last = t;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const next = () => {
      const due = performance.now() + period;
      setTimeout(() => {
        if (bench.lags !== lags) return;
        const now = performance.now();
        lags.push(Math.max(0, now - due));
        lagAt.push(now);
        next();
      }, period);
    };
    next();
  };
  bench.stop = () => {
    const out = { frames: bench.frames, frameAt: bench.frameAt, lags: bench.lags, lagAt: bench.lagAt };
    bench.frames = bench.lags = bench.frameAt = bench.lagAt = null;
    return out;
  };
  bench.frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  bench.sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // scrolls `box` `step` px a frame from where it is up to the top and back down, a frame at
  // either end moving nothing; with `frames`, that many frames each moving it, turning at either
  // end as often as it takes (a box that cannot scroll spends them standing)
  bench.scrollTopAndBack = async (box, step, frames) => {
    let dir = -1;
    for (let n = 0; frames === undefined || n < frames; n++) {
      const before = box.scrollTop;
      box.scrollTop = before + dir * step;
      const moved = box.scrollTop !== before;
      if (!moved && frames !== undefined) {
        dir = -dir;
        box.scrollTop = before + dir * step;
      }
      await bench.frame();
      if (!moved && frames === undefined) {
        if (dir > 0) return;
        dir = 1;
      }
    }
  };
  // `box` scrolled to its bottom, then up and back (scrollTopAndBack) under the probe: the
  // probe's figures, the time and the box's height
  bench.scrollFromBottom = async (box, step, frames) => {
    box.scrollTop = box.scrollHeight;
    await bench.frame();
    await bench.frame();
    bench.start();
    const t0 = performance.now();
    await bench.scrollTopAndBack(box, step, frames);
    return { ms: performance.now() - t0, height: box.scrollHeight, ...bench.stop() };
  };
  return `${innerWidth} x ${innerHeight}`;
}

/**
 * Runs in the page after installFrameProbe: a static column (the page's #column in its scroll box
 * #scroll) of `paragraphs` paragraphs of about three sentences, scrolled from the bottom to the
 * top and back, `step` px a frame (as bench/chat.mjs scrolls the thread). The engine's floor.
 */
export async function pageScroll(paragraphs, step) {
  const bench = window.__bench;
  const scroll = document.getElementById("scroll");
  const column = document.getElementById("column");
  const sentences = [
    "The keeper climbed the stair at dusk and trimmed the wick before the light went up.",
    "Gulls wheeled over the reef while the tide came in grey against the rocks below.",
    "In the log he wrote the wind's direction, the ships that passed and the oil that was left.",
    "A supply boat came every other week when the sea allowed it, which was not often in winter.",
    "From the gallery he could count eleven lights along the coast on a clear night.",
  ];
  const list = [];
  for (let i = 0; i < paragraphs; i++) {
    const p = document.createElement("p");
    p.textContent = `${i + 1}. ${sentences[i % 5]} ${sentences[(i + 2) % 5]} ${sentences[(i + 4) % 5]}`;
    list.push(p);
  }
  column.replaceChildren(...list);
  return bench.scrollFromBottom(scroll, step);
}

/**
 * Runs in the page after installFrameProbe: the probe's own check. Blocks the main thread
 * `count` times for `blockMs`, at irregular moments `gapMs` to twice that apart, and counts the
 * blocks each measure saw (a frame interval or a timer's delay that spans most of the block).
 */
export async function pageProbeCheck(count, blockMs, gapMs) {
  const bench = window.__bench;
  await bench.frame();
  bench.start();
  const blocks = [];
  for (let i = 0; i < count; i++) {
    await bench.sleep(gapMs + ((i * 37) % gapMs));
    const s = performance.now();
    while (performance.now() - s < blockMs);
    blocks.push([s, performance.now()]);
  }
  await bench.sleep(gapMs);
  const r = bench.stop();
  // Seen: two frames in a row, or a timer's due time and its run, on either side of most of the block.
  const slack = blockMs / 5;
  const byFrames = ([s, e]) => r.frameAt.some((at, i) => i > 0 && at >= e && r.frameAt[i - 1] <= s + slack);
  const byTimer = ([s, e]) => r.lagAt.some((at, i) => at >= e && at - r.lags[i] <= s + slack);
  return { blocks: count, frames: blocks.filter(byFrames).length, timer: blocks.filter(byTimer).length };
}

/** Headless Chromium (CHROMIUM_PATH, else the system's), without its background work. */
export const launchChromium = () =>
  chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });

/** Chromium's evaluate passes one argument: a page function wrapped to take it spread. */
export const spread = (fn) => new Function("args", `return (${fn.toString()})(...(Array.isArray(args) ? args : [args]));`);
