// The text of an assistant's answer: one Markdown document with its citation markers made links.
//
// The answer is parsed (in the Markdown worker, see frames.ts; a streaming one by its unfinished
// tail, see stream.ts) into its top-level blocks, and the blocks are drawn into one container, as
// one document drawn at once would be, under the frame's budget: a block not drawn yet keeps its
// place empty for a frame or two, never showing its source. Each drawn block is kept by its key,
// which changes whenever its tree does: a streaming answer draws again only the blocks that
// changed, the finished answer reuses what was drawn while it streamed, and a thread opened again
// finds its blocks drawn. Until a new parse arrives, the last one stays on screen. A block too
// large for one frame grows by its parts (rows, items, lines, marks) or its formulas over the next
// frames, each time it is drawn: a thread opened again draws it so too, as putting its drawing back
// whole held the page for as long as the engine took to lay it out.
import {
  Children,
  createContext,
  Fragment,
  memo,
  useContext,
  useCallback,
  useEffect,
  useMemo,
  useLayoutEffect,
  useReducer,
  useRef,
  useState,
  type ComponentProps,
  type CSSProperties,
  type ReactNode,
} from "react";
import { jsx, jsxs } from "react/jsx-runtime";
import { toJsxRuntime } from "hast-util-to-jsx-runtime";
import { urlAttributes } from "html-url-attributes";
import type { Element, ElementContent, RootContent } from "hast";
import { markdownUrlTransform } from "../citations";
import { markdownComponents, TABLE_CELL_CLASS, TABLE_CLASS, TABLE_FRAME_CLASS } from "./content";
import {
  cancelFrame,
  drew,
  FRAME_NODES,
  keptResult,
  mayDraw,
  mayPutBack,
  nextFrame,
  nodesLeft,
  ParseSlot,
  parseNow,
  queueDraw,
  requestKey,
  SYNC_PARSE_CHARS,
  TABLE_NODE_COST,
  unfinishedBlock,
  warmWorker,
  worthReading,
} from "./frames";
import { blockChars, formulaPending, isFormula, linesPath, partsPathAt, type BodyParts, type LineParts, type ParsedBlock } from "./parse";
import { drawnCost, escapeText, escapeValue, Formula, FORMULA_TAG, formulasAsMarkup, formulasWithin } from "./formula";
import type { SearchSource } from "../messages";
import { DiagramBudgetContext, type DiagramBudget } from "./mermaid";
import { Kept } from "./kept";
import { cn } from "../../shell/utils";
import { classesOf, cutBracketRuns, cutLongInlines, LINES_SLOT } from "./pieces";

export interface MessageContentProps {
  /** One text piece of the answer. */
  content: string;
  /** The web sources of the whole message, for its citation markers. */
  sources: SearchSource[];
  /** The answer is still arriving: its end is drawn once it can be without showing syntax. */
  streaming?: boolean;
}

/**
 * The drawn blocks kept for drawing again, by the nodes they hold (what their elements weigh):
 * those that fit a frame only, since a larger one is drawn over frames whenever it is drawn.
 */
const KEPT_NODES = 600_000;
/** Blocks an answer mounts in one frame, past those it shows already: one group of them. */
export const MOUNT_PER_FRAME = 400;
/**
 * Groups an answer draws as the container's own children; the ones past them (only an answer
 * of thousands of blocks has any) each stand in a box of their own, laid out apart from what is
 * around it, so that a frame adding blocks does not lay out every one before it. Each is laid
 * out in the frame that mounts it, one group a frame: a box laid out only near the view would
 * lay out its whole group in the frame that scrolls it there (some 300 ms for 400 blocks of
 * formulas, code and tables), and what is skipped is laid out anew each time it comes back.
 */
export const OPEN_GROUPS = 5;
/** The lines standing in for a long answer until it is read. */
const READING_LINES = ["w-11/12", "w-full", "w-2/3"];
const LAID_OUT_APART: CSSProperties = { contain: "layout style" };
const drawn = new Kept<ReactNode>(KEPT_NODES);
/** The JSON of the long code blocks' blocks of lines kept read (see lineUnits). */
const KEPT_LINE_CHARS = 8_000_000;

const keptElement = (key: string): ReactNode | undefined => drawn.get(key);

function keepElement(key: string, element: ReactNode, nodes: number) {
  if (nodes <= FRAME_NODES) drawn.set(key, element, nodes);
}

/** A block's kept drawing, when it has one (only one that fits a frame has). */
const keptDrawing = (block: ParsedBlock): ReactNode | undefined => (block.nodes <= FRAME_NODES ? keptElement(block.key) : undefined);

/**
 * Lets go of the drawings kept of blocks no longer shown (a thread left): kept as elements they
 * weigh some hundreds of bytes a node, up to a few hundred megabytes in all, while the parses
 * they are drawn from again weigh a fraction of that. A streaming answer's settled parts keep
 * their text (its next step draws them from it).
 */
export function releaseDrawnBlocks() {
  drawn.clear();
  lineBlocks.clear();
  partsDrawn.clear();
  lineRuns.clear();
}

/** The nodes of the drawings kept (tests). */
export const keptDrawnNodes = () => drawn.held + partsDrawn.held + lineRuns.held;

/** Forgets every drawn block (tests). */
export function forgetDrawnBlocks() {
  drawn.clear();
  lineBlocks.clear();
  partJson.clear();
  partsDrawn.clear();
  linesDrawn.clear();
  lineTexts.clear();
  lineRuns.clear();
}

// What the renderer does to a parsed tree before it becomes elements: raw HTML shown as its
// text, every link target through the citations' transform, each typeset formula as its markup
// (see formula.tsx) and long inline content and runs of brackets cut into pieces (see pieces.ts).
// `texts` gives the texts that stand in the JSON by their keys (a streaming code block's settled lines).
function readTree(json: string, texts?: (key: string) => string): RootContent[] {
  return cutLongInlines(formulasAsMarkup(readNodes(json, texts)));
}

/** The JSON the page has read into trees (tests: what a frame reads). */
export const jsonRead = { chars: 0, lineBlocks: 0 };

// A tree's JSON read, raw HTML as its text, long runs of brackets outside code cut into short
// texts (see BRACKET_PIECE_CHARS) and link targets through the citations' transform.
function readNodes(json: string, texts?: (key: string) => string): RootContent[] {
  jsonRead.chars += json.length;
  const children = JSON.parse(json) as RootContent[];
  // walked by hand: a long code block is tens of thousands of nodes, read in the frame that draws it
  const walk = (nodes: (RootContent | ElementContent)[], inCode: boolean) => {
    for (let i = 0; i < nodes.length; i++) {
      let node = nodes[i];
      if (node.type === "raw") node = nodes[i] = { type: "text", value: node.value };
      if (texts && node.type === "element" && node.tagName === LINE_TEXT) nodes[i] = { type: "text", value: texts(String(node.properties.dataKey)) };
      else if (node.type === "text" && !inCode) {
        // (code is set in a face that sets brackets alike wherever they stand)
        const cut = cutBracketRuns(node.value);
        if (cut) {
          nodes.splice(i, 1, ...cut.map((value) => ({ type: "text" as const, value })));
          i += cut.length - 1;
        }
      } else if (node.type === "element") {
        for (const key of Object.keys(node.properties)) {
          if (!Object.hasOwn(urlAttributes, key)) continue;
          const test = urlAttributes[key];
          if (test === null || test.includes(node.tagName)) {
            node.properties[key] = markdownUrlTransform(String(node.properties[key] || ""));
          }
        }
        walk(node.children, inCode || node.tagName === "code" || node.tagName === "pre");
      }
    }
  };
  walk(children, false);
  return children;
}

function toElements(children: RootContent[]): ReactNode {
  return toJsxRuntime(
    { type: "root", children },
    { Fragment, jsx, jsxs, components: COMPONENTS, ignoreInvalidStyle: true, passKeys: true },
  );
}

/**
 * Whether the answers within have stopped drawing: a list left (another thread shown), unseen and
 * taken down over the frames to come, adds nothing more to its answers, whatever they had still
 * to draw or grow (a large table's sections, blocks waiting for a frame, groups of blocks). Only
 * what is still drawing listens for it: a list left with thousands of blocks drawn renders none
 * of them again (as a value of the context, each rendered again, re-making every group's blocks).
 */
export class DrawingStop {
  private done = false;
  private readonly listeners = new Set<() => void>();
  readonly stopped = () => this.done;
  readonly subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  /** Stops the drawing of the answers within, for good. */
  stop() {
    if (this.done) return;
    this.done = true;
    for (const listener of [...this.listeners]) listener();
  }
}

export const DrawingStopped = createContext(new DrawingStop());

/**
 * Whether the answers within have stopped drawing. `drawing` tells, when they stop, whether the
 * caller has anything left to draw: only then does it render again for it.
 */
function useDrawingStopped(drawing: () => boolean): boolean {
  const stop = useContext(DrawingStopped);
  const [, stopped] = useReducer((n: number) => n + 1, 0);
  const [latest] = useState(() => new Map<"drawing", () => boolean>());
  latest.set("drawing", drawing);
  useLayoutEffect(() => stop.subscribe(() => latest.get("drawing")!() && stopped()), [stop, latest]);
  return stop.stopped();
}

/** The part of a block that grows over frames, and the elements from the block's top down to it (as they stand in the block). */
interface Growing {
  path: Element[];
  part: Element;
}

// The part of a block that grows over frames when it is too large for one: a table's rows, a
// list's items, a code block's lines and spans, a paragraph's texts and marks, a quotation's
// blocks (a long text stands in pieces already, see pieces.ts).
function growingPart(children: RootContent[]): Growing | null {
  let part = children.find((c): c is Element => c.type === "element");
  const path: Element[] = [];
  // the part to grow by when the unit gone into has no parts of its own
  let outer: Growing | null = null;
  while (part) {
    path.push(part);
    if (part.tagName === "pre") markDiagramSource(part);
    if (part.tagName === "table") {
      part = part.children.find((c): c is Element => c.type === "element" && c.tagName === "tbody");
      // a cell too large for a frame (a long text in pieces) grows by its own pieces
      const cell = part && largestCell(part);
      if (part && cell) return { path: [...path, part, cell.row, cell.cell], part: cell.cell };
      continue;
    }
    const elements = part.children.filter((c) => c.type === "element");
    if (elements.length === 1 && part.children.every((c) => c.type === "element" || (c.type === "text" && c.value.trim() === ""))) {
      part = elements[0] as Element;
      continue;
    }
    // one unit too large for a frame beside a few small ones (a long code block in a list's
    // item, after its text) grows by its own parts, the others drawn with its first
    const inner = oversizedUnit(part);
    if (inner) {
      outer = { path: [...path], part };
      part = inner;
      continue;
    }
    return part.children.length >= 2 ? { path, part } : outer;
  }
  return outer;
}

// The unit of a part that alone costs more than a frame, when the part's other units together
// fit a frame's share.
function oversizedUnit(part: Element): Element | null {
  let most: Element | null = null;
  let mostCost = 0;
  let total = 0;
  for (const unit of part.children) {
    const cost = nodesIn(unit);
    total += cost;
    if (unit.type === "element" && cost > mostCost) {
      most = unit;
      mostCost = cost;
    }
  }
  return most && mostCost > FRAME_NODES && total - mostCost <= FRAME_NODES / 4 && most.children.length >= 1 ? most : null;
}

const nodesIn = (node: ElementContent) => drawnCost(node);

const textOf = (node: ElementContent): string =>
  node.type === "text" ? node.value : node.type === "element" ? node.children.map(textOf).join("") : "";

// A diagram's code grows by its lines as any code does, while the diagram is one unit: its block
// carries the whole source, which the diagram is drawn from (or shown as, past its bounds).
function markDiagramSource(pre: Element) {
  const code = pre.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
  const classes = code?.properties.className;
  if (code && Array.isArray(classes) && classes.includes("language-mermaid")) pre.properties.dataDiagramSource = textOf(code);
}

// The cell of a table's body that costs the most to draw, when that is more than a frame allows
// and it holds parts to grow by.
function largestCell(body: Element): { row: Element; cell: Element } | null {
  let most: { row: Element; cell: Element; cost: number } | null = null;
  for (const row of body.children) {
    if (row.type !== "element") continue;
    for (const cell of row.children) {
      if (cell.type !== "element") continue;
      const cost = nodesIn(cell);
      if (cost > FRAME_NODES && cost > (most?.cost ?? 0) && cell.children.length >= 2) most = { row, cell, cost };
    }
  }
  return most;
}

/** The block with only the first `count` units of its growing part. */
function withItems(children: RootContent[], { path, part }: Growing, count: number): RootContent[] {
  let made: Element = { ...part, children: part.children.slice(0, count) };
  for (let i = path.length - 2; i >= 0; i--) {
    const above = path[i];
    const below = path[i + 1];
    made = { ...above, children: above.children.map((c) => (c === below ? made : c)) };
  }
  return children.map((c) => (c === path[0] ? made : c));
}

/** The units from `from` on whose costs `nodes` allow (at least one when `least`). */
function fitting(costs: number[], from: number, nodes: number, least = true): number {
  let n = from;
  let used = 0;
  while (n < costs.length && ((least && n === from) || used + costs[n] <= nodes)) used += costs[n++];
  return n;
}

const costOf = (costs: number[], from: number, to: number) => costs.slice(from, to).reduce((n, c) => n + c, 0);

/**
 * A block drawn over frames by units (a table's rows, a list's items, a block's formulas): from
 * its `first` units on (taken in the frame that mounts it when not given), each frame draws as
 * many as its budget allows, at least one. `least` is what a frame with nothing drawn yet
 * allows at the least (the next unit's cost when not given). `cut` gives the block's tree with
 * its first units, and is memoized by the caller. The block counts as unfinished until it is
 * whole or gone, and is kept once whole (when the block's `nodes` fit a frame).
 */
function useDrawnOverFrames(
  key: string,
  nodes: number,
  costs: number[],
  cut: (count: number) => RootContent[],
  { first, least, wrap }: { first?: number; least?: number; wrap?: (element: ReactNode) => ReactNode },
): ReactNode {
  const [grown, setCount] = useState(() => first ?? drawStep(costs, 0, least));
  // a block that stands in place of the one before (a streaming answer's next step) keeps what was drawn
  const count = Math.min(grown, costs.length);
  const element = useMemo(() => {
    const made = toElements(cut(count));
    return wrap ? wrap(made) : made;
  }, [cut, count, wrap]);
  const done = count >= costs.length;
  const stopped = useDrawingStopped(() => !done);
  // counted from its first drawing on, until it is whole, stopped or gone; again when its next step adds to it
  const [finish, setFinish] = useState(unfinishedBlock);
  const ended = useRef(false);
  useEffect(() => {
    if (done || stopped) {
      finish();
      ended.current = true;
    } else if (ended.current) {
      ended.current = false;
      setFinish(() => unfinishedBlock());
    }
  }, [done, stopped, finish]);
  useEffect(() => finish, [finish]);
  useEffect(() => {
    if (done) {
      keepElement(key, element, nodes);
      return;
    }
    if (stopped) return;
    const step = () => setCount((c) => drawStep(costs, c, least));
    nextFrame(step);
    return () => cancelFrame(step);
  }, [done, stopped, costs, least, key, nodes, element]);
  return element;
}

/** Draws the units from `from` on that this frame allows; the count drawn after them. */
function drawStep(costs: number[], from: number, least: number | undefined): number {
  const n = fitting(costs, from, nodesLeft(least ?? costs[from]));
  drew(costOf(costs, from, n));
  return n;
}

// A growing part's units are drawn by runs of UNITS_PER_RUN, or fewer that cost RUN_NODES (a long
// code block's blocks of lines), each run an element of its own that is made once: a frame that
// adds units makes the elements of its last run only, however many were drawn before.
const UNITS_PER_RUN = 64;
const RUN_NODES = FRAME_NODES / 4;
const RUN = "orvik-run";
// the growing part's units from one to another (a large table's body parts are read as drawn)
type Units = (from: number, to: number) => ElementContent[];
const UnitsContext = createContext<Units>(() => []);

const Run = memo(function Run(props: Record<string, unknown>) {
  const units = useContext(UnitsContext);
  const from = Number(props["data-from"] ?? props.dataFrom);
  const to = Number(props["data-to"] ?? props.dataTo);
  const section = (props["data-section"] ?? props.dataSection) !== undefined;
  // a run whose units are those it drew (a streaming block's settled part) gives back its elements
  const [drawn] = useState(() => new Map<"last", { list: ElementContent[]; element: ReactNode }>());
  return useMemo(() => {
    // a table's section holds its rows, without the line breaks between them
    if (section) {
      const rows = units(from, to).filter((u): u is Element => u.type === "element");
      // (the half of a part of one row that has none)
      if (!rows.length) return null;
      const html = plainRowsHtml(rows);
      return html === null ? <tbody>{rows.map(rowElement)}</tbody> : <MarkupSection html={html} />;
    }
    const list = units(from, to);
    const before = drawn.get("last");
    if (before && before.list.length === list.length && before.list.every((u, i) => u === list[i])) return before.element;
    const element = toElements(list as RootContent[]);
    drawn.set("last", { list, element });
    return element;
  }, [units, from, to, section, drawn]);
});

// A section of a large table made from its rows' markup. Its rows are let go as soon as the table
// is gone (a thread left, an answer replaced): the elements the renderer keeps for the section
// would otherwise hold its thousands of cells until the script engine next collects them,
// taking that time from whatever the page then draws and keeping the memory meanwhile.
function MarkupSection({ html }: { html: string }) {
  const body = useRef<HTMLTableSectionElement>(null);
  useEffect(() => {
    const section = body.current;
    if (section) markupSections.add(section);
    return () => {
      if (!section) return;
      markupSections.delete(section);
      // (a section still in the document is kept: only one taken out with its table is emptied)
      if (!section.isConnected) section.textContent = "";
    };
  }, []);
  return <tbody ref={body} dangerouslySetInnerHTML={{ __html: html }} />;
}

// The sections of large tables on the page made from markup: their rows are the page's own, not
// the renderer's, so a view on its way out may empty them before it goes.
const markupSections = new Set<HTMLTableSectionElement>();

/** The nodes of a section made from markup: its elements and, about as many, its texts. */
const sectionNodes = (section: HTMLTableSectionElement) => 2 * (1 + section.getElementsByTagName("*").length);

/** The sections of large tables within `root` that still hold rows. */
const sectionsWithin = (root: HTMLElement) => [...markupSections].filter((s) => s.rows.length && root.contains(s));

/** A typeset formula's nodes: its elements and, about as many, its texts. */
const formulaNodes = (formula: HTMLElement) => 2 * (1 + formula.getElementsByTagName("*").length);

// Empties `within`, the last first, as many as `nodes` allow (at least one when `least`); the
// nodes taken down.
function emptyLastFirst<E extends HTMLElement>(within: E[], cost: (e: E) => number, nodes: number, least: boolean): number {
  let used = 0;
  for (let i = within.length - 1; i >= 0; i--) {
    const n = cost(within[i]);
    if (used + n > nodes && !(least && used === 0)) break;
    within[i].textContent = "";
    used += n;
  }
  return used;
}

/**
 * Takes down, within a view left unseen, what was drawn from markup as many nodes as `nodes`
 * allow (at least some when `least`): the large tables' rows first, then the typeset formulas,
 * the last first; the nodes taken down. Taking a table of 128,000 cells, or an answer of
 * thousands of formulas (one row of its thread), out of the page at once held it for most of a
 * second or more: a view left unseen (a thread left) is taken down so, a frame's share at a
 * time, before it goes.
 */
export function takeDownMarkup(root: HTMLElement, nodes: number, least = false): number {
  const used = emptyLastFirst(sectionsWithin(root), sectionNodes, nodes, least);
  if (sectionsWithin(root).length) return used;
  return used + emptyLastFirst(formulasWithin(root), formulaNodes, nodes - used, least && used === 0);
}

/** Whether `root` still holds what was drawn from markup. */
export const holdsMarkup = (root: HTMLElement) => sectionsWithin(root).length > 0 || formulasWithin(root).length > 0;

// Whether two trees are the same.
function sameNode(a: ElementContent, b: ElementContent): boolean {
  if (a === b) return true;
  if (a.type !== b.type) return false;
  if (a.type === "text" || a.type === "comment") return a.value === (b as typeof a).value;
  if (a.type !== "element" || b.type !== "element" || a.tagName !== b.tagName || a.children.length !== b.children.length) return false;
  const keys = Object.keys(a.properties);
  if (keys.length !== Object.keys(b.properties).length) return false;
  for (const key of keys) {
    const x = a.properties[key];
    const y = b.properties[key];
    if (Array.isArray(x) ? !Array.isArray(y) || x.length !== y.length || x.some((v, i) => v !== y[i]) : x !== y) return false;
  }
  return a.children.every((c, i) => sameNode(c, b.children[i]));
}

/** The units, each one the same as the one before it stood for taken in its place. */
function keepSame(before: ElementContent[] | null, units: ElementContent[]): ElementContent[] {
  if (!before) return units;
  return units.map((u, i) => (i < before.length && sameNode(before[i], u) ? before[i] : u));
}

/** Where the runs of units of these costs end. */
function runEnds(costs: number[]): number[] {
  const ends: number[] = [];
  let units = 0;
  let nodes = 0;
  costs.forEach((cost, i) => {
    units += 1;
    nodes += cost;
    if (units < UNITS_PER_RUN && nodes < RUN_NODES && i < costs.length - 1) return;
    ends.push(i + 1);
    units = nodes = 0;
  });
  return ends;
}

/** The growing part's first `count` units as runs ending where `ends` say. */
function runsTo(ends: number[], count: number): ElementContent[] {
  const runs: ElementContent[] = [];
  for (let i = 0, from = 0; i < ends.length && from < count; from = ends[i++])
    runs.push({ type: "element", tagName: RUN, properties: { dataFrom: from, dataTo: Math.min(count, ends[i]) }, children: [] });
  return runs;
}

// A row of a large table's body: a row of plain cells (a text each, aligned or not) as the cells
// the renderer draws, made directly (a table of 128,000 cells holds no component of its own for
// each, nor their trees' conversion); any other row as the renderer makes it.
function rowElement(row: Element, index: number): ReactNode {
  const plain = row.tagName === "tr" && row.children.every((c) => c.type !== "element" || plainCell(c));
  if (!plain) return <Fragment key={index}>{toElements([row])}</Fragment>;
  return (
    <tr key={index}>
      {row.children.map((cell, i) => {
        if (cell.type !== "element") return null;
        const align = cell.properties.align;
        return (
          <td key={i} style={typeof align === "string" && align ? { textAlign: align as CSSProperties["textAlign"] } : undefined} className={TABLE_CELL_CLASS}>
            {cell.children.length ? (cell.children[0] as { value: string }).value : undefined}
          </td>
        );
      })}
    </tr>
  );
}

const ALIGNS = new Set(["left", "center", "right"]);
const CELL_OPEN = `<td class="${escapeText(TABLE_CELL_CLASS)}">`;

// Rows of cells of text and typeset formulas only, as the markup of the elements the renderer
// makes of them (the same elements, attributes in the same order): the engine makes a section's
// rows from it at once, with no component, element object or wrapper of its own kept for each of
// the table's cells, and a view left takes the section down with its rows (a table of 128,000
// formulas drawn by the renderer held the page 0.6 to 0.9 s as its thread was left, its rows
// going at once). Null when a row holds anything else.
function plainRowsHtml(rows: Element[]): string | null {
  let html = "";
  for (const row of rows) {
    if (row.tagName !== "tr" || !row.children.every((c) => c.type !== "element" || markupCell(c))) return null;
    html += "<tr>";
    for (const cell of row.children) {
      if (cell.type !== "element") continue;
      const align = cell.properties.align;
      if (align !== undefined && align !== null && align !== "" && !ALIGNS.has(String(align))) return null;
      html += align ? `<td style="text-align: ${String(align)};" class="${escapeText(TABLE_CELL_CLASS)}">` : CELL_OPEN;
      for (const c of cell.children) {
        if (c.type === "text") html += escapeText(c.value);
        else if (c.type === "element" && c.tagName === FORMULA_TAG) html += `<span class="${escapeValue(classesOf(c).join(" "))}">${String(c.properties.markup ?? "")}</span>`;
        else if (c.type === "element") html += `<span class="${SOURCE_CLASS}">${c.children.map((t) => escapeText((t as { value: string }).value)).join("")}</span>`;
      }
      html += "</td>";
    }
    html += "</tr>";
  }
  return html;
}

// A cell of texts and formulas in the line, typeset (drawn as the Formula component draws them; a
// formula set apart is watched for its width, and drawn by the renderer) or shown as their source.
const SOURCE_CLASS = "katex-source";
const markupCell = (cell: Element) =>
  cell.tagName === "td" &&
  Object.keys(cell.properties).every((k) => k === "align") &&
  cell.children.every(
    (c) =>
      c.type === "text" ||
      (c.type === "element" && c.tagName === FORMULA_TAG && !classesOf(c).includes("katex-display")) ||
      (c.type === "element" && c.tagName === "span" && classesOf(c).join(" ") === SOURCE_CLASS && Object.keys(c.properties).length === 1 && c.children.every((t) => t.type === "text")),
  );

const plainCell = (cell: Element) =>
  cell.tagName === "td" &&
  cell.children.length <= 1 &&
  cell.children.every((c) => c.type === "text") &&
  Object.keys(cell.properties).every((k) => k === "align");

// A large table's body as sections of its own, one a part (its first `count`): the engine lays out
// the section a frame adds, where one body growing is laid out whole again each frame.
function inSections(children: RootContent[], { path: [table], part: body }: Growing, count: number, sizes: number[]): RootContent[] {
  const sections: Element[] = [];
  // (the half of a part of one row has none: no section)
  for (let i = 0; i < count; i++)
    if (sizes[i] > 0) sections.push({ type: "element", tagName: RUN, properties: { dataFrom: i, dataTo: i + 1, dataSection: "" }, children: [] });
  const made: Element = { ...table, children: table.children.flatMap((c) => (c === body ? sections : [c])) };
  return children.map((c) => (c === table ? made : c));
}

/** The units of a large table's body parts, each part read as it is drawn (its elements are kept, not its tree). */
function bodyUnits(parts: BodyParts): Units {
  return (from, to) => parts.json.slice(from, to).flatMap((json) => readTree(json) as ElementContent[]);
}

// A large table's body is drawn by half parts, a section each: a frame adds fewer rows (their
// layout is most of what the frame costs), and a part is read once for both its halves.
const HALVES = 2;

/** The sizes of a large table's body sections: each part's halves (none for the second of a part of one row). */
const halfSizes = (parts: BodyParts) =>
  parts.nodes.flatMap((n, i) => (oneRow(parts.json[i]) ? [n, 0] : [Math.ceil(n / HALVES), Math.floor(n / HALVES)]));

// Whether a body part's tree holds one row (a text's quotes stand escaped in it: only an element's tag is read).
const ROW_TAG = '"tagName":"tr"';
const oneRow = (json: string) => {
  const at = json.indexOf(ROW_TAG);
  return at !== -1 && json.indexOf(ROW_TAG, at + ROW_TAG.length) === -1;
};

/** The units of a large table's body sections (see halfSizes): the rows of each part's halves. */
function bodyHalves(parts: BodyParts): Units {
  let read: { part: number; rows: ElementContent[] } | null = null;
  const rowsOf = (part: number) => {
    if (read?.part !== part) read = { part, rows: (readTree(parts.json[part]) as ElementContent[]).filter((u) => u.type === "element") };
    return read.rows;
  };
  return (from, to) => {
    const units: ElementContent[] = [];
    for (let i = from; i < to; i++) {
      const rows = rowsOf(Math.floor(i / HALVES));
      const mid = Math.ceil(rows.length / HALVES);
      units.push(...(i % HALVES ? rows.slice(mid) : rows.slice(0, mid)));
    }
    return units;
  };
}

/** A block's whole tree, read as the renderer reads it (a large table's body and a long code block's lines with it). */
function readBlock(block: ParsedBlock): RootContent[] {
  const children = readTree(block.json);
  if (block.lines) {
    const growing = codePath(children);
    if (growing) growing.part.children = lineUnits(block.lines)(0, block.lines.json.length);
    return children;
  }
  if (!block.body) return children;
  const growing = bodyPath(children, block.body);
  if (growing) growing.part.children = bodyUnits(block.body)(0, block.body.json.length);
  return children;
}

// The way from a block's top down to the code whose lines were sent apart (see LineParts).
function codePath(children: RootContent[]): Growing | null {
  const path = linesPath(children);
  return path && { path, part: path[path.length - 1] };
}

// A long code block's blocks of lines, each read once (the same block of lines in another block,
// as a streamed code block's close and its answer's finish send it, is not read again).
const lineBlocks = new Kept<ElementContent>(KEPT_LINE_CHARS);

/**
 * What a node of a long code block's lines counts for in a frame's node budget: its highlighted
 * lines are hundreds of small inline elements, each a run of text the engine shapes and lays out
 * (a frame adding two blocks of 2,000 highlighted lines, 3,500 nodes, took it 150 to 350 ms on a
 * busy machine, one block half that).
 */
const CODE_NODE_COST = 2;

/** The units of a long code block's lines: its blocks of lines, each read as it is drawn. */
function lineUnits(lines: LineParts): Units {
  const read = (i: number): ElementContent => {
    const key = lines.keys[i];
    let block = lineBlocks.get(key);
    if (block === undefined) {
      jsonRead.lineBlocks += 1;
      block = readNodes(`[${lines.json[i]}]`)[0] as ElementContent;
      lineBlocks.set(key, block, lines.json[i].length);
    }
    return block;
  };
  return (from, to) => {
    const units: ElementContent[] = [];
    for (let i = from; i < to; i++) units.push(read(i));
    return units;
  };
}

// The way from a block's top down to the element whose units were sent in parts (a table's body).
function bodyPath(children: RootContent[], parts: BodyParts): Growing | null {
  if (!parts.path) {
    const table = children.find((c): c is Element => c.type === "element" && c.tagName === "table");
    const body = table?.children.find((c): c is Element => c.type === "element" && c.tagName === "tbody");
    return table && body ? { path: [table, body], part: body } : null;
  }
  const path = partsPathAt(children, parts.path);
  return path && { path, part: path[path.length - 1] };
}

// A table growing over frames keeps the widths its first rows gave its columns: the engine then
// lays out only the rows each frame adds, where a table sized by its content measures every cell
// again whenever one is added (a table of 64 columns took it up to a quarter of a second a frame
// by its 2,000th row). Its later rows wrap within those widths. Drawn again whole (kept), it is
// sized by its content as any table.
const GROWING_TABLE = "orvik-growing-table";
const GrowingTable = memo(function GrowingTable({ children, ...props }: Record<string, unknown> & { children?: ReactNode }) {
  const whole = (props["data-whole"] ?? props.dataWhole) !== undefined;
  const table = useRef<HTMLTableElement>(null);
  const [widths, setWidths] = useState<number[] | null>(null);
  useLayoutEffect(() => {
    if (widths || whole || !table.current) return;
    const first = table.current.rows[0];
    if (first) setWidths([...first.cells].map((cell) => cell.getBoundingClientRect().width));
  }, [widths, whole]);
  return (
    <div className={TABLE_FRAME_CLASS}>
      <table ref={table} className={cn(TABLE_CLASS, SECTIONS_CLASS)} style={widths ? FIXED : SEPARATE}>
        {widths && (
          <colgroup>
            {widths.map((width, i) => (
              <col key={i} style={{ width }} />
            ))}
          </colgroup>
        )}
        {Children.toArray(children).filter((c) => typeof c !== "string" || c.trim() !== "")}
      </table>
    </div>
  );
});
// Its borders are kept by each cell rather than collapsed: the engine works out a table's
// collapsed borders again from every one of its cells whenever a row is added (over 100 ms a
// frame by the 2,000th row of 64 columns), where separate borders cost only the new rows. With
// no spacing, and only the cells' bottom borders drawn, the table looks the same.
const SEPARATE: CSSProperties = { borderCollapse: "separate", borderSpacing: 0 };
const FIXED: CSSProperties = { ...SEPARATE, tableLayout: "fixed" };
// a body in sections: the last row of each but the last keeps the line under it
const SECTIONS_CLASS = "[&>tbody:not(:last-child)>tr:last-child>td]:border-b";

/** The block's tree with its table (if it is one) drawn as a growing table; `whole` once all of it is drawn. */
function asGrowingTable(children: RootContent[], whole: boolean): RootContent[] {
  return children.map((c) =>
    c.type === "element" && c.tagName === "table"
      ? { ...c, tagName: GROWING_TABLE, properties: { ...c.properties, dataWhole: whole ? "" : undefined } }
      : c,
  );
}

// A streaming block's settled part (a list's items, a quotation's blocks, a table's rows that no
// later step changes, see stream.ts) is drawn once, by a memoised element of its own: a step
// draws the block's unsettled rest, and the parts settled since the step before, only. The
// block keeps its identity while it grows (its `settled.id`), so the parts drawn stay mounted.
const SETTLED = "orvik-settled";
// the parts' JSON as the last blocks held them, and their drawings, by their keys
const partJson = new Kept<{ json: string; nodes: number }>(16_000_000);
const partsDrawn = new Kept<ReactNode>(KEPT_NODES);
// the nodes of a growing code block's settled lines last drawn, by the block's identity
const linesDrawn = new Kept<number>(1_000);

function drawPart(key: string): ReactNode {
  const kept = partsDrawn.get(key);
  if (kept !== undefined) return kept;
  const part = partJson.get(key);
  if (!part) return null;
  let nodes = readTree(`[${part.json}]`);
  // a table's rows stand without the line breaks between them
  if (nodes.some((n) => n.type === "element" && n.tagName === "tr")) nodes = nodes.filter((n) => n.type !== "text" || n.value.trim() !== "");
  const element = toElements(nodes);
  partsDrawn.set(key, element, part.nodes);
  return element;
}

const Settled = memo(function Settled(props: Record<string, unknown>) {
  const key = String(props["data-key"] ?? props.dataKey);
  return useMemo(() => drawPart(key), [key]);
});

/** What a streaming block's next step, small enough for a frame, gives while this frame has no room for it. */
const WAIT = Symbol("wait");

/**
 * A streaming block with a settled part drawn now, when this frame allows its rest and its parts
 * not drawn before; WAIT when a later frame will; undefined when no frame will (more than a
 * frame's nodes are new), or it holds formulas to typeset (drawn as any block).
 */
function drawSettled(block: ParsedBlock): ReactNode | typeof WAIT | undefined {
  const { id, parts, lines, texts = [] } = block.settled!;
  let json = "";
  let at = 0;
  let fresh = block.nodes;
  // a code block's lines drawn before stay as they are (its texts before the new ones)
  if (lines) fresh -= Math.min(linesDrawn.get(id) ?? 0, lines.nodes);
  const settledTexts = new Map<string, string>();
  const isText = new Set(texts);
  for (const p of [...parts, ...texts].sort((a, b) => a.from - b.from)) {
    const part = block.json.slice(p.from, p.to);
    json += block.json.slice(at, p.from);
    at = p.to;
    // a settled line's text is read once: it stands in the JSON by its key
    if (isText.has(p)) {
      settledTexts.set(p.key, part);
      json += `{"type":"element","tagName":"${LINE_TEXT}","properties":{"dataKey":${JSON.stringify(p.key)}},"children":[]}`;
      continue;
    }
    if (partsDrawn.has(p.key)) fresh -= p.nodes;
    else if (part.includes('["katex')) return undefined;
    partJson.set(p.key, { json: part, nodes: p.nodes }, part.length);
    json += `{"type":"element","tagName":"${SETTLED}","properties":{"dataKey":${JSON.stringify(p.key)}},"children":[]}`;
  }
  json += block.json.slice(at);
  if (fresh > FRAME_NODES || json.includes('["katex')) return undefined;
  if (!mayDraw(fresh)) return WAIT;
  drew(fresh);
  if (lines) linesDrawn.set(id, lines.nodes, 1);
  const textOfKey = (key: string) => {
    let text = lineTexts.get(key);
    if (text === undefined) {
      const node = JSON.parse(settledTexts.get(key)!) as { value?: string };
      text = node.value ?? "";
      lineTexts.set(key, text, text.length);
    }
    return text;
  };
  const children = readTree(json, textOfKey);
  // (a long code block's lines sent apart, read with the step that fits a frame)
  const code = block.lines && codePath(children);
  if (code) code.part.children = lineUnits(block.lines!)(0, block.lines!.json.length);
  return toElements(withLineRuns(children, id));
}

// A streaming code block's settled lines, by the keys they arrived under: each step's text is
// read from the JSON once.
const LINE_TEXT = "orvik-line-text";
const lineTexts = new Kept<string>(16_000_000);

// A long code block's blocks of lines (see pieces.ts) while it streams, each drawn once: a step
// makes the elements of the block its new lines went into, the blocks before it are given back
// as they were drawn (a block of lines holds the same lines whenever it holds as many characters).
const LINE_RUN = "orvik-line-run";
const lineRuns = new Kept<ReactNode>(KEPT_NODES);

const LineRun = memo(function LineRun(props: Record<string, unknown>) {
  const key = String(props["data-key"] ?? props.dataKey);
  return useMemo(() => lineRuns.get(key) ?? null, [key]);
});

/** The tree with its code's blocks of lines made elements of their own, kept by the block's identity, place and length. */
function withLineRuns(children: RootContent[], id: string): RootContent[] {
  const code = lastCode(children);
  if (!code || !code.children.every((c) => c.type === "element" && c.properties.dataSlot === LINES_SLOT)) return children;
  code.children = code.children.map((run, i) => {
    const texts = textsOf(run);
    const last = texts[texts.length - 1] ?? "";
    const key = `${id}/${i}/${texts.reduce((n, t) => n + t.length, 0)}/${last.slice(-32)}`;
    if (!lineRuns.has(key)) lineRuns.set(key, toElements([run as RootContent]), nodesIn(run));
    return { type: "element", tagName: LINE_RUN, properties: { dataKey: key }, children: [] };
  });
  return children;
}

const textsOf = (node: ElementContent): string[] =>
  node.type === "text" ? [node.value] : node.type === "element" ? node.children.flatMap(textsOf) : [];

// The code of the last code block in a tree.
function lastCode(nodes: (RootContent | ElementContent)[]): Element | null {
  for (let i = nodes.length - 1; i >= 0; i--) {
    const node = nodes[i];
    if (node.type !== "element") continue;
    if (node.tagName === "pre") return node.children.find((c): c is Element => c.type === "element" && c.tagName === "code") ?? null;
    const found = lastCode(node.children);
    if (found) return found;
  }
  return null;
}

// A box drawn where another was (an item's, as the items settle and the next takes the place the
// last had) is made anew when its state differs: kept, it would show its state but hold the one
// it was made with as its attribute.
function Box(props: ComponentProps<"input">) {
  return <input key={props.checked ? "checked" : "open"} {...props} />;
}

const COMPONENTS = {
  ...markdownComponents,
  input: Box,
  [RUN]: Run,
  [FORMULA_TAG]: Formula,
  [GROWING_TABLE]: GrowingTable,
  [SETTLED]: Settled,
  [LINE_RUN]: LineRun,
} as typeof markdownComponents;

const GrowingBlock = memo(function GrowingBlock({ block, growing, children }: { block: ParsedBlock; growing: Growing; children: RootContent[] }) {
  const { body, lines } = block;
  // a block sent in parts grows by them, each read as it is drawn (a large table's body by half
  // parts, each a section of its own; a list's or a quotation's parts as runs); a table's rows
  // count the more in the frame's budget (see TABLE_NODE_COST); a long code block grows by its
  // blocks of lines, each read as it is drawn
  const halves = !!body && !body.path;
  const sizes = useMemo(() => {
    if (lines) return lines.nodes.map((n) => n * CODE_NODE_COST);
    const nodes = body ? (halves ? halfSizes(body) : body.nodes) : growing.part.children.map(nodesIn);
    return growing.part.tagName === "tbody" ? nodes.map((n) => n * TABLE_NODE_COST) : nodes;
  }, [body, halves, lines, growing]);
  // a streaming block's next step: the units it had stay the same objects, and their runs their elements
  const [before] = useState(() => new Map<"units", ElementContent[]>());
  const units = useMemo<Units>(() => {
    if (body) return halves ? bodyHalves(body) : bodyUnits(body);
    if (lines) return lineUnits(lines);
    const list = keepSame(before.get("units") ?? null, growing.part.children);
    before.set("units", list);
    return (from, to) => list.slice(from, to);
  }, [body, halves, lines, growing, before]);
  const ends = useMemo(() => runEnds(sizes), [sizes]);
  const cut = useCallback(
    (count: number) =>
      asGrowingTable(
        halves ? inSections(children, growing, count, sizes) : withItems(children, { ...growing, part: { ...growing.part, children: runsTo(ends, count) } }, Infinity),
        count >= sizes.length,
      ),
    [children, growing, halves, sizes, ends],
  );
  const wrap = useCallback((element: ReactNode) => <UnitsContext.Provider value={units}>{element}</UnitsContext.Provider>, [units]);
  return useDrawnOverFrames(block.key, block.nodes, sizes, cut, { least: FRAME_NODES, wrap });
});

// The typeset formulas of a block, where each stands, and what each costs to draw.
interface FormulaSlot {
  siblings: ElementContent[];
  index: number;
  formula: Element;
  pending: Element;
  cost: number;
}

function formulaSlots(children: RootContent[]): FormulaSlot[] {
  const slots: FormulaSlot[] = [];
  const walk = (siblings: ElementContent[]) => {
    siblings.forEach((node, index) => {
      if (node.type !== "element") return;
      if (!isFormula(node)) return walk(node.children);
      const display = node.properties.className?.toString().startsWith("katex-display") ?? false;
      slots.push({ siblings, index, formula: node, pending: { ...formulaPending(display), tagName: "span" }, cost: drawnCost(node) });
    });
  };
  walk(children as ElementContent[]);
  return slots;
}

/** The block's tree with its first `count` formulas typeset and a quiet placeholder for each other. */
function withFormulas(children: RootContent[], slots: FormulaSlot[], count: number): RootContent[] {
  slots.forEach((s, i) => (s.siblings[s.index] = i < count ? s.formula : s.pending));
  return children;
}

// A block whose formulas cost more than its frame allows: drawn with its first formulas, the
// others standing as placeholders typeset over the next frames, as many as each frame's budget
// holds. The block's other elements stay as they are drawn.
const FormulaBlock = memo(function FormulaBlock({ block, children, slots, costs, first }: { block: ParsedBlock; children: RootContent[]; slots: FormulaSlot[]; costs: number[]; first: number }) {
  const cut = useCallback((count: number) => withFormulas(children, slots, count), [children, slots]);
  return useDrawnOverFrames(block.key, block.nodes, costs, cut, { first });
});

/** A block's typeset formulas as it draws them the first time, and what else it holds. */
interface TypesetFirst {
  children: RootContent[];
  slots: FormulaSlot[];
  costs: number[];
  /** The nodes of what is not formulas, each formula counted as one. */
  rest: number;
}

// Its formulas, when what is not formulas fits a frame (the formulas come over the frames).
function typesetFormulas(block: ParsedBlock, tree: () => RootContent[]): TypesetFirst | null {
  const children = block.lines ? readBlock(block) : tree();
  const slots = formulaSlots(children);
  const costs = slots.map((s) => s.cost);
  const rest = block.nodes - costOf(costs, 0, costs.length) + costs.length;
  return slots.length && rest <= FRAME_NODES ? { children, slots, costs, rest } : null;
}

// One top-level block: drawn when the frame allows, kept once drawn. A block drawn before (a
// thread opened again) is put back from what was kept, when the frame has room for its nodes: it
// costs the engine its layout as when it was first drawn, however often it stands in the answer.
const Block = memo(function Block({ block }: { block: ParsedBlock }) {
  const [, wake] = useReducer((n: number) => n + 1, 0);
  const placeholder = useRef<HTMLDivElement>(null);
  // what it drew last: a block stopped draws no more, and shows what it had
  const [shownBefore] = useState(() => new Map<"last", ReactNode>());
  // its tree, read once whether it is drawn by its formulas or grows by its parts (a large
  // block's JSON read twice took its first frame twice as long)
  const tree = useMemo(() => {
    let read: RootContent[] | null = null;
    return () => (read ??= readTree(block.json));
  }, [block]);
  // a block with typeset formulas, drawn for the first time: its formulas count one by one. Read
  // when a frame may draw it (or it is too large for one): a group mounts hundreds of blocks that
  // wait, and reading each one's tree as it mounted held that frame (a third of its time)
  const typesetFirst = useMemo(() => !block.body && block.json.includes('["katex') && keptDrawing(block) === undefined, [block]);
  const formulasOf = useMemo(() => {
    let read: { formulas: TypesetFirst | null } | null = null;
    return () => (read ??= { formulas: typesetFormulas(block, tree) }).formulas;
  }, [block, tree]);
  // a block too large for a frame otherwise grows by its parts
  const growing = useMemo(() => {
    if (block.nodes <= FRAME_NODES || (typesetFirst && formulasOf())) return null;
    // (a long code block's lines are put in by its growing, not read with the tree)
    const children = block.lines ? readTree(block.json) : tree();
    const part = block.body ? bodyPath(children, block.body) : block.lines ? codePath(children) : growingPart(children);
    return part ? { children, growing: part } : null;
  }, [block, typesetFirst, formulasOf, tree]);
  const [split, setSplit] = useState<number | null>(null);
  // whether it waited for a frame as it last rendered: only then has it more to do once stopped
  // (what grows, grows by a part of its own)
  const [waits] = useState(() => new Map<"waiting", boolean>());
  const stopped = useDrawingStopped(() => waits.get("waiting") === true);
  let element: ReactNode | undefined;
  let waiting = false;
  const unread = typesetFirst && split === null && !growing && !stopped && !worthReading(block.nodes);
  const formulas = split !== null || (typesetFirst && !growing && !stopped && !unread) ? formulasOf() : null;
  if (split !== null || growing) {
    // drawn in part, the rest over the frames to come
  } else if (stopped) {
    element = shownBefore.get("last");
    waiting = element === undefined;
  } else if (unread) {
    waiting = true;
  } else if (formulas) {
    if (mayDraw(formulas.rest)) {
      drew(formulas.rest);
      const n = fitting(formulas.costs, 0, nodesLeft(0), false);
      drew(costOf(formulas.costs, 0, n));
      if (n < formulas.slots.length) setSplit(n);
      else keepElement(block.key, (element = toElements(withFormulas(formulas.children, formulas.slots, n))), block.nodes);
    } else waiting = true;
  } else {
    element = drawPlain(block);
    waiting = element === undefined;
  }
  if (element !== undefined) shownBefore.set("last", element);
  waits.set("waiting", waiting);
  // counted from its first drawing on, until it is drawn, stopped or gone
  const [finish] = useState(unfinishedBlock);
  useEffect(() => finish, [finish]);
  useEffect(() => {
    if (!waiting || stopped) {
      finish();
      return;
    }
    queueDraw(wake, block.nodes, () => placeholder.current);
    return () => cancelFrame(wake);
  });
  if (growing) return <GrowingBlock block={block} growing={growing.growing} children={growing.children} />;
  if (split !== null && formulas) return <FormulaBlock block={block} children={formulas.children} slots={formulas.slots} costs={formulas.costs} first={split} />;
  if (waiting) {
    // its place, roughly, until a frame draws it
    const lines = Math.min(400, Math.max(1, Math.round(blockChars(block) / 400)));
    return <div ref={placeholder} data-slot="markdown-pending" aria-hidden="true" style={{ minHeight: `${lines * 1.6}em` }} />;
  }
  return element;
}, (a, b) => a.block.key === b.block.key);

/** Keys for the blocks: a block's own key, numbered when the same block comes again. */
function blockKeys(blocks: ParsedBlock[]): string[] {
  const seen = new Map<string, number>();
  return blocks.map((b) => {
    const n = seen.get(b.key) ?? 0;
    seen.set(b.key, n + 1);
    return n ? `${b.key}#${n}` : b.key;
  });
}

const NO_BLOCKS: ParsedBlock[] = [];

interface Group {
  blocks: ParsedBlock[];
  keys: string[];
}

// A block that begins with no margin of its own (a paragraph, a list): a group set apart begins
// with one where it can. The group's box holds its blocks' margins (nothing outside it is laid out
// with what it holds), so that between it and the block before it stands that block's bottom
// margin alone, as it does between the two in one document when the second has no top margin.
const OPEN_TOP = /^\[(?:\{"type":"text","value":"[^"]*"\},)?\{"type":"element","tagName":"(?:p|ul|ol)"/;
const opensTop = (block: ParsedBlock) => OPEN_TOP.test(block.json.slice(0, 120));

/**
 * Where the group beginning at block `at` ends: after MOUNT_PER_FRAME blocks, or, from the last
 * open group on (the answer's own children), before the last block within them that begins with
 * no margin of its own, so that each group set apart begins with one (where there is one).
 */
function groupEnd(blocks: ParsedBlock[], at: number, index: number): number {
  const most = Math.min(blocks.length, at + MOUNT_PER_FRAME);
  if (index < OPEN_GROUPS - 1 || most === blocks.length) return most;
  let end = most;
  while (end > at + 1 && !opensTop(blocks[end])) end--;
  return opensTop(blocks[end]) ? end : most;
}

/**
 * The blocks in groups (see groupEnd), each group the one before where its blocks are the
 * same (a streaming answer changes its last group only).
 */
function groupBlocks(blocks: ParsedBlock[], before: Group[]): Group[] {
  const keys = blockKeys(blocks);
  const groups: Group[] = [];
  for (let at = 0, g = 0; at < blocks.length; g++) {
    const end = groupEnd(blocks, at, g);
    const group = { blocks: blocks.slice(at, end), keys: keys.slice(at, end) };
    const old = before[g];
    const same = old && old.keys.length === group.keys.length && old.keys.every((k, i) => k === group.keys[i] && old.blocks[i].key === group.blocks[i].key);
    groups.push(same ? old : group);
    at = end;
  }
  return groups;
}

/** Whether a block grows over frames by its parts (neither its formulas nor a large table's body). */
const grows = (block: ParsedBlock) => block.nodes > FRAME_NODES && !block.body && !block.json.includes('["katex');

/** A plain block drawn now, when this frame allows it; undefined when it must wait or grow. */
function drawNow(block: ParsedBlock): ReactNode | typeof WAIT | undefined {
  if (block.settled) return drawSettled(block);
  if (block.nodes > FRAME_NODES || block.json.includes('["katex')) return undefined;
  return drawPlain(block);
}

/**
 * A block drawn as it is, when this frame allows it (its drawing kept, or reused when it was
 * kept); undefined when it must wait. A kept drawing costs the engine its layout all the same:
 * it waits for a frame with room for its nodes (a thread opened again puts back a frame's nodes
 * at a time, however many blocks it kept), though not for the frame's time.
 */
function drawPlain(block: ParsedBlock): ReactNode | undefined {
  let element = keptDrawing(block);
  if (element !== undefined && !mayPutBack(block.nodes)) return undefined;
  if (element === undefined) {
    if (!mayDraw(block.nodes)) return undefined;
    element = toElements(readBlock(block));
    keepElement(block.key, element, block.nodes);
  }
  drew(block.nodes);
  return element;
}

// One group of an answer's blocks: drawn again only when one of its blocks changes, so a frame
// that mounts a group leaves the thousands of blocks mounted before untouched. A block the frame
// draws at once is its element alone; only one that waits, grows or typesets over frames is a
// Block with its own state (thousands of short blocks hold no more than their elements).
const BlockGroup = memo(function BlockGroup({ group }: { group: Group }) {
  // what each block is: its element, drawn with the group, or a Block of its own
  const [shown] = useState(() => new Map<string, ReactNode | null>());
  // a streaming block's last drawing, by its identity: it stays while a frame has no room for
  // the block's next step (drawn in a later frame, from its settled parts as they stand), where
  // the block drawn as a new one would be drawn whole again
  const [growingShown] = useState(() => new Map<string, ReactNode>());
  const [, wake] = useReducer((n: number) => n + 1, 0);
  const [pending] = useState(() => new Map<"finish", () => void>());
  // (a group whose blocks are all drawn, or each a Block of its own, has no more to do here)
  const stopped = useDrawingStopped(() => pending.has("finish"));
  // the nodes of the steps waiting
  const waits: number[] = [];
  const drawing = group.blocks.map((block, i) => {
    const key = group.keys[i];
    let element = shown.get(key);
    // (stopped, a block not drawn yet stays so)
    if (element === undefined && stopped) return null;
    if (element === undefined) {
      const now = drawNow(block);
      const before = block.settled && growingShown.get(block.settled.id);
      if (now === WAIT && before !== undefined) {
        waits.push(block.nodes);
        return <Fragment key={`${SETTLED}-${block.settled!.id}`}>{before}</Fragment>;
      }
      element = now === WAIT ? null : (now ?? null);
      shown.set(key, element);
      if (block.settled) {
        if (element === null) growingShown.delete(block.settled.id);
        else growingShown.set(block.settled.id, element);
      }
    }
    // a block growing over frames stays by its place: its next step (a streaming answer's) adds to it
    if (element === null && grows(block)) return <Block key={`grows@${i}`} block={block} />;
    if (element === null) return <Block key={key} block={block} />;
    // (a growing block keeps its identity: what it drew before stays)
    return <Fragment key={block.settled ? `${SETTLED}-${block.settled.id}` : key}>{element}</Fragment>;
  });
  // blocks of an earlier parse gone from the group (a streaming answer's end)
  if (shown.size > group.keys.length) {
    const keys = new Set(group.keys);
    for (const key of shown.keys()) if (!keys.has(key)) shown.delete(key);
  }
  if (growingShown.size > 0) {
    const ids = new Set(group.blocks.map((b) => b.settled?.id));
    for (const id of growingShown.keys()) if (!ids.has(id)) growingShown.delete(id);
  }
  // a step waiting for a frame with room for it: the group draws again then
  const waiting = waits.reduce((n, w) => n + w, 0);
  // (counted from the drawing that shows the step before on: the answer is not drawn meanwhile)
  if (waiting && !pending.has("finish")) pending.set("finish", unfinishedBlock());
  useEffect(() => {
    if (!waiting || stopped) {
      pending.get("finish")?.();
      pending.delete("finish");
      return;
    }
    queueDraw(wake, Math.min(waiting, FRAME_NODES));
    return () => cancelFrame(wake);
  });
  useEffect(() => () => pending.get("finish")?.(), [pending]);
  return drawing;
});

export const MessageContent = memo(function MessageContent({ content, sources, streaming = false }: MessageContentProps) {
  const request = useMemo(() => ({ content, sources, streaming }), [content, sources, streaming]);
  const key = useMemo(() => requestKey(request), [request]);
  // the answer's parses: made with the component, closed with it
  const [slot] = useState(() => new ParseSlot());
  // the last parse drawn: it stays until the next one arrives
  const [shown, setShown] = useState<{ key: string; blocks: ParsedBlock[] } | null>(() => {
    const blocks = keptResult(key) ?? parseNow(request, key, slot);
    return blocks ? { key, blocks } : null;
  });

  useEffect(() => {
    warmWorker();
    slot.listen((k, blocks) => setShown({ key: k, blocks }));
    return () => slot.close();
  }, [slot]);

  // a short answer (or any, where no worker runs) is parsed here when the frame's time allows
  const kept = shown?.key === key ? shown.blocks : (keptResult(key) ?? parseNow(request, key, slot));
  if (kept && shown?.key !== key) setShown({ key, blocks: kept });
  useEffect(() => {
    if (shown?.key !== key) slot.ask(request, key);
  }, [key, request, shown, slot]);

  const blocks = kept ?? shown?.blocks ?? NO_BLOCKS;
  // the groups drawn last, whose unchanged groups the next blocks reuse
  const [grouped, setGrouped] = useState(() => ({ blocks, groups: groupBlocks(blocks, []) }));
  let groups = grouped.groups;
  if (grouped.blocks !== blocks) {
    groups = groupBlocks(blocks, groups);
    setGrouped({ blocks, groups });
  }
  // an answer of thousands of blocks mounts them a frame's share (a group) at a time
  const [mounted, setMounted] = useState(1);
  // an answer shown in place of one of more groups (its text replaced) mounts its own anew
  if (mounted > Math.max(1, groups.length)) setMounted(Math.max(1, groups.length));
  const more = groups.length > mounted;
  const stopped = useDrawingStopped(() => !kept || more);
  useEffect(() => {
    if (!more || stopped) return;
    const grow = () => setMounted((m) => m + 1);
    nextFrame(grow);
    return () => cancelFrame(grow);
  }, [more, mounted, stopped]);
  // the answer is unfinished until its parse has come and every block of it is mounted (or it is stopped)
  const [finishMounting] = useState(unfinishedBlock);
  const mountedAll = (!!kept && !more) || stopped;
  useEffect(() => {
    if (mountedAll) finishMounting();
  }, [mountedAll, finishMounting]);
  useEffect(() => finishMounting, [finishMounting]);
  useEffect(() => (more && !stopped ? unfinishedBlock() : undefined), [more, stopped]);
  // the answer's diagrams share one drawing budget
  const [diagrams] = useState<DiagramBudget>(() => ({ drawn: 0, ms: 0, showing: 0 }));
  return (
    <DiagramBudgetContext.Provider value={diagrams}>
    <div data-slot="message-content" data-parse={kept ? "current" : "waiting"} aria-busy={kept ? undefined : true} className="leading-relaxed">
      {!kept && !blocks.length && content.length > SYNC_PARSE_CHARS ? (
        // a long answer the worker is still reading (seconds for the longest): where it will
        // stand, shown only once the reading takes a while
        <div data-slot="markdown-reading" aria-hidden="true" className="flex flex-col gap-2.5 py-1.5">
          {READING_LINES.map((width) => (
            <div key={width} className={cn("h-3 rounded bg-muted motion-safe:animate-pulse", width)} />
          ))}
        </div>
      ) : null}
      <div data-slot="markdown" className="chat-markdown max-w-none overflow-visible break-words">
        {(more ? groups.slice(0, mounted) : groups).map((group, i) =>
          i < OPEN_GROUPS ? (
            <BlockGroup key={i} group={group} />
          ) : (
            <div key={i} data-slot="markdown-group" style={LAID_OUT_APART}>
              <BlockGroup group={group} />
              {/* (its last block keeps its bottom margin within the box: it is not the answer's last) */}
              {i < groups.length - 1 && <span hidden />}
            </div>
          ),
        )}
      </div>
    </div>
    </DiagramBudgetContext.Provider>
  );
});
