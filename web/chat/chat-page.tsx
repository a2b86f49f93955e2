// The page of "/chat": the stored chat or an incognito one, the message list and the composer,
// the greeting of an empty chat, and the guards of an incognito conversation.
import { useCallback, useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { EyeOff, X } from "lucide-react";
import {
  Button,
  ConfirmDialog,
} from "../shell/ui";
import { chatCapabilitiesQueryOptions } from "./api";
import { useChatContext, useChatDraft, useComposerFocus } from "./chat-context";
import { useCloseRequested } from "./close-requested";
import { ChatComposer, type ChatComposerProps } from "./composer";
import { Greeting } from "./greeting";
import { useIncognitoChat } from "./incognito";
import { warmParser } from "./markdown/frames";
import { MessageList } from "./message-list";

// The composer with the chat's draft: a chip or a typed letter draws the composer again, not the
// page around it (the draft is read here, not by the page).
function DraftComposer(props: Omit<ChatComposerProps, "draft">) {
  return <ChatComposer {...props} draft={useChatDraft()} />;
}

export function ChatPage() {
  // the Markdown parser's first run, done while the page waits for the reader
  useEffect(warmParser, []);
  const chat = useChatContext();
  const { incognito, setIncognito, modelId, setModelId } = chat;
  const [enableReasoning, setEnableReasoning] = useState(false);
  const [enableSearch, setEnableSearch] = useState(false);
  const [leaveOpen, setLeaveOpen] = useState(false);
  const [quitOpen, setQuitOpen] = useState(false);
  const capabilities = useQuery(chatCapabilitiesQueryOptions());
  const searchAvailable = !capabilities.isError && capabilities.data?.search === true;
  const secret = useIncognitoChat(modelId, enableSearch);
  const focusKey = useComposerFocus();

  const shown = incognito
    ? { messages: secret.messages, isStreaming: secret.isStreaming, error: secret.error }
    : { messages: chat.messages, isStreaming: chat.isStreaming, error: chat.error };
  const empty = shown.messages.length === 0;

  const { close } = useCloseRequested(incognito && secret.hasContent, () => setQuitOpen(true));

  const leaveIncognito = () => {
    if (secret.hasContent) setLeaveOpen(true);
    else setIncognito(false);
  };

  const { sendMessage } = chat;
  const { sendMessage: sendSecret } = secret;
  const onSubmit = useCallback(
    (text: string, ids: string[]) => {
      if (incognito) void sendSecret(text, ids);
      else void sendMessage(text, ids, enableReasoning, enableSearch);
    },
    [incognito, sendSecret, sendMessage, enableReasoning, enableSearch],
  );
  const onStop = incognito ? secret.stop : chat.stop;
  const { regenerate } = chat;
  // An incognito answer cannot be answered again: it offers no Regenerate.
  const onRegenerate = useCallback((messageId: string) => void regenerate(messageId), [regenerate]);

  const composer = (
    <DraftComposer
      disabled={shown.isStreaming}
      isStreaming={shown.isStreaming}
      threadId={incognito ? null : chat.activeThreadId}
      modelId={modelId}
      onModelChange={setModelId}
      enableReasoning={enableReasoning}
      onThinkingChange={setEnableReasoning}
      searchAvailable={searchAvailable}
      enableSearch={enableSearch}
      onSearchChange={setEnableSearch}
      onSubmit={onSubmit}
      onStop={() => void onStop()}
      showDisclaimer
      incognito={incognito}
      focusKey={focusKey}
    />
  );

  return (
    <div data-page="Chat" data-slot="chat-page" className="flex h-full min-h-0 flex-col">
      {incognito ? (
        <div data-slot="incognito-banner" className="flex items-center gap-3 border-b bg-muted/60 px-4 py-2.5">
          <EyeOff aria-hidden className="h-5 w-5 shrink-0 text-muted-foreground" />
          <div className="min-w-0 flex-1">
            <div className="text-sm font-medium">Incognito - this chat is not saved</div>
            <div className="text-xs text-muted-foreground">
              No messages or history are stored on your Dizad Ado, and this conversation disappears when you leave it.
              Token counts are still recorded for usage and billing.
            </div>
          </div>
          <Button variant="outline" size="sm" disabled={secret.isStreaming} onClick={leaveIncognito}>
            <X />
            Leave
          </Button>
        </div>
      ) : null}
      {shown.error ? (
        <div data-slot="chat-error" role="alert" className="border-b bg-destructive/10 px-4 py-2 text-sm text-destructive">
          {shown.error}
        </div>
      ) : null}
      {empty ? (
        <div className="flex min-h-0 flex-1 flex-col items-center justify-center overflow-y-auto px-4 py-8">
          <div className="flex w-full max-w-3xl flex-col items-center gap-6">
            <Greeting />
            {composer}
            {!incognito ? (
              <Button
                variant="ghost"
                size="sm"
                data-slot="start-incognito"
                className="text-muted-foreground"
                onClick={() => setIncognito(true)}
              >
                <EyeOff />
                Start an incognito chat
              </Button>
            ) : null}
          </div>
        </div>
      ) : null}
      {/* mounted in an empty chat too: a thread left for it is taken down there, unseen */}
      <MessageList
        messages={shown.messages}
        activeThreadId={incognito ? null : chat.activeThreadId}
        isStreaming={shown.isStreaming}
        onRegenerate={incognito ? undefined : onRegenerate}
        onNewChat={incognito ? leaveIncognito : chat.newChat}
        emptyPanel={false}
      />
      {empty ? null : <div className="shrink-0 px-4 pb-4 pt-2">{composer}</div>}

      <ConfirmDialog
        open={leaveOpen}
        onOpenChange={setLeaveOpen}
        dataDialog="leave-incognito"
        title="Leave this incognito chat?"
        description="It was never saved, so leaving discards it permanently. There is no history to come back to."
        cancelLabel="Stay"
        confirmLabel="Discard and leave"
        onConfirm={() => {
          setLeaveOpen(false);
          setIncognito(false);
          secret.reset();
        }}
      />

      <ConfirmDialog
        open={quitOpen}
        onOpenChange={setQuitOpen}
        dataDialog="quit-incognito"
        title="Quit and discard this incognito chat?"
        description="This conversation was never saved, so quitting discards it permanently."
        cancelLabel="Keep it open"
        confirmLabel="Discard and quit"
        onConfirm={() => void close()}
      />
    </div>
  );
}
