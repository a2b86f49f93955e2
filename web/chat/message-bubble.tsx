// One message of the open chat: the user's text with its attachment chips, or the assistant's
// answer with its reasoning, tool activity, sources, text and actions.
import { memo, useEffect, useMemo, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Check, ChevronRight, Copy, RefreshCw } from "lucide-react";
import { BrandMark, Button, PaperclipIcon, brandGradient } from "../shell/ui";
import { cn } from "../shell/utils";
import { uploadsQueryOptions } from "./api";
import { collectSources } from "./citations";
import { CitationContext, citationMap } from "./citations-chip";
import { MessageContent } from "./markdown/answer";
import type { ParseRequest } from "./markdown/parse";
import { ATTACHED_FILES, type ChatMessage } from "./messages";
import { SourcesPanel, ToolActivity } from "./tool-activity";
import { isRunning, splitByTools, toolsSignature } from "./tools";
import { saveUpload } from "./uploads";

export const waitingTexts = ["Processing your request...", "Analysing your question...", "Preparing response..."];

export const WAITING_INTERVAL_MS = 2200;
export const WAITING_FADE_MS = 300;

export function WaitingText() {
  const [index, setIndex] = useState(0);
  const [visible, setVisible] = useState(true);
  useEffect(() => {
    let swap: ReturnType<typeof setTimeout> | undefined;
    const tick = setInterval(() => {
      setVisible(false);
      swap = setTimeout(() => {
        setIndex((i) => (i + 1) % waitingTexts.length);
        setVisible(true);
      }, WAITING_FADE_MS);
    }, WAITING_INTERVAL_MS);
    return () => {
      clearInterval(tick);
      if (swap) clearTimeout(swap);
    };
  }, []);
  return (
    <div
      role="status"
      aria-label="Loading response"
      data-slot="waiting-text"
      className={cn("text-sm text-muted-foreground transition-opacity duration-300", visible ? "opacity-100" : "opacity-0")}
    >
      {waitingTexts[index]}
    </div>
  );
}

export function AssistantAvatar({ thinking }: { thinking: boolean }) {
  return (
    <div data-slot="assistant-avatar" className={cn("mt-0.5 shrink-0", thinking && "animate-pulse")}>
      <BrandMark className="h-6 w-6" alt="" />
    </div>
  );
}

export function ReasoningBlock({ reasoning, streaming }: { reasoning: string; streaming: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <div data-slot="reasoning-block" className="mb-2">
      <button
        type="button"
        onClick={() => setOpen((o) => !o)}
        aria-expanded={open}
        className="flex items-center gap-1 text-sm text-muted-foreground hover:text-foreground"
      >
        <ChevronRight aria-hidden className={cn("h-3.5 w-3.5 transition-transform", open && "rotate-90")} />
        {streaming ? "Thinking…" : "Thinking"}
      </button>
      {open ? (
        <div
          data-slot="reasoning-text"
          className="mt-1.5 whitespace-pre-wrap break-words border-l-2 pl-3 text-sm text-muted-foreground"
        >
          {reasoning}
        </div>
      ) : null}
    </div>
  );
}

const chipClass =
  "inline-flex max-w-[220px] items-center gap-1.5 rounded-lg border bg-muted/60 px-2 py-1 text-xs text-foreground";

export function UploadChip({ id }: { id: string }) {
  const { data } = useQuery(uploadsQueryOptions(60_000));
  const [failure, setFailure] = useState<string | null>(null);
  const upload = data?.data?.find((u) => u.id === id);
  const name = upload?.filename ?? `attachment-${id.slice(0, 8)}`;
  return (
    <button
      type="button"
      data-slot="upload-chip"
      title={failure ?? name}
      className={cn(chipClass, "hover:bg-accent")}
      onClick={() => {
        setFailure(null);
        saveUpload({ id }).catch((e: unknown) => {
          const message = (e as { message?: unknown })?.message;
          setFailure(typeof message === "string" ? message : String(e));
        });
      }}
    >
      <PaperclipIcon className="h-3.5 w-3.5 shrink-0" />
      <span className="truncate">{name}</span>
    </button>
  );
}

export function LocalFileChip({ name }: { name: string }) {
  return (
    <span data-slot="local-file-chip" title={name} className={chipClass}>
      <PaperclipIcon className="h-3.5 w-3.5 shrink-0" />
      <span className="truncate">{name}</span>
    </span>
  );
}

function UserBubble({ message }: { message: ChatMessage }) {
  const chips = [
    ...(message.attachmentIds ?? []).map((id) => <UploadChip key={`u:${id}`} id={id} />),
    ...(message.attachmentNames ?? []).map((name, i) => <LocalFileChip key={`n:${i}:${name}`} name={name} />),
  ];
  const text = chips.length && message.content === ATTACHED_FILES ? "" : message.content;
  if (chips.length && !text)
    return (
      <div data-slot="message-bubble" data-role="user" className="flex flex-wrap justify-end gap-1.5">
        {chips}
      </div>
    );
  return (
    <div data-slot="message-bubble" data-role="user" className="flex justify-end">
      <div className="max-w-[80%] rounded-2xl p-[1.5px]" style={{ background: brandGradient }}>
        <div className="rounded-[calc(1rem-1.5px)] bg-background px-4 py-2.5">
          {chips.length ? <div className="mb-2 flex flex-wrap gap-1.5">{chips}</div> : null}
          <div data-slot="message-text" className="whitespace-pre-wrap break-words">
            {text}
          </div>
        </div>
      </div>
    </div>
  );
}

function CopyButton({ content }: { content: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <Button
      variant="ghost"
      size="icon"
      className="h-8 w-8 text-muted-foreground"
      title="Copy message"
      aria-label="Copy message"
      onClick={() => {
        navigator.clipboard?.writeText(content).then(
          () => setCopied(true),
          () => undefined,
        );
      }}
    >
      {copied ? <Check /> : <Copy />}
    </Button>
  );
}

/** What an answer's bubble asks the Markdown parser: its texts between tool calls, with their sources. */
export function answerRequests(message: ChatMessage): ParseRequest[] {
  if (message.role !== "assistant" || message.isStreaming || !message.content) return [];
  const sources = collectSources(message.tools);
  return splitByTools(message.content, message.tools).flatMap((s) => (s.kind === "tools" ? [] : [{ content: s.text, sources, streaming: false }]));
}

function AssistantBubble({ message, onRegenerate }: { message: ChatMessage; onRegenerate?: () => void }) {
  const noContent = message.content === "";
  const thinking = message.isStreaming && noContent;
  const tools = message.tools;
  const segments = useMemo(() => splitByTools(message.content, tools), [message.content, tools]);
  const sources = useMemo(() => collectSources(tools), [tools]);
  const cited = useMemo(() => citationMap(sources), [sources]);
  const showWaiting = !segments.length && message.isStreaming && !message.reasoningContent;
  return (
    <div data-slot="message-bubble" data-role="assistant" className="flex gap-3">
      <AssistantAvatar thinking={thinking} />
      <div className="min-w-0 flex-1">
        {message.reasoningContent ? <ReasoningBlock reasoning={message.reasoningContent} streaming={thinking} /> : null}
        {showWaiting ? <WaitingText /> : null}
        {segments.map((segment, i) =>
          segment.kind === "tools" ? (
            <div key={`t${i}:${segment.tools[0].callId}`}>
              <ToolActivity
                tools={segment.tools}
                messageStreaming={message.isStreaming && segment.tools.some(isRunning)}
              />
              {!message.isStreaming && segment.tools.some((t) => t.sources?.length) ? (
                <SourcesPanel tools={segment.tools} />
              ) : null}
            </div>
          ) : (
            <CitationContext.Provider key={`x${i}`} value={cited}>
              <MessageContent content={segment.text} sources={sources} streaming={message.isStreaming} />
            </CitationContext.Provider>
          ),
        )}
        {!message.isStreaming && message.content ? (
          <div data-slot="message-actions" className="mt-1 flex items-center gap-0.5">
            <CopyButton content={message.content} />
            {onRegenerate ? (
              <Button
                variant="ghost"
                size="icon"
                className="h-8 w-8 text-muted-foreground"
                title="Regenerate"
                aria-label="Regenerate"
                onClick={onRegenerate}
              >
                <RefreshCw />
              </Button>
            ) : null}
          </div>
        ) : null}
      </div>
    </div>
  );
}

export interface MessageBubbleProps {
  message: ChatMessage;
  onRegenerate?: () => void;
}

function sameBubble(a: MessageBubbleProps, b: MessageBubbleProps): boolean {
  const m = a.message;
  const n = b.message;
  return (
    m.id === n.id &&
    m.content === n.content &&
    m.reasoningContent === n.reasoningContent &&
    toolsSignature(m.tools) === toolsSignature(n.tools) &&
    m.isStreaming === n.isStreaming &&
    m.createdAt === n.createdAt &&
    (m.attachmentIds ?? []).join(",") === (n.attachmentIds ?? []).join(",") &&
    (m.attachmentNames ?? []).join("\0") === (n.attachmentNames ?? []).join("\0") &&
    a.onRegenerate === b.onRegenerate
  );
}

export const MessageBubble = memo(function MessageBubble({ message, onRegenerate }: MessageBubbleProps) {
  if (message.role === "user") return <UserBubble message={message} />;
  return <AssistantBubble message={message} onRegenerate={onRegenerate} />;
}, sameBubble);
