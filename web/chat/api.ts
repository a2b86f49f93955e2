// The chat area's API module: one wrapper per chat command, the records as the box sends
// them (snake_case), and the area's query keys with their options.
import { queryOptions } from "@tanstack/react-query";
import { Channel, invoke } from "../shell/bridge";
import { listUploads } from "./uploads";
import { errorTextFromAnyMessage, invokeCommand, toCommandError } from "../shell/command";
import type { ChatCapabilities } from "../shell/commands.gen";
export type {
  ThreadView,
  ThreadPage,
  SearchSourceView,
  ToolActivityView,
  MessageView,
  MessagePage,
  ThreadExport,
  ChatCapabilities,
} from "../shell/commands.gen";

/** One message of a stream channel; `type` tells which, the other fields depend on it. */
export interface ChatStreamEvent {
  type: string;
  [field: string]: unknown;
}

export type StreamHandler = (event: ChatStreamEvent) => void;

/** A stream as it was started: its id and the channel its events arrive on. */
export interface OpenStream {
  streamId: string;
  channel: Channel<ChatStreamEvent>;
}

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

async function openStream(start: (channel: Channel<ChatStreamEvent>) => Promise<string>, handler: StreamHandler) {
  const channel = new Channel<ChatStreamEvent>(handler);
  try {
    return { streamId: await start(channel), channel } satisfies OpenStream;
  } catch (e) {
    channel.close();
    throw e;
  }
}

/** Starts an answer in a stored thread; the events go to `handler`. */
export const openChatStream = (params: ChatStreamParams, handler: StreamHandler): Promise<OpenStream> =>
  openStream(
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
      }),
    handler,
  );

export const startChatStream = async (params: ChatStreamParams, handler: StreamHandler): Promise<string> =>
  (await openChatStream(params, handler)).streamId;

export const stopChatStream = async (streamId: string): Promise<void> => {
  await invokeCommand("chat_stream_stop", { streamId });
};

/** Starts a free completion stream of the playground. */
export const startPlaygroundStream = async (body: unknown, handler: StreamHandler): Promise<string> =>
  (await openStream((onEvent) => invokeCommand("playground_stream_start", { body, onEvent }), handler))
    .streamId;

/** Starts an incognito answer to the whole conversation; the box keeps nothing of it. */
export const openIncognitoStream = (
  messages: IncognitoMessage[],
  modelId: string | null | undefined,
  handler: StreamHandler,
  enableSearch = false,
): Promise<OpenStream> =>
  openStream(
    (onEvent) =>
      invokeCommand("incognito_stream_start", { messages, modelId: modelId ?? null, enableSearch, onEvent }),
    handler,
  );

export const startIncognitoStream = async (
  messages: IncognitoMessage[],
  modelId: string | null | undefined,
  handler: StreamHandler,
  enableSearch = false,
): Promise<string> => (await openIncognitoStream(messages, modelId, handler, enableSearch)).streamId;

/** The box's optional chat features; a rejection passes through unchanged. */
export const getChatCapabilities = () => invoke<ChatCapabilities>("chat_capabilities");

/** The user-facing text of a chat failure. */
export const errorText = (error: unknown, fallback: string) => errorTextFromAnyMessage(error, fallback);

export { toCommandError };

// Query keys and options of the chat area.

export const CHAT_CAPABILITIES_KEY = ["chat-capabilities"] as const;
export const chatCapabilitiesQueryOptions = () =>
  queryOptions({ queryKey: CHAT_CAPABILITIES_KEY, queryFn: getChatCapabilities, staleTime: 300_000 });

/** The user's files on the box: one cached list, invalidated after every upload and delete. */
export const UPLOADS_KEY = ["uploads"] as const;
export const uploadsQueryOptions = (staleTime?: number) =>
  queryOptions({ queryKey: UPLOADS_KEY, queryFn: listUploads, ...(staleTime === undefined ? {} : { staleTime }) });
