// The messages of the open chat in one scrolling column that keeps to the bottom while an
// answer grows, unless the user scrolled up to read.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type CSSProperties } from "react";
import { flushSync } from "react-dom";
import { MessageSquarePlus } from "lucide-react";
import { Button } from "../shell/ui";
import { DrawingStop, DrawingStopped, holdsMarkup, releaseDrawnBlocks, takeDownMarkup } from "./markdown/answer";
import { drawWholeThisFrame, FRAME_NODES, markdownIdle, pacedShare, parseAhead, tookDown, unfinishedBlock } from "./markdown/frames";
import { answerRequests, MessageBubble } from "./message-bubble";
import { ATTACHED_FILES, type ChatMessage } from "./messages";

export const messageColumnClass = "mx-auto w-full max-w-3xl px-4";

/** How close to the bottom (px) still counts as being at the bottom. */
export const NEAR_BOTTOM_PX = 80;
/** How far (px) a finger must pull the content down to stop following. */
const TOUCH_SLOP_PX = 8;
/** The part of the view Page Up and Page Down move by (the rest stays in view). */
const PAGE_FRACTION = 0.875;

/**
 * Every message of the thread has its row, and every row stays mounted: what a row holds (an
 * open section, a drawn diagram, a selection) lives as long as the thread is open, and select
 * all, copy and find see the whole thread. A row once drawn stays laid out, in view or not: a
 * row the webview skips out of view (`content-visibility: auto`) it lays out again as it scrolls
 * back in, which made a long thread's scroll frames about a third longer.
 *
 * A thread opened with many messages draws its rows from the view outward: the rows in view
 * before the first paint, then a batch a frame, nearest to the view first, as many as fit a
 * frame's budget at what a row took so far. A row waiting for its turn is an empty space of a
 * height guessed from its text, never its raw text shown. A copy made before every row is
 * drawn whole (select all and copy right as a long thread opens) has those rows hold their
 * text unseen first, until they are, so that it takes every message; holding every text from
 * the first frame on cost that frame seconds in a long thread. A row drawn is laid out in full, wherever it is: from then on
 * its size is known, so the column's height is exact, the scroll bar and the keys that move the
 * view get where they say, and nothing above the view changes size as the reader scrolls.
 *
 * A row drawn out of view stands at its guessed height for its first layout, then takes its
 * own, and the rows still waiting above the view take the difference: what the reader sees
 * never moves as the rows above it are drawn, and the webview, which paints the whole view
 * again whenever its content moves or the list scrolls, paints next to nothing in those frames.
 */
export const FIRST_BATCH = 6;
/** A thread of at most this many messages is drawn whole at once. */
export const WHOLE_UP_TO = 40;
/**
 * The time a frame gives to drawing rows (ms), and the rows it draws at least and at most. Each
 * frame costs the engine its own time besides (laying out and painting a long column), so a
 * thread nobody touches fills in large batches, over few frames; while the reader scrolls or
 * types (within INPUT_QUIET_MS of it), the batches are small and the frames quick. A frame that
 * draws rows out of view only paints next to nothing (see `settle`): its time goes to the rows.
 */
const FILL_BUDGET_MS = 32;
const MIN_BATCH = 24;
/** The first batches of a list, drawn while the page is still cold, draw at least this many rows. */
const COLD_BATCHES = 4;
const COLD_MIN_BATCH = 16;
const INPUT_FILL_BUDGET_MS = 8;
const INPUT_MIN_BATCH = 4;
const MAX_BATCH = 100;
const INPUT_QUIET_MS = 500;
const INPUT_EVENTS = ["wheel", "keydown", "pointerdown", "touchmove"] as const;
/** An answer's text not drawn yet (its piece waits for the frame's budget). */
const PENDING_TEXT = '[data-slot="markdown-pending"]';
/** What a row is taken to cost (ms) until the first batch is measured. */
const FIRST_ROW_MS = 2;

/** A row's height before it has been drawn, guessed from its text. */
export function estimateRow(message: ChatMessage): number {
  const text = message.content ?? "";
  const lines = text.split("\n").reduce((n, line) => n + 1 + Math.floor(line.length / 90), 0);
  if (message.role === "user") return 44 + Math.min(lines, 400) * 24;
  return 48 + Math.min(lines, 4000) * 26;
}

/** Elements the view holds in place, innermost first, each with where it stood in the list's content. */
type Anchor = { el: Element; top: number }[];

/** Where an element stands in the list's content (px from its top), wherever the list is scrolled. */
function contentTop(list: Element, listTop: number, el: Element): number {
  return el.getBoundingClientRect().top - listTop + list.scrollTop;
}

/** A row's own text, held for select all and find while its bubble is not drawn (never a place to hold the view). */
const ROW_TEXT = "row-text";

/** The first of these elements (standing one below another) whose box reaches below `line`. */
function firstReaching(children: HTMLCollection, line: number): Element | null {
  const reaches = (el: Element) => {
    const box = el.getBoundingClientRect();
    return box.height > 0 && box.bottom > line && el.getAttribute("data-slot") !== ROW_TEXT;
  };
  let from = 0;
  if (children.length > 16) {
    // a long answer's blocks: a binary search over their bottoms
    let hi = children.length;
    while (from < hi) {
      const mid = (from + hi) >> 1;
      if (children[mid].getBoundingClientRect().bottom > line) hi = mid;
      else from = mid + 1;
    }
  }
  for (let i = from; i < children.length; i++) if (reaches(children[i])) return children[i];
  return null;
}

/**
 * The elements at the list's top line, from the row at `index` (or the next one, when that row
 * ends above the line) down to the innermost element the line crosses, or the first below it.
 */
function anchorAt(list: Element, rows: HTMLCollection, index: number): Anchor | null {
  const listTop = list.getBoundingClientRect().top;
  let row: Element | undefined = rows[index];
  if (row && row.getBoundingClientRect().bottom <= listTop) row = rows[index + 1] ?? row;
  if (!row) return null;
  const chain = [row];
  for (let el = row; chain.length < 64 && !(el instanceof SVGElement) && el.getBoundingClientRect().top < listTop; ) {
    const next = firstReaching(el.children, listTop);
    if (!next) break;
    chain.unshift((el = next));
  }
  return chain.map((el) => ({ el, top: contentTop(list, listTop, el) }));
}

/**
 * The nodes a frame takes down of a list left (another thread shown, or none): a frame's count,
 * as when drawn. Out of a table still laid out (unseen), 16,000 nodes a frame took the engine up
 * to 800 ms on a busy machine; the list of a table of 128,000 cells now goes over some seventy
 * frames, where taking it out at once held the page for one to four seconds.
 */
export const TAKE_DOWN_NODES = FRAME_NODES;

/**
 * A list left: its rows stay mounted, unseen and out of the list's flow, while they are taken
 * down a frame's share at a time (its large tables' rows first, then its rows from the last), and
 * it goes once none is left. Its column keeps its place and width, so nothing in it is laid out again.
 */
interface LeftList {
  view: number;
  messages: ChatMessage[];
  states: RowStates;
  onRegenerate?: (messageId: string) => void;
  /** Its rows still mounted, from the first. */
  rows: number;
}

/**
 * A column left: out of the flow, of no size and clipped whole, so that it is neither seen, nor
 * reached by the pointer, nor counted in the list's height; laid out as it was (as wide as before).
 * The properties that its elements would inherit (visibility, inert) would have the engine style
 * every one of them again, which is what taking it down a share at a time avoids.
 */
const LEFT_COLUMN: CSSProperties = {
  position: "absolute",
  top: 0,
  // within the column's padding (its px-4), as wide as the column it was
  left: "1rem",
  right: "1rem",
  transform: "scale(0)",
  clipPath: "inset(50%)",
};

/** The rows of a list as its parts, its first `rows` of `messages`. */
function rowParts(messages: ChatMessage[], rows: number, states: RowStates, onRegenerate?: (messageId: string) => void) {
  return Array.from({ length: Math.ceil(rows / ROWS_PER_PART) }, (_, p) => (
    <RowPart
      key={p}
      messages={messages}
      from={p * ROWS_PER_PART}
      to={Math.min(rows, (p + 1) * ROWS_PER_PART)}
      states={states}
      onRegenerate={onRegenerate}
    />
  ));
}

/** What a row weighs to take down: its elements and, about as many, its texts. */
const rowNodes = (row: Element) => 2 * (1 + row.getElementsByTagName("*").length);

export interface MessageListProps {
  messages: ChatMessage[];
  activeThreadId: string | null;
  isStreaming?: boolean;
  onRegenerate?: (messageId: string) => void;
  onNewChat?: () => void;
  /**
   * Whether an empty list shows its panel (true when not given). A page that shows a greeting of
   * its own for an empty chat keeps the list mounted all the same: a thread left for an empty chat
   * is taken down there, unseen, over the frames that follow.
   */
  emptyPanel?: boolean;
}

type Drawn = "no" | "yes";

/**
 * A row's own text while what it shows does not hold it yet (not drawn, or its answer still
 * drawing), from the first copy on: in the page for the copy, never seen. One box of a pixel
 * that lays out apart from the page, its lines as the message has them.
 */
const HELD_TEXT: CSSProperties = {
  position: "absolute",
  top: 0,
  left: 0,
  width: 1,
  height: 1,
  overflow: "hidden",
  clipPath: "inset(50%)",
  whiteSpace: "pre",
  contain: "strict",
  userSelect: "text",
  WebkitUserSelect: "text",
};
/** A row holding its text: what is drawn of it stays out of a selection (the held text has it). */
const HOLDING: CSSProperties = { position: "relative", userSelect: "none", WebkitUserSelect: "none" };

/** The text a row shows, as the message has it. */
function heldText(message: ChatMessage): string {
  const files = (message.attachmentIds?.length ?? 0) + (message.attachmentNames?.length ?? 0);
  return files && message.content === ATTACHED_FILES ? "" : (message.content ?? "");
}

/** What of an answer still waits to be drawn: a block, a formula, or its parse. */
const STILL_DRAWING = '[data-slot="markdown-pending"], [data-slot="formula-pending"], [data-parse="waiting"]';

/**
 * The rows that draw again together: a part renders its rows as plain elements, so a thread of
 * a thousand messages mounts twenty parts, not a thousand components, and a row drawn renders
 * its part again only.
 */
const ROWS_PER_PART = 50;

/**
 * Which rows of one list still wait to be drawn. Each part of the list listens to the state of
 * its own rows.
 */
class RowStates {
  readonly waiting: Set<string>;
  /**
   * Rows drawn out of view in this frame: until they are measured, each stands at the height it
   * stood in at, so that laying them out moves nothing else.
   */
  readonly fresh = new Set<string>();
  /** Rows drawn that hold their text until their answer is drawn whole. */
  readonly holding = new Set<string>();
  /** The messages its list showed last, and their regenerate action. */
  shown: { messages: ChatMessage[]; onRegenerate?: (messageId: string) => void } | null = null;
  /** Whether the rows not drawn whole hold their text (since a copy). */
  private held = false;
  private readonly indexOf = new Map<string, number>();
  private readonly partOf = new Map<string, number>();
  private readonly versions = new Map<number, number>();
  private readonly listeners = new Map<number, () => void>();
  private readonly estimates = new Map<string, number>();

  /**
   * A new list: its last rows (the view, as a thread opens at its end) are drawn at once, and
   * their answers whole, in the frame that first shows them.
   */
  constructor(
    readonly key: string,
    messages: ChatMessage[],
  ) {
    drawWholeThisFrame();
    const first = messages.length <= WHOLE_UP_TO ? messages.length : FIRST_BATCH;
    this.waiting = new Set(messages.slice(0, messages.length - first).map((m) => m.id));
    for (const m of messages.slice(messages.length - first)) this.holding.add(m.id);
    messages.forEach((m, i) => {
      this.partOf.set(m.id, Math.floor(i / ROWS_PER_PART));
      this.indexOf.set(m.id, i);
    });
  }

  /** Notes what the list shows, as drawn. */
  show(messages: ChatMessage[], onRegenerate?: (messageId: string) => void) {
    this.shown = { messages, onRegenerate };
  }

  state(id: string): Drawn {
    return this.waiting.has(id) ? "no" : "yes";
  }

  /** Whether the row holds its text: it is not drawn whole, and a copy asked for it. */
  holds(id: string): boolean {
    return this.held && (this.waiting.has(id) || this.holding.has(id));
  }

  /**
   * Has every row not drawn whole hold its text from now on, until it is: a copy (select all,
   * then copy, right as a long thread opens) takes every message. Whether any row does.
   */
  holdText(): boolean {
    if (this.waiting.size === 0 && this.holding.size === 0) return false;
    if (!this.held) {
      this.held = true;
      this.changed([...this.waiting, ...this.holding]);
    }
    return true;
  }

  /** A row's height before it has been drawn: guessed once, from its text. */
  estimate(message: ChatMessage): number {
    let height = this.estimates.get(message.id);
    if (height === undefined) this.estimates.set(message.id, (height = estimateRow(message)));
    return height;
  }

  version(part: number): number {
    return this.versions.get(part) ?? 0;
  }

  subscribe(part: number, listener: () => void): () => void {
    this.listeners.set(part, listener);
    return () => {
      if (this.listeners.get(part) === listener) this.listeners.delete(part);
    };
  }

  private changed(ids: Iterable<string>) {
    const parts = new Set<number>();
    for (const id of ids) {
      const part = this.partOf.get(id);
      if (part !== undefined) parts.add(part);
    }
    for (const part of parts) {
      this.versions.set(part, this.version(part) + 1);
      this.listeners.get(part)?.();
    }
  }

  /**
   * Draws these rows (those still waiting); how many it drew. Rows drawn `fresh` stand at the
   * height they stood in at until `settle`.
   */
  draw(ids: string[], fresh = false): number {
    const drawn: string[] = [];
    for (const id of ids) {
      if (!this.waiting.delete(id)) continue;
      this.holding.add(id);
      if (fresh) this.fresh.add(id);
      drawn.push(id);
    }
    this.changed(drawn);
    return drawn.length;
  }

  /**
   * Lets the rows drawn fresh take their own height. What those above row `above` grow by (or
   * shrink by) is taken out of (or given to) the rows above them that still wait, from the
   * first one down, so that the rows from `above` on stay where they stand: a frame that draws
   * rows out of view above the reader moves nothing in the view, and the webview paints nothing
   * new there. A waiting row is an empty space, whatever its height; none goes below nothing.
   * What the waiting rows cannot take moves the view as it would. `column` holds the list's
   * rows, in the order of `messages`, laid out with the fresh rows at their old height.
   */
  settle(column: Element, messages: ChatMessage[], above: number) {
    if (this.fresh.size === 0) return;
    let grew = 0;
    for (const id of this.fresh) {
      const index = this.indexOf.get(id) ?? -1;
      const message = messages[index];
      if (index >= above || message?.id !== id) continue;
      const bubble = column.children[index]?.querySelector(':scope > [data-slot="message-bubble"]');
      if (bubble) grew += bubble.getBoundingClientRect().height - this.estimate(message);
    }
    const settled = [...this.fresh];
    this.fresh.clear();
    const resized: string[] = [];
    for (let i = 0; i < above && Math.abs(grew) >= 0.5; i++) {
      const message = messages[i];
      if (!message || !this.waiting.has(message.id)) continue;
      const height = this.estimate(message);
      const next = Math.max(0, height - grew);
      grew -= height - next;
      this.estimates.set(message.id, next);
      resized.push(message.id);
    }
    this.changed([...settled, ...resized]);
  }

  /**
   * Lets the rows whose answers are drawn whole show alone (all of them when no answer on the
   * page still draws), and an answer that streams at once (it is drawn anew as it grows): their
   * held text goes. `column` holds the list's rows, in the order of `messages`.
   */
  release(column: Element, messages: ChatMessage[]) {
    if (this.holding.size === 0) return;
    const all = markdownIdle();
    const done: string[] = [];
    for (const id of this.holding) {
      const index = this.indexOf.get(id) ?? -1;
      if (messages[index]?.id === id && messages[index].isStreaming) {
        done.push(id);
        continue;
      }
      let row: Element | null | undefined = column.children[index];
      if (row?.getAttribute("data-message-id") !== id) row = column.querySelector(`[data-message-id="${CSS.escape(id)}"]`);
      // a message gone from the list holds nothing; a row drawn since its last render waits for it
      if (!row) done.push(id);
      else if (row.getAttribute("data-drawn") === "true" && (all || !row.querySelector(STILL_DRAWING))) done.push(id);
    }
    for (const id of done) this.holding.delete(id);
    this.changed(done);
  }
}

interface RowPartProps {
  messages: ChatMessage[];
  from: number;
  to: number;
  states: RowStates;
  onRegenerate?: (messageId: string) => void;
}

/** The regenerate action of each answer, kept while the list's own stays the same. */
class RegenerateActions {
  private of: ((messageId: string) => void) | undefined;
  private readonly actions = new Map<string, () => void>();
  get(id: string, onRegenerate: (messageId: string) => void): () => void {
    if (this.of !== onRegenerate) {
      this.of = onRegenerate;
      this.actions.clear();
    }
    let action = this.actions.get(id);
    if (!action) this.actions.set(id, (action = () => onRegenerate(id)));
    return action;
  }
}

const RowPart = memo(
  function RowPart({ messages, from, to, states, onRegenerate }: RowPartProps) {
    const part = Math.floor(from / ROWS_PER_PART);
    const subscribe = useCallback((listener: () => void) => states.subscribe(part, listener), [states, part]);
    useSyncExternalStore(subscribe, () => states.version(part));
    const [actions] = useState(() => new RegenerateActions());
    const rows = [];
    for (let i = from; i < to; i++) {
      const message = messages[i];
      const id = message.id;
      const drawn = states.state(id);
      // Not drawn, the row is an empty space of the size it will likely have. Once copied from,
      // until its answer is drawn whole, it holds its text, and what is drawn of it stays out of
      // a selection.
      const holds = states.holds(id);
      let style: CSSProperties | undefined = holds ? HOLDING : undefined;
      if (drawn === "no" || states.fresh.has(id)) style = { ...style, height: states.estimate(message) };
      rows.push(
        <div key={id} data-slot="message-row" data-message-id={id} data-drawn={drawn === "no" ? "false" : "true"} data-holding={holds || undefined} style={style}>
          {holds ? (
            <div data-slot={ROW_TEXT} style={HELD_TEXT}>
              {heldText(message)}
            </div>
          ) : null}
          {drawn !== "no" ? (
            <MessageBubble message={message} onRegenerate={message.role === "user" || !onRegenerate ? undefined : actions.get(id, onRegenerate)} />
          ) : null}
        </div>,
      );
    }
    return rows;
  },
  // a part draws again when one of its own messages changed, not when another part's did
  (a, b) => {
    if (a.from !== b.from || a.to !== b.to || a.states !== b.states || a.onRegenerate !== b.onRegenerate) return false;
    for (let i = a.from; i < a.to; i++) if (a.messages[i] !== b.messages[i]) return false;
    return true;
  },
);

export function MessageList({ messages, activeThreadId, isStreaming = false, onRegenerate, onNewChat, emptyPanel = true }: MessageListProps) {
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const columnRef = useRef<HTMLDivElement | null>(null);
  const follow = useRef(true);
  const empty = messages.length === 0;

  // The rows still waiting to be drawn, per list: another thread (or another list in its place)
  // starts again from its end. Messages that arrive later are drawn at once.
  const listKey = `${activeThreadId ?? ""}\u0000${messages[0]?.id ?? ""}`;
  const [states, setStates] = useState(() => new RowStates(listKey, messages));
  // The list's column (by its view, which changes when the rows shown are left for others), and
  // the lists left that are still being taken down.
  const [views, setViews] = useState<{ view: number; left: LeftList[] }>({ view: 0, left: [] });
  let current = states;
  let { view, left } = views;
  if (states.key !== listKey) {
    current = new RowStates(listKey, messages);
    setStates(current);
    // the thread left: its answers' drawings go (they are drawn again from their parses)
    releaseDrawnBlocks();
    // Rows none of which the new list shows: their column is left, to be taken down unseen over
    // the frames to come, and the new list is drawn in a column of its own.
    const before = states.shown;
    const ids = new Set(messages.map((m) => m.id));
    if (before?.messages.length && !before.messages.some((m) => ids.has(m.id))) {
      left = [...left, { view, rows: before.messages.length, states, ...before }];
      view += 1;
      setViews({ view, left });
    }
  }
  useEffect(() => releaseDrawnBlocks, []);
  useLayoutEffect(() => current.show(messages, onRegenerate));
  // Each column's answers draw until it is left: stopped before the frames to come, and only
  // what is still drawing in it renders again for that.
  const [stops] = useState(() => new Map<number, DrawingStop>());
  const stopOf = (of: number) => {
    let stop = stops.get(of);
    if (!stop) stops.set(of, (stop = new DrawingStop()));
    return stop;
  };
  useLayoutEffect(() => {
    for (const l of left) stops.get(l.view)?.stop();
    for (const of of stops.keys()) if (of !== view && !left.some((l) => l.view === of)) stops.delete(of);
  }, [left, view, stops]);

  // The answers of the rows still to be drawn are parsed in the worker meanwhile, nearest the
  // view (the thread's end) first: the frames that draw the rows then only draw them.
  const aheadOf = useRef<RowStates | null>(null);
  useEffect(() => {
    if (aheadOf.current === current || !current.waiting.size) return;
    aheadOf.current = current;
    parseAhead(messages.filter((m) => current.waiting.has(m.id)).reverse().flatMap(answerRequests));
  }, [current, messages]);

  /**
   * The first and last rows within `margin` px of the view (a binary search over the rows'
   * positions); null when the list is not laid out.
   */
  const rowsNear = useCallback((margin: number): [number, number] | null => {
    const el = scrollRef.current;
    const rows = columnRef.current?.children;
    if (!el || !rows || rows.length === 0 || el.clientHeight === 0) return null;
    const view = el.getBoundingClientRect();
    const last = rows.length - 1;
    // The last row whose top is at or above the given line.
    const at = (line: number) => {
      let lo = 0;
      let hi = last;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (rows[mid].getBoundingClientRect().top <= line) lo = mid;
        else hi = mid - 1;
      }
      return lo;
    };
    return [at(view.top - margin), at(view.bottom + margin)];
  }, []);

  // Where the list was last seen, by its scroll listener or after keeping to the bottom.
  const lastTop = useRef(0);

  // What the reader looks at while the list does not follow the bottom: the innermost element
  // at the view's top line and its ancestors up to its row, each with where it stood in the
  // list's content. Whatever changes size (a row drawn, an answer growing, a section opened),
  // the view keeps that element where it was: only what grows above it moves the view.
  const anchor = useRef<Anchor | null>(null);
  const pickAnchor = useCallback(() => {
    const el = scrollRef.current;
    const rows = columnRef.current?.children;
    const near = rowsNear(0);
    anchor.current = el && rows && near ? anchorAt(el, rows, near[0]) : null;
  }, [rowsNear]);
  const holdAnchor = useCallback(() => {
    const el = scrollRef.current;
    const held = anchor.current?.find((a) => a.el.isConnected && el?.contains(a.el));
    if (el && held) {
      const shift = contentTop(el, el.getBoundingClientRect().top, held.el) - held.top;
      if (Math.abs(shift) >= 0.5) {
        el.scrollTop += shift;
        lastTop.current = el.scrollTop;
      }
    }
    pickAnchor();
  }, [pickAnchor]);

  // Whether the user is moving the list: a press held in it (the scroll bar, a selection
  // dragged past its edge), or a key pressed in it a frame or two ago. A scroll up away from
  // the bottom is the user's only then: otherwise it is the browser keeping the view within a
  // list that got shorter for a moment (a row drawn smaller than its guess, then another
  // drawn larger), and following goes on.
  const pressing = useRef(false);
  const keyed = useRef(0);
  const userMoving = useCallback(() => pressing.current || keyed.current > 0, []);
  const setFollow = useCallback(
    (on: boolean) => {
      if (!on && follow.current) pickAnchor();
      follow.current = on;
      scrollRef.current?.setAttribute("data-following", String(on));
    },
    [pickAnchor],
  );

  const nearBottom = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return true;
    return el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_BOTTOM_PX;
  }, []);
  const toBottom = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    lastTop.current = el.scrollTop;
  }, []);
  // Keeps to the bottom while following, else keeps what the reader looks at in place. The
  // list draws again as it scrolls, before its scroll listener may have run: the user's scroll
  // up away from the bottom since (the scroll bar, a key) stops following here too rather than
  // being undone.
  const holdView = useCallback(() => {
    const el = scrollRef.current;
    if (follow.current && el && el.scrollTop < lastTop.current && !nearBottom() && userMoving()) setFollow(false);
    if (follow.current) toBottom();
    else holdAnchor();
  }, [nearBottom, toBottom, userMoving, setFollow, holdAnchor]);

  /** Draws up to `count` waiting rows, nearest to the middle of `near` first; how many it drew. */
  const drawNear = useCallback(
    (count: number, near: [number, number] | null): number => {
      if (current.waiting.size === 0) return 0;
      const middle = near ? (near[0] + near[1]) >> 1 : messages.length - 1;
      const ids: string[] = [];
      for (let d = 0; ids.length < count && (middle - d >= 0 || middle + d < messages.length); d++) {
        for (const i of d ? [middle + d, middle - d] : [middle]) {
          const id = messages[i]?.id;
          if (id !== undefined && current.waiting.has(id)) ids.push(id);
        }
      }
      return current.draw(ids.slice(0, count), true);
    },
    [current, messages],
  );

  /** Whether a row among these shows text that waits for its turn to be drawn. */
  const textWaitsIn = useCallback((near: [number, number]) => {
    const rows = columnRef.current?.children;
    for (let i = near[0]; rows && i <= near[1]; i++) if (rows[i]?.querySelector(PENDING_TEXT)) return true;
    return false;
  }, []);

  // How many rows still wait, for whoever looks at the list (tests, benchmarks).
  const showWaiting = useCallback(() => {
    scrollRef.current?.setAttribute("data-waiting", String(current.waiting.size));
  }, [current]);

  // A list shown anew starts at its end, following.
  useLayoutEffect(() => {
    setFollow(true);
  }, [listKey, setFollow]);

  // After every render, keep to the bottom while following.
  useLayoutEffect(holdView);

  // Rows in view, or within a view's height of it, still waiting: drawn now, before anything is
  // painted. A list shown anew draws those in view only (the frames that follow draw the others
  // nearest first): its first paint waits for no row it does not show. A list that is not laid
  // out (hidden, or in tests) waits for the frames instead.
  const shownBefore = useRef<RowStates | null>(null);
  useLayoutEffect(() => {
    const el = scrollRef.current;
    const margin = shownBefore.current === current && el ? el.clientHeight : 0;
    shownBefore.current = current;
    const near = current.waiting.size && el ? rowsNear(margin) : null;
    if (near) {
      const ids = messages.slice(near[0], near[1] + 1).map((m) => m.id);
      current.draw(ids);
    }
    if (columnRef.current) current.release(columnRef.current, messages);
    showWaiting();
  });

  // The rest a batch a frame, nearest to the view first, as many as fit the frame's budget at
  // what a row took so far. A list shown anew paints the rows in view first: its first frame
  // draws no more.
  const stepped = useRef<RowStates | null>(null);
  // when the reader last scrolled, pressed a key or a button
  const lastInput = useRef(-Infinity);
  useEffect(() => {
    let frame = 0;
    let perRow = FIRST_ROW_MS;
    let batches = 0;
    const heard = () => (lastInput.current = performance.now());
    for (const type of INPUT_EVENTS) window.addEventListener(type, heard, { capture: true, passive: true });
    const step = () => {
      frame = 0;
      if (current.waiting.size === 0 && current.holding.size === 0) return;
      if (stepped.current !== current) {
        stepped.current = current;
        frame = requestAnimationFrame(step);
        return;
      }
      const started = performance.now();
      const busy = started - lastInput.current < INPUT_QUIET_MS;
      const least = busy ? INPUT_MIN_BATCH : batches < COLD_BATCHES ? COLD_MIN_BATCH : MIN_BATCH;
      const count = Math.max(least, Math.min(MAX_BATCH, Math.floor((busy ? INPUT_FILL_BUDGET_MS : FILL_BUDGET_MS) / perRow)));
      let drawn = 0;
      // Drawn in this frame, before it is painted.
      flushSync(() => {
        if (columnRef.current) current.release(columnRef.current, messages);
        // The rows in view first, all of them: the view may have jumped onto waiting rows.
        const view = rowsNear(0);
        if (view) drawn = current.draw(messages.slice(view[0], view[1] + 1).map((m) => m.id));
        // Rows out of view wait while text in view still waits to be drawn: the answers' share
        // of the frame goes to what the reader sees first.
        if (!(view && textWaitsIn(view))) drawn += drawNear(Math.max(0, count - drawn), view);
      });
      // The rows drawn out of view take their own height, the rows waiting above them what that
      // changes above the view.
      const column = columnRef.current;
      if (column && current.fresh.size) flushSync(() => current.settle(column, messages, rowsNear(0)?.[0] ?? 0));
      holdView();
      if (drawn) {
        batches += 1;
        void scrollRef.current?.scrollHeight; // the batch's layout, counted in its time
        perRow = (perRow + (performance.now() - started) / drawn) / 2;
      }
      showWaiting();
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => {
      cancelAnimationFrame(frame);
      for (const type of INPUT_EVENTS) window.removeEventListener(type, heard, { capture: true });
    };
  }, [current, messages, drawNear, holdView, rowsNear, showWaiting, textWaitsIn]);

  // A copy of a selection that takes in rows not drawn whole: they hold their text before the
  // browser reads the selection's text, which it does after this listener.
  useEffect(() => {
    const onCopy = () => {
      const list = scrollRef.current;
      const selection = getSelection();
      if (!list || !selection?.rangeCount || document.activeElement?.closest("input, textarea")) return;
      if (!selection.getRangeAt(0).intersectsNode(list)) return;
      if (current.waiting.size || current.holding.size) flushSync(() => current.holdText());
    };
    document.addEventListener("copy", onCopy, true);
    return () => document.removeEventListener("copy", onCopy, true);
  }, [current]);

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
    setFollow(true);
    const frame = requestAnimationFrame(toBottom);
    return () => cancelAnimationFrame(frame);
  }, [count, activeThreadId, isStreaming, toBottom, setFollow]);

  // The column changes size as answers grow and parts open.
  useEffect(() => {
    const column = columnRef.current;
    if (!column || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(holdView);
    observer.observe(column);
    return () => observer.disconnect();
  }, [empty, holdView, view]);

  // The lists left are taken down a frame's share of nodes at a time, the first left first: their
  // large tables' rows and typeset formulas, then their rows from the last (one at the least in a
  // frame that took down nothing else), and each goes once it has no row left. Until then the page
  // is not idle.
  const leftColumns = useRef(new Map<number, HTMLDivElement>());
  useEffect(() => {
    if (!left.length) return;
    const finish = unfinishedBlock();
    const step = () => {
      const share = pacedShare(TAKE_DOWN_NODES);
      let nodes = share;
      const rows = new Map<number, number>();
      for (const list of left) {
        const column = leftColumns.current.get(list.view);
        if (!column) continue;
        nodes -= takeDownMarkup(column, nodes, nodes === share);
        if (nodes <= 0 || holdsMarkup(column)) break;
        let n = list.rows;
        while (n > 0) {
          const row = column.children[n - 1];
          const cost = row ? rowNodes(row) : 0;
          if (cost > nodes && nodes < share) break;
          nodes -= cost;
          n -= 1;
        }
        rows.set(list.view, n);
        if (nodes <= 0) break;
      }
      if (nodes < share) tookDown(share - nodes);
      if (!rows.size) {
        frame = requestAnimationFrame(step);
        return;
      }
      setViews((v) => ({
        view: v.view,
        left: v.left.flatMap((l) => {
          const n = rows.get(l.view) ?? l.rows;
          return n ? [n === l.rows ? l : { ...l, rows: n }] : [];
        }),
      }));
    };
    let frame = requestAnimationFrame(step);
    return () => {
      cancelAnimationFrame(frame);
      finish();
    };
  }, [left]);

  // The user's own scrolling decides whether the list follows.
  useEffect(() => {
    const el = scrollRef.current;
    if (!el || empty) return;
    let touchY: number | null = null;
    lastTop.current = el.scrollTop;
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY < 0) setFollow(false);
      else if (e.deltaY > 0 && nearBottom()) setFollow(true);
    };
    const onTouchStart = (e: TouchEvent) => {
      touchY = e.touches[0]?.clientY ?? null;
    };
    const onTouchMove = (e: TouchEvent) => {
      const y = e.touches[0]?.clientY;
      if (y === undefined) return;
      if (touchY !== null && y - touchY > TOUCH_SLOP_PX) setFollow(false);
      touchY = y;
    };
    const onScroll = () => {
      const top = el.scrollTop;
      // Dragging the scroll bar or a key moving the view up away from the bottom stops following
      // too (a move the user did not make is undone by the next keeping to the bottom).
      if (top < lastTop.current && !nearBottom()) {
        if (userMoving()) setFollow(false);
      } else if (!follow.current && nearBottom()) setFollow(true);
      lastTop.current = top;
      if (!follow.current) pickAnchor();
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
  }, [empty, nearBottom, userMoving, setFollow, pickAnchor]);

  // Presses and keys in the list: whether the user is moving it (above), and where the keys
  // go. Home, End, Page Up and Page Down move the list where they say at once, when the list is
  // what the keys move (the reader last pressed in it, or the focus is in it, and not in a
  // field). The browser's own animated scroll would aim at a place measured when the key went
  // down, and stop wherever a row above changing size moves the view.
  useEffect(() => {
    const el = scrollRef.current;
    if (!el || empty) return;
    let pressedInList = false;
    const onPointerDown = (e: PointerEvent) => {
      pressedInList = e.target instanceof Node && el.contains(e.target);
      pressing.current = pressedInList;
    };
    const onPointerUp = () => {
      pressing.current = false;
    };
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const target = e.target instanceof Element ? e.target : null;
      const page = target === document.body || target === document.documentElement;
      if (!(target && el.contains(target)) && !(page && pressedInList)) return;
      if (target?.closest("input, textarea, select, [contenteditable]:not([contenteditable='false'])")) return;
      // any key here may move the list (the arrows, space, Tab to a link): the user's, for the
      // frames the browser takes to start the move
      keyed.current++;
      requestAnimationFrame(() => requestAnimationFrame(() => keyed.current--));
      if (e.altKey || e.metaKey || e.shiftKey) return;
      const step = Math.max(40, el.clientHeight * PAGE_FRACTION);
      if (e.key === "Home") el.scrollTop = 0;
      else if (e.key === "End") {
        setFollow(true);
        toBottom();
      } else if (e.key === "PageDown") el.scrollTop += step;
      else if (e.key === "PageUp") el.scrollTop -= step;
      else return;
      if (e.key === "Home" || e.key === "PageUp") setFollow(nearBottom());
      e.preventDefault();
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    window.addEventListener("pointerup", onPointerUp, true);
    window.addEventListener("pointercancel", onPointerUp, true);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      window.removeEventListener("pointerup", onPointerUp, true);
      window.removeEventListener("pointercancel", onPointerUp, true);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [empty, toBottom, nearBottom, setFollow]);

  const panel = empty && emptyPanel ? (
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
  ) : null;
  if (empty && !left.length) return <>{null}{panel}</>;

  // The list takes its size from the page alone (contain: strict): an answer growing or a row
  // drawn lays out and paints the list, not the whole page around it, every frame. Empty, it
  // holds only the lists left while they are taken down, and takes no room.
  return (
    <>
      <div
        ref={scrollRef}
        data-slot="message-list"
        data-messages={messages.length}
        className={empty ? "h-0 flex-none overflow-hidden [contain:strict]" : "min-h-0 flex-1 overflow-y-auto [contain:strict] [overflow-anchor:none]"}
      >
        <div className={`${messageColumnClass} relative py-6`}>
          {/* one list of columns by their views: the column left keeps its place among them, mounted */}
          {[
            ...left.map((l) => (
              <div
                key={l.view}
                ref={(el) => {
                  if (el) leftColumns.current.set(l.view, el);
                  else leftColumns.current.delete(l.view);
                }}
                data-slot="message-list-left"
                aria-hidden
                className="flex flex-col gap-6"
                style={LEFT_COLUMN}
              >
                {/* its answers add nothing more (a large table still growing stops where it is) */}
                <DrawingStopped.Provider value={stopOf(l.view)}>{rowParts(l.messages, l.rows, l.states, l.onRegenerate)}</DrawingStopped.Provider>
              </div>
            )),
            empty ? null : (
              <div key={view} ref={columnRef} className="flex flex-col gap-6">
                <DrawingStopped.Provider value={stopOf(view)}>{rowParts(messages, messages.length, current, onRegenerate)}</DrawingStopped.Provider>
              </div>
            ),
            <div key="end" aria-hidden className="h-4 shrink-0" />,
          ]}
        </div>
      </div>
      {panel}
    </>
  );
}
