// What the page benchmarks share: the frame probe they run in the page, and Chromium as they
// start it.
import { chromium } from "../web/node_modules/playwright-core/index.mjs";

/**
 * Runs in the page: `window.__bench` with start() and stop() around a measured stretch (frame
 * intervals from requestAnimationFrame, and how late a zero timer runs: a long task holds both
 * back), frame() and sleep(ms). Gives the page's size.
 */
export function installFrameProbe() {
  const bench = (window.__bench = { frames: null, lags: null });
  bench.start = () => {
    bench.frames = [];
    bench.lags = [];
    let last = null;
    const tick = (t) => {
      if (!bench.frames) return;
      if (last !== null) bench.frames.push(t - last);
      last = t;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const probe = () => {
      if (!bench.lags) return;
      const asked = performance.now();
      setTimeout(() => {
        if (!bench.lags) return;
        bench.lags.push(performance.now() - asked);
        setTimeout(probe, 20);
      }, 0);
    };
    probe();
  };
  bench.stop = () => {
    const out = { frames: bench.frames, lags: bench.lags };
    bench.frames = bench.lags = null;
    return out;
  };
  bench.frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  bench.sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  return `${innerWidth} x ${innerHeight}`;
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
