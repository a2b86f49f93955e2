// The stored chat's state: the thread list (an infinite query, with search and paging), the open
// thread's messages (a query per thread), the live answer streamed into it, the chosen model
// and the operations on threads.
//
// The messages shown are the open thread's page as last loaded, and after it the live ones: the
// messages sent since and their answers. The live ones belong to that page: once the page is
// loaded again (the answer is done, or the user opens a thread) they give way to it.
//
// A stopped answer stays as it was at the stop: finished whatever the box reports for it, with
// the text it had then until the user opens its thread again.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useInfiniteQuery, useQuery, useQueryClient } from "@tanstack/react-query";
import { useStreamClient, type StreamRun } from "../shell/stream-client";
import {
  chatCompletions,
  chatKeys,
  chatStreamStart,
  createThread,
  deleteThread,
  errorText,
  fetchThreadExport,
  listMessages,
  rewindThread,
  stopChatStream,
  threadMessagesQueryOptions,
  threadsQueryOptions,
  THREAD_PAGE_SIZE,
  updateThread,
  type ChatStreamEvent,
  type MessagePage,
} from "./api";
import { failureText, streamErrorText, useChatError } from "./chat-error";
import {
  applyChatEvent,
  failAll,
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

export { THREAD_PAGE_SIZE };

/** The thread list and the operations on threads: what the sidebar needs. */
export interface ChatThreads {
  threads: ChatThread[];
  activeThreadId: string | null;
  selectThread: (threadId: string) => Promise<void>;
  newChat: () => void;
  refreshThreads: (search?: string) => Promise<void>;
  loadMoreThreads: () => Promise<void>;
  hasMoreThreads: boolean;
  renameThread: (threadId: string, name: string) => Promise<void>;
  setThreadPinned: (threadId: string, pinned: boolean) => Promise<void>;
  removeThread: (threadId: string) => Promise<void>;
  exportThread: (threadId: string, format: string) => Promise<void>;
}

/** The open thread's messages with the live answer: what changes with every streamed frame. */
export interface ChatAnswer {
  messages: ChatMessage[];
  isStreaming: boolean;
  error: string | null;
  sendMessage: (content: string, attachmentIds?: string[], enableReasoning?: boolean, enableSearch?: boolean) => Promise<void>;
  stop: () => Promise<void>;
  regenerate: (messageId?: string) => Promise<void>;
}

export interface ChatModelChoice {
  modelId: string | null;
  setModelId: (modelId: string | null) => void;
}

export interface UseChat extends ChatThreads, ChatAnswer, ChatModelChoice {}

/** A new thread waiting for its title: its first message and the answer streamed so far. */
interface PendingTitle {
  threadId: string;
  firstMessage: string;
  streamed: string;
}

/**
 * The answers the user stopped: each stays finished whatever the box reports for it, and shows
 * what it had at the stop until its thread is opened again.
 */
class StoppedAnswers {
  #held = new Map<string, { threadId: string; shown: ChatMessage | null }>();

  /** `shown`: the answer as it was at the stop; none when it had not started then. */
  hold(threadId: string, message: { id: string }, shown: ChatMessage | null) {
    if (shown || !this.#held.has(message.id)) this.#held.set(message.id, { threadId, shown });
  }

  /** The thread was opened on purpose: its stopped answers show what the box has for them. */
  release(threadId: string) {
    for (const held of this.#held.values()) if (held.threadId === threadId) held.shown = null;
  }

  /** The box's page of a thread as shown. */
  read(page: MessagePage): ChatMessage[] {
    return page.data.map((view) => {
      const m = toChatMessage(view);
      const held = this.#held.get(m.id);
      if (!held) return m;
      const at = held.shown;
      if (!at) return m.isStreaming ? { ...m, isStreaming: false } : m;
      const kept: ChatMessage = { ...m, content: at.content, isStreaming: false };
      if (at.reasoningContent !== undefined) kept.reasoningContent = at.reasoningContent;
      else delete kept.reasoningContent;
      if (at.tools !== undefined) kept.tools = at.tools;
      else delete kept.tools;
      return kept;
    });
  }
}

/** The messages sent and streamed since the page they follow was loaded. */
interface Live {
  after: ChatMessage[];
  messages: ChatMessage[];
}

const NO_MESSAGES: ChatMessage[] = [];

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

let chatSessions = 0;

/** The chat state in its three parts, each changing at its own pace. */
export function useChatParts(): { threads: ChatThreads; answer: ChatAnswer; model: ChatModelChoice } {
  const queryClient = useQueryClient();
  // The cached lists belong to this chat state alone (a new sign-in starts afresh).
  const [session] = useState(() => ++chatSessions);
  const [error, setError] = useChatError();
  const [activeThreadId, setActiveThreadState] = useState<string | null>(null);
  const [shownThreadId, setShownThreadId] = useState<string | null>(null);
  const [search, setSearch] = useState<string | undefined>(undefined);
  const [modelId, setModelId] = useState<string | null>(null);
  const [live, setLiveState] = useState<Live>({ after: NO_MESSAGES, messages: NO_MESSAGES });

  const activeRef = useRef<string | null>(null);
  const modelRef = useRef<string | null>(null);
  const liveRef = useRef(live);
  const choicesRef = useRef({ reasoning: false, search: false });
  const titleRef = useRef<PendingTitle | null>(null);
  const selectGenRef = useRef(0);
  const [stopped] = useState(() => new StoppedAnswers());
  // The latest run's thread and the id of its answer (once the box named it), whatever is shown.
  const runAnswerRef = useRef<{ run: StreamRun; thread: { id: string | null }; messageId: string | null } | null>(null);
  const client = useStreamClient<ChatStreamEvent>(stopChatStream);

  // The model the operations use follows the state after each render.
  useLayoutEffect(() => {
    modelRef.current = modelId;
  }, [modelId]);

  const setActive = useCallback((id: string | null) => {
    activeRef.current = id;
    setActiveThreadState(id);
  }, []);

  // ---- the thread list ----

  const threadsQuery = useInfiniteQuery(threadsQueryOptions(session, search));
  const threadPages = threadsQuery.data?.pages;
  const threads = useMemo(() => {
    const seen = new Set<string>();
    const out: ChatThread[] = [];
    for (const page of threadPages ?? [])
      for (const t of page.data)
        if (!seen.has(t.id)) {
          seen.add(t.id);
          out.push(toChatThread(t));
        }
    return out;
  }, [threadPages]);
  const hasMoreThreads = threadsQuery.hasNextPage;
  const { fetchNextPage } = threadsQuery;

  const refreshThreads = useCallback(
    async (query?: string) => {
      const trimmed = query?.trim();
      const q = trimmed ? trimmed : undefined;
      setSearch(q);
      const options = threadsQueryOptions(session, q);
      // Again from the first page.
      queryClient.setQueryData(options.queryKey, (data) =>
        data && data.pages.length > 1 ? { pages: data.pages.slice(0, 1), pageParams: data.pageParams.slice(0, 1) } : data,
      );
      try {
        await queryClient.fetchInfiniteQuery({ ...options, staleTime: 0 });
      } catch {
        // the list stays as it was
      }
    },
    [queryClient, session],
  );

  const loadMoreThreads = useCallback(async () => {
    if (!hasMoreThreads) return;
    await fetchNextPage({ cancelRefetch: false });
  }, [fetchNextPage, hasMoreThreads]);

  // ---- the open thread's messages ----

  const readPage = useCallback((page: MessagePage) => stopped.read(page), [stopped]);

  const messagesOptions = useCallback(
    (threadId: string) => threadMessagesQueryOptions(session, threadId, readPage),
    [readPage, session],
  );
  const shownRef = useRef<string | null>(null);
  const page = useQuery({ ...messagesOptions(shownThreadId ?? ""), enabled: shownThreadId !== null });
  const base = (shownThreadId !== null ? page.data : undefined) ?? NO_MESSAGES;
  const messages = useMemo(
    () => (live.after === base && live.messages.length ? [...base, ...live.messages] : base),
    [base, live],
  );

  /** The page shown now, as the cache holds it (the rendering may lag behind it for a moment). */
  const currentPage = useCallback((): ChatMessage[] => {
    const threadId = shownRef.current;
    if (threadId === null) return NO_MESSAGES;
    return queryClient.getQueryData(messagesOptions(threadId).queryKey) ?? NO_MESSAGES;
  }, [messagesOptions, queryClient]);
  /** The messages shown now: the page and the live ones that follow it. */
  const currentMessages = useCallback((): ChatMessage[] => {
    const shown = currentPage();
    const { after, messages: following } = liveRef.current;
    return after === shown && following.length ? [...shown, ...following] : shown;
  }, [currentPage]);

  const setLive = useCallback((next: Live) => {
    liveRef.current = next;
    setLiveState(next);
  }, []);
  /** Changes the live messages, which follow the page shown now. */
  const updateLive = useCallback(
    (change: (messages: ChatMessage[]) => ChatMessage[]) => {
      const current = liveRef.current;
      const shown = currentPage();
      const following = current.after === shown ? current.messages : NO_MESSAGES;
      const next = change(following);
      if (next === following && current.after === shown) return;
      setLive({ after: shown, messages: next });
    },
    [currentPage, setLive],
  );

  /** Shows `threadId` with `shown` as its page, and `following` as the live messages after it. */
  const showPage = useCallback(
    (threadId: string | null, shown: ChatMessage[], following: ChatMessage[] = NO_MESSAGES) => {
      if (threadId !== null) queryClient.setQueryData(messagesOptions(threadId).queryKey, shown);
      shownRef.current = threadId;
      setShownThreadId(threadId);
      setLive({ after: threadId === null ? NO_MESSAGES : currentPage(), messages: following });
    },
    [currentPage, messagesOptions, queryClient, setLive],
  );

  // ---- titles ----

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

  const titleIfPending = useCallback(
    async (threadId: string) => {
      const pending = titleRef.current;
      if (pending && pending.threadId === threadId) {
        titleRef.current = null;
        await titleThread(pending);
      }
    },
    [titleThread],
  );

  // ---- the live answer ----

  /** After a "done": the thread's messages again (keeping replies the box lacks), its title, the list. */
  const afterDone = useCallback(
    async (run: StreamRun, threadId: string) => {
      const current = () => client.isLatest(run) && activeRef.current === threadId && shownRef.current === threadId;
      if (current()) {
        try {
          const fresh = readPage(await listMessages(threadId));
          if (current()) showPage(threadId, mergeLocalReplies(currentMessages(), fresh));
        } catch {
          // ignored
        }
      }
      await titleIfPending(threadId);
      await refreshThreads();
    },
    [client, currentMessages, readPage, refreshThreads, showPage, titleIfPending],
  );

  /** Starts the answer to `content` in `threadId`; busy from the call on. */
  const startAnswer = useCallback(
    async (run: StreamRun, threadId: string, content: string, attachmentIds: string[] | undefined) => {
      const { reasoning, search: searching } = choicesRef.current;
      await client.open(
        run,
        chatStreamStart({
          threadId,
          content,
          modelId: modelRef.current ?? undefined,
          attachmentIds: attachmentIds?.length ? attachmentIds : undefined,
          enableReasoning: reasoning || undefined,
          enableSearch: searching || undefined,
        }),
      );
    },
    [client],
  );

  /** A new run for an answer; its thread is known once the message has one. */
  const beginAnswer = useCallback((): { run: StreamRun; thread: { id: string | null } } => {
    const thread: { id: string | null } = { id: null };
    const run = client.begin({
      onEvents: (arrived) => {
        const threadId = thread.id;
        if (threadId === null) return;
        const mine = runAnswerRef.current;
        if (mine?.run === run && mine.messageId === null)
          for (const e of arrived) if (e.type === "start" && typeof e.message_id === "string") mine.messageId = e.message_id;
        // An answer that starts after the user moved on stays out of the shown thread.
        const events = arrived.filter((e) => e.type !== "start" || activeRef.current === threadId);
        if (!events.length) return;
        const pending = titleRef.current;
        if (pending && pending.threadId === threadId)
          for (const e of events) if (e.type === "stream" && typeof e.content === "string") pending.streamed += e.content;
        const last = events[events.length - 1];
        updateLive((shown) => {
          const next = events.reduce(applyChatEvent, shown);
          // A failed answer keeps what arrived and stops waiting; one with nothing in it goes.
          return last.type === "error" ? failAll(next) : next;
        });
        if (last.type === "end") client.finish(run);
        else if (last.type === "done") void afterDone(run, threadId);
        else if (last.type === "error") setError(streamErrorText(last, "stream error"));
      },
      // A stopped answer's closing events: its id (should it start only now) and its "done",
      // which still titles the thread and reloads it and the list.
      onLate: (event) => {
        const threadId = thread.id;
        if (threadId === null) return;
        if (event.type === "start" && typeof event.message_id === "string")
          stopped.hold(threadId, { id: event.message_id }, null);
        if (event.type === "done") {
          if (client.isLatest(run)) void afterDone(run, threadId);
          else void titleIfPending(threadId).then(() => refreshThreads());
        }
      },
    });
    runAnswerRef.current = { run, thread, messageId: null };
    return { run, thread };
  }, [afterDone, client, refreshThreads, stopped, titleIfPending, updateLive, setError]);

  const sendMessage = useCallback(
    async (content: string, attachmentIds?: string[], enableReasoning?: boolean, enableSearch?: boolean) => {
      setError(null);
      const ids = (attachmentIds ?? []).filter((id) => !!id);
      updateLive((shown) => [...shown, userMessage(content, ids)]);
      const { run, thread } = beginAnswer();
      try {
        let threadId = activeRef.current;
        if (!threadId) {
          const created = await createThread();
          threadId = created.id;
          setActive(threadId);
          // The new thread's page is the (empty) one the message was sent on.
          queryClient.setQueryData(messagesOptions(threadId).queryKey, currentPage());
          shownRef.current = threadId;
          setShownThreadId(threadId);
          titleRef.current = { threadId, firstMessage: content, streamed: "" };
          await refreshThreads();
        }
        thread.id = threadId;
        choicesRef.current = { reasoning: !!enableReasoning, search: !!enableSearch };
        await startAnswer(run, threadId, content, ids);
      } catch (e) {
        setError(failureText(e, "Could not send that message."));
        client.finish(run);
      }
    },
    [beginAnswer, client, currentPage, messagesOptions, queryClient, refreshThreads, setActive, startAnswer, updateLive, setError],
  );

  const stop = useCallback(async () => {
    const stopping = client.stop();
    // What streams now stays as it is, whatever the box makes of it: the stopped run's answer in
    // its own thread, shown or not (unseen, it keeps the box's text, finished).
    const mine = runAnswerRef.current;
    const runThread = mine?.thread.id ?? null;
    const shownThread = shownRef.current;
    const shown = currentMessages();
    if (mine && runThread !== null && mine.messageId !== null) {
      const at = runThread === shownThread ? shown.find((m) => m.id === mine.messageId) : undefined;
      stopped.hold(runThread, { id: mine.messageId }, at ? { ...at, isStreaming: false } : null);
    }
    if (shownThread !== null && shownThread === runThread)
      for (const m of shown) if (m.isStreaming) stopped.hold(shownThread, m, { ...m, isStreaming: false });
    updateLive(finishAll);
    await stopping;
  }, [client, currentMessages, stopped, updateLive]);

  const regenerate = useCallback(
    async (messageId?: string) => {
      const threadId = activeRef.current;
      if (!threadId || client.isBusy()) return;
      const shown = currentMessages();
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
      showPage(
        threadId,
        shown.filter((m) => m.index !== undefined && m.index < index),
        [userMessage(user.content, user.attachmentIds)],
      );
      const { run, thread } = beginAnswer();
      thread.id = threadId;
      try {
        await startAnswer(run, threadId, user.content, user.attachmentIds);
      } catch (e) {
        setError(failureText(e, "Could not try that reply again."));
        client.finish(run);
      }
    },
    [beginAnswer, client, currentMessages, showPage, startAnswer, setError],
  );

  // ---- threads ----

  const newChat = useCallback(() => {
    selectGenRef.current++;
    setActive(null);
    showPage(null, NO_MESSAGES);
    setError(null);
  }, [setActive, showPage, setError]);

  const selectThread = useCallback(
    async (threadId: string) => {
      setError(null);
      setActive(threadId);
      const gen = ++selectGenRef.current;
      // Opened on purpose: its stopped answers show what the box has for them now.
      stopped.release(threadId);
      try {
        const fresh = await queryClient.fetchQuery({ ...messagesOptions(threadId), staleTime: 0 });
        if (gen !== selectGenRef.current) return; // another thread was chosen since
        // An answer still streaming here goes on growing as the live one.
        const at = client.isBusy() ? fresh.findIndex((m) => m.isStreaming) : -1;
        if (at >= 0) showPage(threadId, fresh.slice(0, at), fresh.slice(at));
        else showPage(threadId, fresh);
      } catch (e) {
        if (gen === selectGenRef.current) setError(errorText(e, "Could not open that chat."));
      }
    },
    [client, messagesOptions, queryClient, setActive, showPage, stopped, setError],
  );

  const renameThread = useCallback(async (threadId: string, name: string) => {
    setError(null);
    try {
      await updateThread(threadId, { name });
    } catch (e) {
      setError(errorText(e, "Could not rename that chat."));
    }
  }, [setError]);

  const setThreadPinned = useCallback(async (threadId: string, pinned: boolean) => {
    setError(null);
    try {
      await updateThread(threadId, { pinned });
    } catch (e) {
      setError(errorText(e, "Could not change the pin on that chat."));
    }
  }, [setError]);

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
    [newChat, setError],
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
  }, [setError]);

  // The cached lists go with this chat state.
  useEffect(
    () => () => {
      queryClient.removeQueries({ queryKey: chatKeys.state(session) });
    },
    [queryClient, session],
  );

  const isStreaming = client.busy;
  const threadsPart = useMemo(
    () => ({
      threads,
      activeThreadId,
      selectThread,
      newChat,
      refreshThreads,
      loadMoreThreads,
      hasMoreThreads,
      renameThread,
      setThreadPinned,
      removeThread,
      exportThread,
    }),
    [
      threads,
      activeThreadId,
      selectThread,
      newChat,
      refreshThreads,
      loadMoreThreads,
      hasMoreThreads,
      renameThread,
      setThreadPinned,
      removeThread,
      exportThread,
    ],
  );
  const answer = useMemo(
    () => ({ messages, isStreaming, error, sendMessage, stop, regenerate }),
    [messages, isStreaming, error, sendMessage, stop, regenerate],
  );
  const model = useMemo(() => ({ modelId, setModelId }), [modelId]);
  return { threads: threadsPart, answer, model };
}

/** The whole chat state as one value. */
export function useChat(): UseChat {
  const { threads, answer, model } = useChatParts();
  return useMemo(() => ({ ...threads, ...answer, ...model }), [threads, answer, model]);
}
