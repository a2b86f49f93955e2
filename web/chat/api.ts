// The chat area's API module: one wrapper per chat command, the records as the box sends
// them (snake_case), and the area's query keys with their options.
import { infiniteQueryOptions, queryOptions } from "@tanstack/react-query";
import { invoke, type Channel } from "../shell/bridge";
import { listUploads } from "./uploads";
import { errorTextFromAnyMessage, invokeCommand, toCommandError } from "../shell/command";
import type {
  ChatCapabilities,
  ChatStreamEvent,
  IncognitoStreamEvent,
  MessagePage,
  PlaygroundStreamEvent,
  ThreadPage,
} from "../shell/commands.gen";
export type {
  ThreadView,
  ThreadPage,
  SearchSourceView,
  ToolActivityView,
  MessageView,
  MessagePage,
  ThreadExport,
  ChatCapabilities,
  ChatStreamEvent,
  IncognitoStreamEvent,
  PlaygroundStreamEvent,
} from "../shell/commands.gen";

/** The start of a stream: given the channel its events go to, it answers the stream's id. */
export type StreamStart<E> = (channel: Channel<E>) => Promise<string>;

export interface ChatStreamParams {
  threadId: string;
  content: string;
  enableSearch?: boolean;
  enableReasoning?: boolean;
  modelId?: string;
  attachmentIds?: string[];
}

export interface IncognitoMessage {
  role: string;
  content: string;
}

// Wrappers: a rejection is thrown as a CommandError (the command layer's own conversion).

export const rewindThread = (id: string, toIndex: number) => invokeCommand("chat_rewind", { id, toIndex });

export const listThreads = (options: { q?: string; cursor?: string; limit?: number } = {}) =>
  invokeCommand("chat_list_threads", { q: options.q, cursor: options.cursor, limit: options.limit });

export const createThread = (options: { name?: string } = {}) =>
  invokeCommand("chat_create_thread", { name: options.name });

export const updateThread = (id: string, changes: { name?: string; pinned?: boolean } = {}) =>
  invokeCommand("chat_update_thread", { id, name: changes.name, pinned: changes.pinned });

export const deleteThread = async (id: string): Promise<void> => {
  await invokeCommand("chat_delete_thread", { id });
};

export const listMessages = (threadId: string, options: { cursor?: string; limit?: number } = {}) =>
  invokeCommand("chat_list_messages", { threadId, cursor: options.cursor, limit: options.limit });

/** The box's model list as it sent it (read with `parseModelList`). */
export const listModels = () => invokeCommand("chat_list_models");

export const chatCompletions = (body: unknown) => invokeCommand("chat_completions", { body });

export const fetchThreadExport = (id: string, format: string) =>
  invokeCommand("chat_export_thread", { id, format });

/** The system's IANA time-zone name, or nothing when the webview does not tell it. */
export function systemTimeZone(): string | undefined {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || undefined;
  } catch {
    return undefined;
  }
}

/** Starts an answer in a stored thread. */
export const chatStreamStart =
  (params: ChatStreamParams): StreamStart<ChatStreamEvent> =>
  (onEvent) =>
    invokeCommand("chat_stream_start", {
      threadId: params.threadId,
      content: params.content,
      enableSearch: params.enableSearch,
      enableReasoning: params.enableReasoning,
      modelId: params.modelId,
      attachmentIds: params.attachmentIds,
      timeZone: systemTimeZone(),
      onEvent,
    });

export const stopChatStream = async (streamId: string): Promise<void> => {
  await invokeCommand("chat_stream_stop", { streamId });
};

/** Starts a free completion stream of the playground. */
export const playgroundStreamStart =
  (body: unknown): StreamStart<PlaygroundStreamEvent> =>
  (onEvent) =>
    invokeCommand("playground_stream_start", { body, onEvent });

/** Starts an incognito answer to the whole conversation; the box keeps nothing of it. */
export const incognitoStreamStart =
  (messages: IncognitoMessage[], modelId: string | null | undefined, enableSearch = false): StreamStart<IncognitoStreamEvent> =>
  (onEvent) =>
    invokeCommand("incognito_stream_start", { messages, modelId: modelId ?? null, enableSearch, onEvent });

/** The box's optional chat features; a rejection passes through unchanged. */
export const getChatCapabilities = () => invoke<ChatCapabilities>("chat_capabilities");

/** The user-facing text of a chat failure. */
export const errorText = (error: unknown, fallback: string) => errorTextFromAnyMessage(error, fallback);

export { toCommandError };

// Query keys and options of the chat area.

/**
 * The stored chat's lists, under the chat state (`session`) that shows them: the thread list
 * by search text, page after page, and a thread's messages as `read` makes them.
 * Both are loaded again only when the chat state asks.
 */
export const chatKeys = {
  /** Every list of one chat state: removed when that state ends. */
  state: (session: number) => ["chat", session] as const,
  threads: (session: number, q: string) => ["chat", session, "threads", q] as const,
  messages: (session: number, threadId: string) => ["chat", session, "messages", threadId] as const,
  capabilities: ["chat-capabilities"] as const,
  /** The user's files on the box: one cached list, invalidated after every upload and delete. */
  uploads: ["uploads"] as const,
};
export const THREAD_PAGE_SIZE = 50;
export const threadsQueryOptions = (session: number, q: string | undefined) =>
  infiniteQueryOptions({
    queryKey: chatKeys.threads(session, q ?? ""),
    queryFn: ({ pageParam }) => listThreads({ q, cursor: pageParam, limit: THREAD_PAGE_SIZE }),
    initialPageParam: undefined as string | undefined,
    getNextPageParam: (last: ThreadPage) => last.next_cursor ?? undefined,
    staleTime: Infinity,
    retry: false,
  });
export const threadMessagesQueryOptions = <T>(session: number, threadId: string, read: (page: MessagePage) => T) =>
  queryOptions({
    queryKey: chatKeys.messages(session, threadId),
    queryFn: async () => read(await listMessages(threadId)),
    staleTime: Infinity,
    retry: false,
    structuralSharing: false,
  });

export const chatCapabilitiesQueryOptions = () =>
  queryOptions({ queryKey: chatKeys.capabilities, queryFn: getChatCapabilities, staleTime: 300_000 });

export const uploadsQueryOptions = (staleTime?: number) =>
  queryOptions({ queryKey: chatKeys.uploads, queryFn: listUploads, ...(staleTime === undefined ? {} : { staleTime }) });
