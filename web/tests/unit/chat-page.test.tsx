import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { ChatProvider, useChatContext } from "../../chat/chat-context";
import { ChatPage } from "../../chat/chat-page";
import { Greeting, firstName, greetingFor } from "../../chat/greeting";
import { AuthContext, type AuthContextValue } from "../../session/auth-provider";
import { createQueryClient } from "../../shell/command";
import { installChatBox, messageView, settle } from "./chat-fake-box";
import type { Handler } from "./fake-ipc";

const slot = (name: string) => document.querySelector(`[data-slot="${name}"]`) as HTMLElement | null;

function withAuth(user: AuthContextValue["user"], node: React.ReactNode) {
  return <AuthContext.Provider value={{ user } as AuthContextValue}>{node}</AuthContext.Provider>;
}

describe("the greeting", () => {
  it.each([
    [{ name: "  Ann   Lee ", email: "ann@example.com" }, "Ann"],
    [{ name: "ann@example.com", email: "ann@example.com" }, null],
    [{ name: "Ann @ home", email: "x@y.z" }, null],
    [{ name: "", email: "x@y.z" }, null],
    [{ name: null, email: "x@y.z" }, null],
    [null, null],
  ])("firstName(%j) = %j", (user, name) => {
    expect(firstName(user)).toBe(name);
  });

  it.each([
    [4, "Need some help tonight?"], // 04:59 is evening
    [5, "Right, let's get started!"], // 05:00 morning, entry 5 % 6
    [9, "What's the plan today?"],
    [11, "Right, let's get started!"],
    [12, "Need a hand today?"], // afternoon, entry 12 % 8
    [14, "Got any queries for me?"],
    [17, "Let's get this sorted!"],
    [18, "Evening! Back for more?"],
    [20, "Got a question? Fire away!"],
    [2, "Got a question? Fire away!"],
  ])("at %i o'clock without a name: %j", (hour, text) => {
    expect(greetingFor(hour, null)).toBe(text);
  });

  it("names the user where the text has room for it", () => {
    expect(greetingFor(14, "Ann")).toBe("Got any queries, Ann?");
    expect(greetingFor(8, "Ann")).toBe("Ann, right then, shall we begin?");
  });

  it("types the text out, and again from the start when the hour changes", () => {
    vi.useFakeTimers();
    try {
      vi.setSystemTime(new Date(2025, 0, 6, 9, 59, 30));
      render(withAuth({ id: "u", email: "ann@example.com", name: "Ann Lee" }, <Greeting />));
      const heading = () => document.querySelector("h1")!;
      const wait = (ms: number, times = 1) => {
        for (let i = 0; i < times; i++) act(() => vi.advanceTimersByTime(ms));
      };
      expect(heading().textContent).toBe("");
      expect(slot("greeting-caret")).not.toBeNull();
      wait(99);
      expect(heading().textContent).toBe("");
      wait(1);
      expect(heading().textContent).toBe("W");
      wait(40, 3);
      expect(heading().textContent).toBe("What");
      wait(40, 40);
      expect(heading().textContent).toBe("What's the plan today, Ann?");
      expect(slot("greeting-caret")).toBeNull();
      wait(60_000 - 100 - 40 * 43); // 10:00 and the minute's check: the fifth morning text
      expect(heading().textContent).toBe("");
      wait(100);
      wait(40, 40);
      expect(heading().textContent).toBe("How can I help, Ann?");
    } finally {
      vi.useRealTimers();
    }
  });
});

function mountPage(handlers: Record<string, Handler> = {}) {
  const box = installChatBox({
    chat_capabilities: () => ({ training: false, adapters: false, reasoning: true, search: true }),
    chat_list_models: () => ({ data: [{ id: "m1" }] }),
    "plugin:event|listen": () => 1,
    ...handlers,
  });
  const chat: { current: ReturnType<typeof useChatContext> | null } = { current: null };
  function Probe() {
    chat.current = useChatContext();
    return null;
  }
  const view = render(
    <QueryClientProvider client={createQueryClient()}>
      {withAuth(
        { id: "u", email: "ann@example.com", name: "Ann" },
        <ChatProvider>
          <Probe />
          <ChatPage />
        </ChatProvider>,
      )}
    </QueryClientProvider>,
  );
  return { box, chat, view };
}

/** The box's side of uploads: each file gets the next id; deletes of both kinds are recorded. */
const uploadHandlers = () => {
  let n = 0;
  return {
    chat_uploads_create: (args: Record<string, unknown>) => ({
      data: { id: `up${++n}`, filename: args.filename, mime: "text/plain", size_bytes: 3, created_at: "", extraction_status: "ok" },
    }),
    chat_uploads_delete: () => null,
    chat_uploads_delete_permanent: () => null,
  };
};

const attach = async (name: string) => {
  fireEvent.change(slot("composer-file-input")!, { target: { files: [new File(["abc"], name, { type: "text/plain" })] } });
  await settle();
};
const chipNames = () => [...document.querySelectorAll('[data-slot="composer-chip"]')].map((c) => c.textContent?.replace(/3 B$/, ""));
const draftText = () => (slot("composer-input") as HTMLTextAreaElement).value;

const typeAndSend = async (text: string) => {
  fireEvent.change(slot("composer-input")!, { target: { value: text } });
  fireEvent.keyDown(slot("composer-input")!, { key: "Enter" });
  await settle();
};

describe("ChatPage", () => {
  it("an empty chat greets; a sent message shows the list; search and reasoning travel with the message", async () => {
    const { box } = mountPage();
    await settle();
    expect(slot("greeting")).not.toBeNull();
    expect(slot("start-incognito")?.textContent).toBe("Start an incognito chat");
    fireEvent.click(slot("composer-search")!);
    fireEvent.click(slot("composer-model")!);
    fireEvent.click(slot("think-row")!);
    await typeAndSend("Hello");
    expect(slot("greeting")).toBeNull();
    expect(slot("message-list")).not.toBeNull();
    expect(box.calls("chat_stream_start")[0]).toMatchObject({
      content: "Hello",
      modelId: "m1",
      enableSearch: true,
      enableReasoning: true,
    });
    expect(slot("composer-stop")).not.toBeNull();
    expect((slot("composer-input") as HTMLTextAreaElement).disabled).toBe(true);
    await box.emit(0, { type: "error", error: "HTTP 502 Bad Gateway: " });
    expect(slot("chat-error")?.textContent).toBe("HTTP 502 Bad Gateway: ");
  });

  it("the draft and its files stay when the page changes layout; a removed file is deleted", async () => {
    const { box, chat } = mountPage(uploadHandlers());
    box.messages.t7 = [messageView("u0", 0, "user", "Earlier"), messageView("a0", 1, "assistant", "A reply.")];
    await settle();
    fireEvent.change(slot("composer-input")!, { target: { value: "Half a thought" } });
    await attach("plan.txt");
    // A recent chat opened from the greeting: the thread's layout.
    await act(() => chat.current!.selectThread("t7"));
    await settle();
    expect(slot("greeting")).toBeNull();
    expect(slot("message-list")).not.toBeNull();
    expect([draftText(), chipNames()]).toEqual(["Half a thought", ["plan.txt"]]);
    // "New chat" from the thread: the greeting's layout again.
    act(() => chat.current!.newChat());
    expect(slot("greeting")).not.toBeNull();
    expect([draftText(), chipNames()]).toEqual(["Half a thought", ["plan.txt"]]);
    fireEvent.click(screen.getByLabelText("Remove plan.txt"));
    await settle();
    expect(chipNames()).toEqual([]);
    expect(box.calls("chat_uploads_delete")).toEqual([{ id: "up1" }]);
    expect(box.calls("chat_uploads_delete_permanent")).toEqual([]);
  });

  it("incognito files never outlive the conversation: removed or left behind, they are deleted for good", async () => {
    const { box, chat } = mountPage(uploadHandlers());
    await settle();
    fireEvent.click(slot("start-incognito")!);
    await attach("diary.txt");
    fireEvent.click(screen.getByLabelText("Remove diary.txt"));
    await settle();
    expect(box.calls("chat_uploads_delete_permanent")).toEqual([{ id: "up1" }]);
    fireEvent.change(slot("composer-input")!, { target: { value: "Not for the record" } });
    await attach("secret.txt");
    fireEvent.click(screen.getByText("Leave"));
    await settle();
    expect(chat.current!.incognito).toBe(false);
    expect(box.calls("chat_uploads_delete_permanent")).toEqual([{ id: "up1" }, { id: "up2" }]);
    expect(box.calls("chat_uploads_delete")).toEqual([]);
    expect([draftText(), chipNames()]).toEqual(["", []]);
  });

  it("an incognito chat has a draft of its own: leaving it brings the stored chat's draft back untouched", async () => {
    const { box, chat } = mountPage(uploadHandlers());
    await settle();
    fireEvent.change(slot("composer-input")!, { target: { value: "Half a thought" } });
    await attach("plan.txt");
    fireEvent.click(slot("start-incognito")!);
    expect([draftText(), chipNames()]).toEqual(["", []]);
    fireEvent.change(slot("composer-input")!, { target: { value: "Not for the record" } });
    await attach("secret.txt");
    fireEvent.click(screen.getByText("Leave"));
    await settle();
    expect(chat.current!.incognito).toBe(false);
    expect([draftText(), chipNames()]).toEqual(["Half a thought", ["plan.txt"]]);
    expect(box.calls("chat_uploads_delete_permanent")).toEqual([{ id: "up2" }]);
    expect(box.calls("chat_uploads_delete")).toEqual([]);
  });

  it("a failed capabilities query leaves web search hidden", async () => {
    mountPage({
      chat_capabilities: () => {
        throw { code: "network_error", message: "down" };
      },
    });
    await settle();
    await settle();
    expect(slot("composer-search")).toBeNull();
  });

  it("incognito: the banner, leaving without content at once, with content through the dialog", async () => {
    const { box, chat } = mountPage();
    await settle();
    fireEvent.click(slot("start-incognito")!);
    expect(slot("incognito-banner")?.textContent).toContain("Incognito - this chat is not saved");
    expect(slot("start-incognito")).toBeNull();
    fireEvent.click(screen.getByText("Leave"));
    expect(chat.current!.incognito).toBe(false);

    fireEvent.click(slot("start-incognito")!);
    await typeAndSend("secret");
    expect(box.calls("incognito_stream_start")).toHaveLength(1);
    expect(box.calls("chat_create_thread")).toHaveLength(0);
    expect((screen.getByText("Leave").closest("button") as HTMLButtonElement).disabled).toBe(true);
    await box.emit(0, { type: "stream", content: "Shh." }, { type: "done" });
    // An incognito answer can be copied, but not answered again.
    expect(screen.queryByLabelText("Copy message")).not.toBeNull();
    expect(screen.queryByLabelText("Regenerate")).toBeNull();

    fireEvent.click(screen.getByText("Leave"));
    expect(screen.getByText("Leave this incognito chat?")).toBeTruthy();
    fireEvent.click(screen.getByText("Stay"));
    expect(chat.current!.incognito).toBe(true);
    fireEvent.click(screen.getByText("Leave"));
    fireEvent.click(screen.getByText("Discard and leave"));
    expect(chat.current!.incognito).toBe(false);
    fireEvent.click(slot("start-incognito")!);
    expect(slot("greeting")).not.toBeNull(); // the old conversation is gone
  });

  it("closing the window with an incognito conversation asks; Discard and quit destroys the window", async () => {
    const { box } = mountPage();
    await settle();
    const listens = () => box.ipc.calls.filter((c) => c.cmd === "plugin:event|listen");
    fireEvent.click(slot("start-incognito")!);
    await settle();
    expect(listens()).toHaveLength(0); // nothing to lose yet
    await typeAndSend("secret");
    await settle();
    expect(listens().map((c) => c.args)).toEqual([{ event: "close-requested" }]);
    act(() => box.ipc.push([{ e: "close-requested", p: null }]));
    expect(screen.getByText("Quit and discard this incognito chat?")).toBeTruthy();
    fireEvent.click(screen.getByText("Keep it open"));
    expect(screen.queryByText("Quit and discard this incognito chat?")).toBeNull();
    act(() => box.ipc.push([{ e: "close-requested", p: null }]));
    fireEvent.click(screen.getByText("Discard and quit"));
    await settle();
    expect(box.ipc.calls.filter((c) => c.cmd === "plugin:window|destroy")).toHaveLength(1);
  });
});
