// The incognito chat: the page holds the whole conversation, attached files travel inside the
// user's message as text, and every answer is streamed from the whole history. The box keeps
// nothing: each attached file is deleted for good once it has been read.
//
// Every send makes a new stream record; a stopped or reset stream's late messages change
// nothing, and `reset` also stops the stream on the native side.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Channel } from "../shell/bridge";
import { openIncognitoStream, stopChatStream, type ChatStreamEvent, type IncognitoMessage } from "./api";
import { finishToolCall, startedToolCall, type ChatMessage } from "./messages";
import { useFrameBatch } from "./frame-batch";
import { deleteUploadPermanent, getUploadPreview, makeLocalId } from "./uploads";

export const TRUNCATED_NOTICE = "[The file is longer than this; the rest was cut.]";
export const NO_TEXT_NOTICE = "[No readable text could be extracted from this file.]";
export const UNREADABLE_NOTICE = "[The user attached a file, but it could not be read.]";

/**
 * The text of the attached files for the model, in order, and their names. Each upload is
 * deleted for good after it was read, whatever happened, without waiting.
 */
export async function attachmentText(uploadIds: string[]): Promise<{ text: string; names: string[] }> {
  let text = "";
  const names: string[] = [];
  for (const id of uploadIds) {
    let name = "attachment";
    try {
      const preview = await getUploadPreview(id);
      name = preview?.filename || "attachment";
      if (preview && typeof preview.text === "string" && preview.text !== "") {
        text += `\n\n--- ${name} ---\n${preview.text}`;
        if (preview.truncated) text += `\n${TRUNCATED_NOTICE}`;
      } else {
        text += `\n\n--- ${name} ---\n${NO_TEXT_NOTICE}`;
      }
    } catch {
      name = "attachment";
      text += `\n\n${UNREADABLE_NOTICE}`;
    }
    names.push(name);
    deleteUploadPermanent(id).catch(() => undefined);
  }
  return { text, names };
}

export interface IncognitoChat {
  messages: ChatMessage[];
  isStreaming: boolean;
  error: string | null;
  hasContent: boolean;
  sendMessage: (text: string, uploadIds?: string[]) => Promise<void>;
  stop: () => Promise<void>;
  reset: () => void;
}

interface LiveStream {
  assistantId: string;
  streamId: string | null;
  channel: Channel<ChatStreamEvent> | null;
  over: boolean;
}

export function useIncognitoChat(modelId: string | null, enableSearch = false): IncognitoChat {
  const [messages, setMessagesState] = useState<ChatMessage[]>([]);
  const [isStreaming, setStreamingState] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const messagesRef = useRef<ChatMessage[]>([]);
  const streamingRef = useRef(false);
  const liveRef = useRef<LiveStream | null>(null);
  const resetsRef = useRef(0);

  const updateMessages = useCallback((change: (shown: ChatMessage[]) => ChatMessage[]) => {
    const next = change(messagesRef.current);
    if (next === messagesRef.current) return;
    messagesRef.current = next;
    setMessagesState(next);
  }, []);
  const setStreaming = useCallback((on: boolean) => {
    streamingRef.current = on;
    setStreamingState(on);
  }, []);
  const updateAssistant = useCallback(
    (id: string, change: (m: ChatMessage) => ChatMessage) =>
      updateMessages((shown) => {
        const at = shown.findIndex((m) => m.id === id);
        if (at < 0) return shown;
        const changed = change(shown[at]);
        if (changed === shown[at]) return shown;
        const next = shown.slice();
        next[at] = changed;
        return next;
      }),
    [updateMessages],
  );

  // The pieces of an answer are drawn once a frame; every other event first applies them.
  const pieces = useFrameBatch(updateMessages);

  /** Ends a stream record: no event of it counts any more; its channel is dropped. */
  const retire = useCallback((live: LiveStream | null) => {
    if (!live) return;
    live.over = true;
    live.channel?.close();
    if (liveRef.current === live) liveRef.current = null;
  }, []);

  const finish = useCallback(
    (live: LiveStream) => {
      retire(live);
      setStreaming(false);
      updateAssistant(live.assistantId, (m) => (m.isStreaming ? { ...m, isStreaming: false } : m));
    },
    [retire, setStreaming, updateAssistant],
  );

  const handle = useCallback(
    (live: LiveStream, event: ChatStreamEvent) => {
      if (live.over || liveRef.current !== live || !event || typeof event !== "object") return;
      const id = live.assistantId;
      if (event.type === "stream") {
        const piece = event.content;
        if (typeof piece === "string" && piece)
          pieces.push((shown) => {
            const at = shown.findIndex((m) => m.id === id);
            if (at < 0) return shown;
            const next = shown.slice();
            next[at] = { ...shown[at], content: shown[at].content + piece };
            return next;
          });
        return;
      }
      pieces.flush();
      switch (event.type) {
        case "tool_start": {
          const callId = event.tool_call_id;
          const name = event.tool_name;
          if (typeof callId === "string" && typeof name === "string")
            updateAssistant(id, (m) => ({ ...m, tools: [...(m.tools ?? []), startedToolCall(m, callId, name)] }));
          break;
        }
        case "tool_end": {
          const callId = event.tool_call_id;
          if (typeof callId === "string") updateAssistant(id, (m) => finishToolCall(m, event, callId));
          break;
        }
        case "done":
          finish(live);
          break;
        case "error":
          setError(typeof event.error === "string" ? event.error : "The response failed.");
          finish(live);
          break;
      }
    },
    [finish, pieces, updateAssistant],
  );

  const sendMessage = useCallback(
    async (text: string, uploadIds: string[] = []) => {
      const typed = text.trim();
      if ((!typed && !uploadIds.length) || streamingRef.current) return;
      setError(null);
      // Held from here, so a second send cannot start while the files are read.
      streamingRef.current = true;
      const resets = resetsRef.current;
      const { text: extra, names } = uploadIds.length ? await attachmentText(uploadIds) : { text: "", names: [] };
      if (resets !== resetsRef.current) return; // the conversation was discarded meanwhile
      const modelText = extra ? typed + extra : typed;
      const history: IncognitoMessage[] = messagesRef.current
        .filter((m) => m.role === "user" || m.role === "assistant")
        .map((m) => ({ role: m.role, content: m.modelContent ?? m.content }));
      history.push({ role: "user", content: modelText });
      const now = new Date().toISOString();
      const user: ChatMessage = { id: makeLocalId("inc-user"), role: "user", content: typed, isStreaming: false, createdAt: now };
      if (names.length) user.attachmentNames = names;
      if (modelText !== typed) user.modelContent = modelText;
      const assistant: ChatMessage = {
        id: makeLocalId("inc-assistant"),
        role: "assistant",
        content: "",
        isStreaming: true,
        createdAt: now,
      };
      updateMessages((shown) => [...shown, user, assistant]);
      setStreaming(true);
      const live: LiveStream = { assistantId: assistant.id, streamId: null, channel: null, over: false };
      retire(liveRef.current);
      liveRef.current = live;
      try {
        const opened = await openIncognitoStream(history, modelId, (event) => handle(live, event), enableSearch);
        live.streamId = opened.streamId;
        live.channel = opened.channel;
        if (live.over) {
          // Stopped or reset while it was starting.
          opened.channel.close();
          stopChatStream(opened.streamId).catch(() => undefined);
        }
      } catch (e) {
        if (live.over) return;
        const message = (e as { message?: unknown })?.message;
        setError(typeof message === "string" ? message : String(e));
        finish(live);
      }
    },
    [enableSearch, finish, handle, modelId, retire, setStreaming, updateMessages],
  );

  const stop = useCallback(async () => {
    const live = liveRef.current;
    pieces.flush();
    retire(live);
    setStreaming(false);
    updateMessages((shown) =>
      shown.some((m) => m.isStreaming) ? shown.map((m) => (m.isStreaming ? { ...m, isStreaming: false } : m)) : shown,
    );
    if (live?.streamId) {
      try {
        await stopChatStream(live.streamId);
      } catch {
        // ignored
      }
    }
  }, [pieces, retire, setStreaming, updateMessages]);

  const reset = useCallback(() => {
    resetsRef.current++;
    pieces.flush();
    const live = liveRef.current;
    retire(live);
    if (live?.streamId) stopChatStream(live.streamId).catch(() => undefined);
    updateMessages(() => []);
    setError(null);
    setStreaming(false);
  }, [pieces, retire, setStreaming, updateMessages]);

  // The conversation goes with the page: a stream still running is stopped.
  useEffect(
    () => () => {
      const live = liveRef.current;
      retire(live);
      if (live?.streamId) stopChatStream(live.streamId).catch(() => undefined);
    },
    [retire],
  );

  return useMemo(
    () => ({ messages, isStreaming, error, hasContent: messages.length > 0, sendMessage, stop, reset }),
    [messages, isStreaming, error, sendMessage, stop, reset],
  );
}
