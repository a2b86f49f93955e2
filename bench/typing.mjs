// Typing in the real app against the demo box (started by bench/typing.sh): the frame of a
// keystroke in each text field of the signed-in pages beside the chat composer's.
//
// A keystroke's frame: from the key event's time stamp (when the page got it) to the end of the
// first frame drawn after its input event (a task queued from that frame's animation callback
// runs once the frame's style, layout and paint are done). Keys are sent one at a time through
// WebDriver, as a person types, each after the last one's frame. Each block types KEYS
// characters into one field (the field emptied first); its figure is the median keystroke. The
// fields take turns in every round (interleaved, see stats.mjs); a field's result is the median
// over rounds of its ratio to the composer in the same round.
import { endSession, openSession, signInWithSidebar, sleep, waitFor } from "../tests/e2e/webdriver.mjs";
import { formatRatio, interleavedPlan, median, summarize } from "./stats.mjs";

const port = Number(process.env.ORVIK_BENCH_PORT);
const box = new URL(process.env.ORVIK_BENCH_BOX);
const quick = process.env.ORVIK_BENCH_QUICK === "1";
const ROUNDS = Number(process.env.ORVIK_BENCH_ROUNDS ?? (quick ? 3 : 9));
const KEYS = Number(process.env.ORVIK_BENCH_KEYS ?? 12);
const TEXT = "the quick brown fox jumps over a lazy dog ".repeat(4);
const fmt = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : "-");
const began = performance.now();
const progress = (what) => process.stderr.write(`[${fmt((performance.now() - began) / 1000)} s] ${what}\n`);

// Each field: the page it is on, how to find it, and what opens it there (if anything).
const FIELDS = {
  composer: { path: "/chat", selector: '[data-slot="composer-input"]' },
  "playground system prompt": { path: "/me/api-playground", selector: "#pg-system" },
  "playground user message": { path: "/me/api-playground", selector: "#pg-user" },
  "playground max tokens": { path: "/me/api-playground", selector: "#pg-max-tokens", digits: true },
  "box settings address": { path: "/settings/box", selector: "#box-address" },
  "API key name": { path: "/me/api-keys", selector: 'input[placeholder="Enter a name for this key"]', open: "Create API key" },
  "chat search": { path: "/chat", selector: 'input[placeholder="Search chats…"]', openLabel: "Search chats" },
};
const kinds = Object.keys(FIELDS);

// ---- in the page ----

// Also the part of it spent in the page's own handlers of the input event (the page draws its
// change there: React renders and commits a discrete event's update before the event ends).
function installKeyProbe() {
  const probe = (window.__typing = { times: [], scripts: [], pending: null, inputAt: null });
  document.addEventListener(
    "keydown",
    (e) => {
      probe.pending = e.timeStamp;
    },
    true,
  );
  window.addEventListener(
    "input",
    () => {
      if (probe.inputAt !== null) probe.scripts.push(performance.now() - probe.inputAt);
      probe.inputAt = null;
    },
    false,
  );
  window.addEventListener(
    "input",
    () => {
      const start = probe.pending;
      if (start === null) return;
      probe.pending = null;
      probe.inputAt = performance.now();
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => probe.times.push(performance.now() - start);
        channel.port2.postMessage(null);
      });
    },
    true,
  );
}

// ---- here ----

let browser;
const scriptTimes = Object.fromEntries(kinds.map((k) => [k, []]));

async function go(path) {
  await browser.execute((p) => {
    if (location.pathname === p) return;
    history.pushState(null, "", p);
    dispatchEvent(new PopStateEvent("popstate"));
  }, path);
}

async function field(kind) {
  const f = FIELDS[kind];
  await go(f.path);
  if (f.open) {
    await waitFor(browser, (t) => [...document.querySelectorAll("button")].some((b) => b.innerText.trim() === t), f.open, undefined, f.open);
    if (!(await browser.$(f.selector).isExisting())) await browser.$(`button=${f.open}`).click();
  }
  if (f.openLabel && !(await browser.$(f.selector).isExisting())) await browser.$(`button[aria-label="${f.openLabel}"]`).click();
  const el = await browser.$(f.selector);
  await el.waitForEnabled({ timeout: 120000 });
  await el.click();
  // emptied the way a person does, then left alone a moment
  await browser.keys(["Control", "a"]);
  await browser.keys("Backspace");
  await sleep(300);
  return el;
}

async function typeBlock(kind) {
  await field(kind);
  const text = FIELDS[kind].digits ? "1234567890".repeat(4) : TEXT;
  await browser.execute(() => {
    window.__typing.times = [];
    window.__typing.scripts = [];
    window.__typing.pending = null;
  });
  for (let i = 0; i < KEYS; i++) {
    // (the texts have no character twice in a row: this driver would merge the two keys)
    await browser.keys(text[i]);
    await browser.execute(
      (n) => new Promise((resolve) => {
        const check = () => (window.__typing.times.length >= n ? resolve() : setTimeout(check, 5));
        check();
      }),
      i + 1,
    );
  }
  const { times, scripts } = await browser.execute(() => ({ times: window.__typing.times.slice(), scripts: window.__typing.scripts.slice() }));
  // leave the field empty for the next block (the chat search would filter the list)
  await browser.keys(["Control", "a"]);
  await browser.keys("Backspace");
  scriptTimes[kind].push(...scripts);
  return times;
}

try {
  browser = await openSession({ port });
  await signInWithSidebar(browser, box, "ann@example.com", "orvik-demo-1");
  await waitFor(browser, () => !!document.querySelector('[data-slot="chat-page"]'), "the chat page");
  await browser.execute(installKeyProbe);
  // one warm-up block of each field: the pages' code loaded, the model list in
  for (const kind of kinds) await typeBlock(kind);

  const plan = interleavedPlan(kinds, ROUNDS, 1);
  const times = [];
  const all = Object.fromEntries(kinds.map((k) => [k, []]));
  for (const [i, { round, kind }] of plan.entries()) {
    const t = await typeBlock(kind);
    if (t.length !== KEYS) throw new Error(`${kind}: ${t.length} of ${KEYS} keystrokes measured`);
    times.push(median(t));
    all[kind].push(...t);
    if (i % kinds.length === kinds.length - 1) progress(`round ${round + 1} of ${ROUNDS}`);
  }

  const size = await browser.execute(() => `${innerWidth} x ${innerHeight}`);
  console.log(`A keystroke's frame, ms (the window ${size}; ${ROUNDS} rounds of ${KEYS} keys a field):`);
  console.log(`${"field".padEnd(28)} ${"median".padStart(8)} ${"max".padStart(8)} ${"script".padStart(8)}   ratio to the composer`);
  for (const kind of kinds) {
    const s = summarize(plan, times, kind, "composer");
    const ratio = kind === "composer" ? "" : formatRatio(s);
    const script = fmt(median(scriptTimes[kind]));
    console.log(`${kind.padEnd(28)} ${fmt(median(all[kind])).padStart(8)} ${fmt(Math.max(...all[kind])).padStart(8)} ${script.padStart(8)}   ${ratio}`);
  }
  console.log("(script: the median time in the page's handlers of a keystroke's input event)");
} finally {
  await endSession(browser);
}
