// A chat box behind the fake bridge: threads, messages, streams whose events the test pushes,
// and every call recorded.
import { act } from "@testing-library/react";
import type { ChatStreamEvent, MessageView, ThreadView } from "../../chat/api";
import { messageRecord, threadRecord } from "../chat-records.mjs";
import { installFakeIpc, type FakeIpc, type Handler } from "./fake-ipc";

export const threadView = (id: string, name: string | null = null): ThreadView => threadRecord(id, name);
export const messageView = (id: string, index: number, role: string, content: string, more: Partial<MessageView> = {}): MessageView =>
  messageRecord(id, index, role, content, more);
export interface FakeChatBox {
  ipc: FakeIpc;
  threads: ThreadView[];
  messages: Record<string, MessageView[]>;
  /** The channel of each started stream, in order. */
  streams: number[];
  calls: (cmd: string) => Array<Record<string, unknown>>;
  /** Delivers events on the n-th started stream (0-based), then lets a frame pass. */
  emit: (stream: number, ...events: ChatStreamEvent[]) => Promise<void>;
}

export function installChatBox(overrides: Record<string, Handler> = {}): FakeChatBox {
  let nextThread = 1;
  const box = {
    threads: [] as ThreadView[],
    messages: {} as Record<string, MessageView[]>,
    streams: [] as number[],
  };
  const ipc = installFakeIpc({
    chat_list_threads: () => ({ data: box.threads, next_cursor: null }),
    chat_create_thread: () => {
      const t = threadView(`t${nextThread++}`);
      box.threads.unshift(t);
      return t;
    },
    chat_update_thread: (args) => threadView(String(args.id), (args.name as string) ?? null),
    chat_delete_thread: () => null,
    chat_rewind: (args) => threadView(String(args.id)),
    chat_list_messages: (args) => ({ data: box.messages[String(args.threadId)] ?? [], next_cursor: null }),
    chat_stream_start: (_args, message) => {
      box.streams.push(message.channel as number);
      return `stream-${box.streams.length}`;
    },
    incognito_stream_start: (_args, message) => {
      box.streams.push(message.channel as number);
      return `stream-${box.streams.length}`;
    },
    chat_stream_stop: () => null,
    chat_completions: () => ({ choices: [{ message: { content: '"Weekly plan"' } }] }),
    ...overrides,
  });
  return {
    ipc,
    ...box,
    calls: (cmd) => ipc.calls.filter((c) => c.cmd === cmd).map((c) => c.args as Record<string, unknown>),
    emit: async (stream, ...events) => {
      act(() => ipc.push(events.map((m) => ({ c: box.streams[stream], m }))));
      await act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
    },
  };
}

/** Lets every pending answer of the fake bridge arrive. */
export const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
