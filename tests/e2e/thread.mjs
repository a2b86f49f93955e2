// Long threads in the real app against a scripted orvik-devbox (started by thread.sh): what a
// row holds stays as the view moves away and back, select all copies the whole thread (drawn or
// not yet), the keys that move the view get where they say in one press, and the view stays on
// what the reader looks at while what is below it grows.
// ORVIK_E2E_WRITE_SCRIPT=FILE writes the box's script there and stops.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { messageRecord, threadRecord } from "../../web/tests/chat-records.mjs";
import { endSession, openSession, present, runTests, screenshot, signInWithSidebar, sleep, waitFor } from "./lib.mjs";

const USER = { id: "u-ann", email: "ann@example.com", name: "Ann Lee" };
const at = { created_at: "2025-03-01T09:00:00Z" };
const SHORT = "t-150";
const LONG = "t-300";
const THOUSAND = "t-1000";
// A thread whose answer streams line by line, and one with a tall answer with its sources.
const LIVE = "t-live";
const LIVE_LINES = 600;
const SOURCES = "t-sources";
// A thread whose answer holds a code block too long for one frame, then a closing paragraph.
const CODE = "t-code";
const LONG_CODE = `Here is the log as code:\n\n\`\`\`python\n${Array.from({ length: 2150 }, (_, i) => `value_${i} = compute(${i}, "text")  # line ${i}`).join("\n")}\n\`\`\`\n\n[end] That is the whole log.`;
// The message of the short thread with a diagram, and the one with reasoning.
const DIAGRAM_AT = 7;
const REASONING_AT = 1;

// Each message names itself ([q12], [a12]) so that a copy of the thread can be checked whole.
const sentence = (n) =>
  ["The keeper trimmed the wick at dusk.", "Gulls wheeled over the reef.", "The tide came in grey against the rocks."][n % 3];
function threadMessages(id, count) {
  const data = [];
  for (let i = 0; i < count; i++) {
    const n = Math.floor(i / 2) + 1;
    const more = { thread_id: id, ...at };
    if (i % 2 === 0) {
      data.push(messageRecord(`${id}-m${i}`, i, "user", `[q${n}] Question ${n}: what happened on day ${n}?`, more));
      continue;
    }
    let content = `[a${n}] On day ${n}: ${sentence(n)} ${sentence(n + 1)}\n\n${sentence(n + 2)} The log was written up.`;
    if (id === SHORT && i === DIAGRAM_AT) content += "\n\n```mermaid\nflowchart LR\n  Dusk --> Wick --> Light\n```";
    if (i % 10 === 5) content += `\n\n| day | wind |\n|---|---|\n| ${n} | north |\n| ${n + 1} | west |`;
    if (id === SHORT && i === REASONING_AT) more.reasoning_content = "The first day: the keeper arrives.";
    data.push(messageRecord(`${id}-m${i}`, i, "assistant", content, more));
  }
  return { data, next_cursor: null };
}

const sse = (event, data, delay_ms = 0) => ({ event, data, delay_ms });
const liveLine = (n) => `Line ${n} of the log: the lamp burned steady through the watch.\n\n`;
const paragraphs = (from, count) =>
  Array.from({ length: count }, (_, i) => `Paragraph ${from + i}: ${sentence(i)} ${sentence(i + 1)} ${sentence(i + 2)}`).join("\n\n") + "\n\n";
const TALL_BEFORE = paragraphs(1, 40);
const TALL_AFTER = paragraphs(41, 30);
const SEARCH = {
  call_id: "c1",
  name: "search_web",
  duration_seconds: 1.1,
  blocked: null,
  detail: "lighthouse keepers' logs",
  content_offset: TALL_BEFORE.length,
  sources: Array.from({ length: 8 }, (_, i) => ({ url: `https://logs.example/keeper/${i + 1}`, title: `Keeper's log, volume ${i + 1}`, index: i + 1 })),
};

function script() {
  const thread = (id, name) => threadRecord(id, name, { user_id: USER.id, ...at, updated_at: at.created_at });
  return {
    routes: [
      {
        method: "POST",
        path: "/v1/auth/password/verify",
        body: { access_token: "e2e-access", refresh_token: "e2e-refresh", token_type: "Bearer", expires_in: 2592000, user: USER },
      },
      {
        path: "/v1/chat/threads",
        body: {
          data: [
            thread(SHORT, "A hundred and fifty messages"),
            thread(LONG, "Three hundred messages"),
            thread(THOUSAND, "A thousand messages"),
            thread(LIVE, "The log read aloud"),
            thread(SOURCES, "The keepers' logs"),
            thread(CODE, "The log as code"),
          ],
          next_cursor: null,
        },
      },
      { path: `/v1/chat/threads/${SHORT}/messages`, body: threadMessages(SHORT, 150) },
      { path: `/v1/chat/threads/${LONG}/messages`, body: threadMessages(LONG, 300) },
      { path: `/v1/chat/threads/${THOUSAND}/messages`, body: threadMessages(THOUSAND, 1000) },
      {
        method: "POST",
        path: `/v1/chat/threads/${LIVE}/messages`,
        events: [
          sse("start", { message_id: "live-a" }, 200),
          ...Array.from({ length: LIVE_LINES }, (_, i) => sse("stream", { message_id: "live-a", content: liveLine(i + 1) }, 40)),
          sse("end", { message_id: "live-a" }),
          sse("done", {}),
        ],
      },
      { path: `/v1/chat/threads/${LIVE}/messages`, body: threadMessages(LIVE, 2) },
      {
        path: `/v1/chat/threads/${SOURCES}/messages`,
        body: {
          data: [
            messageRecord("s-q", 0, "user", "What do the keepers' logs say?", { thread_id: SOURCES, ...at }),
            messageRecord("s-a", 1, "assistant", TALL_BEFORE + TALL_AFTER, { thread_id: SOURCES, ...at, tool_activity: [SEARCH] }),
          ],
          next_cursor: null,
        },
      },
      {
        path: `/v1/chat/threads/${CODE}/messages`,
        body: {
          data: [
            messageRecord("c-q", 0, "user", "Show me the log as code.", { thread_id: CODE, ...at }),
            messageRecord("c-a", 1, "assistant", LONG_CODE, { thread_id: CODE, ...at }),
          ],
          next_cursor: null,
        },
      },
      { path: "/v1/chat/capabilities", body: { data: { search: false, reasoning: true } } },
      { path: "/v1/models", body: { data: [{ id: "dizadado/orvik-large", owned_by: "orvik", input_modalities: ["text"] }] } },
      { path: "/v1/chat/uploads", body: { data: [], quota: null } },
    ],
  };
}

if (process.env.ORVIK_E2E_WRITE_SCRIPT) {
  writeFileSync(process.env.ORVIK_E2E_WRITE_SCRIPT, JSON.stringify(script()));
  process.exit(0);
}

const box = new URL(process.env.ORVIK_E2E_BOX);
const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

function assert(ok, what) {
  if (!ok) throw new Error(what);
}

/** The clipboard as another program reads it. */
const clipboard = () => execFileSync("xclip", ["-selection", "clipboard", "-o"], { encoding: "utf8", timeout: 20000 });

/** Where the list is, and whether the rows in view are drawn with nothing waiting in them. */
const view = () =>
  browser.execute(() => {
    const list = document.querySelector('[data-slot="message-list"]');
    const box = list.getBoundingClientRect();
    const rows = [...list.querySelectorAll('[data-slot="message-row"]')].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.bottom > box.top && b.top < box.bottom;
    });
    return {
      top: list.scrollTop,
      height: list.clientHeight,
      scrollHeight: list.scrollHeight,
      below: list.scrollHeight - list.scrollTop - list.clientHeight,
      following: list.dataset.following,
      first: rows[0]?.dataset.messageId,
      last: rows.at(-1)?.dataset.messageId,
      drawn: rows.length > 0 && rows.every((r) => r.dataset.drawn === "true" && !r.querySelector('[data-slot="markdown-pending"]')),
    };
  });

/** Waits until the list has not moved for a few frames (a scroll the browser animates has ended). */
const settled = () =>
  browser.execute(async () => {
    const list = document.querySelector('[data-slot="message-list"]');
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    let last = -1;
    for (let still = 0, i = 0; still < 5 && i < 600; i++) {
      await frame();
      const now = `${list.scrollTop}:${list.scrollHeight}`;
      still = now === last ? still + 1 : 0;
      last = now;
    }
  });

async function openThread(id, count) {
  await browser.$(`[data-thread="${id}"]`).click();
  await waitFor(
    browser,
    (n) => document.querySelectorAll('[data-slot="message-row"]').length === n && document.querySelector('[data-slot="message-list"]')?.dataset.waiting === "0",
    `the thread's ${count} rows drawn`,
    undefined,
    count,
  );
  await settled();
}

/** A key press on the list, as the user makes it once the list has been clicked. */
async function press(key) {
  await browser.keys([key]);
  await settled();
}

/** A click into the list's text (not on a control), so that the keys move the list. */
async function focusList() {
  await browser.execute(() => {
    const text = [...document.querySelectorAll('[data-slot="message-row"] [data-slot="message-text"]')].find((t) => {
      const b = t.getBoundingClientRect();
      return b.top > 0 && b.bottom < innerHeight;
    });
    text.setAttribute("data-e2e-click", "");
  });
  await browser.$("[data-e2e-click]").click();
  await browser.execute(() => document.querySelector("[data-e2e-click]")?.removeAttribute("data-e2e-click"));
}

test("a thread opens at its end, drawn; Home, Page Down, Page Up and End each get where they say in one press", async () => {
  await signInWithSidebar(browser, box, USER.email, "e2e-password");
  await present(browser, `[data-thread="${LONG}"]`);
  await openThread(LONG, 300);
  let v = await view();
  assert(v.below < 2 && v.last === `${LONG}-m299` && v.drawn, `opened: ${JSON.stringify(v)}`);
  screenshot("thread-end");
  await focusList();

  await press("Home");
  v = await view();
  assert(v.top === 0 && v.first === `${LONG}-m0` && v.drawn, `Home: ${JSON.stringify(v)}`);
  screenshot("thread-home");

  await press("PageDown");
  const down = await view();
  assert(down.top > v.height / 2 && down.top <= v.height && down.drawn, `Page Down from the top: ${JSON.stringify(down)}`);
  await press("PageUp");
  v = await view();
  assert(v.top === 0 && v.drawn, `Page Up back: ${JSON.stringify(v)}`);

  await press("End");
  v = await view();
  assert(v.below < 2 && v.last === `${LONG}-m299` && v.drawn, `End from the top, one press: ${JSON.stringify(v)}`);
  // Back to the top and End again: the same.
  await press("Home");
  await press("End");
  v = await view();
  assert(v.below < 2 && v.last === `${LONG}-m299`, `End again: ${JSON.stringify(v)}`);
});

test("an opened Thinking section stays open after the view went to the end and back", async () => {
  await openThread(SHORT, 150);
  await focusList();
  await press("Home");
  const row = `[data-message-id="${SHORT}-m${REASONING_AT}"]`;
  await browser.$(`${row} [data-slot="reasoning-block"] button`).click();
  await present(browser, `${row} [data-slot="reasoning-text"]`);
  await focusList();
  await press("End");
  assert((await view()).last === `${SHORT}-m149`, "not at the end");
  await press("Home");
  const open = await browser.execute(
    (row) => ({
      text: document.querySelector(`${row} [data-slot="reasoning-text"]`)?.textContent ?? null,
      expanded: document.querySelector(`${row} [data-slot="reasoning-block"] button`)?.getAttribute("aria-expanded"),
    }),
    row,
  );
  assert(open.text === "The first day: the keeper arrives." && open.expanded === "true", `the section after the round trip: ${JSON.stringify(open)}`);
  screenshot("thread-thinking-open");
});

test("a drawn diagram scrolled away and back is drawn at once", async () => {
  const row = `[data-message-id="${SHORT}-m${DIAGRAM_AT}"]`;
  await browser.execute((row) => document.querySelector(row).scrollIntoView({ block: "center" }), row);
  await waitFor(browser, (row) => !!document.querySelector(`${row} [data-mermaid="ready"] svg`), "the diagram drawn", undefined, row);
  await browser.execute((row) => (document.querySelector(`${row} [data-mermaid="ready"]`).__e2eDrawing = true), row);
  await browser.execute(() => {
    const list = document.querySelector('[data-slot="message-list"]');
    list.scrollTop = list.scrollHeight;
  });
  await settled();
  // Back, and looked at in the first frame drawn there.
  const seen = await browser.execute(async (row) => {
    document.querySelector(row).scrollIntoView({ block: "center" });
    await new Promise((r) => requestAnimationFrame(r));
    const ready = document.querySelector(`${row} [data-mermaid="ready"]`);
    const svg = ready?.querySelector("svg")?.getBoundingClientRect();
    return {
      same: !!ready?.__e2eDrawing,
      pending: !!document.querySelector(`${row} [data-mermaid="pending"]`),
      height: svg?.height ?? 0,
    };
  }, row);
  assert(seen.same && !seen.pending && seen.height > 20, `the diagram scrolled back: ${JSON.stringify(seen)}`);
  await sleep(200);
  screenshot("thread-diagram-back");
});

test("select all and copy take every message of a 150-message thread, in order", async () => {
  await focusList();
  await press("End");
  // xclip stays to serve what it put there: its output is not waited for.
  execFileSync("xclip", ["-selection", "clipboard", "-i"], { input: "nothing yet", stdio: ["pipe", "ignore", "ignore"], timeout: 20000 });
  await browser.keys(["Control", "a"]);
  await browser.keys(["Control", "c"]);
  let copied = "";
  for (let i = 0; i < 100 && !copied.includes("[q1]"); i++) {
    await sleep(100);
    copied = clipboard();
  }
  const names = [...copied.matchAll(/\[([qa])(\d+)\]/g)].map((m) => m[1] + m[2]);
  const want = [];
  for (let n = 1; n <= 75; n++) want.push(`q${n}`, `a${n}`);
  assert(names.join(" ") === want.join(" "), `copied ${names.length} of 150 messages: ${names.slice(0, 12).join(" ")} … ${names.slice(-6).join(" ")}`);
  assert(copied.includes("The log was written up."), "the answers' text is not in the copy");
  // The selection outlives the view moving over it.
  await press("Home");
  await press("End");
  const kept = await browser.execute(() => {
    const s = getSelection().toString();
    return [s.includes("[q1]"), s.includes("[a75]")];
  });
  assert(kept.join() === "true,true", `the selection after moving the view: ${kept}`);
  screenshot("thread-selected");
});

/** Scrolls the list up by `by` px as a turn of the wheel does: the wheel event, then the scroll, in one go. */
const wheelUp = (by) =>
  browser.execute(async (by) => {
    const list = document.querySelector('[data-slot="message-list"]');
    list.dispatchEvent(new WheelEvent("wheel", { deltaY: -100, bubbles: true }));
    list.scrollTop -= by;
    for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));
  }, by);

/** The paragraph of the last answer at the list's top line, and how far below that line its top is. */
const lineAtTop = () =>
  browser.execute(() => {
    const list = document.querySelector('[data-slot="message-list"]');
    const top = list.getBoundingClientRect().top;
    const lines = [...document.querySelectorAll('[data-slot="message-row"]:last-child [data-slot="markdown"] p')];
    const at = lines.find((p) => p.getBoundingClientRect().bottom > top);
    return { text: at?.textContent.split(":")[0] ?? null, offset: at ? Math.round(at.getBoundingClientRect().top - top) : null, lines: lines.length, following: list.dataset.following };
  });

test("scrolled up inside an answer that still streams, the line read stays where it is as lines arrive below", async () => {
  await openThread(LIVE, 2);
  const input = await browser.$('[data-slot="composer-input"]');
  await input.waitForEnabled();
  await input.setValue("Read me the log.");
  await browser.keys("Enter");
  await waitFor(browser, () => document.querySelectorAll('[data-slot="message-row"]:last-child [data-slot="markdown"] p').length >= 60, "60 lines of the answer");
  await wheelUp(400);
  const read = await lineAtTop();
  assert(read.following === "false" && read.text?.startsWith("Line "), `scrolled up: ${JSON.stringify(read)}`);
  // Forty lines more below, while the reader stays.
  await waitFor(browser, (n) => document.querySelectorAll('[data-slot="message-row"]:last-child [data-slot="markdown"] p').length >= n, "40 more lines", undefined, read.lines + 40);
  const later = await lineAtTop();
  assert(
    later.text === read.text && Math.abs(later.offset - read.offset) <= 1 && later.following === "false",
    `the line at the top after 40 more lines: ${JSON.stringify(later)}, before: ${JSON.stringify(read)}`,
  );
  screenshot("thread-reading-while-streaming");
  await browser.$('[data-slot="composer-stop"]').click();
  await waitFor(browser, () => !document.querySelector('[data-slot="composer-stop"]'), "the stream stopped");
});

test("opening Sources in a tall answer leaves the toggle where the reader clicked it", async () => {
  await openThread(SOURCES, 2);
  await waitFor(browser, () => document.querySelectorAll('[data-slot="message-list"] [data-slot="markdown"] p').length >= 70, "the whole answer drawn");
  await settled();
  // The toggle to the middle of the view, the answer's top well above it.
  const by = await browser.execute(() => {
    const box = document.querySelector('[data-slot="message-list"]').getBoundingClientRect();
    return box.top + box.height / 2 - document.querySelector('[data-slot="sources-toggle"]').getBoundingClientRect().top;
  });
  await wheelUp(by);
  await settled();
  const where = () =>
    browser.execute(() => {
      const list = document.querySelector('[data-slot="message-list"]');
      const box = list.getBoundingClientRect();
      const toggle = document.querySelector('[data-slot="sources-toggle"]');
      const row = toggle.closest('[data-slot="message-row"]').getBoundingClientRect();
      return {
        toggle: Math.round(toggle.getBoundingClientRect().top - box.top),
        row: Math.round(row.top - box.top),
        open: toggle.getAttribute("aria-expanded"),
        following: list.dataset.following,
      };
    });
  const before = await where();
  assert(before.row < -200 && before.toggle > 100 && before.following === "false", `the toggle in view, the answer's top above it: ${JSON.stringify(before)}`);
  await browser.$('[data-slot="sources-toggle"]').click();
  await present(browser, '[data-slot="source-item"]');
  await settled();
  const after = await where();
  assert(after.open === "true" && Math.abs(after.toggle - before.toggle) <= 1, `the toggle after opening: ${JSON.stringify(after)}, before: ${JSON.stringify(before)}`);
  screenshot("thread-sources-open");
});

test("select all and copy right after a 1,000-message thread opens take every message, each once, in order", async () => {
  await browser.$(`[data-thread="${THOUSAND}"]`).click();
  const opened = Date.now();
  await present(browser, `[data-message-id="${THOUSAND}-m999"][data-drawn="true"]`);
  execFileSync("xclip", ["-selection", "clipboard", "-i"], { input: "nothing yet", stdio: ["pipe", "ignore", "ignore"], timeout: 20000 });
  await focusList();
  await browser.keys(["Control", "a"]);
  await browser.keys(["Control", "c"]);
  const waiting = await browser.execute(() => document.querySelector('[data-slot="message-list"]').dataset.waiting);
  let copied = "";
  for (let i = 0; i < 100 && !copied.includes("[q1]"); i++) {
    await sleep(100);
    copied = clipboard();
  }
  const names = [...copied.matchAll(/\[([qa])(\d+)\]/g)].map((m) => m[1] + m[2]);
  const want = [];
  for (let n = 1; n <= 500; n++) want.push(`q${n}`, `a${n}`);
  assert(
    names.join(" ") === want.join(" "),
    `copied ${names.length} of 1000 messages (${waiting} rows not drawn at the copy): ${names.slice(0, 8).join(" ")} … ${names.slice(-6).join(" ")}`,
  );
  console.log(`  (rows not drawn yet when copied: ${waiting})`);
  // printed, not asserted (it depends on the machine): how long every row took to be drawn
  await waitFor(browser, () => document.querySelector('[data-slot="message-list"]').dataset.waiting === "0", "every row drawn");
  console.log(`  (every row of the thread drawn ${Date.now() - opened} ms after it was opened, the copy included)`);
});

test("a thread opened again with a code block too long for a frame opens at its end, the block drawn whole over frames", async () => {
  const endInView = () =>
    browser.execute(() => {
      const list = document.querySelector('[data-slot="message-list"]');
      const last = [...list.querySelectorAll('[data-message-id="c-a"] p')].find((p) => p.textContent.startsWith("[end]"));
      const box = list.getBoundingClientRect();
      const at = last?.getBoundingClientRect();
      return {
        below: list.scrollHeight - list.scrollTop - list.clientHeight,
        following: list.dataset.following,
        endShown: !!at && at.top >= box.top && at.bottom <= box.bottom,
        lines: list.querySelector('[data-message-id="c-a"] pre')?.textContent.split("\n").filter((l) => l.startsWith("value_")).length ?? 0,
        pending: !!list.querySelector('[data-message-id="c-a"] [data-slot="markdown-pending"]'),
      };
    });
  const drawnWhole = async (what) => {
    await waitFor(browser, () => window.__markdownIdle?.() !== false && !document.querySelector('[data-message-id="c-a"] [data-slot="markdown-pending"]') && !!document.querySelector('[data-message-id="c-a"] pre'), what, 120_000);
    await settled();
    const v = await endInView();
    assert(v.lines === 2150 && !v.pending && v.endShown && v.below < 2 && v.following === "true", `${what}: ${JSON.stringify(v)}`);
  };
  // the longest gap between frames from now until `stop` (printed, not asserted: it depends on the machine)
  const watchFrames = () =>
    browser.execute(() => {
      const g = (window.__threadGaps = { last: performance.now(), longest: 0, running: true });
      const tick = (t) => {
        g.longest = Math.max(g.longest, t - g.last);
        g.last = t;
        if (g.running) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
  const stop = () =>
    browser.execute(() => {
      window.__threadGaps.running = false;
      return Math.round(window.__threadGaps.longest);
    });
  await openThread(SOURCES, 2);
  await watchFrames();
  await openThread(CODE, 2);
  await drawnWhole("the answer drawn first");
  const first = await stop();
  await openThread(SOURCES, 2);
  // opened again: its parse and the drawings that fit a frame are kept; the long block grows
  // over frames again, and the view keeps to the thread's end all along
  await watchFrames();
  await openThread(CODE, 2);
  await drawnWhole("the answer drawn again");
  console.log(`  (longest frame gap: opened ${first} ms, opened again ${await stop()} ms)`);
  screenshot("thread-long-code-again");
});

const only = process.env.ORVIK_E2E_ONLY ? new RegExp(process.env.ORVIK_E2E_ONLY) : null;
await runTests("e2e-thread", only ? tests.filter((t, i) => i === 0 || only.test(t.name)) : tests, {
  start: async () => {
    browser = await openSession();
    await browser.setTimeout({ script: 60000 });
  },
  stop: () => endSession(browser),
  failShot: "thread-fail",
});
