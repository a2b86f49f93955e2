import { createContext, useContext, type ReactNode } from "react";

export interface ChatContextValue {
  incognito: boolean;
  isStreaming: boolean;
}

const ChatContext = createContext<ChatContextValue | null>(null);

/** Chat state for the whole application. Minimal until the chat workspace lands. */
export function ChatProvider({ children }: { children: ReactNode }) {
  return <ChatContext.Provider value={{ incognito: false, isStreaming: false }}>{children}</ChatContext.Provider>;
}

export function useChatContext(): ChatContextValue {
  const value = useContext(ChatContext);
  if (!value) throw new Error("useChatContext must be used within a ChatProvider");
  return value;
}

/** True while a chat answer is streaming; false where no chat state exists. */
export function useIsChatStreaming(): boolean {
  return useContext(ChatContext)?.isStreaming ?? false;
}
