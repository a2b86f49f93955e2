// The chat page in Chromium with the fake bridge: a streamed answer with reasoning, a tool call
// and sources, stop, the incognito banner and its dialog; screenshots in light and dark.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { messageRecord, threadRecord } from "../chat-records.mjs";
import { BOX, GRANT, callsOf, openPage, pageEnvironment, shot } from "./harness.mjs";

const env = pageEnvironment();

const at = { created_at: "2025-01-01T09:00:00Z" };
const thread = (id, name) => threadRecord(id, name, { ...at, updated_at: at.created_at });

const ANSWER_TEXT =
  "Let me check the forecast for Lisbon.\n\nShowers are likely on Saturday [1], clearing on Sunday [2]. Pack:\n\n" +
  "- a light waterproof jacket\n- shoes with grip for the cobbles\n- a small umbrella";

const message = (id, index, role, content, more = {}) => messageRecord(id, index, role, content, { thread_id: "t2", ...at, ...more });

const chatBox = {
  auth_ensure_fresh: [{ value: GRANT }],
  totp_enroll: [{ error: { code: "bad_request", message: "Two-factor is already on" } }],
  box_current: [{ value: BOX }],
  chat_list_threads: [{ value: { data: [thread("t1", "Weekend in Lisbon")], next_cursor: null } }],
  chat_capabilities: [{ value: { training: false, adapters: false, reasoning: true, search: true } }],
  chat_list_models: [
    {
      value: {
        data: [
          { id: "dizadado/orvik-large", owned_by: "orvik", input_modalities: ["text", "image", "file"] },
          { id: "dizadado/orvik-small", owned_by: "orvik", input_modalities: ["text"] },
          { id: "acme/chat-pro", owned_by: "acme", input_modalities: ["text", "image"] },
        ],
      },
    },
  ],
  chat_create_thread: [{ value: thread("t2", null) }],
  chat_stream_start: [{ value: "stream-1" }],
  chat_stream_stop: [{ value: null }],
  chat_list_messages: [
    {
      value: {
        data: [
          message("m1", 0, "user", "What should I pack for a rainy weekend in Lisbon?"),
          message("a1", 1, "assistant", ANSWER_TEXT, {
            reasoning_content: "They want a packing list for rain; check the forecast first.",
            tool_activity: [
              {
                call_id: "c1",
                name: "search_web",
                duration_seconds: 1.4,
                blocked: null,
                detail: "Lisbon weather this weekend",
                content_offset: 37,
                sources: [
                  { url: "https://www.ipma.example/lisboa", title: "Lisbon forecast – IPMA", index: 1 },
                  { url: "https://weather.example.com/pt/lisbon", title: "Lisbon, Portugal 10-day weather", index: 2 },
                ],
              },
            ],
          }),
        ],
        next_cursor: null,
      },
    },
  ],
  chat_completions: [{ value: { choices: [{ message: { content: "Packing for a rainy weekend" } }] } }],
  chat_update_thread: [{ value: thread("t2", "Packing for a rainy weekend") }],
  incognito_stream_start: [{ value: "stream-2" }],
};

/** Delivers stream events on the channel of the n-th stream start, as the shell does. */
async function emit(page, cmd, n, events) {
  await page.evaluate(
    ({ cmd, n, events }) => {
      const channel = window.__fakeCalls.filter((m) => m.cmd === cmd)[n].channel;
      window.__ORVIK_IPC__.deliver(JSON.stringify(events.map((m) => ({ c: channel, m }))));
    },
    { cmd, n, events },
  );
}

async function chatPage(scheme) {
  const opened = await openPage(env, chatBox, { path: "/chat", colorScheme: scheme });
  await opened.page.locator('[data-slot="chat-page"]').waitFor();
  await opened.page.waitForFunction(() => document.fonts.status === "loaded");
  return opened;
}

const ANSWER = [
  { type: "start", message_id: "a1" },
  { type: "reasoning", message_id: "a1", reasoning_content: "They want a packing list for rain; check the forecast first." },
  { type: "stream", message_id: "a1", content: "Let me check the forecast for Lisbon." },
  { type: "tool_start", message_id: "a1", tool_call_id: "c1", tool_name: "search_web" },
  {
    type: "tool_end",
    message_id: "a1",
    tool_call_id: "c1",
    duration_seconds: 1.4,
    detail: "Lisbon weather this weekend",
    sources: [
      { url: "https://www.ipma.example/lisboa", title: "Lisbon forecast – IPMA", index: 1 },
      { url: "https://weather.example.com/pt/lisbon", title: "Lisbon, Portugal 10-day weather", index: 2 },
    ],
  },
  {
    type: "stream",
    message_id: "a1",
    content: ANSWER_TEXT.slice(37),
  },
];

for (const scheme of ["light", "dark"]) {
  describe(`chat page (${scheme})`, () => {
    it("greets, sends, streams an answer with reasoning, a search and its sources, and titles the thread", async () => {
      const { page, context, errors } = await chatPage(scheme);
      await page.waitForFunction(() => !document.querySelector('[data-slot="greeting-caret"]'));
      await page.locator('[data-slot="composer-model"]:not([disabled])').waitFor();
      await shot(page, `chat-empty-${scheme}`);

      await page.locator('[data-slot="composer-model"]').click();
      await page.locator('[data-slot="model-popover"]').waitFor();
      await shot(page, `chat-model-menu-${scheme}`);
      await page.locator('[data-slot="composer-model"]').click();

      await page.locator('[data-slot="composer-input"]').fill("What should I pack for a rainy weekend in Lisbon?");
      await page.keyboard.press("Enter");
      await page.locator('[data-slot="message-list"]').waitFor();
      await page.waitForFunction(() => window.__fakeCalls.some((m) => m.cmd === "chat_stream_start"));
      const [start] = await callsOf(page, "chat_stream_start");
      assert.equal(start.args.threadId, "t2");
      assert.equal(start.args.modelId, "dizadado/orvik-large");
      await emit(page, "chat_stream_start", 0, ANSWER.slice(0, 1));
      await page.locator('[data-slot="waiting-text"]').waitFor();
      await shot(page, `chat-waiting-${scheme}`);

      await emit(page, "chat_stream_start", 0, ANSWER.slice(1, 4));
      await page.getByText("Searching the web").waitFor();
      await shot(page, `chat-streaming-${scheme}`);
      await emit(page, "chat_stream_start", 0, ANSWER.slice(4));
      await emit(page, "chat_stream_start", 0, [{ type: "end", message_id: "a1" }, { type: "done" }]);
      await page.getByLabel("Regenerate").waitFor();
      await page.locator('[data-slot="sources-toggle"]').click();
      await page.locator('[data-slot="tool-activity-toggle"]').click();
      await page.getByText("Thinking", { exact: true }).click();
      await shot(page, `chat-answer-${scheme}`);
      await page.waitForFunction(() => window.__fakeCalls.some((m) => m.cmd === "chat_update_thread"));
      const [rename] = await callsOf(page, "chat_update_thread");
      assert.deepEqual(rename.args, { id: "t2", name: "Packing for a rainy weekend" });
      assert.deepEqual(errors, []);
      await context.close();
    });

    it("stop ends the answer at once; the stop goes to the shell", async () => {
      const { page, context } = await chatPage(scheme);
      await page.locator('[data-slot="composer-input"]').fill("Tell me a long story");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__fakeCalls.some((m) => m.cmd === "chat_stream_start"));
      await emit(page, "chat_stream_start", 0, [
        { type: "start", message_id: "a1" },
        { type: "stream", message_id: "a1", content: "Once upon a time, in a city of seven hills," },
      ]);
      await page.locator('[data-slot="composer-stop"]').click();
      await page.locator('[data-slot="composer-send"]').waitFor();
      const [stop] = await callsOf(page, "chat_stream_stop");
      assert.deepEqual(stop.args, { streamId: "stream-1" });
      await context.close();
    });

    it("incognito: the banner, an answer, and the leave dialog", async () => {
      const { page, context, errors } = await chatPage(scheme);
      await page.locator('[data-slot="start-incognito"]').click();
      await page.locator('[data-slot="incognito-banner"]').waitFor();
      await page.waitForFunction(() => !document.querySelector('[data-slot="greeting-caret"]'));
      await shot(page, `chat-incognito-empty-${scheme}`);
      await page.locator('[data-slot="composer-input"]').fill("Draft a note to my landlord about the leak");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__fakeCalls.some((m) => m.cmd === "incognito_stream_start"));
      const [start] = await callsOf(page, "incognito_stream_start");
      assert.deepEqual(start.args.messages, [{ role: "user", content: "Draft a note to my landlord about the leak" }]);
      await emit(page, "incognito_stream_start", 0, [
        { type: "stream", content: "Dear Ms Costa,\n\nThe kitchen ceiling has been leaking since Tuesday. " },
        { type: "stream", content: "Could someone come and look at it this week?\n\nKind regards,\nAnn" },
        { type: "done" },
      ]);
      await page.getByLabel("Copy message").waitFor();
      await shot(page, `chat-incognito-${scheme}`);
      await page.getByRole("button", { name: "Leave" }).click();
      await page.getByText("Leave this incognito chat?").waitFor();
      await page.waitForTimeout(400); // the dialog's fade-in
      await shot(page, `chat-incognito-leave-${scheme}`);
      await page.getByRole("button", { name: "Discard and leave" }).click();
      await page.locator('[data-slot="incognito-banner"]').waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}
