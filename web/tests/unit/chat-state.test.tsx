import { describe, expect, it } from "vitest";
import type { ReactNode } from "react";
import { act, renderHook } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { useChat } from "../../chat/use-chat";
import { BOX_UNREACHABLE } from "../../chat/chat-error";
import { boxKeys } from "../../box/api";
import { createQueryClient } from "../../shell/command";
import { installChatBox, messageView, settle, threadView } from "./chat-fake-box";

async function mountChat(box = installChatBox()) {
  const client = createQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  const hook = renderHook(() => useChat(), { wrapper });
  await settle();
  return { box, hook, client, chat: () => hook.result.current };
}

describe("useChat", () => {
  it("a first message makes a thread, streams the answer, reloads it and titles the thread", async () => {
    const { box, chat } = await mountChat();
    act(() => chat().setModelId("m1"));
    await act(() => chat().sendMessage("  Plan my week  "));
    expect(chat().activeThreadId).toBe("t1");
    expect(chat().isStreaming).toBe(true);
    const [start] = box.calls("chat_stream_start");
    expect(start).toEqual({ threadId: "t1", content: "  Plan my week  ", modelId: "m1", timeZone: expect.any(String) });
    expect(box.calls("chat_create_thread")).toEqual([{}]);

    await box.emit(0, { type: "start", message_id: "a1" }, { type: "stream", message_id: "a1", content: "Monday: rest." });
    expect(chat().messages.map((m) => [m.role, m.content, m.isStreaming])).toEqual([
      ["user", "  Plan my week  ", false],
      ["assistant", "Monday: rest.", true],
    ]);

    box.messages.t1 = [messageView("m-u", 0, "user", "Plan my week"), messageView("a1", 1, "assistant", "Monday: rest.")];
    await box.emit(0, { type: "end", message_id: "a1" }, { type: "done" });
    await settle();
    expect(chat().isStreaming).toBe(false);
    expect(chat().messages.map((m) => [m.id, m.index])).toEqual([
      ["m-u", 0],
      ["a1", 1],
    ]);
    const [title] = box.calls("chat_completions");
    expect(title.body).toMatchObject({ model: "m1", messages: [{ role: "system" }, { role: "user", content: "  Plan my week  " }] });
    expect(box.calls("chat_update_thread")).toEqual([{ id: "t1", name: "Weekly plan" }]);
    // On mount, after the thread was made, after the answer.
    expect(box.calls("chat_list_threads")).toEqual([{ limit: 50 }, { limit: 50 }, { limit: 50 }]);
  });

  it("titles a files-only first message from the answer; without a model from the text itself", async () => {
    const { box, chat } = await mountChat();
    await act(() => chat().sendMessage("(attached files)", ["", "up1"], true, true));
    expect(box.calls("chat_stream_start")[0]).toMatchObject({
      attachmentIds: ["up1"],
      enableReasoning: true,
      enableSearch: true,
    });
    expect(chat().messages[0].attachmentIds).toEqual(["up1"]);
    await box.emit(0, { type: "start", message_id: "a1" }, { type: "stream", message_id: "a1", content: "A   summary of\nthe file." });
    await box.emit(0, { type: "done" });
    await settle();
    expect(box.calls("chat_completions")).toEqual([]); // no model chosen
    expect(box.calls("chat_update_thread")).toEqual([{ id: "t1", name: "A summary of the file." }]);
  });

  it("a late done of a stopped stream leaves the newer answer streaming", async () => {
    const { box, chat } = await mountChat();
    await act(() => chat().sendMessage("first"));
    await box.emit(0, { type: "start", message_id: "a1" }, { type: "stream", message_id: "a1", content: "Once" });
    await act(() => chat().stop());
    expect(box.calls("chat_stream_stop")).toEqual([{ streamId: "stream-1" }]);
    expect(chat().isStreaming).toBe(false);
    expect(chat().messages[1].isStreaming).toBe(false);

    await act(() => chat().sendMessage("second"));
    await box.emit(1, { type: "start", message_id: "a2" }, { type: "stream", message_id: "a2", content: "Twice" });
    // What the stopped stream still had in flight, and its closing "done".
    await box.emit(0, { type: "stream", message_id: "a1", content: " upon" }, { type: "done" });
    await settle();
    expect(chat().isStreaming).toBe(true);
    expect(chat().messages.map((m) => [m.id, m.content, m.isStreaming])).toEqual([
      [expect.stringMatching(/^user-/), "first", false],
      ["a1", "Once", false],
      [expect.stringMatching(/^user-/), "second", false],
      ["a2", "Twice", true],
    ]);
    expect(box.calls("chat_list_messages")).toEqual([]);
    // The thread is still titled from its first message.
    expect(box.calls("chat_update_thread")).toEqual([{ id: "t1", name: "first" }]);
  });

  it("a stopped answer stays as it was at the stop, finished, whatever the box reports, until its thread is opened again", async () => {
    const { box, chat } = await mountChat();
    await act(() => chat().sendMessage("Tell a story"));
    await box.emit(0, { type: "start", message_id: "a1" }, { type: "stream", message_id: "a1", content: "Once upon" });
    await act(() => chat().stop());
    // The box went on for a while, and still calls the answer streaming.
    const user = messageView("u0", 0, "user", "Tell a story");
    box.messages.t1 = [user, messageView("a1", 1, "assistant", "Once upon a time there", { is_streaming: true })];
    await box.emit(0, { type: "stream", message_id: "a1", content: " a time" }, { type: "done" });
    await settle();
    const shown = () => chat().messages.map((m) => [m.id, m.content, m.isStreaming]);
    expect(box.calls("chat_list_messages")).toHaveLength(1);
    expect(shown()).toEqual([
      ["u0", "Tell a story", false],
      ["a1", "Once upon", false],
    ]);
    // The next answer's reload keeps it so.
    await act(() => chat().sendMessage("And then?"));
    box.messages.t1 = [
      user,
      messageView("a1", 1, "assistant", "Once upon a time there was a tram", { is_streaming: true }),
      messageView("u2", 2, "user", "And then?"),
      messageView("a2", 3, "assistant", "Then it rained."),
    ];
    await box.emit(1, { type: "start", message_id: "a2" }, { type: "stream", message_id: "a2", content: "Then it rained." });
    await box.emit(1, { type: "end", message_id: "a2" }, { type: "done" });
    await settle();
    expect(shown()).toEqual([
      ["u0", "Tell a story", false],
      ["a1", "Once upon", false],
      ["u2", "And then?", false],
      ["a2", "Then it rained.", false],
    ]);
    // Opened again on purpose: what the box has for it now, still finished.
    await act(() => chat().selectThread("t1"));
    await settle();
    expect(shown()[1]).toEqual(["a1", "Once upon a time there was a tram", false]);
  });

  it("a stop pressed while another thread is shown holds the stopped run's own answer, finished", async () => {
    const { box, chat } = await mountChat();
    box.messages.t2 = [messageView("o0", 0, "user", "Older question"), messageView("o1", 1, "assistant", "Older answer")];
    await act(() => chat().sendMessage("Tell a story"));
    await box.emit(0, { type: "start", message_id: "a1" }, { type: "stream", message_id: "a1", content: "Once upon" });
    await act(() => chat().selectThread("t2"));
    expect(chat().isStreaming).toBe(true);
    await act(() => chat().stop());
    expect(box.calls("chat_stream_stop")).toEqual([{ streamId: "stream-1" }]);
    expect(chat().messages.map((m) => [m.id, m.isStreaming])).toEqual([
      ["o0", false],
      ["o1", false],
    ]);
    // The box still calls the stopped answer streaming when its thread is opened again.
    box.messages.t1 = [
      messageView("u0", 0, "user", "Tell a story"),
      messageView("a1", 1, "assistant", "Once upon a time", { is_streaming: true }),
    ];
    await box.emit(0, { type: "done" });
    await act(() => chat().selectThread("t1"));
    await settle();
    expect(chat().messages.map((m) => [m.id, m.content, m.isStreaming])).toEqual([
      ["u0", "Tell a story", false],
      ["a1", "Once upon a time", false],
    ]);
  });

  it("a stream stopped before its start answered is stopped once its id is known", async () => {
    let answer!: (id: string) => void;
    const box = installChatBox({
      chat_stream_start: () => new Promise<string>((r) => (answer = r)),
    });
    const { chat } = await mountChat(box);
    let sent!: Promise<void>;
    act(() => {
      sent = chat().sendMessage("hi");
    });
    await settle();
    await act(() => chat().stop());
    expect(box.calls("chat_stream_stop")).toEqual([]);
    await act(async () => {
      answer("late-id");
      await sent;
    });
    expect(box.calls("chat_stream_stop")).toEqual([{ streamId: "late-id" }]);
    expect(chat().isStreaming).toBe(false);
  });

  it("an error event shows its text and ends the answer, keeping what arrived", async () => {
    const { box, chat } = await mountChat();
    await act(() => chat().sendMessage("hi"));
    await box.emit(
      0,
      { type: "start", message_id: "a1" },
      { type: "stream", message_id: "a1", content: "Half an" },
      { type: "error", error_code: "upstream_error", error: "HTTP 503 Service Unavailable: busy" },
    );
    expect(chat().error).toBe("HTTP 503 Service Unavailable: busy");
    expect(chat().isStreaming).toBe(false);
    expect(chat().messages[1]).toMatchObject({ id: "a1", content: "Half an", isStreaming: false });
    await box.emit(0, { type: "stream", message_id: "a1", content: "late" });
    expect(chat().messages[1].content).toBe("Half an");
  });

  it("a failed answer leaves no empty bubble; a box that cannot be reached says so until it answers again", async () => {
    const { box, chat, client } = await mountChat();
    await act(() => chat().sendMessage("hi"));
    await box.emit(0, { type: "start", message_id: "a1" }, { type: "error", error_code: "upstream_error", error: "HTTP 503: busy" });
    expect(chat().messages.map((m) => m.role)).toEqual(["user"]);
    expect(chat().error).toBe("HTTP 503: busy");
    // A failure that is not about reaching the box stays when the box answers.
    act(() => void client.setQueryData(boxKeys.reachable, { host: "127.0.0.1", port: 3000 }));
    expect(chat().error).toBe("HTTP 503: busy");

    await act(() => chat().sendMessage("again"));
    await box.emit(1, {
      type: "error",
      error_code: "transport",
      error: "Request failed: Failed to connect to 127.0.0.1 port 3000 after 0 ms: Couldn't connect to server",
    });
    expect(chat().error).toBe(BOX_UNREACHABLE);
    expect(chat().isStreaming).toBe(false);
    act(() => void client.setQueryData(boxKeys.reachable, { host: "127.0.0.1", port: 3000 }));
    expect(chat().error).toBeNull();
  });

  it("a send that cannot reach the box says so", async () => {
    const box = installChatBox({
      chat_stream_start: () => {
        throw { code: "network_error", message: "Request failed: Couldn't connect to server" };
      },
    });
    const { chat } = await mountChat(box);
    await act(() => chat().sendMessage("hi"));
    expect(chat().error).toBe(BOX_UNREACHABLE);
  });

  it("a failed send keeps the user message and shows the failure", async () => {
    const box = installChatBox({
      chat_create_thread: () => {
        throw { code: "upstream_error", message: "Internal Server Error" };
      },
    });
    const { chat } = await mountChat(box);
    await act(() => chat().sendMessage("hi"));
    expect(chat().error).toBe("Could not send that message.");
    expect(chat().isStreaming).toBe(false);
    expect(chat().messages.map((m) => m.content)).toEqual(["hi"]);
  });

  it("regenerate rewinds to the user message and streams it again; not while streaming", async () => {
    const { box, chat } = await mountChat();
    box.messages.t1 = [
      messageView("u0", 0, "user", "one", { attachment_ids: ["f1"] }),
      messageView("a0", 1, "assistant", "first answer"),
      messageView("u1", 2, "user", "two"),
      messageView("a1", 3, "assistant", "second answer"),
    ];
    await act(() => chat().selectThread("t1"));
    await act(() => chat().regenerate("a0"));
    expect(box.calls("chat_rewind")).toEqual([{ id: "t1", toIndex: 0 }]);
    expect(chat().messages.map((m) => [m.role, m.content, m.attachmentIds])).toEqual([["user", "one", ["f1"]]]);
    expect(box.calls("chat_stream_start")[0]).toMatchObject({ threadId: "t1", content: "one", attachmentIds: ["f1"] });
    expect(chat().isStreaming).toBe(true);
    await act(() => chat().regenerate());
    expect(box.calls("chat_rewind")).toHaveLength(1);
  });

  it("a failed rewind says so; an unknown message id does nothing", async () => {
    const box = installChatBox({
      chat_rewind: () => {
        throw { code: "not_found", message: "" };
      },
    });
    box.messages.t1 = [messageView("u0", 0, "user", "one"), messageView("a0", 1, "assistant", "x")];
    const { chat } = await mountChat(box);
    await act(() => chat().selectThread("t1"));
    await act(() => chat().regenerate("nope"));
    expect(box.calls("chat_rewind")).toEqual([]);
    await act(() => chat().regenerate());
    expect(chat().error).toBe("Could not try that reply again.");
    expect(chat().messages).toHaveLength(2);
  });

  it("a thread that fails to open keeps the shown messages; only the last chosen thread is shown", async () => {
    const answers: Record<string, (v: unknown) => void> = {};
    const box = installChatBox({
      chat_list_messages: (args) =>
        args.threadId === "bad"
          ? Promise.reject({ code: "not_found", message: "Thread not found" })
          : new Promise((r) => (answers[String(args.threadId)] = r)),
    });
    const { chat } = await mountChat(box);
    let first!: Promise<void>;
    let second!: Promise<void>;
    act(() => {
      first = chat().selectThread("slow");
      second = chat().selectThread("fast");
    });
    await settle();
    await act(async () => {
      answers.fast({ data: [messageView("f", 0, "user", "fast")], next_cursor: null });
      await second;
      answers.slow({ data: [messageView("s", 0, "user", "slow")], next_cursor: null });
      await first;
    });
    expect(chat().activeThreadId).toBe("fast");
    expect(chat().messages.map((m) => m.id)).toEqual(["f"]);
    await act(() => chat().selectThread("bad"));
    expect(chat().activeThreadId).toBe("bad");
    expect(chat().error).toBe("Thread not found");
    expect(chat().messages.map((m) => m.id)).toEqual(["f"]);
  });

  it("the thread list: search, paging without repeats, and only the latest search counts", async () => {
    const pages: Record<string, unknown> = {
      "": { data: [threadView("a"), threadView("b")], next_cursor: "c1" },
      "q:otters": { data: [threadView("o")], next_cursor: null },
      c1: { data: [threadView("b"), threadView("c")], next_cursor: null },
    };
    let hold: ((v: unknown) => void) | null = null;
    const box = installChatBox({
      chat_list_threads: (args) => {
        if (args.q === "slow") return new Promise((r) => (hold = r));
        return pages[args.cursor ? String(args.cursor) : args.q ? `q:${args.q}` : ""];
      },
    });
    const { chat } = await mountChat(box);
    expect(chat().threads.map((t) => t.id)).toEqual(["a", "b"]);
    expect(chat().hasMoreThreads).toBe(true);
    await act(() => chat().loadMoreThreads());
    await settle();
    expect(chat().threads.map((t) => t.id)).toEqual(["a", "b", "c"]);
    expect(chat().hasMoreThreads).toBe(false);
    let slow!: Promise<void>;
    act(() => {
      slow = chat().refreshThreads("slow");
    });
    await act(() => chat().refreshThreads("  otters "));
    await act(async () => {
      hold!({ data: [threadView("stale")], next_cursor: null });
      await slow;
    });
    await settle();
    expect(chat().threads.map((t) => t.id)).toEqual(["o"]);
    expect(box.calls("chat_list_threads").at(-1)).toEqual({ q: "otters", limit: 50 });
  });

  it("deleting the open thread starts a new chat; failures of thread operations say which", async () => {
    const box = installChatBox({
      chat_update_thread: () => {
        throw { code: "network_error", message: "" };
      },
    });
    const { chat } = await mountChat(box);
    await act(() => chat().selectThread("t9"));
    await act(() => chat().renameThread("t9", "New name"));
    expect(chat().error).toBe("Could not rename that chat.");
    await act(() => chat().setThreadPinned("t9", true));
    expect(chat().error).toBe("Could not change the pin on that chat.");
    await act(() => chat().removeThread("t9"));
    expect(chat().activeThreadId).toBeNull();
    expect(chat().error).toBeNull();
  });
});
