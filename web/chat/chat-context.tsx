// The chat state for the whole application: the chat page, the sidebar's recent chats and
// search, and the update pill share it. Mounted once inside the root gate.
import { createContext, useContext, useMemo, useState, type ReactNode } from "react";
import { useChat, type UseChat } from "./use-chat";

export type { ChatMessage, ChatThread, ToolCall } from "./messages";
export type { UseChat } from "./use-chat";

export interface ChatContextValue extends UseChat {
  incognito: boolean;
  setIncognito: (incognito: boolean) => void;
}

export const ChatContext = createContext<ChatContextValue | null>(null);

export function ChatProvider({ children }: { children: ReactNode }) {
  const chat = useChat();
  const [incognito, setIncognito] = useState(false);
  const value = useMemo(() => ({ ...chat, incognito, setIncognito }), [chat, incognito]);
  return <ChatContext.Provider value={value}>{children}</ChatContext.Provider>;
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
