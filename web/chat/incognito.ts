// The incognito chat: the page holds the whole conversation, attached files travel inside the
// user's message as text, and every answer is streamed from the whole history. The box keeps
// nothing: each attached file is deleted for good once it has been read.
//
// The stream client holds the sends: a stopped or reset stream's late messages change nothing,
// and `reset` also stops the stream on the native side.
import { useCallback, useMemo, useRef, useState } from "react";
import { useStreamClient } from "../shell/stream-client";
import { incognitoStreamStart, stopChatStream, type IncognitoMessage, type IncognitoStreamEvent } from "./api";
import { BOX_UNREACHABLE, isUnreachable, streamErrorText, useChatError } from "./chat-error";
import { finishAll, finishToolCall, startedToolCall, type ChatMessage } from "./messages";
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

/** The conversation after one event of the answer `id`. */
function applyIncognitoEvent(shown: ChatMessage[], id: string, event: IncognitoStreamEvent): ChatMessage[] {
  const at = shown.findIndex((m) => m.id === id);
  if (at < 0) return shown;
  const m = shown[at];
  let changed = m;
  switch (event.type) {
    case "stream":
      if (typeof event.content === "string" && event.content) changed = { ...m, content: m.content + event.content };
      break;
    case "tool_start": {
      const callId = event.tool_call_id;
      const name = event.tool_name;
      if (typeof callId === "string" && typeof name === "string")
        changed = { ...m, tools: [...(m.tools ?? []), startedToolCall(m, callId, name)] };
      break;
    }
    case "tool_end":
      if (typeof event.tool_call_id === "string") changed = finishToolCall(m, event, event.tool_call_id);
      break;
    case "done":
    case "error":
      if (m.isStreaming) changed = { ...m, isStreaming: false };
      break;
  }
  if (changed === m) return shown;
  const next = shown.slice();
  next[at] = changed;
  return next;
}

/** A failed answer `id` finished; gone when nothing of it arrived. */
function dropBlankAnswer(shown: ChatMessage[], id: string): ChatMessage[] {
  const finished = applyIncognitoEvent(shown, id, { type: "done" });
  const answer = finished.find((m) => m.id === id);
  if (!answer || answer.content.trim() !== "" || answer.tools?.length) return finished;
  return finished.filter((m) => m.id !== id);
}

export function useIncognitoChat(modelId: string | null, enableSearch = false): IncognitoChat {
  const [messages, setMessagesState] = useState<ChatMessage[]>([]);
  const [error, setError] = useChatError();
  const messagesRef = useRef<ChatMessage[]>([]);
  const client = useStreamClient<IncognitoStreamEvent>(stopChatStream);

  const updateMessages = useCallback((change: (shown: ChatMessage[]) => ChatMessage[]) => {
    const next = change(messagesRef.current);
    if (next === messagesRef.current) return;
    messagesRef.current = next;
    setMessagesState(next);
  }, []);
  const sendMessage = useCallback(
    async (text: string, uploadIds: string[] = []) => {
      const typed = text.trim();
      if ((!typed && !uploadIds.length) || client.isBusy()) return;
      setError(null);
      // Busy from here, so a second send cannot start while the files are read.
      const assistantId = makeLocalId("inc-assistant");
      const run = client.begin({
        onEvents: (events) => {
          const last = events[events.length - 1];
          updateMessages((shown) => {
            const next = events.reduce((list, event) => applyIncognitoEvent(list, assistantId, event), shown);
            return last.type === "error" ? dropBlankAnswer(next, assistantId) : next;
          });
          if (last.type === "error") setError(streamErrorText(last, "The response failed."));
        },
      });
      const { text: extra, names } = uploadIds.length ? await attachmentText(uploadIds) : { text: "", names: [] };
      if (run.stopped) return; // stopped or discarded meanwhile
      const modelText = extra ? typed + extra : typed;
      const history: IncognitoMessage[] = messagesRef.current
        .filter((m) => m.role === "user" || m.role === "assistant")
        .map((m) => ({ role: m.role, content: m.modelContent ?? m.content }));
      history.push({ role: "user", content: modelText });
      const now = new Date().toISOString();
      const user: ChatMessage = { id: makeLocalId("inc-user"), role: "user", content: typed, isStreaming: false, createdAt: now };
      if (names.length) user.attachmentNames = names;
      if (modelText !== typed) user.modelContent = modelText;
      const assistant: ChatMessage = { id: assistantId, role: "assistant", content: "", isStreaming: true, createdAt: now };
      updateMessages((shown) => [...shown, user, assistant]);
      try {
        await client.open(run, incognitoStreamStart(history, modelId, enableSearch));
      } catch (e) {
        const message = (e as { message?: unknown })?.message;
        setError(isUnreachable(e) ? BOX_UNREACHABLE : typeof message === "string" ? message : String(e));
        updateMessages((shown) => dropBlankAnswer(shown, assistantId));
      }
    },
    [client, enableSearch, modelId, updateMessages, setError],
  );

  const { stop: stopRun, drop } = client;
  const stop = useCallback(async () => {
    const stopping = stopRun();
    updateMessages(finishAll);
    await stopping;
  }, [stopRun, updateMessages]);

  const reset = useCallback(() => {
    drop();
    updateMessages(() => []);
    setError(null);
  }, [drop, updateMessages, setError]);

  return useMemo(
    () => ({ messages, isStreaming: client.busy, error, hasContent: messages.length > 0, sendMessage, stop, reset }),
    [messages, client.busy, error, sendMessage, stop, reset],
  );
}
