// The page's chat records and the pure steps of the chat state: mapping the box's records,
// applying stream events to the message list, keeping local replies across a reload, titles.
import type { ChatStreamEvent, MessageView, SearchSourceView, ThreadView, ToolActivityView } from "./api";

export interface SearchSource {
  url: string;
  title: string;
  index?: number;
}

export interface ToolCall {
  callId: string;
  name: string;
  durationSeconds?: number;
  blocked?: boolean;
  detail?: string;
  contentOffset?: number;
  sources?: SearchSource[];
}

export interface ChatMessage {
  id: string;
  role: "user" | "assistant" | (string & {});
  content: string;
  reasoningContent?: string;
  isStreaming: boolean;
  createdAt?: string;
  index?: number;
  attachmentIds?: string[];
  attachmentNames?: string[];
  modelContent?: string;
  tools?: ToolCall[];
}

export interface ChatThread {
  id: string;
  name: string | null;
  updatedAt: string;
  createdAt: string;
  pinned: boolean;
}

/** The text a message holds when the user sent only files. */
export const ATTACHED_FILES = "(attached files)";

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function toSources(sources: ReadonlyArray<SearchSourceView | Record<string, unknown>>): SearchSource[] {
  const out: SearchSource[] = [];
  for (const s of sources) {
    if (!s || typeof s !== "object") continue;
    const src = s as Record<string, unknown>;
    const source: SearchSource = { url: String(src.url ?? ""), title: String(src.title ?? "") };
    if (isNumber(src.index)) source.index = src.index;
    out.push(source);
  }
  return out;
}

function toToolCall(t: ToolActivityView): ToolCall {
  const call: ToolCall = { callId: t.call_id, name: t.name };
  if (t.duration_seconds != null) call.durationSeconds = t.duration_seconds;
  if (t.blocked != null) call.blocked = t.blocked;
  if (t.detail != null) call.detail = t.detail;
  if (isNumber(t.content_offset)) call.contentOffset = t.content_offset;
  if (t.sources != null) call.sources = toSources(t.sources);
  return call;
}

export function toChatMessage(m: MessageView): ChatMessage {
  const message: ChatMessage = {
    id: m.id,
    role: m.role,
    content: m.content,
    isStreaming: m.is_streaming,
    createdAt: m.created_at,
    index: m.index,
  };
  if (m.reasoning_content != null) message.reasoningContent = m.reasoning_content;
  if (m.attachment_ids?.length) message.attachmentIds = m.attachment_ids;
  if (m.tool_activity?.length) message.tools = m.tool_activity.map(toToolCall);
  return message;
}

export function toChatThread(t: ThreadView): ChatThread {
  return { id: t.id, name: t.name, updatedAt: t.updated_at, createdAt: t.created_at, pinned: t.pinned };
}

export type ParsedToolName = { external: true; connection: string; label: string } | { external: false; label: string };

/** A connection's tool is named "{connection}__{tool}"; anything else is the box's own. */
export function parseToolName(name: string): ParsedToolName {
  const at = name.indexOf("__");
  if (at > 0) return { external: true, connection: name.slice(0, at), label: name.slice(at + 2) };
  return { external: false, label: name };
}

const text = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);

function updateMessage(messages: ChatMessage[], id: string, change: (m: ChatMessage) => ChatMessage): ChatMessage[] {
  const at = messages.findIndex((m) => m.id === id);
  if (at < 0) return messages;
  const changed = change(messages[at]);
  if (changed === messages[at]) return messages;
  const next = messages.slice();
  next[at] = changed;
  return next;
}

/** A started tool call, placed at the answer's current end unless the event says where. */
export function startedToolCall(message: ChatMessage, callId: string, name: string, offset?: unknown): ToolCall {
  return { callId, name, contentOffset: isNumber(offset) ? offset : message.content.length };
}

/** What a "tool_end" event of any stream tells of the finished call, each as the box sent it. */
export interface ToolEnd {
  duration_seconds?: unknown;
  detail?: unknown;
  sources?: unknown;
}

/** A finished tool call: its duration, and its detail and sources when there are any. */
export function finishedToolCall(call: ToolCall, event: ToolEnd): ToolCall {
  const next: ToolCall = { ...call };
  const duration = event.duration_seconds;
  if (isNumber(duration)) next.durationSeconds = duration;
  else delete next.durationSeconds;
  const detail = text(event.detail);
  if (detail) next.detail = detail;
  if (Array.isArray(event.sources) && event.sources.length) next.sources = toSources(event.sources);
  return next;
}

export function finishToolCall(message: ChatMessage, event: ToolEnd, callId: string): ChatMessage {
  const tools = message.tools;
  if (!tools?.some((t) => t.callId === callId)) return message;
  return { ...message, tools: tools.map((t) => (t.callId === callId ? finishedToolCall(t, event) : t)) };
}

/**
 * The message list after one event of a stored thread's stream. Events that lack a field they
 * need, or name a message that is not in the list (other than "start"), change nothing.
 */
export function applyChatEvent(messages: ChatMessage[], event: ChatStreamEvent): ChatMessage[] {
  const id = "message_id" in event ? text(event.message_id) : undefined;
  switch (event.type) {
    case "start":
      if (!id || messages.some((m) => m.id === id)) return messages;
      return [...messages, { id, role: "assistant", content: "", isStreaming: true }];
    case "stream": {
      const content = text(event.content);
      if (!id || !content) return messages;
      return updateMessage(messages, id, (m) => ({ ...m, content: m.content + content }));
    }
    case "reasoning": {
      const reasoning = text(event.reasoning_content);
      if (!id || !reasoning) return messages;
      return updateMessage(messages, id, (m) => ({ ...m, reasoningContent: (m.reasoningContent ?? "") + reasoning }));
    }
    case "tool_start": {
      const name = text(event.tool_name);
      const callId = text(event.tool_call_id);
      if (!id || name === undefined || callId === undefined) return messages;
      return updateMessage(messages, id, (m) => ({
        ...m,
        tools: [...(m.tools ?? []), startedToolCall(m, callId, name, event.content_offset)],
      }));
    }
    case "tool_end": {
      const callId = text(event.tool_call_id);
      if (!id || callId === undefined) return messages;
      return updateMessage(messages, id, (m) => finishToolCall(m, event, callId));
    }
    case "tool_blocked": {
      const name = text(event.tool_name);
      if (!id || name === undefined) return messages;
      return updateMessage(messages, id, (m) => {
        const tools = m.tools ?? [];
        const call: ToolCall = {
          callId: `blocked-${name}-${tools.length}`,
          name,
          blocked: true,
          contentOffset: m.content.length,
        };
        return { ...m, tools: [...tools, call] };
      });
    }
    case "end":
    case "done":
      if (id) return updateMessage(messages, id, (m) => (m.isStreaming ? { ...m, isStreaming: false } : m));
      return finishAll(messages);
    default:
      return messages;
  }
}

/** Every streaming message marked finished. */
export function finishAll(messages: ChatMessage[]): ChatMessage[] {
  if (!messages.some((m) => m.isStreaming)) return messages;
  return messages.map((m) => (m.isStreaming ? { ...m, isStreaming: false } : m));
}

/** A failed answer: every streaming message finished, and those that had nothing yet gone. */
export function failAll(messages: ChatMessage[]): ChatMessage[] {
  if (!messages.some((m) => m.isStreaming)) return messages;
  const blank = (m: ChatMessage) =>
    m.role === "assistant" && m.content.trim() === "" && !m.reasoningContent?.trim() && !m.tools?.length;
  return messages.filter((m) => !(m.isStreaming && blank(m))).map((m) => (m.isStreaming ? { ...m, isStreaming: false } : m));
}

/**
 * The fresh first page of a thread with the replies shown here that it lacks: an assistant
 * reply with text that the box does not list yet keeps its turn (the user message it answered).
 */
export function mergeLocalReplies(shown: ChatMessage[], fresh: ChatMessage[]): ChatMessage[] {
  const freshIds = new Set(fresh.map((m) => m.id));
  const kept: Array<{ turn: number; message: ChatMessage }> = [];
  let users = 0;
  for (const m of shown) {
    if (m.role === "user") users++;
    else if (m.role === "assistant" && !freshIds.has(m.id) && m.content.trim() !== "") kept.push({ turn: users, message: m });
  }
  if (!kept.length) return fresh;
  const freshUsers = fresh.filter((m) => m.role === "user").length;
  const byTurn = new Map<number, ChatMessage[]>();
  for (const { turn, message } of kept) {
    if (turn > freshUsers) continue;
    const list = byTurn.get(turn) ?? [];
    list.push(message);
    byTurn.set(turn, list);
  }
  const out: ChatMessage[] = [];
  let seen = 0;
  for (const m of fresh) {
    if (m.role === "user") {
      out.push(...(byTurn.get(seen) ?? []));
      seen++;
    }
    out.push(m);
  }
  out.push(...(byTurn.get(freshUsers) ?? []));
  return out;
}

// Titles of new threads.

export const TITLE_PROMPT =
  "Generate a concise 3-6 word title summarising this message. Reply with ONLY the title text - no quotes, no trailing punctuation.";

const collapse = (s: string) => s.replace(/\s+/g, " ").trim();

function cut(s: string, max: number): string {
  const chars = Array.from(s);
  if (chars.length <= max) return s;
  return chars.slice(0, max).join("").trimEnd() + "…";
}

/** The title made from the message itself. */
export function fallbackTitle(source: string): string {
  return cut(collapse(source), 48);
}

/** The title a completion proposed, cleaned; empty when it gave none worth keeping. */
export function titleFromCompletion(reply: unknown): string {
  const content = (reply as { choices?: Array<{ message?: { content?: unknown } }> } | null)?.choices?.[0]?.message
    ?.content;
  if (typeof content !== "string") return "";
  let title = collapse(content);
  title = title.replace(/^["'`]/, "").replace(/["'`]$/, "").trim();
  if (title.toLowerCase() === "untitled") return "";
  return cut(title, 60);
}

/** What a new thread is titled from: its first message, or the answer when only files were sent. */
export function titleSource(firstMessage: string, streamedAnswer: string): string {
  if (firstMessage.trim() === ATTACHED_FILES) return Array.from(streamedAnswer).slice(0, 1000).join("");
  return firstMessage;
}

export function titleRequest(model: string, source: string) {
  return {
    model,
    messages: [
      { role: "system", content: TITLE_PROMPT },
      { role: "user", content: source },
    ],
    max_tokens: 24,
    temperature: 0.3,
  };
}
