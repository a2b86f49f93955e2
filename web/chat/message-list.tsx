// The messages of the open chat in one scrolling column that keeps to the bottom while an
// answer grows, unless the user scrolled up to read.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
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
 * A thread opened with many messages shows its last ones at once and mounts the older ones
 * a batch per frame above them, so that no frame does all the work. The first batch is small
 * and grows before the first paint until it fills the view; the later ones grow while frames
 * stay short and shrink when one takes long.
 */
export const FIRST_BATCH = 4;
const MIN_BATCH = 10;
const MAX_BATCH = 100;
const SHORT_FRAME_MS = 6;
const LONG_FRAME_MS = 16;

/** The first index to mount for a newly shown list of `count` messages. */
const startFor = (count: number) => Math.max(0, count - FIRST_BATCH);

export interface MessageListProps {
  messages: ChatMessage[];
  activeThreadId: string | null;
  isStreaming?: boolean;
  onRegenerate?: (messageId: string) => void;
  onNewChat?: () => void;
}

const Row = memo(function Row({
  message,
  onRegenerate,
}: {
  message: ChatMessage;
  onRegenerate?: (messageId: string) => void;
}) {
  const id = message.id;
  const regenerate = useCallback(() => onRegenerate?.(id), [onRegenerate, id]);
  return (
    <div data-slot="message-row" data-message-id={id}>
      <MessageBubble message={message} onRegenerate={message.role === "user" || !onRegenerate ? undefined : regenerate} />
    </div>
  );
});

export function MessageList({ messages, activeThreadId, isStreaming = false, onRegenerate, onNewChat }: MessageListProps) {
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const columnRef = useRef<HTMLDivElement | null>(null);
  const follow = useRef(true);
  const empty = messages.length === 0;

  // Which messages are mounted: from `from` to the end. A new thread (or another list in its
  // place) starts again from its last messages.
  const listKey = `${activeThreadId ?? ""}\u0000${messages[0]?.id ?? ""}`;
  const [mounted, setMounted] = useState(() => ({ key: listKey, from: startFor(messages.length) }));
  let from = mounted.from;
  if (mounted.key !== listKey) {
    from = startFor(messages.length);
    setMounted({ key: listKey, from });
  }
  const batch = useRef(FIRST_BATCH);
  const pending = useRef<{ asked: number; height: number } | null>(null);

  const nearBottom = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return true;
    return el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_BOTTOM_PX;
  }, []);
  const toBottom = useCallback(() => {
    const el = scrollRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  // The first messages do not fill the view yet: more of them now, before anything is painted
  // (a list that is not laid out, such as a hidden one, waits for the frames instead).
  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (pending.current || from <= 0 || !el || el.clientHeight === 0 || el.scrollHeight > el.clientHeight) return;
    setMounted((m) => (m.key === listKey ? { key: m.key, from: Math.max(0, m.from - FIRST_BATCH) } : m));
  }, [from, listKey]);

  // After every render, keep to the bottom while following; older messages mounted above
  // keep what the reader looks at in place otherwise.
  useLayoutEffect(() => {
    const grown = pending.current;
    pending.current = null;
    const el = scrollRef.current;
    if (grown && el && !follow.current) el.scrollTop += el.scrollHeight - grown.height;
    if (follow.current) toBottom();
    if (grown) {
      // The time the batch took, its layout included (reading the height above forced it).
      const took = performance.now() - grown.asked;
      if (took < SHORT_FRAME_MS) batch.current = Math.min(MAX_BATCH, batch.current * 2);
      else if (took > LONG_FRAME_MS) batch.current = Math.max(MIN_BATCH, Math.floor(batch.current / 2));
    }
  });

  // Mount the older messages a batch per frame.
  useEffect(() => {
    if (from <= 0) return;
    const frame = requestAnimationFrame(() => {
      pending.current = { asked: performance.now(), height: scrollRef.current?.scrollHeight ?? 0 };
      setMounted((m) => (m.key === listKey ? { key: m.key, from: Math.max(0, m.from - batch.current) } : m));
    });
    return () => cancelAnimationFrame(frame);
  }, [from, listKey]);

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
    const observer = new ResizeObserver(() => {
      if (follow.current) toBottom();
    });
    observer.observe(column);
    return () => observer.disconnect();
  }, [empty, toBottom]);

  // The user's own scrolling decides whether the list follows.
  useEffect(() => {
    const el = scrollRef.current;
    if (!el || empty) return;
    let touchY: number | null = null;
    let lastTop = el.scrollTop;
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
      if (top < lastTop && !nearBottom()) follow.current = false;
      else if (!follow.current && nearBottom()) follow.current = true;
      lastTop = top;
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

  return (
    <div ref={scrollRef} data-slot="message-list" className="min-h-0 flex-1 overflow-y-auto">
      <div ref={columnRef} className={`${messageColumnClass} flex flex-col gap-6 py-6`}>
        {(from > 0 ? messages.slice(from) : messages).map((m) => (
          <Row key={m.id} message={m} onRegenerate={onRegenerate} />
        ))}
        <div aria-hidden className="h-4 shrink-0" />
      </div>
    </div>
  );
}
