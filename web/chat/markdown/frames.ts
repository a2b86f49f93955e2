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
import { blockChars, costlyFormulas, hash, parseAnswer, plainBlocks, settledSlices, withHeld, withoutSettled, DocumentState, type ParseRequest, type ParsedBlock } from "./parse";
import { Kept } from "./kept";
import { MAX_TABLE_COLUMNS, MAX_TABLE_ROWS } from "./bounds";
import { StreamingView, parseRequest } from "./stream";

/** The drawing and parsing time of one frame. */
export const FRAME_BUDGET_MS = 8;
/** The elements and texts one frame may draw: the engine's style and layout work grows with them. */
export const FRAME_NODES = 4000;
/**
 * What a node of a table's body counts for in a frame's node budget: a row added to a large table
 * costs the engine its cells' style and layout and the table's own layout of its rows, several
 * times what a node elsewhere costs (a frame adding 4,000 of a 64-column table's nodes took it
 * 150 to 300 ms on a busy machine).
 */
export const TABLE_NODE_COST = 4;
/** Answers up to this length are parsed on the page's thread when first seen, within the frame's time. */
export const SYNC_PARSE_CHARS = 3000;

/**
 * The engine's pace: a node's cost is reckoned from the source (its characters, a table's
 * cells, a formula's symbols), but what the engine makes of a text is only known once it has
 * laid it out (a run of a few hundred nested brackets took it a hundred times what as many
 * letters did: 26 paragraphs of them, one frame's count, held every frame of their drawing for
 * 150 to 250 ms). When the engine took longer than SLOW_FRAME_MS over what a frame drew, the
 * frames after it draw as many nodes as it lays out in FRAME_TARGET_MS at that pace; each frame
 * within the target allows half again as many, up to the frame's count.
 */
export const FRAME_TARGET_MS = 60;
export const SLOW_FRAME_MS = 100;
/** The fewest nodes a frame's pace allows (its first block is drawn whatever it costs). */
const PACED_LEAST = 100;

let budgetMs = FRAME_BUDGET_MS;
let nodeBudget = FRAME_NODES;
// the nodes a frame may draw at the engine's pace (none past the frame's count), and whether
// frames keep to it (tests set the frame's count alone)
let paced = Infinity;
let pacing = true;
let hiddenTimes = 0;
if (typeof document !== "undefined") document.addEventListener("visibilitychange", () => (hiddenTimes += 1));
// (the frame that first shows a view draws its count whatever the pace: the view whole in its first paint)
const frameNodes = () => (whole ? nodeBudget : Math.min(nodeBudget, paced));
let deadline: number | null = null;
// Set for the frame that first shows a view (a thread opened): what it draws waits for no
// later frame on time, only on the count of nodes, so the view is whole in its first paint.
let whole = false;
let nodesInFrame = 0;
let drawnInFrame = 0;
// whether a block had to wait for a later frame in this one
let refusedInFrame = false;
// the nodes taken out of the page in this frame (a list left): the engine's work too
let takenInFrame = 0;
const waiting = new Set<() => void>();
let frame: number | null = null;

function startFrame(now: number) {
  if (deadline !== null) return;
  deadline = now + budgetMs;
  nodesInFrame = 0;
  drawnInFrame = 0;
  takenInFrame = 0;
  refusedInFrame = false;
  requestAnimationFrame((at) => {
    const drawn = nodesInFrame + takenInFrame;
    deadline = null;
    whole = false;
    // the engine lays out what the frame drew in the next one: timed by the frame after that
    // (unless the page was hidden meanwhile: its frames stop, and their time says nothing)
    if (drawn > 0 && pacing) {
      const hidden = hiddenTimes;
      requestAnimationFrame((next) => hidden === hiddenTimes && pace(next - at, drawn));
    }
  });
}

/** Sets the frame's pace from the time the engine took over `drawn` nodes (`took`, frame to frame). */
function pace(took: number, drawn: number) {
  if (took > SLOW_FRAME_MS) paced = Math.max(PACED_LEAST, Math.floor((drawn * FRAME_TARGET_MS) / took));
  else if (took <= FRAME_TARGET_MS && paced !== Infinity) paced = paced * 1.5 >= nodeBudget ? Infinity : Math.ceil(paced * 1.5);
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
  const may = drawnInFrame === 0 || (inTime(now) && nodesInFrame + nodes <= frameNodes());
  refusedInFrame ||= !may;
  return may;
}

/**
 * Whether a block of `nodes` at most, that must be read to know what it costs, is worth reading
 * in this frame: there is room for a node of it, and, once a block had to wait for a later frame
 * in this one, room for the whole of it (a group mounting hundreds of blocks reads none of those
 * it then has no room for).
 */
export function worthReading(nodes: number): boolean {
  startFrame(performance.now());
  return mayDraw(refusedInFrame ? nodes : 1);
}

/**
 * Whether a block of `nodes` drawn before (its elements kept) may be put back in this frame: it
 * costs the frame no time to make, only the engine's layout of its nodes, so only the frame's
 * count of nodes holds it back (the frame's first always may).
 */
export function mayPutBack(nodes: number): boolean {
  startFrame(performance.now());
  const may = drawnInFrame === 0 || nodesInFrame + nodes <= frameNodes();
  refusedInFrame ||= !may;
  return may;
}

/** Counts a block of `nodes` drawn in this frame. */
export function drew(nodes: number) {
  startFrame(performance.now());
  drawnInFrame += 1;
  nodesInFrame += nodes;
}

/** Of `most` nodes, those a frame may take out of the page at the engine's pace. */
export const pacedShare = (most: number) => Math.min(most, paced);

/** Counts `nodes` taken out of the page in this frame: the engine's pace counts them, not the frame's drawing. */
export function tookDown(nodes: number) {
  startFrame(performance.now());
  takenInFrame += nodes;
}

/** How many nodes this frame still allows (at least `least` when nothing was drawn in it yet). */
export function nodesLeft(least: number): number {
  const now = performance.now();
  startFrame(now);
  if (drawnInFrame === 0) return Math.max(least, frameNodes());
  return inTime(now) ? Math.max(0, frameNodes() - nodesInFrame) : 0;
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
// those its budget can draw (thousands waiting do not all render again every frame). A block
// with a place on the page gives its placeholder: those in or near the view are drawn first. A
// thread opens at its end, so in the order they asked (an answer's first blocks first) the
// reader would look at empty room until all above were drawn.
interface Waiting {
  nodes: number;
  place?: () => Element | null;
}
const drawQueue = new Map<() => void, Waiting>();
/** Waiting blocks near the view that a frame reads, at most, past those its search reads. */
const PLACES_READ = 200;
let drawFrame: number | null = null;

/**
 * Wakes `wake` in a coming frame, in turn, when that frame's budget has room for `nodes`; with
 * `place` (the element standing in for it), before its turn while that is in or near the view.
 */
export function queueDraw(wake: () => void, nodes: number, place?: () => Element | null) {
  const waiting = drawQueue.get(wake);
  if (!waiting) drawQueue.set(wake, { nodes, place });
  else if (place) waiting.place = place;
  drawFrame ??= requestAnimationFrame(drawQueued);
}

/**
 * Where `el` stands against the view (the window's: a list lies in it), a view's height around
 * it counted in: -1 above, 0 in, 1 below; undefined when it is not laid out.
 */
function sideOfView(el: Element | null): -1 | 0 | 1 | undefined {
  if (!el?.isConnected) return undefined;
  const box = el.getBoundingClientRect();
  if (box.width === 0 && box.height === 0) return undefined;
  return box.bottom < -innerHeight ? -1 : box.top > 2 * innerHeight ? 1 : 0;
}

/**
 * The waiting blocks with a place in or near the view, in their order. They asked in the order
 * they stand (an answer's blocks top down), so the first near the view is searched for by
 * halves, and those after it are read until one stands below it.
 */
function nearView(): [() => void, Waiting][] {
  const placed = [...drawQueue].filter(([, w]) => w.place);
  const side = (i: number) => sideOfView(placed[i][1].place!());
  let lo = 0;
  let hi = placed.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((side(mid) ?? -1) < 0) lo = mid + 1;
    else hi = mid;
  }
  const near: [() => void, Waiting][] = [];
  for (let i = lo; i < placed.length && i < lo + PLACES_READ; i++) {
    const at = side(i);
    if (at === 1) break;
    if (at === 0) near.push(placed[i]);
  }
  return near;
}

function drawQueued() {
  drawFrame = null;
  let used = 0;
  const woken: (() => void)[] = [];
  const take = ([wake, { nodes }]: [() => void, Waiting]) => {
    if (woken.length && used + nodes > frameNodes()) return false;
    used += nodes;
    woken.push(wake);
    drawQueue.delete(wake);
    return true;
  };
  for (const entry of nearView()) if (!take(entry)) break;
  for (const entry of drawQueue) if (!take(entry)) break;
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
  return workerState === "ready" || (workerState !== "broken" && workedBefore);
}

/** Whether every answer on the page is parsed and drawn (tests of the real page). */
export function markdownIdle(): boolean {
  return unfinished === 0 && inFlight.size === 0 && local.length === 0;
}

/** Sets the frame's time and node count, and whether frames keep to the engine's pace, and starts a new frame (tests). */
export function setDrawBudget(ms: number, nodes = ms === Infinity ? Infinity : FRAME_NODES, keepPace = false) {
  budgetMs = ms;
  nodeBudget = nodes;
  paced = Infinity;
  pacing = keepPace;
  deadline = null;
  whole = false;
}

// --- parsing ------------------------------------------------------------------------------------

/** What the kept parses of finished answers may hold, in characters of their trees. */
export const KEPT_RESULT_CHARS = 24_000_000;
const results = new Kept<ParsedBlock[]>(KEPT_RESULT_CHARS);

const sourcesText = (request: ParseRequest) => request.sources.map((s) => `${s.index ?? ""} ${s.url} ${s.title ?? ""}`).join("\u0002");

/**
 * A request's key: a finished answer's by its whole text (its parse is kept under it); a streaming
 * one's by its length and end, which tell one step from the next (its steps are never kept).
 */
export function requestKey(request: ParseRequest): string {
  const { content } = request;
  if (request.streaming) return `s${content.length}:${hash(content.slice(-256))}:${hash(sourcesText(request))}`;
  return `f${hash(content)}:${hash(sourcesText(request))}`;
}

/** The blocks of a finished request parsed before, if kept. */
export function keptResult(key: string): ParsedBlock[] | undefined {
  return results.get(key);
}

function keep(key: string, blocks: ParsedBlock[]) {
  if (key.startsWith("s")) return;
  results.set(key, blocks, blocks.reduce((n, b) => n + blockChars(b), 0));
}

// A formula that defines macros may expand to any size, however short its text: such an answer
// is typeset in the worker, where the cost bounds and the worker's time apply.
const DEFINES = /\\(?:[gex]?def|(?:re)?newcommand|providecommand|let|futurelet)(?![A-Za-z])/;

/** Whether an answer is parsed on the page's thread, sooner than a trip to the worker. */
const parsedHere = (content: string) => content.length <= SYNC_PARSE_CHARS && !DEFINES.test(content);

/**
 * Parses a short answer (any, where no worker runs) on the page's thread now, when the frame's
 * time allows; a streaming one through its slot's view.
 */
export function parseNow(request: ParseRequest, key: string, slot?: ParseSlot): ParsedBlock[] | undefined {
  if (!parsedHere(request.content) && workerState !== "broken") return undefined;
  if (request.streaming && (!slot || slotsInWorker.has(slot))) return undefined;
  const now = performance.now();
  startFrame(now);
  if (!inTime(now) && drawnInFrame > 0) return undefined;
  const blocks = slot ? slot.parseHere(request) : parseAnswer(request);
  keep(key, blocks);
  return blocks;
}

/**
 * How long the worker may work on one request before it is ended: a time for any request, more
 * for each kilobyte of its text, and more for each table cell it may hold (the parser reads a
 * table's cells at a steady but high cost: a table at its bounds, 128,000 cells, takes it 9 s on
 * a fast engine and three times that in the webview's), counted again from each formula it
 * begins. Cells are counted by their bars, at most as many as the largest table drawn as one
 * holds (a table past its bounds is its source before the parse). Ended over a formula, the
 * request is read again with that formula as its source; ended over the text's own parse, the
 * answer is shown as plain text.
 */
export const WORKER_BUDGET_MS = 4000;
export const WORKER_MS_PER_KB = 100;
export const WORKER_MS_PER_CELL = 0.5;
const MOST_CELLS = MAX_TABLE_COLUMNS * (MAX_TABLE_ROWS + 2);
function cellBars(content: string) {
  let bars = 0;
  for (let at = content.indexOf("|"); at !== -1 && bars < MOST_CELLS; at = content.indexOf("|", at + 1)) bars++;
  return bars;
}
export const workerBudget = (content: string) =>
  WORKER_BUDGET_MS + Math.ceil(content.length / 1024) * WORKER_MS_PER_KB + Math.ceil(cellBars(content) * WORKER_MS_PER_CELL);

type Done = (blocks: ParsedBlock[]) => void;
interface Pending {
  request: ParseRequest;
  key: string;
  slot: ParseSlot;
  done: Done;
  /** Times the worker was ended over this request. */
  overruns: number;
  /** Its time in the worker (`workerBudget`), counted when first sent. */
  budget?: number;
}

let worker: Worker | null = null;
// a worker has answered before (the one now may have been ended since, to be started again)
let workedBefore = false;
let workerState: "none" | "starting" | "ready" | "broken" = typeof Worker === "undefined" ? "broken" : "none";
let nextId = 1;
const inFlight = new Map<number, Pending>();
// the formula the worker last began to typeset
let typesetting: string | null = null;
let watchdog: ReturnType<typeof setTimeout> | null = null;
// the page thread's own queue, where no worker runs: one request a frame
const local: Pending[] = [];
// slots whose streaming view lives in the worker
const slotsInWorker = new Set<ParseSlot>();

interface Reply {
  /** The worker has started. */
  ready?: boolean;
  id?: number;
  base?: number;
  blocks?: ParsedBlock[];
  /** Answers parsed ahead, in the order asked (null for one that failed). */
  ahead?: (ParsedBlock[] | null)[];
  error?: string;
  typesetting?: string;
}

function startWorker(): Worker | null {
  if (workerState === "broken") return null;
  if (worker) return worker;
  if (typeof Worker === "undefined") {
    workerState = "broken";
    return null;
  }
  try {
    worker = new Worker(new URL("./worker.ts", import.meta.url), { type: "module", name: "markdown" });
  } catch {
    workerState = "broken";
    return null;
  }
  workerState = "starting";
  worker.onmessage = (event: MessageEvent<Reply>) => {
    workerState = "ready";
    workedBefore = true;
    const reply = event.data;
    if (reply.ready) return;
    if (reply.typesetting !== undefined) {
      typesetting = reply.typesetting;
      armWatchdog();
      return;
    }
    if (reply.id !== undefined && reply.id === aheadId) {
      aheadReplied(reply);
      return;
    }
    const pending = inFlight.get(reply.id!);
    inFlight.delete(reply.id!);
    typesetting = null;
    armWatchdog();
    if (!pending) return;
    if (reply.blocks) {
      grew(reply.blocks);
      const blocks = pending.slot.compose(reply.base ?? 0, reply.blocks, !pending.request.streaming);
      if (!blocks) {
        // a part the reply left out is not here: the slot's text is sent whole, to be read anew
        slotsInWorker.delete(pending.slot);
        send(pending);
        return;
      }
      keep(pending.key, blocks);
      pending.done(blocks);
      endIfGrown();
    } else {
      // the parser failed on this text (out of memory or stack): reading it again here would
      // fail the same way, or hold the page for as long as it held the worker
      showPlain(pending);
    }
  };
  worker.onerror = (event) => {
    event.preventDefault();
    // a worker that started and then failed is ended like one over its time
    if (workerState === "ready") {
      overrun();
      return;
    }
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

// A worker that has built a very large tree (a table of tens of thousands of cells) keeps the
// memory its engine took for it, a few hundred megabytes, long after: it is ended once it has
// nothing else to do (no request, no streaming answer's view), returning that memory while the
// page draws what it sent, and started again when next needed.
export const WORKER_GROWN_NODES = 200_000;
let grownNodes = 0;

function grew(blocks: ParsedBlock[]) {
  for (const b of blocks) grownNodes += b.nodes;
}

function endIfGrown() {
  if (!worker || grownNodes < WORKER_GROWN_NODES || inFlight.size || aheadId !== null || slotsInWorker.size) return;
  worker.terminate();
  worker = null;
  workerState = "none";
  grownNodes = 0;
  typesetting = null;
  armWatchdog();
}

// The worker answers within its budget, or is ended: the formula it was typesetting is shown as
// its source from then on, and what it was asked is asked again (an answer over which it was
// ended twice is shown as plain text).
function armWatchdog() {
  if (watchdog !== null) clearTimeout(watchdog);
  watchdog = null;
  if (!inFlight.size && aheadId === null) return;
  // a batch parsed ahead counts as one answer of all its texts
  const longest = Math.max(aheadBudget, ...[...inFlight.values()].map((p) => (p.budget ??= workerBudget(p.request.content))));
  watchdog = setTimeout(overrun, longest);
}

function overrun() {
  watchdog = null;
  if (!worker || (!inFlight.size && aheadId === null)) return;
  // ended while typesetting a formula: that formula is the cost; else the text's own parse
  const parsing = typesetting === null;
  if (typesetting !== null) costlyFormulas.add(typesetting);
  typesetting = null;
  worker.terminate();
  worker = null;
  workerState = "none";
  grownNodes = 0;
  slotsInWorker.clear();
  // what was to be parsed ahead is parsed by its rows
  ahead = [];
  aheadKeys = [];
  // the worker reads its requests in turn: the oldest one unanswered was the one it was on (or
  // the batch parsed ahead, when that is older); the others are asked again as they were
  const lostAhead = aheadId;
  aheadBudget = 0;
  aheadId = null;
  const lost = [...inFlight.entries()].sort((a, b) => a[0] - b[0]);
  const culprit = lostAhead !== null && (!lost.length || lostAhead < lost[0][0]) ? null : lost[0]?.[1];
  inFlight.clear();
  for (const [, pending] of lost) {
    if (pending !== culprit) {
      send(pending);
      continue;
    }
    // a parse that ran out of time would run out again: its answer is plain text at once; one
    // ended over a formula is read again with that formula as its source (twice: plain)
    pending.overruns += 1;
    if (parsing || pending.overruns >= 2) showPlain(pending);
    else send(pending);
  }
}

// An answer the worker could not read, drawn as plain text (kept, so it is not asked again).
function showPlain(pending: Pending) {
  const blocks = plainBlocks(pending.request.content, new DocumentState());
  pending.slot.forget();
  keep(pending.key, blocks);
  pending.done(blocks);
}

// A request's sources as the worker is sent them.
const wireSources = (request: ParseRequest) => request.sources.map((s) => ({ url: s.url, title: s.title ?? null, index: s.index ?? null }));

function send(pending: Pending) {
  // a streaming answer just finished: its view in the worker gives the finished answer, keeping
  // the frozen blocks the page has (what is read again is what the end may change), and is let go
  // (a worker grown large reading its steps is ended once it has answered)
  const finishing = !pending.request.streaming && slotsInWorker.delete(pending.slot);
  const w = startWorker();
  if (!w) {
    parseHere(pending);
    return;
  }
  const id = nextId++;
  inFlight.set(id, pending);
  const { request, slot } = pending;
  const sources = wireSources(request);
  const costly = [...costlyFormulas];
  if (request.streaming) {
    // a streaming answer's view lives in the worker: it is sent what was added since
    const append = slotsInWorker.has(slot) ? slot.appendOf(request.content) : null;
    slotsInWorker.add(slot);
    slot.sent = request.content;
    w.postMessage(append !== null ? { id, slot: slot.id, append, sources, costly } : { id, slot: slot.id, content: request.content, sources, costly });
  } else if (finishing) {
    slot.sent = "";
    w.postMessage({ id, slot: slot.id, content: request.content, sources, costly, finish: true });
  } else {
    slot.sent = "";
    w.postMessage({ id, request: { content: request.content, sources, streaming: false }, costly });
  }
  if (watchdog === null) armWatchdog();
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
    const blocks = keptResult(pending.key) ?? pending.slot.parseHere(pending.request);
    keep(pending.key, blocks);
    pending.done(blocks);
  }
  if (local.length) nextFrame(parseLocal);
}

// Finished answers about to be drawn (the rows of a long thread just opened), parsed in the
// worker ahead of their rows, a batch at a time, so that the frames that draw the rows do not
// parse them. What the worker answers is kept as any parse is; a batch lost with an ended worker
// is dropped, and its rows parse their answers as usual.
const AHEAD_BATCH = 40;
let ahead: { request: ParseRequest; key: string }[] = [];
let aheadId: number | null = null;
// the batch in the worker: its answers' keys, and their length together
let aheadKeys: string[] = [];
let aheadBudget = 0;

/** Parses these finished answers in the worker, in this order, before they are asked for. */
export function parseAhead(requests: ParseRequest[]) {
  if (workerState === "broken") return;
  ahead = requests.filter((r) => !r.streaming && r.content).map((request) => ({ request, key: requestKey(request) }));
  sendAhead();
}

function sendAhead() {
  if (aheadId !== null) return;
  const batch: { request: ParseRequest; key: string }[] = [];
  while (ahead.length && batch.length < AHEAD_BATCH) {
    const next = ahead.shift()!;
    if (!results.has(next.key)) batch.push(next);
  }
  if (!batch.length) return;
  const w = startWorker();
  if (!w) {
    ahead = [];
    return;
  }
  aheadId = nextId++;
  aheadKeys = batch.map((b) => b.key);
  const requests = batch.map(({ request }) => ({
    content: request.content,
    sources: wireSources(request),
    streaming: false,
  }));
  aheadBudget = workerBudget(requests.map((r) => r.content).join("\n"));
  w.postMessage({ id: aheadId, ahead: requests, costly: [...costlyFormulas] });
  if (watchdog === null) armWatchdog();
}

function aheadReplied(reply: Reply) {
  aheadId = null;
  aheadBudget = 0;
  typesetting = null;
  armWatchdog();
  reply.ahead?.forEach((blocks, i) => {
    if (!blocks) return;
    grew(blocks);
    if (aheadKeys[i] !== undefined) keep(aheadKeys[i], blocks);
  });
  aheadKeys = [];
  sendAhead();
  endIfGrown();
}

/** Starts the worker ahead of the first long answer. */
export function warmWorker() {
  startWorker();
}

let nextSlot = 1;

/**
 * One answer's parses: at most one at a time, and of the requests made meanwhile only the last
 * (a streaming answer asks again on every change). A streaming answer's view (its frozen blocks)
 * lives with the slot, in the worker or here.
 */
export class ParseSlot {
  readonly id = nextSlot++;
  private busy = false;
  private next: { request: ParseRequest; key: string } | null = null;
  private closed = false;
  private last: ParsedBlock[] = [];
  // the settled parts of the last result's growing blocks, by key (the worker sends each once)
  private held = new Map<string, string>();
  private view: StreamingView | null = null;
  /** The streaming text the worker's view has. */
  sent = "";
  private done: (key: string, blocks: ParsedBlock[]) => void;
  constructor(done: (key: string, blocks: ParsedBlock[]) => void = () => {}) {
    this.done = done;
  }

  /** Tells `done` of each parse that arrives from now on. */
  listen(done: (key: string, blocks: ParsedBlock[]) => void) {
    this.done = done;
  }

  /** What was added to the text since it was last sent; null when it is not the same text grown. */
  appendOf(content: string): string | null {
    return content.startsWith(this.sent) ? content.slice(this.sent.length) : null;
  }

  /**
   * The worker's reply: the first `base` blocks of the last result, then `blocks`, their settled
   * parts left out put back from those of the last result; null when one is not there.
   */
  compose(base: number, blocks: ParsedBlock[], finished = false): ParsedBlock[] | null {
    const whole: ParsedBlock[] = [];
    for (const block of blocks) {
      const made = withHeld(block, this.held);
      if (!made) return null;
      whole.push(made);
    }
    // (a finished answer's blocks kept from its last step are drawn as any block is)
    const kept = this.last.slice(0, base);
    this.last = base ? (finished ? kept.map(withoutSettled) : kept).concat(whole) : whole;
    this.held = settledSlices(this.last);
    return this.last;
  }

  /** Parses a request on the page's thread. */
  parseHere(request: ParseRequest): ParsedBlock[] {
    if (!request.streaming) {
      // a streamed answer's finish keeps its frozen blocks
      const view = this.view;
      this.view = null;
      return view ? view.finish(request.content, request.sources).blocks : parseAnswer(request);
    }
    this.view ??= new StreamingView();
    return parseRequest(request, this.view);
  }

  /** Forgets the streaming view (it is read again from the start). */
  forget() {
    this.view = null;
    this.sent = "";
  }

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
    const pending: Pending = { request, key, slot: this, done: finish, overruns: 0 };
    // a short answer is parsed here in a coming frame: sooner than a trip to the worker
    if (parsedHere(request.content) && !slotsInWorker.has(this)) {
      parseHere(pending);
      return;
    }
    send(pending);
  }

  close() {
    this.closed = true;
    this.next = null;
    this.view = null;
    if (slotsInWorker.delete(this)) worker?.postMessage({ close: this.id });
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
  costlyFormulas.clear();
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
