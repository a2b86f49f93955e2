// The chat state for the whole application: the chat page, the sidebar's recent chats and
// search, and the update pill share it. Mounted once inside the root gate.
//
// It is given in parts that change at their own pace, so that what reads only the thread list
// or the incognito switch is not drawn again with every streamed frame of an answer.
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import { useComposerDraft, type ComposerDraft } from "./composer-draft";
import { useChatParts, type ChatAnswer, type ChatModelChoice, type ChatThreads, type UseChat } from "./use-chat";

export type { ChatMessage, ChatThread, ToolCall } from "./messages";
export type { ChatAnswer, ChatThreads, UseChat } from "./use-chat";

/** Whether the chat page shows an incognito chat, and the model the chat uses. */
export interface ChatMode extends ChatModelChoice {
  incognito: boolean;
  setIncognito: (incognito: boolean) => void;
}

export interface ChatContextValue extends UseChat {
  incognito: boolean;
  setIncognito: (incognito: boolean) => void;
}

const ThreadsContext = createContext<ChatThreads | null>(null);
const AnswerContext = createContext<ChatAnswer | null>(null);
const ModeContext = createContext<ChatMode | null>(null);
const StreamingContext = createContext(false);
const DraftContext = createContext<ComposerDraft | null>(null);
const ComposerFocusContext = createContext(0);

export function ChatProvider({ children }: { children: ReactNode }) {
  const { threads: parts, answer, model } = useChatParts();
  // "New chat" hands the keys to the composer, even where the chat shown was empty already.
  const [composerFocus, setComposerFocus] = useState(0);
  const threads = useMemo(
    () => ({
      ...parts,
      newChat: () => {
        parts.newChat();
        setComposerFocus((n) => n + 1);
      },
    }),
    [parts],
  );
  const [incognito, setIncognitoState] = useState(false);
  const incognitoRef = useRef(false);
  // The stored chat's draft waits untouched while an incognito chat has a draft of its own.
  const storedDraft = useComposerDraft(false);
  const secretDraft = useComposerDraft(true);
  const draft = incognito ? secretDraft : storedDraft;
  const { discard } = secretDraft;
  const setIncognito = useCallback(
    (on: boolean) => {
      // Leaving an incognito chat discards what was not sent there, its files for good.
      if (incognitoRef.current && !on) discard(true);
      incognitoRef.current = on;
      setIncognitoState(on);
    },
    [discard],
  );
  const mode = useMemo(() => ({ ...model, incognito, setIncognito }), [model, incognito, setIncognito]);
  return (
    <ModeContext.Provider value={mode}>
      <ThreadsContext.Provider value={threads}>
        <StreamingContext.Provider value={answer.isStreaming}>
          <DraftContext.Provider value={draft}>
            <ComposerFocusContext.Provider value={composerFocus}>
              <AnswerContext.Provider value={answer}>{children}</AnswerContext.Provider>
            </ComposerFocusContext.Provider>
          </DraftContext.Provider>
        </StreamingContext.Provider>
      </ThreadsContext.Provider>
    </ModeContext.Provider>
  );
}

function required<T>(value: T | null, name: string): T {
  if (!value) throw new Error(`${name} must be used within a ChatProvider`);
  return value;
}

/** The thread list and the operations on threads. */
export const useChatThreads = (): ChatThreads => required(useContext(ThreadsContext), "useChatThreads");

/** The incognito switch and the chosen model. */
export const useChatMode = (): ChatMode => required(useContext(ModeContext), "useChatMode");

/** The composer's text and chips, kept while the chat page changes its layout. */
export const useChatDraft = (): ComposerDraft => required(useContext(DraftContext), "useChatDraft");

/** A number that changes each time the composer is to take the focus ("New chat"). */
export const useComposerFocus = (): number => useContext(ComposerFocusContext);

/** The whole chat state (the chat page's): drawn again with every streamed frame. */
export function useChatContext(): ChatContextValue {
  const threads = useContext(ThreadsContext);
  const answer = useContext(AnswerContext);
  const mode = useContext(ModeContext);
  const value = useMemo(
    () => (threads && answer && mode ? { ...threads, ...answer, ...mode } : null),
    [threads, answer, mode],
  );
  return required(value, "useChatContext");
}

/** True while a chat answer is streaming; false where no chat state exists. */
export function useIsChatStreaming(): boolean {
  return useContext(StreamingContext);
}
