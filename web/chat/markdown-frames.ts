// Where answers are parsed and how much of them is drawn in one frame.
//
// Parsing runs in the Markdown worker; a short answer seen for the first time is parsed on the
// page's thread at once while the frame's time allows (it then draws in the same frame, with no
// empty moment), and so is every answer where no worker can run. Results are kept by their
// request, so an answer drawn again (a thread opened again, a finished answer that was streamed)
// finds its blocks at once.
//
// Drawing keeps to a frame's budget shared by every answer on the page: the first block of a
// frame is drawn whatever it costs, further ones while the frame's time and node count last;
// the others wait for the next frames.
import { parseAnswer, type ParseRequest, type ParsedBlock } from "./markdown-parse";

/** The drawing and parsing time of one frame. */
export const FRAME_BUDGET_MS = 8;
/** The elements and texts one frame may draw: the engine's style and layout work grows with them. */
export const FRAME_NODES = 4000;
/** Answers up to this length are parsed on the page's thread when first seen, within the frame's time. */
export const SYNC_PARSE_CHARS = 3000;

let budgetMs = FRAME_BUDGET_MS;
let nodeBudget = FRAME_NODES;
let deadline: number | null = null;
// Set for the frame that first shows a view (a thread opened): what it draws waits for no
// later frame on time, only on the count of nodes, so the view is whole in its first paint.
let whole = false;
let nodesInFrame = 0;
let drawnInFrame = 0;
const waiting = new Set<() => void>();
let frame: number | null = null;

function startFrame(now: number) {
  if (deadline !== null) return;
  deadline = now + budgetMs;
  nodesInFrame = 0;
  drawnInFrame = 0;
  requestAnimationFrame(() => {
    deadline = null;
    whole = false;
  });
}

/**
 * Lifts this frame's time limit until the next frame: the answers drawn before it are parsed
 * and drawn at once, up to the frame's count of nodes.
 */
export function drawWholeThisFrame() {
  startFrame(performance.now());
  whole = true;
}

const inTime = (now: number) => whole || now < deadline!;

/** Whether a block of `nodes` may be drawn in this frame (the frame's first always may). */
export function mayDraw(nodes: number): boolean {
  const now = performance.now();
  startFrame(now);
  return drawnInFrame === 0 || (inTime(now) && nodesInFrame + nodes <= nodeBudget);
}

/** Counts a block of `nodes` drawn in this frame. */
export function drew(nodes: number) {
  startFrame(performance.now());
  drawnInFrame += 1;
  nodesInFrame += nodes;
}

/** How many nodes this frame still allows (at least `least` when nothing was drawn in it yet). */
export function nodesLeft(least: number): number {
  const now = performance.now();
  startFrame(now);
  if (drawnInFrame === 0) return Math.max(least, nodeBudget);
  return inTime(now) ? Math.max(0, nodeBudget - nodesInFrame) : 0;
}

/** Calls `wake` at the next frame (each waiting callback once). */
export function nextFrame(wake: () => void) {
  waiting.add(wake);
  frame ??= requestAnimationFrame(() => {
    frame = null;
    const woken = [...waiting];
    waiting.clear();
    woken.forEach((w) => w());
  });
}

export function cancelFrame(wake: () => void) {
  waiting.delete(wake);
  drawQueue.delete(wake);
}

// Blocks waiting to be drawn, in the order they asked, each with its size: a frame wakes only
// those its budget can draw (thousands waiting do not all render again every frame).
const drawQueue = new Map<() => void, number>();
let drawFrame: number | null = null;

/** Wakes `wake` in a coming frame, in turn, when that frame's budget has room for `nodes`. */
export function queueDraw(wake: () => void, nodes: number) {
  if (!drawQueue.has(wake)) drawQueue.set(wake, nodes);
  drawFrame ??= requestAnimationFrame(drawQueued);
}

function drawQueued() {
  drawFrame = null;
  let used = 0;
  const woken: (() => void)[] = [];
  for (const [wake, nodes] of drawQueue) {
    if (woken.length && used + nodes > nodeBudget) break;
    used += nodes;
    woken.push(wake);
    drawQueue.delete(wake);
  }
  woken.forEach((w) => w());
  if (drawQueue.size) drawFrame = requestAnimationFrame(drawQueued);
}

// Blocks still to be drawn, or still growing, on the page.
let unfinished = 0;
/** Counts a block that waits to be drawn; the function returned ends that. */
export function unfinishedBlock(): () => void {
  unfinished += 1;
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    unfinished -= 1;
  };
}

/** Whether answers are parsed in the worker (tests of the real page). */
export function parsedInWorker(): boolean {
  return workerState === "ready";
}

/** A worker that parsed an answer longer than this ends, giving its memory back. */
export const WORKER_RESTART_CHARS = 100_000;

/** Whether every answer on the page is parsed and drawn (tests of the real page). */
export function markdownIdle(): boolean {
  return unfinished === 0 && inFlight.size === 0 && local.length === 0;
}

/** Sets the frame's time and node count and starts a new frame (tests). */
export function setDrawBudget(ms: number, nodes = ms === Infinity ? Infinity : FRAME_NODES) {
  budgetMs = ms;
  nodeBudget = nodes;
  deadline = null;
  whole = false;
}

// --- parsing ------------------------------------------------------------------------------------

const KEPT_RESULTS = 400;
const results = new Map<string, ParsedBlock[]>();

export function requestKey(request: ParseRequest): string {
  const sources = request.sources.map((s) => `${s.index ?? ""} ${s.url} ${s.title ?? ""}`).join("\u0002");
  return `${request.streaming ? "s" : "f"}\u0001${sources}\u0001${request.content}`;
}

/** The blocks of a request parsed before, if kept. */
export function keptResult(key: string): ParsedBlock[] | undefined {
  const r = results.get(key);
  if (r) {
    results.delete(key);
    results.set(key, r);
  }
  return r;
}

function keep(key: string, blocks: ParsedBlock[]) {
  results.set(key, blocks);
  if (results.size > KEPT_RESULTS) results.delete(results.keys().next().value!);
}

/** Parses a short request on the page's thread now, when the frame's time allows. */
export function parseNow(request: ParseRequest, key: string): ParsedBlock[] | undefined {
  if (request.content.length > SYNC_PARSE_CHARS && workerState !== "broken") return undefined;
  const now = performance.now();
  startFrame(now);
  if (!inTime(now) && drawnInFrame > 0) return undefined;
  const blocks = parseAnswer(request);
  keep(key, blocks);
  return blocks;
}

type Done = (blocks: ParsedBlock[]) => void;
interface Pending {
  request: ParseRequest;
  key: string;
  done: Done;
}

let worker: Worker | null = null;
let workerState: "none" | "starting" | "ready" | "broken" = typeof Worker === "undefined" ? "broken" : "none";
let nextId = 1;
const inFlight = new Map<number, Pending>();
// the page thread's own queue, where no worker runs: one request a frame
const local: Pending[] = [];

function startWorker(): Worker | null {
  if (workerState === "broken") return null;
  if (worker) return worker;
  if (typeof Worker === "undefined") {
    workerState = "broken";
    return null;
  }
  try {
    worker = new Worker(new URL("./markdown-worker.ts", import.meta.url), { type: "module", name: "markdown" });
  } catch {
    workerState = "broken";
    return null;
  }
  workerState = "starting";
  worker.onmessage = (event: MessageEvent<{ id: number; blocks?: ParsedBlock[] }>) => {
    workerState = "ready";
    const pending = inFlight.get(event.data.id);
    inFlight.delete(event.data.id);
    if (!pending) return;
    if (event.data.blocks) {
      keep(pending.key, event.data.blocks);
      pending.done(event.data.blocks);
    } else {
      parseHere(pending);
    }
    // a long answer's parse leaves hundreds of megabytes in the worker's heap: a worker with
    // nothing else to do gives it back by ending (the next long answer starts another)
    if (pending.request.content.length > WORKER_RESTART_CHARS && inFlight.size === 0 && worker) {
      worker.terminate();
      worker = null;
    }
  };
  worker.onerror = (event) => {
    event.preventDefault();
    // a worker that cannot start: everything it was asked is parsed here
    if (workerState !== "starting") return;
    workerState = "broken";
    worker?.terminate();
    worker = null;
    const lost = [...inFlight.values()];
    inFlight.clear();
    lost.forEach(parseHere);
  };
  return worker;
}

function parseHere(pending: Pending) {
  local.push(pending);
  nextFrame(parseLocal);
}

// The page thread's queue: the first request of a frame always, more while the frame's time lasts.
function parseLocal() {
  const now = performance.now();
  startFrame(now);
  for (let first = true; local.length && (first || performance.now() < deadline!); first = false) {
    const pending = local.shift()!;
    const blocks = keptResult(pending.key) ?? parseAnswer(pending.request);
    keep(pending.key, blocks);
    pending.done(blocks);
  }
  if (local.length) nextFrame(parseLocal);
}

/** Starts the worker ahead of the first long answer. */
export function warmWorker() {
  startWorker();
}

/**
 * One answer's parses: at most one at a time, and of the requests made meanwhile only the last
 * (a streaming answer asks again on every change).
 */
export class ParseSlot {
  private busy = false;
  private next: { request: ParseRequest; key: string } | null = null;
  private closed = false;
  constructor(private readonly done: (key: string, blocks: ParsedBlock[]) => void) {}

  ask(request: ParseRequest, key: string) {
    if (this.busy) {
      this.next = { request, key };
      return;
    }
    this.busy = true;
    const finish: Done = (blocks) => {
      this.busy = false;
      if (this.closed) return;
      this.done(key, blocks);
      const next = this.next;
      this.next = null;
      if (next && next.key !== key) this.ask(next.request, next.key);
    };
    const kept = keptResult(key);
    if (kept) {
      queueMicrotask(() => finish(kept));
      return;
    }
    const pending: Pending = { request, key, done: finish };
    // a short answer is parsed here in a coming frame: sooner than a trip to the worker
    const w = request.content.length <= SYNC_PARSE_CHARS ? null : startWorker();
    if (!w) {
      parseHere(pending);
      return;
    }
    const id = nextId++;
    inFlight.set(id, pending);
    w.postMessage({ id, request: { content: request.content, sources: request.sources.map((s) => ({ url: s.url, title: s.title ?? null, index: s.index ?? null })), streaming: request.streaming } });
  }

  close() {
    this.closed = true;
    this.next = null;
  }
}

/** Forgets every kept result and waiting frame (tests). */
export function forgetParsed() {
  results.clear();
  waiting.clear();
  drawQueue.clear();
  if (drawFrame !== null) cancelAnimationFrame(drawFrame);
  drawFrame = null;
  local.length = 0;
  if (frame !== null) cancelAnimationFrame(frame);
  frame = null;
  deadline = null;
  whole = false;
}

// A short answer with a little of everything the parser reads: parsed once while the page is
// idle, so that the first answers drawn (a thread opened) parse at the parser's warm speed
// rather than paying its first run in the frames that show them.
const WARM_ANSWER = [
  "## A heading",
  "A paragraph with *emphasis*, **strong** text, `code`, a [link](https://example.com) and $x^2$.",
  "- an item\n- another, with ~~a strike~~\n  1. nested",
  "> a quotation",
  "| a | b |\n|---|:-:|\n| 1 | 2 |",
  "```python\nprint('hello')\n```",
  "$$\n\\frac{a}{b}\n$$",
  "A sentence with a note.[^1]\n\n[^1]: The note.",
].join("\n\n");
let warmed = false;

/** Parses a small answer once, when the page is next idle (the first call only). */
export function warmParser() {
  if (warmed) return;
  warmed = true;
  const run = () => void parseAnswer({ content: WARM_ANSWER, sources: [], streaming: false });
  if (typeof requestIdleCallback === "function") requestIdleCallback(run, { timeout: 1000 });
  else setTimeout(run, 200);
}
