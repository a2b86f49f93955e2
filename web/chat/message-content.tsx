// The text of an assistant's answer: Markdown with its citation markers made links.
//
// The answer is drawn piece by piece (markdown-blocks.ts cuts it into pieces of bounded work),
// each parsed piece kept: a streaming answer parses only its growing last piece again, a
// finished one is drawn from the pieces it already has, and opening a thread again finds them
// too. Parsing keeps to a frame's budget shared by every answer on the page: a piece that does
// not fit is shown as plain text and parsed in a later frame.
import { memo, useEffect, useMemo, useReducer, useRef, type CSSProperties, type ReactElement } from "react";
import { linkCitations } from "./citations";
import { markdownPieces, mayParsePiece, pieceParsed, type MarkdownPiece } from "./markdown-blocks";
import { prepareMarkdown, renderMarkdown } from "./markdown-content";
import type { SearchSource } from "./messages";

export interface MessageContentProps {
  /** One text piece of the answer. */
  content: string;
  /** The web sources of the whole message, for its citation markers. */
  sources: SearchSource[];
  /** The answer is still arriving: its last piece is not kept, it will change. */
  streaming?: boolean;
}

const KEPT_PIECES = 4000;
const kept = new Map<string, ReactElement>();

function parse(text: string): ReactElement {
  pieceParsed(text);
  return renderMarkdown(text);
}

function keptPiece(key: string): ReactElement | undefined {
  const element = kept.get(key);
  if (element) {
    // most recently used last
    kept.delete(key);
    kept.set(key, element);
  }
  return element;
}

function keep(key: string, element: ReactElement) {
  kept.set(key, element);
  if (kept.size > KEPT_PIECES) kept.delete(kept.keys().next().value!);
}

// Pieces waiting to be parsed, in the order they were asked for, each with the answers that
// wait for it. One loop parses them, a frame's budget at a time, and wakes only the answers
// whose pieces it parsed (a thousand answers waiting do not all draw again every frame).
const queue = new Map<string, { text: string; waiting: Set<() => void> }>();
let frame: number | null = null;

function ask(key: string, text: string, wake: () => void) {
  const entry = queue.get(key);
  if (entry) entry.waiting.add(wake);
  else queue.set(key, { text, waiting: new Set([wake]) });
  frame ??= requestAnimationFrame(parseQueued);
}

function forget(keys: string[], wake: () => void) {
  for (const key of keys) {
    const entry = queue.get(key);
    entry?.waiting.delete(wake);
    if (entry?.waiting.size === 0) queue.delete(key);
  }
}

function parseQueued() {
  frame = null;
  const woken = new Set<() => void>();
  for (const [key, entry] of queue) {
    if (!kept.has(key)) {
      if (!mayParsePiece()) break;
      keep(key, parse(entry.text));
    }
    queue.delete(key);
    entry.waiting.forEach((wake) => woken.add(wake));
  }
  woken.forEach((wake) => wake());
  if (queue.size) frame = requestAnimationFrame(parseQueued);
}

/** Forgets every parsed and waiting piece (tests). */
export function forgetParsedPieces() {
  kept.clear();
  queue.clear();
  if (frame !== null) cancelAnimationFrame(frame);
  frame = null;
}

const DEFINITION = /^ {0,3}\[[^\]\n]+\]:[ \t]*\S.*$/gm;

// Link reference definitions apply to the whole answer: each piece that may use one gets them.
function withDefinitions(text: string, pieces: MarkdownPiece[]): MarkdownPiece[] {
  const definitions = text.match(DEFINITION);
  if (!definitions) return pieces;
  const tail = `\n\n${definitions.slice(0, 32).join("\n")}`;
  return pieces.map((p) => (p.plain || !p.text.includes("]") ? p : { ...p, text: p.text + tail }));
}

// A piece out of view is not laid out or painted (its last size, or an estimate from its length,
// stands in): a long answer costs the page what is on screen, not its whole length. A short
// answer of short pieces is laid out whole: its row in the message list is measured once, not
// again as each of its pieces comes into view.
const SKIPPED_FROM_PIECES = 8;
const SKIPPED_FROM_CHARS = 2_000;
function pieceStyle(text: string, count: number): CSSProperties | undefined {
  if (count < SKIPPED_FROM_PIECES && text.length < SKIPPED_FROM_CHARS) return undefined;
  const lines = text.split("\n").reduce((n, line) => n + 1 + Math.floor(line.length / 90), 0);
  return { contentVisibility: "auto", containIntrinsicSize: `auto ${Math.min(lines * 26, 20_000)}px` };
}

const PIECE_CLASS = "[&:not(:first-child):has(>:is(h1,h2,h3):first-child)]:mt-4 [&:not(:last-child)]:mb-2";
const PLAIN_CLASS = "whitespace-pre-wrap break-words text-[15px] leading-relaxed [&:not(:last-child)]:mb-2";

export const MessageContent = memo(function MessageContent({ content, sources, streaming = false }: MessageContentProps) {
  const linked = useMemo(() => linkCitations(content, sources), [content, sources]);
  const pieces = useMemo(() => {
    const prepared = prepareMarkdown(linked);
    return withDefinitions(prepared, markdownPieces(prepared));
  }, [linked]);
  const tail = useRef<{ key: string; element: ReactElement } | null>(null);
  const [, nextFrame] = useReducer((n: number) => n + 1, 0);

  const waiting: [string, string][] = [];
  const drawn = pieces.map((piece, i) => {
    if (piece.plain) {
      return (
        <div key={i} data-slot="markdown-plain" className={PLAIN_CLASS} style={pieceStyle(piece.text, pieces.length)}>
          {piece.text}
        </div>
      );
    }
    const key = piece.tableRest ? `${piece.text}\u0000rest` : piece.text;
    let element: ReactElement | undefined;
    if (streaming && i === pieces.length - 1) {
      // the growing piece: parsed on every change, never kept
      if (tail.current?.key !== key) {
        mayParsePiece();
        tail.current = { key, element: parse(piece.text) };
      }
      element = tail.current.element;
    } else {
      element = keptPiece(key);
      if (!element && tail.current?.key === key) {
        // the piece that was growing, now finished
        element = tail.current.element;
        keep(key, element);
      }
      if (!element && mayParsePiece()) {
        element = parse(piece.text);
        keep(key, element);
      }
    }
    if (!element) {
      waiting.push([key, piece.text]);
      return (
        <div key={i} data-slot="markdown-pending" className={PLAIN_CLASS} style={pieceStyle(piece.text, pieces.length)}>
          {piece.text}
        </div>
      );
    }
    return (
      <div
        key={i}
        data-slot="markdown"
        className={`chat-markdown max-w-none overflow-visible break-words ${PIECE_CLASS}${piece.tableRest ? " [&_thead]:hidden" : ""}`}
        style={pieceStyle(piece.text, pieces.length)}
      >
        {element}
      </div>
    );
  });

  useEffect(() => {
    if (!waiting.length) return;
    for (const [key, text] of waiting) ask(key, text, nextFrame);
    return () =>
      forget(
        waiting.map(([key]) => key),
        nextFrame,
      );
  });

  return (
    <div data-slot="message-content" className="leading-relaxed">
      {drawn}
    </div>
  );
});
