import { describe, expect, it, vi } from "vitest";
import type { ReactNode } from "react";
import { act, renderHook } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../../shell/command";
import { useIncognitoChat } from "../../chat/incognito";
import { BOX_UNREACHABLE } from "../../chat/chat-error";
import { boxKeys } from "../../box/api";
import { useCloseRequested } from "../../chat/close-requested";
import { installChatBox, settle } from "./chat-fake-box";
import { callsOf, installFakeIpc } from "./fake-ipc";

const previews: Record<string, unknown> = {
  notes: { data: { filename: "notes.txt", text: "Buy milk.", truncated: false } },
  long: { data: { filename: "book.txt", text: "Chapter 1", truncated: true } },
  scan: { data: { filename: "scan.pdf", text: "", truncated: false } },
  unnamed: { data: { filename: "", text: null } },
  gone: null,
};

function box() {
  return installChatBox({
    chat_uploads_preview: (args) => {
      const id = String(args.id);
      if (id === "broken") throw { code: "upstream_error", message: "boom" };
      return previews[id];
    },
    chat_uploads_delete_permanent: (args) => {
      if (args.id === "notes") throw { code: "network_error", message: "down" };
      return null;
    },
  });
}

async function mount(b = box(), model: string | null = "m1", search = false) {
  const client = createQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  const hook = renderHook(({ m, s }) => useIncognitoChat(m, s), { initialProps: { m: model, s: search }, wrapper });
  return { b, hook, chat: () => hook.result.current };
}

describe("useIncognitoChat", () => {
  it("puts the attached files' text into the model's message, then deletes each file for good", async () => {
    const { b, chat } = await mount();
    await act(() => chat().sendMessage("  Summarise these  ", ["notes", "long", "scan", "unnamed", "gone", "broken"]));
    const [start] = b.calls("incognito_stream_start");
    const modelText =
      "Summarise these" +
      "\n\n--- notes.txt ---\nBuy milk." +
      "\n\n--- book.txt ---\nChapter 1\n[The file is longer than this; the rest was cut.]" +
      "\n\n--- scan.pdf ---\n[No readable text could be extracted from this file.]" +
      "\n\n--- attachment ---\n[No readable text could be extracted from this file.]" +
      "\n\n--- attachment ---\n[No readable text could be extracted from this file.]" +
      "\n\n[The user attached a file, but it could not be read.]";
    expect(start).toEqual({ messages: [{ role: "user", content: modelText }], modelId: "m1", enableSearch: false });
    const [user, assistant] = chat().messages;
    expect(user).toMatchObject({
      role: "user",
      content: "Summarise these",
      modelContent: modelText,
      attachmentNames: ["notes.txt", "book.txt", "scan.pdf", "attachment", "attachment", "attachment"],
    });
    expect(user.id).toMatch(/^inc-user-[0-9a-f-]{36}$/);
    expect(assistant).toMatchObject({ role: "assistant", content: "", isStreaming: true });
    expect(assistant.id).toMatch(/^inc-assistant-/);
    expect(b.calls("chat_uploads_delete_permanent").map((c) => c.id)).toEqual([
      "notes",
      "long",
      "scan",
      "unnamed",
      "gone",
      "broken",
    ]);
  });

  it("sends only files; the history carries what the model saw", async () => {
    const { b, chat } = await mount();
    await act(() => chat().sendMessage("   ", ["notes"]));
    expect(chat().messages[0]).toMatchObject({ content: "", modelContent: "\n\n--- notes.txt ---\nBuy milk." });
    await b.emit(0, { type: "reasoning", reasoning_content: "hmm" }, { type: "stream", content: "Milk." }, { type: "done" });
    expect(chat().isStreaming).toBe(false);
    expect(chat().messages[1]).toMatchObject({ content: "Milk.", isStreaming: false });
    expect(chat().messages[1].reasoningContent).toBeUndefined();
    await act(() => chat().sendMessage("And then?"));
    expect(b.calls("incognito_stream_start")[1].messages).toEqual([
      { role: "user", content: "\n\n--- notes.txt ---\nBuy milk." },
      { role: "assistant", content: "Milk." },
      { role: "user", content: "And then?" },
    ]);
    await act(() => chat().sendMessage("")); // nothing to send
    await act(() => chat().sendMessage("while streaming")); // still streaming
    expect(b.calls("incognito_stream_start")).toHaveLength(2);
  });

  it("tool calls, an error event, and a failed start", async () => {
    const b = installChatBox({
      incognito_stream_start: (_a, m) => {
        if (b.streams.length) throw { code: "unauthorized", message: "Authentication required" };
        b.streams.push(m.channel as number);
        return "s1";
      },
    });
    const { chat } = await mount(b, null, true);
    await act(() => chat().sendMessage("hi"));
    expect(b.calls("incognito_stream_start")[0]).toMatchObject({ modelId: null, enableSearch: true });
    await b.emit(
      0,
      { type: "stream", content: "Looking" },
      { type: "tool_start", tool_call_id: "c1", tool_name: "search_web" },
      { type: "tool_end", tool_call_id: "c1", duration_seconds: 2, sources: [{ url: "https://x.example", title: "X" }] },
      { type: "error" },
    );
    expect(chat().messages[1].tools).toEqual([
      { callId: "c1", name: "search_web", contentOffset: 7, durationSeconds: 2, sources: [{ url: "https://x.example", title: "X" }] },
    ]);
    expect(chat().error).toBe("The response failed.");
    expect(chat().isStreaming).toBe(false);
    expect(chat().messages[1]).toMatchObject({ content: "Looking", isStreaming: false });
    await act(() => chat().sendMessage("again"));
    expect(chat().error).toBe("Authentication required");
    // No empty answer is left behind.
    expect(chat().messages.slice(2).map((m) => [m.role, m.content, m.isStreaming])).toEqual([["user", "again", false]]);
  });

  it("a box that cannot be reached says so, leaves no empty answer, and the text goes once the box answers", async () => {
    const b = box();
    const client = createQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const hook = renderHook(() => useIncognitoChat("m1"), { wrapper });
    await act(() => hook.result.current.sendMessage("hi"));
    await b.emit(0, {
      type: "error",
      error_code: "transport",
      error: "Request failed: Failed to connect to 127.0.0.1 port 3000 after 0 ms: Couldn't connect to server",
    });
    expect(hook.result.current.error).toBe(BOX_UNREACHABLE);
    expect(hook.result.current.messages.map((m) => m.role)).toEqual(["user"]);
    act(() => void client.setQueryData(boxKeys.reachable, { host: "127.0.0.1", port: 3000 }));
    expect(hook.result.current.error).toBeNull();
  });

  it("is busy from the moment a send begins: a second send while the files are read is refused, a stop cancels the first", async () => {
    const held: Array<() => void> = [];
    const b = installChatBox({
      chat_uploads_preview: () =>
        new Promise((r) => held.push(() => r({ data: { filename: "notes.txt", text: "Buy milk.", truncated: false } }))),
      chat_uploads_delete_permanent: () => null,
    });
    const { chat } = await mount(b);
    let first!: Promise<void>;
    act(() => {
      first = chat().sendMessage("one", ["notes"]);
    });
    await settle();
    expect(chat().isStreaming).toBe(true);
    await act(() => chat().sendMessage("two"));
    await act(async () => {
      held.shift()!();
      await first;
    });
    expect(b.calls("incognito_stream_start").map((c) => (c.messages as Array<{ content: string }>)[0].content)).toEqual([
      "one\n\n--- notes.txt ---\nBuy milk.",
    ]);
    expect(chat().messages.map((m) => m.content)).toEqual(["one", ""]);
    await b.emit(0, { type: "done" });

    // Stopped while its file is read: nothing is sent.
    act(() => {
      first = chat().sendMessage("three", ["notes"]);
    });
    await settle();
    await act(() => chat().stop());
    expect(chat().isStreaming).toBe(false);
    await act(async () => {
      held.shift()!();
      await first;
    });
    expect(b.calls("incognito_stream_start")).toHaveLength(1);
    expect(chat().messages).toHaveLength(2);
  });

  it("a stopped stream's late messages never touch the newer answer", async () => {
    const { b, chat } = await mount();
    await act(() => chat().sendMessage("one"));
    await b.emit(0, { type: "stream", content: "Part" });
    await act(() => chat().stop());
    expect(b.calls("chat_stream_stop")).toEqual([{ streamId: "stream-1" }]);
    await act(() => chat().sendMessage("two"));
    await b.emit(1, { type: "stream", content: "New" });
    await b.emit(0, { type: "stream", content: " late" }, { type: "done" });
    expect(chat().isStreaming).toBe(true);
    expect(chat().messages.map((m) => [m.content, m.isStreaming])).toEqual([
      ["one", false],
      ["Part", false],
      ["two", false],
      ["New", true],
    ]);
  });

  it("reset discards the conversation and stops its stream; unmounting stops it too", async () => {
    const { b, chat, hook } = await mount();
    await act(() => chat().sendMessage("one"));
    act(() => chat().reset());
    expect(chat()).toMatchObject({ messages: [], isStreaming: false, error: null, hasContent: false });
    expect(b.calls("chat_stream_stop")).toEqual([{ streamId: "stream-1" }]);
    await b.emit(0, { type: "stream", content: "late" }, { type: "done" });
    expect(chat().messages).toEqual([]);
    await act(() => chat().sendMessage("two"));
    hook.unmount();
    expect(b.calls("chat_stream_stop")).toEqual([{ streamId: "stream-1" }, { streamId: "stream-2" }]);
  });
});

describe("useCloseRequested", () => {
  it("holds the close back only while enabled, with one listener, and closes for good", async () => {
    let next = 1;
    const ipc = installFakeIpc({ "plugin:event|listen": () => next++ });
    const first = vi.fn();
    const second = vi.fn();
    const hook = renderHook(({ on, h }) => useCloseRequested(on, h), { initialProps: { on: false, h: first } });
    await settle();
    expect(callsOf(ipc, "plugin:event|listen")).toEqual([]);
    hook.rerender({ on: true, h: first });
    await settle();
    hook.rerender({ on: false, h: first });
    await settle();
    hook.rerender({ on: true, h: second });
    await settle();
    expect(callsOf(ipc, "plugin:event|listen").map((c) => c.args)).toEqual([
      { event: "close-requested" },
      { event: "close-requested" },
    ]);
    expect(callsOf(ipc, "plugin:event|unlisten").map((c) => c.args)).toEqual([{ event: "close-requested", id: 1 }]);
    act(() => ipc.push([{ e: "close-requested", p: null }]));
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    await act(() => hook.result.current.close());
    expect(callsOf(ipc, "plugin:window|destroy")).toHaveLength(1);
  });
});
