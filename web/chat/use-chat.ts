// The stored chat's state: the thread list with search and paging, the open thread's messages,
// the running answer stream, the chosen model and the operations on threads.
//
// Every send makes a new stream record; events are applied only while that record is the
// latest one and not stopped, so a stopped (or superseded) stream's late messages never touch
// a newer answer. A stopped stream's own closing "done" still reloads and titles its thread.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { Channel } from "../shell/bridge";
import {
  chatCompletions,
  createThread,
  deleteThread,
  errorText,
  fetchThreadExport,
  listMessages,
  listThreads,
  openChatStream,
  rewindThread,
  stopChatStream,
  updateThread,
  type ChatStreamEvent,
} from "./api";
import { useFrameBatch } from "./frame-batch";
import {
  applyChatEvent,
  fallbackTitle,
  finishAll,
  mergeLocalReplies,
  titleFromCompletion,
  titleRequest,
  titleSource,
  toChatMessage,
  toChatThread,
  type ChatMessage,
  type ChatThread,
} from "./messages";

export const THREAD_PAGE_SIZE = 50;

export interface UseChat {
  messages: ChatMessage[];
  isStreaming: boolean;
  error: string | null;
  sendMessage: (content: string, attachmentIds?: string[], enableReasoning?: boolean, enableSearch?: boolean) => Promise<void>;
  stop: () => Promise<void>;
  regenerate: (messageId?: string) => Promise<void>;
  threads: ChatThread[];
  activeThreadId: string | null;
  selectThread: (threadId: string) => Promise<void>;
  newChat: () => void;
  refreshThreads: (search?: string) => Promise<void>;
  loadMoreThreads: () => Promise<void>;
  hasMoreThreads: boolean;
  modelId: string | null;
  setModelId: (modelId: string | null) => void;
  renameThread: (threadId: string, name: string) => Promise<void>;
  setThreadPinned: (threadId: string, pinned: boolean) => Promise<void>;
  removeThread: (threadId: string) => Promise<void>;
  exportThread: (threadId: string, format: string) => Promise<void>;
}

/** One send's stream: the thread it answers in, its id and channel once started. */
interface LiveStream {
  threadId: string;
  streamId: string | null;
  channel: Channel<ChatStreamEvent> | null;
  stopped: boolean;
}

/** A new thread waiting for its title: its first message and the answer streamed so far. */
interface PendingTitle {
  threadId: string;
  firstMessage: string;
  streamed: string;
}

const userMessage = (content: string, attachmentIds?: string[]): ChatMessage => ({
  id: `user-${Date.now()}`,
  role: "user",
  content,
  isStreaming: false,
  ...(attachmentIds?.length ? { attachmentIds } : {}),
});

/** Offers a text for download under a file name through a temporary link. */
function download(content: string, type: string, filename: string) {
  const url = URL.createObjectURL(new Blob([content], { type }));
  try {
    const a = document.createElement("a");
    a.href = url;
    a.download = filename;
    a.style.display = "none";
    document.body.appendChild(a);
    a.click();
    a.remove();
  } finally {
    URL.revokeObjectURL(url);
  }
}

export function useChat(): UseChat {
  const [messages, setMessagesState] = useState<ChatMessage[]>([]);
  const [isStreaming, setStreamingState] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [activeThreadId, setActiveThreadState] = useState<string | null>(null);
  const [threads, setThreads] = useState<ChatThread[]>([]);
  const [modelId, setModelId] = useState<string | null>(null);
  const [hasMoreThreads, setHasMoreThreads] = useState(false);

  // The state the operations read, kept outside rendering and written with the state.
  const messagesRef = useRef<ChatMessage[]>([]);
  const streamingRef = useRef(false);
  const activeRef = useRef<string | null>(null);
  const modelRef = useRef<string | null>(null);
  const liveRef = useRef<LiveStream | null>(null);
  const choicesRef = useRef({ reasoning: false, search: false });
  const titleRef = useRef<PendingTitle | null>(null);
  const cursorRef = useRef<string | null>(null);
  const queryRef = useRef<string | undefined>(undefined);
  const listGenRef = useRef(0);
  const loadingMoreRef = useRef(false);
  const selectGenRef = useRef(0);

  // The model the operations use follows the state after each render.
  useLayoutEffect(() => {
    modelRef.current = modelId;
  }, [modelId]);

  const updateMessages = useCallback((change: (shown: ChatMessage[]) => ChatMessage[]) => {
    const next = change(messagesRef.current);
    if (next === messagesRef.current) return;
    messagesRef.current = next;
    setMessagesState(next);
  }, []);
  // The pieces of an answer are drawn once a frame; every other event first applies them.
  const pieces = useFrameBatch(updateMessages);
  const setStreaming = useCallback((on: boolean) => {
    streamingRef.current = on;
    setStreamingState(on);
  }, []);
  const setActive = useCallback((id: string | null) => {
    activeRef.current = id;
    setActiveThreadState(id);
  }, []);

  const refreshThreads = useCallback(async (search?: string) => {
    const trimmed = search?.trim();
    const q = trimmed ? trimmed : undefined;
    queryRef.current = q;
    const gen = ++listGenRef.current;
    try {
      const page = await listThreads({ q, limit: THREAD_PAGE_SIZE });
      if (gen !== listGenRef.current) return; // a later refresh decides the list
      setThreads(page.data.map(toChatThread));
      cursorRef.current = page.next_cursor ?? null;
      setHasMoreThreads(!!page.next_cursor);
    } catch {
      // the list stays as it was
    }
  }, []);

  const loadMoreThreads = useCallback(async () => {
    const cursor = cursorRef.current;
    if (!cursor || loadingMoreRef.current) return;
    loadingMoreRef.current = true;
    const gen = listGenRef.current;
    try {
      const page = await listThreads({ q: queryRef.current, cursor, limit: THREAD_PAGE_SIZE });
      if (gen !== listGenRef.current) return;
      const more = page.data.map(toChatThread);
      setThreads((shown) => {
        const ids = new Set(shown.map((t) => t.id));
        return [...shown, ...more.filter((t) => !ids.has(t.id))];
      });
      cursorRef.current = page.next_cursor ?? null;
      setHasMoreThreads(!!page.next_cursor);
    } catch {
      // ignored
    } finally {
      loadingMoreRef.current = false;
    }
  }, []);

  /** Titles a new thread from its first message (or its answer) once the answer is done. */
  const titleThread = useCallback(async (pending: PendingTitle) => {
    const source = titleSource(pending.firstMessage, pending.streamed);
    const model = modelRef.current;
    let title = "";
    if (model && source.trim()) {
      try {
        title = titleFromCompletion(await chatCompletions(titleRequest(model, source)));
      } catch {
        title = "";
      }
    }
    if (!title) title = fallbackTitle(source);
    if (title) {
      try {
        await updateThread(pending.threadId, { name: title });
      } catch {
        // ignored
      }
    }
  }, []);

  /** After a "done": the thread's messages again (keeping replies the box lacks), its title, the list. */
  const afterDone = useCallback(
    async (live: LiveStream) => {
      const current = () => liveRef.current === live && activeRef.current === live.threadId;
      if (current()) {
        try {
          const page = await listMessages(live.threadId);
          if (current()) updateMessages((shown) => mergeLocalReplies(shown, page.data.map(toChatMessage)));
        } catch {
          // ignored
        }
      }
      const pending = titleRef.current;
      if (pending && pending.threadId === live.threadId) {
        titleRef.current = null;
        await titleThread(pending);
      }
      await refreshThreads();
    },
    [refreshThreads, titleThread, updateMessages],
  );

  const handleStreamEvent = useCallback(
    (live: LiveStream, event: ChatStreamEvent) => {
      if (!event || typeof event !== "object") return;
      const latest = liveRef.current === live && !live.stopped;
      if (!latest) {
        // A stopped or superseded stream: only its closing "done" still counts, and only for
        // the thread it answered in (reload when nothing newer runs, title, list).
        if (event.type === "done") {
          live.channel?.close();
          if (liveRef.current === live) void afterDone(live);
          else {
            const pending = titleRef.current;
            if (pending && pending.threadId === live.threadId) {
              titleRef.current = null;
              void titleThread(pending).then(() => refreshThreads());
            }
          }
        }
        return;
      }
      if (event.type === "start" && activeRef.current !== live.threadId) return; // the user moved on
      if (event.type === "stream") {
        const pending = titleRef.current;
        if (pending && pending.threadId === live.threadId && typeof event.content === "string")
          pending.streamed += event.content;
      }
      if (event.type === "stream" || event.type === "reasoning") {
        pieces.push((shown) => applyChatEvent(shown, event));
        return;
      }
      pieces.flush();
      updateMessages((shown) => applyChatEvent(shown, event));
      switch (event.type) {
        case "end":
          setStreaming(false);
          break;
        case "done":
          setStreaming(false);
          live.channel?.close();
          void afterDone(live);
          break;
        case "error":
          setError(typeof event.error === "string" ? event.error : "stream error");
          setStreaming(false);
          live.channel?.close();
          break;
      }
    },
    [afterDone, pieces, refreshThreads, setStreaming, titleThread, updateMessages],
  );

  /** Starts the answer to `content` in `threadId`; the new stream supersedes any earlier one. */
  const startStream = useCallback(
    async (threadId: string, content: string, attachmentIds: string[] | undefined) => {
      const previous = liveRef.current;
      const live: LiveStream = { threadId, streamId: null, channel: null, stopped: false };
      liveRef.current = live;
      if (previous && !previous.stopped) previous.channel?.close();
      const { reasoning, search } = choicesRef.current;
      const model = modelRef.current;
      const opened = await openChatStream(
        {
          threadId,
          content,
          modelId: model ?? undefined,
          attachmentIds: attachmentIds?.length ? attachmentIds : undefined,
          enableReasoning: reasoning || undefined,
          enableSearch: search || undefined,
        },
        (event) => handleStreamEvent(live, event),
      );
      live.streamId = opened.streamId;
      live.channel = opened.channel;
      if (live.stopped || liveRef.current !== live) {
        // Stopped while it was starting: end it on the native side too.
        stopChatStream(opened.streamId).catch(() => undefined);
        if (liveRef.current !== live) opened.channel.close();
      }
    },
    [handleStreamEvent],
  );

  const sendMessage = useCallback(
    async (content: string, attachmentIds?: string[], enableReasoning?: boolean, enableSearch?: boolean) => {
      setError(null);
      const ids = (attachmentIds ?? []).filter((id) => !!id);
      updateMessages((shown) => [...shown, userMessage(content, ids)]);
      setStreaming(true);
      try {
        let threadId = activeRef.current;
        if (!threadId) {
          const thread = await createThread();
          threadId = thread.id;
          setActive(threadId);
          titleRef.current = { threadId, firstMessage: content, streamed: "" };
          await refreshThreads();
        }
        activeRef.current = threadId;
        choicesRef.current = { reasoning: !!enableReasoning, search: !!enableSearch };
        await startStream(threadId, content, ids);
      } catch (e) {
        setError(errorText(e, "Could not send that message."));
        setStreaming(false);
      }
    },
    [refreshThreads, setActive, setStreaming, startStream, updateMessages],
  );

  const stop = useCallback(async () => {
    const live = liveRef.current;
    if (live) live.stopped = true;
    pieces.flush();
    setStreaming(false);
    updateMessages(finishAll);
    if (live?.streamId) {
      try {
        await stopChatStream(live.streamId);
      } catch {
        // ignored
      }
    }
  }, [pieces, setStreaming, updateMessages]);

  const regenerate = useCallback(
    async (messageId?: string) => {
      const threadId = activeRef.current;
      if (!threadId || streamingRef.current) return;
      const shown = messagesRef.current;
      let before = shown;
      if (messageId !== undefined) {
        const at = shown.findIndex((m) => m.id === messageId);
        if (at < 0) return;
        before = shown.slice(0, at);
      }
      const user = [...before].reverse().find((m) => m.role === "user");
      if (!user || user.index === undefined) return;
      const index = user.index;
      setError(null);
      try {
        await rewindThread(threadId, index);
      } catch (e) {
        setError(errorText(e, "Could not try that reply again."));
        return;
      }
      updateMessages((list) => [
        ...list.filter((m) => m.index !== undefined && m.index < index),
        userMessage(user.content, user.attachmentIds),
      ]);
      setStreaming(true);
      try {
        await startStream(threadId, user.content, user.attachmentIds);
      } catch (e) {
        setError(errorText(e, "Could not try that reply again."));
        setStreaming(false);
      }
    },
    [setStreaming, startStream, updateMessages],
  );

  const newChat = useCallback(() => {
    selectGenRef.current++;
    setActive(null);
    updateMessages(() => []);
    setError(null);
  }, [setActive, updateMessages]);

  const selectThread = useCallback(
    async (threadId: string) => {
      setError(null);
      setActive(threadId);
      const gen = ++selectGenRef.current;
      try {
        const page = await listMessages(threadId);
        if (gen !== selectGenRef.current) return; // another thread was chosen since
        updateMessages(() => page.data.map(toChatMessage));
      } catch (e) {
        if (gen === selectGenRef.current) setError(errorText(e, "Could not open that chat."));
      }
    },
    [setActive, updateMessages],
  );

  const renameThread = useCallback(async (threadId: string, name: string) => {
    setError(null);
    try {
      await updateThread(threadId, { name });
    } catch (e) {
      setError(errorText(e, "Could not rename that chat."));
    }
  }, []);

  const setThreadPinned = useCallback(async (threadId: string, pinned: boolean) => {
    setError(null);
    try {
      await updateThread(threadId, { pinned });
    } catch (e) {
      setError(errorText(e, "Could not change the pin on that chat."));
    }
  }, []);

  const removeThread = useCallback(
    async (threadId: string) => {
      setError(null);
      try {
        await deleteThread(threadId);
        if (activeRef.current === threadId) newChat();
      } catch (e) {
        setError(errorText(e, "Could not delete that chat."));
      }
    },
    [newChat],
  );

  const exportThread = useCallback(async (threadId: string, format: string) => {
    if (!threadId) return;
    setError(null);
    try {
      const exported = await fetchThreadExport(threadId, format);
      download(exported.content, exported.content_type, exported.filename);
    } catch (e) {
      setError(errorText(e, "Could not export that chat."));
    }
  }, []);

  // The thread list, once on mount.
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the list is set when the box answers, not here
    void refreshThreads();
  }, [refreshThreads]);

  return useMemo(
    () => ({
      messages,
      isStreaming,
      error,
      sendMessage,
      stop,
      regenerate,
      threads,
      activeThreadId,
      selectThread,
      newChat,
      refreshThreads,
      loadMoreThreads,
      hasMoreThreads,
      modelId,
      setModelId,
      renameThread,
      setThreadPinned,
      removeThread,
      exportThread,
    }),
    [
      messages,
      isStreaming,
      error,
      sendMessage,
      stop,
      regenerate,
      threads,
      activeThreadId,
      selectThread,
      newChat,
      refreshThreads,
      loadMoreThreads,
      hasMoreThreads,
      modelId,
      renameThread,
      setThreadPinned,
      removeThread,
      exportThread,
    ],
  );
}
