// The web process's memory in the real app against a scripted orvik-devbox (started by
// memory.sh): threads of large answers opened one after another, an empty chat after each, the
// web process's resident memory read at every step. Printed, never asserted (what the engine
// gives back, and when, is its own).
// ORVIK_E2E_WRITE_SCRIPT=FILE writes the box's script there and stops.
import { readFileSync, writeFileSync } from "node:fs";
import { messageRecord, threadRecord } from "../../web/tests/chat-records.mjs";
import { HOSTILE_ANSWERS } from "../../web/tests/hostile-answers.mjs";
import { endSession, openSession, present, processesBelowDriver, runTests, signInWithSidebar, sleep, waitFor } from "./lib.mjs";

const USER = { id: "u-ann", email: "ann@example.com", name: "Ann Lee" };
const at = { created_at: "2025-03-01T09:00:00Z" };
const ANSWERS = (process.env.ORVIK_E2E_ANSWERS ?? [
  "a table of 64 columns and 2,000 rows",
  "8,000 one-line quotations",
  "100,000 short paragraphs",
  "2,000 list items with a sub-list each",
  "3,000 paragraphs of ten formulas",
  "a table of 1,000 columns and 150 rows",
  "a 320 KB answer of definitions",
  "a 99 KB code block",
].join(";")).split(";");
const ROUNDS = Number(process.env.ORVIK_E2E_ROUNDS ?? 2);
const threadId = (i) => `t-big-${i}`;

function script() {
  const thread = (id, name) => threadRecord(id, name, { user_id: USER.id, ...at, updated_at: at.created_at });
  return {
    routes: [
      {
        method: "POST",
        path: "/v1/auth/password/verify",
        body: { access_token: "e2e-access", refresh_token: "e2e-refresh", token_type: "Bearer", expires_in: 2592000, user: USER },
      },
      { path: "/v1/chat/threads", body: { data: ANSWERS.map((name, i) => thread(threadId(i), name)), next_cursor: null } },
      ...ANSWERS.map((name, i) => ({
        path: `/v1/chat/threads/${threadId(i)}/messages`,
        body: {
          data: [
            messageRecord(`${threadId(i)}-q`, 0, "user", `Show me ${name}.`, { thread_id: threadId(i), ...at }),
            messageRecord(`${threadId(i)}-a`, 1, "assistant", HOSTILE_ANSWERS[name](), { thread_id: threadId(i), ...at }),
          ],
          next_cursor: null,
        },
      })),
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

/** The web process's resident memory (MiB), all of it and its anonymous part. */
function webMemory() {
  const web = processesBelowDriver()
    .filter((p) => p.name.startsWith("WebKitWebProces"))
    .sort((a, b) => b.rss - a.rss)[0];
  if (!web) return { rss: 0, anon: 0 };
  const status = readFileSync(`/proc/${web.pid}/status`, "utf8");
  const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status)?.[1] ?? 0);
  return { rss: Math.round(kib("VmRSS") / 1024), anon: Math.round(kib("RssAnon") / 1024) };
}

/** Waits until the list has not changed for a few frames. */
const settled = () =>
  browser.execute(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    let last = "";
    for (let still = 0, i = 0; still < 10 && i < 3000; i++) {
      await frame();
      const list = document.querySelector('[data-slot="message-list"]');
      const now = list ? `${list.scrollHeight}:${list.dataset.waiting}:${document.querySelectorAll('[data-slot="markdown-pending"]').length}` : "none";
      still = now === last ? still + 1 : 0;
      last = now;
    }
  });

async function openThread(id) {
  await browser.$(`[data-thread="${id}"]`).click();
  await waitFor(
    browser,
    (id) =>
      document.querySelectorAll(`[data-slot="message-row"][data-message-id^="${id}-"]`).length === 2 &&
      document.querySelector('[data-slot="message-list"]')?.dataset.waiting === "0" &&
      [...document.querySelectorAll('[data-slot="message-content"]')].every((c) => c.dataset.parse === "current") &&
      !document.querySelector('[data-slot="markdown-pending"]'),
    "the thread drawn",
    900_000,
    id,
  );
  await settled();
}

async function emptyChat() {
  await browser.$('[data-nav-item="/chat"]').click();
  await waitFor(browser, () => !document.querySelector('[data-slot="message-row"]'), "an empty chat");
  await settled();
}

const log = [];
const MiB = (m) => `${m.rss} MiB (anonymous ${m.anon})`;

test("large answers opened one after another, an empty chat after each: the web process's memory at every step", async () => {
  await signInWithSidebar(browser, box, USER.email, "e2e-password");
  await present(browser, `[data-thread="${threadId(0)}"]`);
  await emptyChat();
  await sleep(2000);
  const baseline = webMemory();
  console.log(`     baseline (an empty chat): ${MiB(baseline)}`);
  let peakOfAll = 0;
  for (let round = 1; round <= ROUNDS; round++) {
    for (const [i, name] of ANSWERS.entries()) {
      let peak = webMemory().rss;
      const sampler = setInterval(() => (peak = Math.max(peak, webMemory().rss)), 100);
      try {
        await openThread(threadId(i));
        await sleep(1000);
      } finally {
        clearInterval(sampler);
      }
      const open = webMemory();
      await emptyChat();
      await sleep(2000);
      const after = webMemory();
      peakOfAll = Math.max(peakOfAll, peak);
      log.push({ round, name, peak, open: open.rss, after: after.rss });
      console.log(`     round ${round}, ${name}: at most ${peak} MiB, ${MiB(open)} open; then an empty chat: ${MiB(after)}`);
    }
  }
  await sleep(5000);
  const end = webMemory();
  console.log(`     at the end, an empty chat: ${MiB(end)} (baseline ${baseline.rss} MiB); the largest peak ${peakOfAll} MiB`);
  const rest = Number(process.env.ORVIK_E2E_REST_MS ?? 30_000);
  await sleep(rest);
  console.log(`     ${rest / 1000} s later: ${MiB(webMemory())}`);

});

const only = process.env.ORVIK_E2E_ONLY ? new RegExp(process.env.ORVIK_E2E_ONLY) : null;
await runTests("e2e-memory", only ? tests.filter((t) => only.test(t.name)) : tests, {
  start: async () => (browser = await openSession()),
  stop: () => endSession(browser),
  failShot: "memory-fail",
});
