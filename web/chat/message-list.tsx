// The messages of the open chat in one scrolling column that keeps to the bottom while an
// answer grows, unless the user scrolled up to read.
import { memo, useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { observeElementRect, useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import { MessageSquarePlus } from "lucide-react";
import { Button } from "../shell/ui";
import { MessageBubble } from "./message-bubble";
import type { ChatMessage } from "./messages";

export const messageColumnClass = "mx-auto w-full max-w-3xl px-4";

/** How close to the bottom (px) still counts as being at the bottom. */
export const NEAR_BOTTOM_PX = 80;
/** How far (px) a finger must pull the content down to stop following. */
const TOUCH_SLOP_PX = 8;

/**
 * Only the rows in view and a few around them are mounted (a thread of a thousand messages
 * costs what a screenful does); the others stand in with their measured height, or an
 * estimate from their length until they have been drawn once.
 */
export const OVERSCAN_ROWS = 6;
/** Space above the first message and between messages (px). */
const COLUMN_PAD_PX = 24;
const ROW_GAP_PX = 24;
/** The height a list that is not laid out yet (hidden, or in tests) is drawn for. */
const UNLAID_HEIGHT_PX = 900;

/** A row's height before it has been drawn, guessed from its text. */
function estimateRow(message: ChatMessage | undefined): number {
  if (!message) return 80;
  const text = message.content ?? "";
  const lines = text.split("\n").reduce((n, line) => n + 1 + Math.floor(line.length / 90), 0);
  if (message.role === "user") return 44 + Math.min(lines, 400) * 24;
  return 48 + Math.min(lines, 4000) * 26;
}

/** The list's own size; a list with no height yet is drawn as if it had a window's. */
function observeListRect(instance: Virtualizer<HTMLDivElement, Element>, cb: (rect: { width: number; height: number }) => void) {
  return observeElementRect(instance, (rect) => cb(rect.height > 0 ? rect : { width: rect.width, height: UNLAID_HEIGHT_PX }));
}

export interface MessageListProps {
  messages: ChatMessage[];
  activeThreadId: string | null;
  isStreaming?: boolean;
  onRegenerate?: (messageId: string) => void;
  onNewChat?: () => void;
}

const Bubble = memo(function Bubble({
  message,
  onRegenerate,
}: {
  message: ChatMessage;
  onRegenerate?: (messageId: string) => void;
}) {
  const id = message.id;
  const regenerate = useCallback(() => onRegenerate?.(id), [onRegenerate, id]);
  return <MessageBubble message={message} onRegenerate={message.role === "user" || !onRegenerate ? undefined : regenerate} />;
});

export function MessageList({ messages, activeThreadId, isStreaming = false, onRegenerate, onNewChat }: MessageListProps) {
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const columnRef = useRef<HTMLDivElement | null>(null);
  const follow = useRef(true);
  const empty = messages.length === 0;

  // eslint-disable-next-line react-hooks/incompatible-library -- the page is not compiled with the React Compiler
  const virtualizer = useVirtualizer({
    count: messages.length,
    getScrollElement: () => scrollRef.current,
    getItemKey: (i) => messages[i]?.id ?? i,
    estimateSize: (i) => estimateRow(messages[i]),
    observeElementRect: observeListRect,
    overscan: OVERSCAN_ROWS,
    gap: ROW_GAP_PX,
    scrollMargin: COLUMN_PAD_PX,
    // A thread opens at its end: its last rows are the first drawn.
    initialOffset: () => Number.MAX_SAFE_INTEGER / 2,
  });

  const nearBottom = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return true;
    return el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_BOTTOM_PX;
  }, []);
  // Where the list was last seen, by its scroll listener or after keeping to the bottom.
  const lastTop = useRef(0);
  const toBottom = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    lastTop.current = el.scrollTop;
  }, []);
  // Keeps to the bottom while following. The list draws again as it scrolls, before its scroll
  // listener may have run: a scroll up away from the bottom since (the scroll bar, a key) is the
  // user's, and stops following here too rather than being undone.
  const keepToBottom = useCallback(() => {
    const el = scrollRef.current;
    if (follow.current && el && el.scrollTop < lastTop.current && !nearBottom()) follow.current = false;
    if (follow.current) toBottom();
  }, [nearBottom, toBottom]);

  // After every render, keep to the bottom while following.
  useLayoutEffect(keepToBottom);

  // A new thread, a new message or a new answer: follow again.
  const count = messages.length;
  const lastCount = useRef(count);
  const lastThread = useRef(activeThreadId);
  const lastStreaming = useRef(isStreaming);
  useEffect(() => {
    const grew = count > lastCount.current;
    const moved = activeThreadId !== lastThread.current;
    const started = isStreaming && !lastStreaming.current;
    lastCount.current = count;
    lastThread.current = activeThreadId;
    lastStreaming.current = isStreaming;
    if (!grew && !moved && !started) return;
    follow.current = true;
    const frame = requestAnimationFrame(toBottom);
    return () => cancelAnimationFrame(frame);
  }, [count, activeThreadId, isStreaming, toBottom]);

  // The column changes size as answers grow and parts open.
  useEffect(() => {
    const column = columnRef.current;
    if (!column || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(keepToBottom);
    observer.observe(column);
    return () => observer.disconnect();
  }, [empty, keepToBottom]);

  // The user's own scrolling decides whether the list follows.
  useEffect(() => {
    const el = scrollRef.current;
    if (!el || empty) return;
    let touchY: number | null = null;
    lastTop.current = el.scrollTop;
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY < 0) follow.current = false;
      else if (e.deltaY > 0 && nearBottom()) follow.current = true;
    };
    const onTouchStart = (e: TouchEvent) => {
      touchY = e.touches[0]?.clientY ?? null;
    };
    const onTouchMove = (e: TouchEvent) => {
      const y = e.touches[0]?.clientY;
      if (y === undefined) return;
      if (touchY !== null && y - touchY > TOUCH_SLOP_PX) follow.current = false;
      touchY = y;
    };
    const onScroll = () => {
      const top = el.scrollTop;
      // Dragging the scroll bar or paging up away from the bottom stops following too.
      if (top < lastTop.current && !nearBottom()) follow.current = false;
      else if (!follow.current && nearBottom()) follow.current = true;
      lastTop.current = top;
    };
    el.addEventListener("wheel", onWheel, { passive: true });
    el.addEventListener("touchstart", onTouchStart, { passive: true });
    el.addEventListener("touchmove", onTouchMove, { passive: true });
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      el.removeEventListener("wheel", onWheel);
      el.removeEventListener("touchstart", onTouchStart);
      el.removeEventListener("touchmove", onTouchMove);
      el.removeEventListener("scroll", onScroll);
    };
  }, [empty, nearBottom]);

  if (empty)
    return (
      <div data-slot="message-list-empty" className="flex flex-1 flex-col items-center justify-center gap-2 p-8 text-center">
        <p className="text-lg font-medium">Start a conversation</p>
        <p className="text-sm text-muted-foreground">Type a message below to begin, or start a fresh thread.</p>
        {onNewChat ? (
          <Button variant="outline" size="sm" className="mt-2" onClick={onNewChat}>
            <MessageSquarePlus />
            New chat
          </Button>
        ) : null}
      </div>
    );

  const rows = virtualizer.getVirtualItems();
  // The list takes its size from the page alone (contain: strict): an answer growing or a row
  // drawn lays out and paints the list, not the whole page around it, every frame.
  return (
    <div
      ref={scrollRef}
      data-slot="message-list"
      data-messages={messages.length}
      className="min-h-0 flex-1 overflow-y-auto [contain:strict] [overflow-anchor:none]"
    >
      <div ref={columnRef} className={`${messageColumnClass} py-6`}>
        <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
          {rows.map((row) => {
            const m = messages[row.index];
            return (
              <div
                key={row.key}
                ref={virtualizer.measureElement}
                data-index={row.index}
                data-slot="message-row"
                data-message-id={m.id}
                className="absolute left-0 top-0 w-full"
                style={{ transform: `translateY(${row.start - COLUMN_PAD_PX}px)` }}
              >
                <Bubble message={m} onRegenerate={onRegenerate} />
              </div>
            );
          })}
        </div>
        <div aria-hidden className="h-4 shrink-0" />
      </div>
    </div>
  );
}
