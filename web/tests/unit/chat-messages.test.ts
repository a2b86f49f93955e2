import { describe, expect, it } from "vitest";
import type { ChatStreamEvent, MessageView } from "../../chat/api";
import {
  applyChatEvent,
  fallbackTitle,
  mergeLocalReplies,
  parseToolName,
  titleFromCompletion,
  titleRequest,
  titleSource,
  toChatMessage,
  type ChatMessage,
} from "../../chat/messages";

const user = (id: string, content = id): ChatMessage => ({ id, role: "user", content, isStreaming: false });
const reply = (id: string, content = id, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  id,
  role: "assistant",
  content,
  isStreaming: false,
  ...extra,
});
const run = (events: ChatStreamEvent[], start: ChatMessage[] = [user("u1", "hi")]) =>
  events.reduce(applyChatEvent, start);

describe("stream events to messages", () => {
  it("a whole answer: start, reasoning, text around a tool call, end, done", () => {
    const out = run([
      { type: "start", message_id: "a1" },
      { type: "reasoning", message_id: "a1", reasoning_content: "Let me " },
      { type: "reasoning", message_id: "a1", reasoning_content: "look." },
      { type: "stream", message_id: "a1", content: "Checking" },
      { type: "tool_start", message_id: "a1", tool_call_id: "c1", tool_name: "search_web" },
      {
        type: "tool_end",
        message_id: "a1",
        tool_call_id: "c1",
        duration_seconds: 1.5,
        detail: "otters",
        sources: [
          { url: "https://a.example/x", title: "A", index: 1 },
          { url: "https://b.example/y", title: "B", index: null },
        ],
      },
      { type: "stream", message_id: "a1", content: " done." },
      { type: "tool_start", message_id: "a1", tool_call_id: "c2", tool_name: "read_webpages", content_offset: 3 },
      { type: "tool_blocked", message_id: "a1", tool_name: "export_file" },
      { type: "end", message_id: "a1" },
    ]);
    expect(out).toEqual([
      user("u1", "hi"),
      {
        id: "a1",
        role: "assistant",
        content: "Checking done.",
        reasoningContent: "Let me look.",
        isStreaming: false,
        tools: [
          {
            callId: "c1",
            name: "search_web",
            contentOffset: 8,
            durationSeconds: 1.5,
            detail: "otters",
            sources: [
              { url: "https://a.example/x", title: "A", index: 1 },
              { url: "https://b.example/y", title: "B" },
            ],
          },
          { callId: "c2", name: "read_webpages", contentOffset: 3 },
          { callId: "blocked-export_file-2", name: "export_file", blocked: true, contentOffset: 14 },
        ],
      },
    ]);
  });

  it.each<[string, ChatStreamEvent[]]>([
    ["an event for a message not in the list", [{ type: "stream", message_id: "zz", content: "x" }]],
    ["a stream event without its text", [{ type: "stream", message_id: "a1", content: "" }]],
    ["a stream event without a message id", [{ type: "stream", content: "x" }]],
    ["a second start with the same id", [{ type: "start", message_id: "a1" }]],
    ["tool_end of a call never started", [{ type: "tool_end", message_id: "a1", tool_call_id: "nope", duration_seconds: 1 }]],
    ["tool_start without its name", [{ type: "tool_start", message_id: "a1", tool_call_id: "c9" }]],
    // a type the native side does not forward, as a channel's JSON would bring it
    ["an unknown type", [JSON.parse('{"type":"progress","message_id":"a1"}')]],
  ])("%s changes nothing", (_, events) => {
    const start = [user("u1"), reply("a1", "so far", { isStreaming: true })];
    expect(run(events, start)).toBe(start);
  });

  it("done without a message id finishes every streaming message; with one, only that one", () => {
    const start = [reply("a0", "x", { isStreaming: true }), user("u1"), reply("a1", "y", { isStreaming: true })];
    expect(run([{ type: "done", message_id: "a1" }], start).map((m) => m.isStreaming)).toEqual([true, false, false]);
    expect(run([{ type: "done" }], start).map((m) => m.isStreaming)).toEqual([false, false, false]);
  });
});

describe("mergeLocalReplies", () => {
  const fresh = [user("u1"), reply("a1"), user("u2")];
  it.each<[string, ChatMessage[], ChatMessage[], string[]]>([
    ["nothing local: the fresh page", [user("u1"), reply("a1")], fresh, ["u1", "a1", "u2"]],
    [
      "a reply the box lacks stays in its turn",
      [user("x1"), reply("a1"), user("x2"), reply("local", "kept")],
      fresh,
      ["u1", "a1", "u2", "local"],
    ],
    ["a blank local reply disappears", [user("x1"), reply("a1"), user("x2"), reply("blank", "  \n")], fresh, ["u1", "a1", "u2"]],
    [
      "a turn-0 reply goes before the first user message",
      [reply("early", "hello"), user("x1")],
      fresh,
      ["early", "u1", "a1", "u2"],
    ],
    [
      "a middle turn goes before the user message that opens the next one",
      [user("x1"), reply("mid", "m"), user("x2")],
      [user("u1"), user("u2")],
      ["u1", "mid", "u2"],
    ],
    [
      "replies of a later turn than the fresh page holds are dropped",
      [user("x1"), user("x2"), user("x3"), reply("late", "l")],
      [user("u1")],
      ["u1"],
    ],
    [
      "kept replies keep their order",
      [user("x1"), reply("r1", "1"), reply("r2", "2")],
      [user("u1")],
      ["u1", "r1", "r2"],
    ],
  ])("%s", (_, shown, freshList, ids) => {
    expect(mergeLocalReplies(shown, freshList).map((m) => m.id)).toEqual(ids);
  });
});

describe("titles", () => {
  const completion = (content: unknown) => ({ choices: [{ message: { content } }] });
  it.each<[unknown, string]>([
    [completion('"Otters and their habits"'), "Otters and their habits"],
    [completion("  `Planning   the\nweek`  "), "Planning the week"],
    [completion("'Quoted'"), "Quoted"],
    [completion("UNTITLED"), ""],
    [completion(' "untitled" '), ""],
    [completion(42), ""],
    [{ choices: [] }, ""],
    [null, ""],
    [completion("x".repeat(70)), "x".repeat(60) + "…"],
    [completion("a".repeat(59) + " b"), "a".repeat(59) + "…"],
  ])("titleFromCompletion(%j) = %j", (reply, title) => {
    expect(titleFromCompletion(reply)).toBe(title);
  });

  it.each([
    ["  Plan   my\tweek  ", "Plan my week"],
    ["", ""],
    [" \n ", ""],
    ["w".repeat(48), "w".repeat(48)],
    ["w".repeat(47) + " xyz", "w".repeat(47) + "…"],
  ])("fallbackTitle(%j) = %j", (source, title) => {
    expect(fallbackTitle(source)).toBe(title);
  });

  it("titles a files-only first message from the first 1000 characters of the answer", () => {
    expect(titleSource("(attached files)", "a".repeat(1500))).toBe("a".repeat(1000));
    expect(titleSource("Plan my week", "answer")).toBe("Plan my week");
  });

  it("asks for a short title with the chosen model", () => {
    expect(titleRequest("m1", "Plan my week")).toEqual({
      model: "m1",
      messages: [
        {
          role: "system",
          content:
            "Generate a concise 3-6 word title summarising this message. Reply with ONLY the title text - no quotes, no trailing punctuation.",
        },
        { role: "user", content: "Plan my week" },
      ],
      max_tokens: 24,
      temperature: 0.3,
    });
  });
});

describe("records", () => {
  it("maps a MessageView, leaving out what is empty or null", () => {
    const view: MessageView = {
      id: "m1",
      thread_id: "t1",
      index: 3,
      role: "assistant",
      content: "Hi",
      reasoning_content: null,
      model_id: null,
      is_streaming: false,
      streaming_status: null,
      feedback: null,
      attachment_ids: [],
      tool_activity: [
        {
          call_id: "c1",
          name: "search_web",
          duration_seconds: 0.25,
          blocked: null,
          sources: [{ url: "https://x.example", title: "X", index: null }],
          detail: null,
          content_offset: 0,
        },
        { call_id: "c2", name: "t", duration_seconds: null, blocked: true, sources: null, detail: "d", content_offset: null },
      ],
      created_at: "2025-01-01T00:00:00Z",
    };
    expect(toChatMessage(view)).toEqual({
      id: "m1",
      role: "assistant",
      content: "Hi",
      isStreaming: false,
      createdAt: "2025-01-01T00:00:00Z",
      index: 3,
      tools: [
        { callId: "c1", name: "search_web", durationSeconds: 0.25, contentOffset: 0, sources: [{ url: "https://x.example", title: "X" }] },
        { callId: "c2", name: "t", blocked: true, detail: "d" },
      ],
    });
  });

  it.each([
    ["github__create_issue", { external: true, connection: "github", label: "create_issue" }],
    ["__hidden", { external: false, label: "__hidden" }],
    ["search_web", { external: false, label: "search_web" }],
    ["a__b__c", { external: true, connection: "a", label: "b__c" }],
  ])("parseToolName(%j)", (name, parsed) => {
    expect(parseToolName(name)).toEqual(parsed);
  });
});
