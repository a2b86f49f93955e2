// An answer's text parsed as one Markdown document (GitHub-flavoured, with mathematics,
// highlighted code and citation links) into its top-level blocks, each a tree the page turns into
// elements. Pure: it runs in the Markdown worker, and on the page's thread where no worker runs.
//
// The text is parsed once; the bounds (bounds.ts) then set apart as plain text the regions of the
// parsed document that would cost too much to draw, the rewrites (rewrite.ts) change its prose,
// and each top-level block becomes its tree on its own, with what the document shares (link
// definitions, the notes' numbers, the count of formulas and of what is drawn) carried from one
// block to the next. So a streaming answer (stream.ts) converts only the blocks that can still
// change. Formulas are typeset and code highlighted here, each kept by its source.
// before the parser is first used: its event list edited where it changes
import "./event-edits";
import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { defaultHandlers, toHast, type Handlers, type State } from "mdast-util-to-hast";
import rehypeHighlight from "rehype-highlight";
import { fromHtml } from "hast-util-from-html";
import { toText } from "hast-util-to-text";
import katex from "katex";
import type { Element, ElementContent, Root as HastRoot, RootContent as HastContent, Text as HastText } from "hast";
import type { Code, Definition, FootnoteDefinition, FootnoteReference, List, Nodes, Parent, Root, RootContent } from "mdast";
import { VFile } from "vfile";
import type { CitedSource } from "../citations";
import { highlightLanguages, katexOptions } from "./options";
import {
  MAX_ANSWER_NODES,
  MAX_DEPTH,
  MAX_FORMULA_CHARS,
  MAX_FORMULA_EXPANSIONS,
  MAX_FORMULA_SYMBOLS,
  MAX_FORMULAS,
  MAX_HIGHLIGHT_CHARS,
  MAX_INLINE_DEPTH,
  MAX_LIST_ITEMS,
  MAX_MARKDOWN_CHARS,
  MAX_TABLE_COLUMNS,
  MAX_TABLE_ROWS,
  plainParts,
} from "./bounds";
import { dataNotice, rewriteTree } from "./rewrite";
import { convertMathDelimiters } from "./text";
import { readable } from "./leaves";
import { buildQuickRows, quickTables } from "./tables";
import { Kept } from "./kept";
import { flattenFormula } from "./flat-formula";
import { classesOf, codeLineBlocks, LINES_TAG, linesStandIn, PIECE_CHARS, textLength } from "./pieces";

/** The character a streaming answer's text ends with where a formula is on its way. */
export const FORMULA_MARK = "\uE001";

export interface ParseRequest {
  content: string;
  sources: ReadonlyArray<CitedSource>;
  streaming: boolean;
}

/** One top-level block: its tree as JSON, a key that changes whenever the tree does, and its size. */
export interface ParsedBlock {
  key: string;
  json: string;
  /** Elements and texts in the tree, a long text counting as several: the work of drawing it. */
  nodes: number;
  /** A large table's body, in parts: its tree then holds the body empty (see blockTree). */
  body?: BodyParts;
  /**
   * A long code block's blocks of lines (see codeLineBlocks), each its element's JSON, its size
   * and a key that changes with it: its tree holds a stand-in for them, in its code (see blockTree).
   */
  lines?: LineParts;
  /**
   * A streaming block's settled part (see ListHead): `id` stays the block's own from step to step,
   * and each of `parts` (the JSON from `from` to `to`, nodes separated by commas) is drawn once.
   * `texts` are a code block's settled lines, a text each step, drawn with the block.
   */
  settled?: { id: string; parts: SettledPart[]; lines?: { nodes: number }; texts?: SettledPart[] };
}

export interface SettledPart {
  key: string;
  from: number;
  to: number;
  nodes: number;
  /** Left out of the block's JSON as the worker sends it: the page has it from an earlier step (see withoutHeld). */
  held?: boolean;
}

const slicesOf = (block: ParsedBlock): SettledPart[] =>
  block.settled ? [...block.settled.parts, ...(block.settled.texts ?? [])].sort((a, b) => a.from - b.from) : [];

// The block with its settled slices moved where `place` puts each (its new JSON in between).
function moveSlices(block: ParsedBlock, place: (part: SettledPart) => { json: string; held?: boolean } | null): ParsedBlock | null {
  const settled = block.settled!;
  const moved = new Map<SettledPart, SettledPart>();
  let json = "";
  let at = 0;
  for (const part of slicesOf(block)) {
    json += block.json.slice(at, part.from);
    const put = place(part);
    if (!put) return null;
    const from = json.length;
    json += put.json;
    moved.set(part, { key: part.key, from, to: json.length, nodes: part.nodes, ...(put.held ? { held: true } : {}) });
    at = part.to;
  }
  json += block.json.slice(at);
  const parts = settled.parts.map((p) => moved.get(p)!);
  return { ...block, json, settled: { ...settled, parts, ...(settled.texts ? { texts: settled.texts.map((p) => moved.get(p)!) } : {}) } };
}

/**
 * A streaming block as the worker sends it: the JSON of the settled parts and lines that the page
 * holds (`held`, by their keys) left out, so that a step sends what it settled and its rest only.
 */
export function withoutHeld(block: ParsedBlock, held: ReadonlySet<string>): ParsedBlock {
  if (!slicesOf(block).some((p) => held.has(p.key))) return block;
  return moveSlices(block, (p) => (held.has(p.key) ? { json: "", held: true } : { json: block.json.slice(p.from, p.to) }))!;
}

/** The block as the worker made it, its held parts' JSON put back from `kept`; null when one is missing. */
export function withHeld(block: ParsedBlock, kept: ReadonlyMap<string, string>): ParsedBlock | null {
  if (!slicesOf(block).some((p) => p.held)) return block;
  return moveSlices(block, (p) => {
    const json = p.held ? kept.get(p.key) : block.json.slice(p.from, p.to);
    return json === undefined ? null : { json };
  });
}

/** A streaming answer's replies from the worker: each settled part or line of its blocks is sent once. */
export class HeldParts {
  private held = new Set<string>();

  /** The blocks from `base` on, as sent; the page then holds every settled part of `blocks`. */
  send(blocks: ParsedBlock[], base: number): ParsedBlock[] {
    const out = blocks.slice(base).map((b) => withoutHeld(b, this.held));
    this.held = new Set();
    for (const b of blocks) for (const p of slicesOf(b)) this.held.add(p.key);
    return out;
  }
}

/** The JSON of every settled part and line of these blocks, by key (what the page holds). */
export function settledSlices(blocks: ParsedBlock[]): Map<string, string> {
  const out = new Map<string, string>();
  for (const block of blocks) for (const p of slicesOf(block)) out.set(p.key, block.json.slice(p.from, p.to));
  return out;
}

/**
 * The units of a large block's growing part (a table's body rows, a list's items, a quotation's
 * blocks, and the line breaks between them), in parts: each part's JSON and its size. `path`
 * leads to the element that holds them (its index among its siblings, from the block's top
 * down); a table's body is found by its tag and has none.
 */
export interface BodyParts {
  json: string[];
  nodes: number[];
  path?: number[];
}

/** A long code block's blocks of lines: each one's JSON, its size and its key. */
export interface LineParts {
  json: string[];
  nodes: number[];
  keys: string[];
}

let processor: ReturnType<typeof makeProcessor> | null = null;
function makeProcessor() {
  return unified().use(remarkParse).use(remarkGfm).use(remarkMath);
}

/** The characters parsed so far (tests: what a streamed step reads). */
export const parsedChars = { count: 0 };

/**
 * The text parsed as Markdown, without any rewrite; a paragraph, heading, cell or table that
 * would cost the parser more than it reads in good time is its own text, as plain text.
 */
export function parseMarkdown(text: string): Root {
  processor ??= makeProcessor();
  parsedChars.count += text.length;
  const parse = processor;
  // leaves whose marks nest past their bound are found by reading them with this parser first
  const read = readable(text, (t) => parse.parse(new VFile(t)));
  const quick = quickTables(read.text);
  let tree = processor.parse(new VFile(quick.text));
  // a large table's plain rows, read as one cell each, built as the parser would build them
  if (quick.tables.length && !buildQuickRows(tree, read.text, quick)) tree = processor.parse(new VFile(read.text));
  setCostlyPlain(tree, text, read.costly);
  return tree;
}

/** The leaves and tables at `costly` (from readable) drawn as their source in `text`. */
export function setCostlyPlain(tree: Root, text: string, costly: ReadonlyArray<[number, number]>) {
  if (!costly.length) return;
  // by start and end: a table and its first cell begin at one offset
  const ranges = new Set(costly.map(([start, end]) => `${start}:${end}`));
  const stack: Nodes[] = [tree];
  while (stack.length) {
    const node = stack.pop()!;
    const at = `${node.position?.start.offset}:${node.position?.end.offset}`;
    if (node.type === "table" && ranges.has(at)) {
      setLeafPlain(node, text);
      continue;
    }
    if (LEAF_BLOCKS.has(node.type)) {
      if (ranges.has(at)) setLeafPlain(node as Parent, text);
      continue;
    }
    if ("children" in node) stack.push(...node.children);
  }
}

// --- mathematics delimiters -----------------------------------------------------------------------

/** A converted text and where its offsets came from in the text given. */
export interface Converted {
  text: string;
  /** The replaced spans: [start in the converted text, its end, start in the original, its end]. */
  spans: [number, number, number, number][];
}

const PROSE_GAPS = new Set(["code", "inlineCode", "math", "inlineMath", "html"]);

/**
 * \[…\] as display and \(…\) as inline mathematics, in the prose only: code and formulas, as the
 * parser reads them, keep what they hold.
 */
export function convertMath(text: string): Converted {
  if (!text.includes("\\[") && !text.includes("\\(")) return { text, spans: [] };
  // what is not prose, as the parser reads the text
  const gaps: [number, number][] = [];
  const walk = (node: Nodes) => {
    if (PROSE_GAPS.has(node.type)) {
      const p = node.position;
      if (p?.start.offset !== undefined && p.end.offset !== undefined) gaps.push([p.start.offset, p.end.offset]);
      return;
    }
    if ("children" in node) for (const c of node.children) walk(c);
  };
  walk(parseMarkdown(text));
  gaps.sort((a, b) => a[0] - b[0]);
  let out = "";
  const spans: Converted["spans"] = [];
  let at = 0;
  const prose = (end: number) => {
    const piece = text.slice(at, end);
    const converted = convertMathDelimiters(piece);
    if (converted !== piece) spans.push([out.length, out.length + converted.length, at, end]);
    out += converted;
  };
  for (const [start, end] of gaps) {
    if (start < at) continue;
    prose(start);
    out += text.slice(start, end);
    at = end;
  }
  prose(text.length);
  return { text: out, spans };
}

/** The offset in the original text of an offset of the converted one (a replaced span's start for one inside it). */
export function originalOffset(converted: Converted, offset: number): number {
  let delta = 0;
  for (const [start, end, from, to] of converted.spans) {
    if (offset < start) break;
    if (offset < end) return from;
    delta = to - end;
  }
  return offset + delta;
}

/**
 * The offset in the original text of an offset of the converted one, when the two agree from it
 * to the end of the replaced span it stands in (so to the end of the text); -1 when they do not.
 */
export function exactOriginal(converted: Converted, original: string, offset: number): number {
  let delta = 0;
  for (const [start, end, from, to] of converted.spans) {
    if (offset < start) break;
    if (offset < end) {
      const at = to - (end - offset);
      return at >= from && original.slice(at, to) === converted.text.slice(offset, end) ? at : -1;
    }
    delta = to - end;
  }
  return offset + delta;
}

// --- what the document shares across its blocks --------------------------------------------------

/** What a block's conversion needs of the blocks before it, and gives to the ones after. */
export class DocumentState {
  definitions = new Map<string, Definition>();
  notes = new Map<string, FootnoteDefinition>();
  noteOrder: string[] = [];
  noteCounts = new Map<string, number>();
  formulas = 0;
  nodes = 0;
  emitted = false;
  removedData = false;

  clone(): DocumentState {
    const c = new DocumentState();
    c.definitions = new Map(this.definitions);
    c.notes = new Map(this.notes);
    c.noteOrder = [...this.noteOrder];
    c.noteCounts = new Map(this.noteCounts);
    c.formulas = this.formulas;
    c.nodes = this.nodes;
    c.emitted = this.emitted;
    c.removedData = this.removedData;
    return c;
  }

  /** Takes the definitions of a top-level node (the first of each label counts). */
  define(node: RootContent) {
    const each = (n: Nodes) => {
      if (n.type === "definition") {
        const id = n.identifier.toUpperCase();
        if (!this.definitions.has(id)) this.definitions.set(id, n);
      } else if (n.type === "footnoteDefinition") {
        const id = n.identifier.toUpperCase();
        if (!this.notes.has(id)) this.notes.set(id, n);
      }
      if ("children" in n && n.type !== "paragraph" && n.type !== "heading" && n.type !== "table") for (const c of n.children) each(c);
    };
    each(node);
  }
}

// --- bounds on the document's structure -----------------------------------------------------------

const PLAIN_CLASSES = ["whitespace-pre-wrap", "break-words", "text-[15px]", "leading-relaxed", "mb-2", "last:mb-0"];

/** A node drawn as plain text: a region shown as its source. */
export function plainNode(text: string): RootContent {
  return {
    type: "paragraph",
    children: [],
    data: { hName: "div", hProperties: { dataSlot: "markdown-plain", className: PLAIN_CLASSES }, hChildren: [{ type: "text", value: text }] },
  };
}

const sourceOf = (node: Nodes, text: string) => {
  const p = node.position;
  return p?.start.offset !== undefined && p.end.offset !== undefined ? text.slice(p.start.offset, p.end.offset) : "";
};

const CONTAINERS = new Set(["list", "blockquote", "footnoteDefinition"]);
const INLINE_CONTAINERS = new Set(["emphasis", "strong", "delete", "link", "linkReference"]);
const LEAF_BLOCKS = new Set(["paragraph", "heading", "tableCell"]);

/**
 * Sets apart as plain text every region of a top-level node past the bounds of structure. Walks
 * with a stack of its own: a tree nested thousands deep is read without recursion, and no later
 * step meets it.
 */
/** Items of a streaming list drawn before the part `list` holds. */
export const itemsBefore = (list: List) => (list.data as { itemsBefore?: number } | undefined)?.itemsBefore ?? 0;

export function boundNode(node: RootContent, text: string): RootContent[] {
  const holder: Parent = { type: "root", children: [node] } as Root;
  // [parent, index of the child, container depth, inline depth, the leaf block it is in]
  const stack: [Parent, number, number, number, Parent | null][] = [[holder, 0, 0, 0, null]];
  while (stack.length) {
    const [parent, index, depth, inline, leaf] = stack.pop()!;
    const child = parent.children[index] as Nodes | undefined;
    if (!child) continue;
    if (index + 1 < parent.children.length) stack.push([parent, index + 1, depth, inline, leaf]);
    let d = depth;
    let i = inline;
    if (CONTAINERS.has(child.type)) {
      d += 1;
      if (d > MAX_DEPTH) {
        (parent.children as Nodes[])[index] = plainNode(sourceOf(child, text)) as Nodes;
        continue;
      }
    }
    // (the rest of a streaming list counts the items drawn before it)
    const room = child.type === "list" ? Math.max(1, MAX_LIST_ITEMS - itemsBefore(child)) : 0;
    if (child.type === "list" && child.children.length > room) {
      const rest = child.children.slice(room);
      const from = rest[0].position?.start.offset;
      const to = child.position?.end.offset;
      child.children = child.children.slice(0, room);
      if (from !== undefined && to !== undefined) (parent.children as Nodes[]).splice(index + 1, 0, plainNode(text.slice(from, to)) as Nodes);
    }
    if (child.type === "table") {
      const columns = child.children.reduce((n, row) => Math.max(n, row.children.length), child.align?.length ?? 0);
      if (columns > MAX_TABLE_COLUMNS || child.children.length - 1 > MAX_TABLE_ROWS) {
        (parent.children as Nodes[])[index] = plainNode(sourceOf(child, text)) as Nodes;
        continue;
      }
    }
    let inLeaf = leaf;
    if (LEAF_BLOCKS.has(child.type)) {
      inLeaf = child as Parent;
      i = 0;
    } else if (INLINE_CONTAINERS.has(child.type)) {
      i += 1;
      if (i > MAX_INLINE_DEPTH && leaf) {
        setLeafPlain(leaf, text);
        // the rest of this leaf is gone: skip what is left of it on the stack
        while (stack.length && stack[stack.length - 1][4] === leaf) stack.pop();
        continue;
      }
    }
    if ("children" in child && child.children.length) stack.push([child, 0, d, i, inLeaf]);
  }
  return holder.children as RootContent[];
}

// A paragraph, heading or table drawn as its source; a table cell holds its source as text.
function setLeafPlain(leaf: Parent, text: string) {
  const source = sourceOf(leaf as Nodes, text);
  if (leaf.type === "tableCell") {
    leaf.children = [{ type: "text", value: source }] as Parent["children"];
    return;
  }
  const plain = plainNode(source) as Parent;
  Object.assign(leaf, { type: "paragraph", children: [], data: plain.data });
}

// --- typesetting and highlighting ----------------------------------------------------------------

// Kept results of the two costly steps, by their source, within a size; the oldest go first.
// sizes in characters of what each result was made from. A formula is kept as the JSON of its
// elements, read again when it comes again: kept as elements, each of a thousand formulas held
// some 60 KB of the worker's memory for as long as it was kept, as text a fifth of that.
const typeset = new Kept<string | null>(16_000_000);
const highlighted = new Kept<Element>(16_000_000);

/** Forgets the kept formulas and highlighted code (tests). */
export function forgetTypeset() {
  typeset.clear();
  highlighted.clear();
}

let highlighter: ReturnType<typeof rehypeHighlight> | null = null;


// Highlights one code block (a <pre> around a <code>) as the highlighter does in a whole tree.
function highlight(pre: Element): Element {
  const code = pre.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
  if (!code) return pre;
  const text = toText(code, { whitespace: "pre" });
  const key = `${classesOf(code).join(" ")}\u0000${text}`;
  const kept = highlighted.get(key);
  if (kept) return kept;
  if (text.length <= MAX_HIGHLIGHT_CHARS) {
    highlighter ??= rehypeHighlight({ languages: highlightLanguages, plainText: ["math"] });
    const root: HastRoot = { type: "root", children: [pre] };
    (highlighter as unknown as (tree: HastRoot, file: VFile) => void)(root, new VFile());
  }
  highlighted.set(key, pre, text.length * 4 + key.length);
  return pre;
}

function formulaSource(value: string, display: boolean): ElementContent {
  return { type: "element", tagName: "span", properties: { className: ["katex-source"] }, children: [{ type: "text", value: display ? `$$${value}$$` : `$${value}$` }] };
}

/** Formulas that took too long to typeset: shown as their source from then on. */
export const costlyFormulas = new Set<string>();
/** Told of each formula about to be typeset (the worker reports it, so that one that hangs is known). */
export let onTypeset: ((key: string) => void) | null = null;
export function setOnTypeset(report: ((key: string) => void) | null) {
  onTypeset = report;
}

export const formulaKey = (value: string, display: boolean) => `${display ? "D" : "I"}${value}`;

// The symbols a typeset formula draws: the characters of its visible part.
function symbolsIn(nodes: ElementContent[]): number {
  let n = 0;
  const stack: ElementContent[] = [...nodes];
  while (stack.length) {
    const node = stack.pop()!;
    if (node.type === "text") n += node.value.length;
    else if (node.type === "element") {
      // the MathML copy is for assistive technology: not drawn
      if (node.tagName === "math" || classesOf(node).includes("katex-mathml")) continue;
      stack.push(...node.children);
    }
  }
  return n;
}

const withoutPosition = (k: string, v: unknown) => (k === "position" ? undefined : v);

// A formula as the typesetter draws it (an invalid one as its source in the text's colour); null
// when it costs more than a formula may.
function typesetFormula(value: string, display: boolean): ElementContent[] | null {
  const key = formulaKey(value, display);
  const kept = typeset.get(key);
  if (kept !== undefined) return kept === null ? null : (JSON.parse(kept) as ElementContent[]);
  if (costlyFormulas.has(key)) return null;
  onTypeset?.(key);
  let result: ElementContent[] | undefined;
  let html: string;
  const options = { ...katexOptions, displayMode: display, maxExpand: MAX_FORMULA_EXPANSIONS };
  try {
    html = katex.renderToString(value, { ...options, throwOnError: true });
  } catch {
    try {
      html = katex.renderToString(value, { ...options, strict: "ignore", throwOnError: false });
    } catch (error) {
      html = "";
      result = [{ type: "element", tagName: "span", properties: { className: ["katex-error"], style: `color:${katexOptions.errorColor}`, title: String(error) }, children: [{ type: "text", value }] }];
    }
  }
  // drawn by margins here, off the page's thread (see flat-formula.ts)
  let made: ElementContent[] | null = result ?? flattenFormula(fromHtml(html, { fragment: true }).children as ElementContent[]);
  if (symbolsIn(made) > MAX_FORMULA_SYMBOLS) made = null;
  typeset.set(key, made && JSON.stringify(made, withoutPosition), (made ? html.length + value.length : value.length) + key.length);
  return made;
}

// The block's formulas typeset and its code highlighted, as the renderer's plugins would; past the
// bounds, formulas show their source.
function transform(node: HastRoot | Element, doc: DocumentState) {
  const children = node.children;
  for (let i = 0; i < children.length; i++) {
    const child = children[i];
    if (child.type !== "element") continue;
    const classes = classesOf(child);
    const code = child.tagName === "pre" ? child.children.find((c): c is Element => c.type === "element" && c.tagName === "code") : undefined;
    const mathCode = code && classesOf(code).includes("language-math");
    const inline = classes.includes("math-inline");
    const display = classes.includes("math-display") || mathCode;
    if (inline || display || classes.includes("language-math")) {
      const value = toText(child, { whitespace: "pre" });
      doc.formulas += 1;
      const made = value.length > MAX_FORMULA_CHARS || doc.formulas > MAX_FORMULAS ? null : typesetFormula(value, !!display);
      const shown = made ?? [formulaSource(value, !!display)];
      children.splice(i, 1, ...shown);
      i += shown.length - 1;
      continue;
    }
    if (code) {
      if (!unhighlighted.has(child)) children[i] = highlight(child);
      continue;
    }
    transform(child, doc);
  }
}

// --- counting what is drawn ----------------------------------------------------------------------

// The work of drawing a tree: its elements and texts, and its text's length (laying out a long
// text costs as much as many small elements); a typeset formula's elements count FORMULA_WEIGHT
// times each (their boxes, fonts and stacked parts cost the engine that much more to lay out).
const CHARS_PER_NODE = 4;
/** What one element of a typeset formula costs to draw, in plain elements. */
export const FORMULA_WEIGHT = 3;
/**
 * What a code block draws beside its code: its frame, the row of its label and Copy button, and
 * the button's icon (2,000 one-line code blocks drew a third more than a frame's nodes a frame).
 */
export const CODE_BLOCK_NODES = 8;
export function countNodes(node: HastContent | ElementContent, weight = 1): number {
  // (raw HTML is drawn as its text)
  if (node.type === "text" || node.type === "raw") return weight * (1 + Math.floor(node.value.length / CHARS_PER_NODE));
  if (node.type !== "element") return weight;
  const w = weight === 1 && isFormula(node) ? FORMULA_WEIGHT : weight;
  let n = node.tagName === "pre" ? w + CODE_BLOCK_NODES : w;
  for (const c of node.children) n += countNodes(c, w);
  return n;
}

/** Whether an element is a typeset formula (inline, or display with its frame). */
export function isFormula(node: Element): boolean {
  const classes = node.properties.className;
  return Array.isArray(classes) && (classes[0] === "katex" || classes[0] === "katex-display");
}

/** A short hash of a text (FNV-1a, two rounds), for the blocks' keys. */
export function hash(text: string): string {
  return hashEnd(hashOn(HASH_START, text));
}

/** A hash read so far: it goes on over the text that follows (`hash(a + b)` from `hash(a)`'s state). */
type HashState = readonly [a: number, b: number, length: number];
const HASH_START: HashState = [0x811c9dc5, 0x01000193, 0];
function hashOn([a, b, length]: HashState, text: string): HashState {
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    a = Math.imul(a ^ c, 0x01000193);
    b = Math.imul(b ^ c, 0x5bd1e995);
  }
  return [a, b, length + text.length];
}
const hashEnd = ([a, b, length]: HashState) => `${(a >>> 0).toString(36)}${(b >>> 0).toString(36)}${length.toString(36)}`;

export const formulaPending = (display: boolean): Element => ({
  type: "element",
  tagName: display ? "div" : "span",
  // a quiet shape where the formula will stand
  properties: {
    dataSlot: "formula-pending",
    ariaHidden: "true",
    className: display
      ? ["my-2", "block", "h-10", "w-1/3", "mx-auto", "rounded", "bg-muted", "animate-pulse"]
      : ["inline-block", "h-[1em]", "w-[3em]", "rounded", "bg-muted", "align-middle", "animate-pulse"],
  },
  children: [],
});

// The streaming answer's placeholder for a formula on its way: the mark at the end of its last text
// (a display formula's in a paragraph of its own is that paragraph), past the line breaks that end
// a list, an item or a quotation.
export function placeFormulaMark(children: HastContent[], display: boolean): boolean {
  let node: { children: (HastContent | ElementContent)[] } = { children };
  for (;;) {
    let at = node.children.length - 1;
    while (at > 0 && node.children[at].type === "text" && (node.children[at] as HastText).value === "\n") at -= 1;
    const last = node.children[at];
    if (!last) return false;
    if (last.type === "text") {
      if (!last.value.endsWith(FORMULA_MARK)) return false;
      if (display && (node as Element).tagName === "p" && last.value === FORMULA_MARK && node.children.length === 1) {
        const i = children.indexOf(node as Element);
        if (i !== -1) {
          children[i] = formulaPending(true);
          return true;
        }
      }
      last.value = last.value.slice(0, -1);
      node.children.splice(at + 1, 0, formulaPending(false));
      if (!last.value) node.children.splice(at, 1);
      return true;
    }
    if (last.type !== "element") return false;
    node = last;
  }
}

// --- blocks --------------------------------------------------------------------------------------

const EOL: HastText = { type: "text", value: "\n" };

/**
 * The nodes of a block's part: a block that holds more than BODY_PART_NODES times
 * BODY_PARTS_FROM and grows by units (a table's rows, a list's items, a quotation's blocks), none
 * of them more than a frame draws, is sent with those units in parts of about BODY_PART_NODES,
 * which the page reads one at a time as it draws them (reading the whole tree of a table of 2,000
 * rows and 64 columns at once held the page for over a second, a list of 2,000 items of 50
 * formulas as long).
 */
export const BODY_PART_NODES = 2000;
const BODY_PARTS_FROM = 4;
/** The nodes one unit sent in parts may hold, at most: what the page draws in a frame. */
export const PART_UNIT_NODES = 4000;

const withoutPositions = (k: string, v: unknown) => (k === "position" ? undefined : v);

// The body of the table a block is, if it is one.
function tableBody(all: HastContent[]): Element | null {
  const elements = all.filter((c) => c.type === "element");
  if (elements.length !== 1 || elements[0].tagName !== "table") return null;
  return elements[0].children.find((c): c is Element => c.type === "element" && c.tagName === "tbody") ?? null;
}

const blank = (node: HastContent | ElementContent) => node.type === "text" && node.value.trim() === "";

// What holds a block's units sent in parts: a list's items, a quotation's or an item's blocks
// (a paragraph's inline content is drawn over frames by its formulas, whole).
const PART_HOLDERS = new Set(["ul", "ol", "li", "blockquote"]);

/**
 * The element whose units a block grows by, as the page finds it: a table's body; else, down
 * from the block's one element through those holding one element alone, the first holding
 * several (a list's items, a quotation's blocks); with the way to it by indices (none for a
 * table's body, found by its tag).
 */
function partsHolder(all: HastContent[]): { holder: Element; path?: number[] } | null {
  const body = tableBody(all);
  if (body) return { holder: body };
  let list: (HastContent | ElementContent)[] = all;
  const path: number[] = [];
  for (;;) {
    const at = list.findIndex((c) => c.type === "element");
    if (at === -1 || !list.every((c, i) => i === at || blank(c))) return null;
    const element = list[at] as Element;
    path.push(at);
    if (!PART_HOLDERS.has(element.tagName)) return null;
    const elements = element.children.filter((c) => c.type === "element").length;
    if (elements === 1 && element.children.every((c) => c.type === "element" || blank(c))) {
      list = element.children;
      continue;
    }
    return elements >= 2 ? { holder: element, path } : null;
  }
}

/** The elements down a block's tree that `path` leads through (see BodyParts), or null. */
export function partsPathAt(all: ReadonlyArray<HastContent | ElementContent>, path: number[]): Element[] | null {
  const elements: Element[] = [];
  let list = all;
  for (const i of path) {
    const next = list[i];
    if (next?.type !== "element") return null;
    elements.push(next);
    list = next.children;
  }
  return elements.length ? elements : null;
}

/** The element a block's units were sent apart from (see BodyParts). */
function partsHolderAt(all: HastContent[], parts: BodyParts): Element | null {
  if (!parts.path) return tableBody(all);
  return partsPathAt(all, parts.path)?.at(-1) ?? null;
}

// The longest code of a tree drawn in blocks of lines (a diagram's code is read whole, as its
// source), with those blocks.
function longestCode(nodes: ReadonlyArray<HastContent | ElementContent>): { code: Element; blocks: Element[] } | null {
  let found: { code: Element; blocks: Element[] } | null = null;
  let most = PIECE_CHARS;
  const walk = (list: ReadonlyArray<HastContent | ElementContent>, inPre: boolean) => {
    for (const node of list) {
      if (node.type !== "element") continue;
      if (inPre && node.tagName === "code") {
        const chars = textLength(node);
        // (nor the code a streaming block's settled lines are to be put in, see convertNode)
        if (chars <= most || classesOf(node).includes("language-mermaid") || isHeadMark(node.children[0])) continue;
        const blocks = codeLineBlocks(node);
        if (!blocks) continue;
        found = { code: node, blocks };
        most = chars;
        continue;
      }
      walk(node.children, node.tagName === "pre");
    }
  };
  walk(nodes, false);
  return found;
}

function blockOf(children: HastContent[], doc: DocumentState): ParsedBlock | null {
  if (!children.length) return null;
  // the line break the document puts between its blocks stands before each but the first
  const all = doc.emitted ? [EOL, ...children] : children;
  doc.emitted = true;
  const nodes = all.reduce((n, c) => n + countNodes(c), 0);
  doc.nodes += nodes;
  const parted = inParts(all, nodes) ?? inLines(all, nodes);
  if (parted) return parted;
  const json = JSON.stringify(all, withoutPositions);
  return { key: hash(json), json, nodes };
}

// A block of these elements with its units in parts, when it is large enough to be sent so.
function inParts(all: HastContent[], nodes: number): ParsedBlock | null {
  const found = nodes > BODY_PART_NODES * BODY_PARTS_FROM ? partsHolder(all) : null;
  // (a unit larger than a frame draws is drawn by its own parts: the block is sent whole)
  if (!found || !found.holder.children.every((unit) => countNodes(unit) <= PART_UNIT_NODES)) return null;
  const body = found.holder;
  const units = body.children;
  body.children = [];
  const json = JSON.stringify(all, withoutPositions);
  body.children = units;
  const parts: BodyParts = found.path ? { json: [], nodes: [], path: found.path } : { json: [], nodes: [] };
  for (let at = 0; at < units.length; ) {
    let n = 0;
    const from = at;
    while (at < units.length && (at === from || n + countNodes(units[at]) <= BODY_PART_NODES)) n += countNodes(units[at++]);
    parts.json.push(JSON.stringify(units.slice(from, at), withoutPositions));
    parts.nodes.push(n);
  }
  return { key: hash(`${json}\u0001${parts.json.join("\u0001")}`), json, nodes, body: parts };
}

// A block whose units may be sent in parts (see partsHolder), told by its first element's tag.
const PARTED_JSON = /^\[(?:\{"type":"text","value":"\\n"\},)?\{"type":"element","tagName":"(?:table|ul|ol|blockquote)"/;

/** A streaming block without its settled parts: the same tree, drawn as any block is. */
export const withoutSettled = (block: ParsedBlock): ParsedBlock => (block.settled ? { key: block.key, json: block.json, nodes: block.nodes } : block);

/**
 * A streaming block as the finished answer holds it: without its settled parts, and a table large
 * enough with its body in parts, as the block converted whole is.
 */
export function finishedBlock(block: ParsedBlock): ParsedBlock {
  if (!block.settled) return block;
  if (block.nodes > BODY_PART_NODES * BODY_PARTS_FROM && PARTED_JSON.test(block.json.slice(0, 80))) {
    const made = inParts(JSON.parse(block.json) as HastContent[], block.nodes);
    if (made) return made;
  }
  if (block.nodes > LINE_PARTS_FROM && block.json.includes('"tagName":"code"')) {
    const made = inLines(JSON.parse(block.json) as HastContent[], block.nodes);
    if (made) return made;
  }
  return withoutSettled(block);
}

// A block of these elements with its long code's lines in blocks, when it is long enough to be
// sent so: each block read by the page as it draws it (the JSON of 2,000 highlighted lines, read
// at once, held the page for a few hundred milliseconds).
function inLines(all: HastContent[], nodes: number): ParsedBlock | null {
  const long = nodes > LINE_PARTS_FROM ? longestCode(all) : null;
  if (!long) return null;
  const { code, blocks } = long;
  const held = code.children;
  code.children = [linesStandIn(textLength(code))];
  const json = JSON.stringify(all, withoutPositions);
  code.children = held;
  const lines: LineParts = { json: [], nodes: [], keys: [] };
  for (const block of blocks) {
    const part = JSON.stringify(block, withoutPositions);
    lines.json.push(part);
    lines.nodes.push(countNodes(block));
    lines.keys.push(hash(part));
  }
  return { key: hash(`${json}\u0002${lines.keys.join("\u0002")}`), json, nodes, lines };
}

/** The nodes past which a block's long code is sent by its blocks of lines (fewer are read at once). */
const LINE_PARTS_FROM = 1000;

/**
 * A streaming list's items or table's body rows that can no longer change, converted once: the
 * JSON of what its element holds (the items and the line breaks between them, but the last), and
 * what they cost to draw. The rest of the block is converted on its own each time and put after
 * them.
 */
export interface ListHead {
  json: string;
  nodes: number;
  /**
   * The hash read over the block's JSON up to the head's end, for the text before the head it was
   * read with (for an inner head: since the head it stands in, read to `from`).
   */
  hashed?: { before: string; from?: HashState; state: HashState };
  /**
   * The settled part of the unit the head's rest begins with, drawn at that unit's start: a list's
   * open item's settled blocks (its `inner` then a code block's settled lines), or a quotation's
   * open code block's settled lines.
   */
  inner?: ListHead;
  /** The key of the head's first part: the block's identity while it grows. */
  id?: string;
  /** The parts the head was settled in, one a step, each its elements' JSON: drawn one by one (a code block's lines with the block). */
  parts?: { key: string; chars: number; nodes: number }[];
  /** A code block's settled lines (a text each step, drawn with the block: the texts before stay as they are drawn). */
  lines?: boolean;
}

const headMark = (level: number): HastText => ({ type: "text", value: `\uE003${level}` });
const isHeadMark = (node: ElementContent | undefined) => node?.type === "text" && node.value.startsWith("\uE003");
const jsonOf = (value: unknown) => JSON.stringify(value, withoutPositions);

// Where an inner head goes in the rest of the unit its head holds: a list's first item, or the
// code of the code block a list item or a quotation begins with.
function innerHolder(holder: Element): Element | undefined {
  const first = holder.children.find((c): c is Element => c.type === "element");
  if (!first) return undefined;
  if (holder.tagName === "ul" || holder.tagName === "ol") return first.tagName === "li" ? first : undefined;
  // (an item's rest that begins with the rest of a list it holds, that list's items)
  if (holder.tagName === "li" && (first.tagName === "ul" || first.tagName === "ol")) return first;
  // (a quotation's list, its items)
  if (holder.tagName === "blockquote" && (first.tagName === "ul" || first.tagName === "ol")) return first;
  if (first.tagName !== "pre") return undefined;
  return first.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
}

// A head's hash state read on over `json`.
const hashedOn = (head: ListHead, json: string): ListHead["hashed"] =>
  head.hashed && { before: head.hashed.before, from: head.hashed.from, state: hashOn(head.hashed.state, json) };

// Where a streaming block's settled part goes: a list's element, or a table's body (made when the
// rest of the table has no rows of its own yet, as the table converted whole holds it).
function headHolder(children: HastContent[]): Element | undefined {
  const first = children.find((c): c is Element => c.type === "element");
  if (first?.tagName === "ul" || first?.tagName === "ol" || first?.tagName === "blockquote") return first;
  if (first?.tagName === "pre") return first.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
  if (first?.tagName !== "table") return undefined;
  const isElement = (c: ElementContent, tag: string): c is Element => c.type === "element" && c.tagName === tag;
  const body = first.children.find((c) => isElement(c, "tbody")) as Element | undefined;
  if (body) return body;
  const at = first.children.findIndex((c) => isElement(c, "thead"));
  if (at === -1) return undefined;
  const made: Element = { type: "element", tagName: "tbody", properties: {}, children: [{ type: "text", value: "\n" }] };
  first.children.splice(at + 1, 0, { type: "text", value: "\n" }, made);
  return made;
}

/**
 * The items of `part` (a list, or a table's body rows after its header row) converted, and
 * `head`'s before them: the head of the block from then on. `depth` goes down the units the part
 * holds first (a list's first item, that item's first list, …) to the one whose children are
 * settled: the head at that depth grows, and the settled parts below it (of the unit the rest
 * began inside of) are settled whole with it.
 */
export function convertHead(part: RootContent, doc: DocumentState, head?: ListHead, depth: number | boolean = 0): ListHead | null {
  const level = typeof depth === "number" ? depth : depth ? 1 : 0;
  const root: Root = { type: "root", children: [part, ...referenced(part, doc)] };
  const hast = toHast(root, { allowDangerousHtml: true, handlers: handlersFor(doc) }) as HastRoot;
  transform(hast, doc);
  let element = headHolder(hast.children);
  for (let k = 0; k < level && element; k++) element = innerHolder(element);
  if (!element) return null;
  let base: ListHead | undefined = head;
  for (let k = 0; k < level; k++) base = base?.inner;
  // the settled parts of the open units the head's rest began with, now settled whole with it
  const below: { head: ListHead; mark: HastText }[] = [];
  let unit: Element | undefined = element;
  for (let h = base?.inner, k = 1; h; h = h.inner, k++) {
    unit = unit && innerHolder(unit);
    if (!h.json) continue;
    if (!unit) return null;
    const mark = headMark(k);
    unit.children.unshift(mark);
    below.push({ head: h, mark });
  }
  // the line break after the last item is the one the rest of the list begins with (one the
  // conversion put there, with no place in the text: a tight item's last line can end in a text
  // that is just a line break too, when what stood after it waits for its definition)
  const items = element.children;
  const last = items[items.length - 1];
  if (last?.type === "text" && last.value === "\n" && !last.position) items.pop();
  let nodes = items.reduce((n, c) => n + countNodes(c), 0);
  doc.nodes += nodes;
  let json = items.map(jsonOf).join(",");
  for (const { head: inner, mark } of below) {
    const markJson = jsonOf(mark);
    const at = json.indexOf(markJson);
    json = `${json.slice(0, at)}${inner.json}${json.slice(at + markJson.length)}`;
    // (its nodes were counted when it settled; the mark was counted as one text)
    nodes += inner.nodes - 1;
    doc.nodes -= 1;
  }
  // the head with its part at `level` made anew
  const within = (h: ListHead | undefined, k: number, made: ListHead): ListHead => (k === level ? made : { ...(h ?? { json: "", nodes: 0 }), inner: within(h?.inner, k + 1, made) });
  // (a quotation's settled part may draw nothing: a definition)
  if (base?.json && !json) return within(head, 0, base);
  const drawn = { key: hash(json), chars: json.length, nodes };
  const made: ListHead = !base?.json
    ? { json, nodes, id: drawn.key, parts: json ? [drawn] : [] }
    : { json: `${base.json},${json}`, nodes: base.nodes + nodes, hashed: hashedOn(base, `,${json}`), id: base.id, parts: [...(base.parts ?? []), drawn] };
  return within(head, 0, made);
}

/** The settled lines of a streaming code block (`value`, each line with its break), after `head`'s. */
export function textHead(value: string, doc: DocumentState, head?: ListHead): ListHead {
  const text: HastText = { type: "text", value };
  const nodes = countNodes(text);
  doc.nodes += nodes;
  const json = jsonOf(text);
  const drawn = { key: hash(json), chars: json.length, nodes };
  if (!head?.json) return { json, nodes, id: drawn.key, lines: true, parts: [drawn] };
  return { json: `${head.json},${json}`, nodes: head.nodes + nodes, hashed: hashedOn(head, `,${json}`), id: head.id, lines: true, parts: [...(head.parts ?? []), drawn] };
}

/**
 * A block's whole tree (a large table's body put back in its place, and a long code block's
 * lines, as the blocks of lines cut them).
 */
export function blockTree(block: ParsedBlock): HastContent[] {
  const all = JSON.parse(block.json) as HastContent[];
  if (block.body) partsHolderAt(all, block.body)!.children = block.body.json.flatMap((part) => JSON.parse(part) as ElementContent[]);
  if (block.lines) {
    const code = linesPath(all)!.at(-1)!;
    code.children = block.lines.json.flatMap((part) => (JSON.parse(part) as Element).children);
  }
  return all;
}

/**
 * The elements from the top of a tree down to the code that holds a stand-in for its lines (see
 * LineParts), the code last; null when there is none.
 */
export function linesPath(nodes: ReadonlyArray<HastContent | ElementContent>): Element[] | null {
  for (const node of nodes) {
    if (node.type !== "element") continue;
    if (node.tagName === "code" && node.children.length === 1 && node.children[0].type === "element" && node.children[0].tagName === LINES_TAG) return [node];
    const below = linesPath(node.children);
    if (below) return [node, ...below];
  }
  return null;
}

/** A block's characters, a large table's parts and a code block's lines with them (what keeping it costs). */
export const blockChars = (block: ParsedBlock) =>
  block.json.length + (block.body?.json.reduce((n, j) => n + j.length, 0) ?? 0) + (block.lines?.json.reduce((n, j) => n + j.length, 0) ?? 0);

// The definitions a node refers to, for its conversion.
function referenced(node: RootContent, doc: DocumentState): Definition[] {
  if (!doc.definitions.size) return [];
  const out = new Map<string, Definition>();
  const stack: Nodes[] = [node];
  while (stack.length) {
    const n = stack.pop()!;
    if (n.type === "linkReference" || n.type === "imageReference") {
      const id = n.identifier.toUpperCase();
      const def = doc.definitions.get(id);
      if (def) out.set(id, def);
    }
    if ("children" in n) stack.push(...n.children);
  }
  return [...out.values()];
}

/** Code blocks of a streaming answer still open: drawn without highlighting until they close. */
export const openCodes = new WeakSet<Code>();
const unhighlighted = new WeakSet<Element>();

function handlersFor(doc: DocumentState): Partial<Handlers> {
  const handlers = {
    // the notes are drawn in the section at the answer's end (notesBlock), never under the block
    // that happens to hold a note's definition (one in a list's item or a quotation)
    root(state: State, node: Root) {
      state.footnoteById.clear();
      return defaultHandlers.root(state, node);
    },
    code(state: State, node: Code) {
      const made = defaultHandlers.code(state, node);
      if (openCodes.has(node)) unhighlighted.add(made);
      return made;
    },
    // notes are numbered across the document, in the order of their first reference
    footnoteReference(state: State, node: FootnoteReference) {
      state.footnoteOrder = doc.noteOrder;
      state.footnoteCounts = doc.noteCounts;
      return defaultHandlers.footnoteReference(state, node);
    },
  };
  return handlers as unknown as Partial<Handlers>;
}

/**
 * One top-level node of the parsed (bounded and rewritten) document as its block, `doc` carrying
 * what the blocks share; null for a node that draws nothing (a definition). `mark` places the
 * placeholder of a formula on its way.
 */
export function convertNode(node: RootContent, doc: DocumentState, text: string, mark: "display" | "inline" | false = false, head?: ListHead): ParsedBlock[] {
  if (doc.nodes > MAX_ANSWER_NODES) return plainBlocks(sourceOf(node, text), doc);
  const root: Root = { type: "root", children: [node, ...referenced(node, doc)] };
  const hast = toHast(root, { allowDangerousHtml: true, handlers: handlersFor(doc) }) as HastRoot;
  transform(hast, doc);
  if (mark) placeFormulaMark(hast.children, mark === "display");
  // the rest of a streaming list or table, after the items or rows that were settled before (and
  // the settled blocks or lines of the unit it begins with, in that unit)
  const placed: { head: ListHead; mark: string }[] = [];
  let holder = head && headHolder(hast.children);
  for (let h = head, level = 0; h && holder; h = h.inner, level++) {
    if (level) holder = innerHolder(holder);
    if (!holder || !h.json) continue;
    const mark = headMark(level);
    holder.children.unshift(mark);
    placed.push({ head: h, mark: jsonOf(mark) });
  }
  if (placed.length) {
    const block = blockOf(hast.children, doc);
    if (!block) return [];
    // (the rest of a table large enough to be sent in parts is sent whole, as the table's head is)
    if (block.body) {
      block.json = jsonOf(blockTree(block));
      delete block.body;
    }
    let json = "";
    let at = 0;
    let state: HashState | undefined;
    const parts: SettledPart[] = [];
    const texts: SettledPart[] = [];
    let lines: { nodes: number } | undefined;
    for (const { head: h, mark } of placed) {
      const end = block.json.indexOf(mark, at);
      const before = block.json.slice(at, end);
      // the key the whole block's JSON has, read over each head once
      if (h.hashed?.before !== before || h.hashed.from !== state)
        h.hashed = { before, from: state, state: hashOn(hashOn(state ?? HASH_START, before), h.json) };
      state = h.hashed.state;
      json += before;
      let from = json.length;
      for (const { key, chars, nodes } of h.parts ?? []) {
        (h.lines ? texts : parts).push({ key, from, to: from + chars, nodes });
        from += chars + 1;
      }
      json += h.json;
      if (h.lines) lines = { nodes: h.nodes };
      // the mark counted as one text
      block.nodes += h.nodes - 1;
      doc.nodes -= 1;
      at = end + mark.length;
    }
    const after = block.json.slice(at);
    const id = placed.find((p) => p.head.id)?.head.id;
    const settled = id ? { id, parts, lines, texts } : undefined;
    // (a long code block's lines, sent apart, change the key as they change)
    const end = block.lines ? hashOn(hashOn(state!, after), `\u0002${block.lines.keys.join("\u0002")}`) : hashOn(state!, after);
    return [{ key: hashEnd(end), json: `${json}${after}`, nodes: block.nodes, settled, ...(block.lines ? { lines: block.lines } : {}) }];
  }
  const block = blockOf(hast.children, doc);
  return block ? [block] : [];
}

/** Plain text as blocks of its own. */
export function plainBlocks(text: string, doc: DocumentState): ParsedBlock[] {
  const out: ParsedBlock[] = [];
  for (const part of plainParts(text)) {
    const root: Root = { type: "root", children: [plainNode(part)] };
    const block = blockOf((toHast(root) as HastRoot).children, doc);
    if (block) out.push(block);
  }
  return out;
}

/** The section of notes at the document's end, as the blocks so far number them. */
export function notesBlock(doc: DocumentState): ParsedBlock[] {
  if (!doc.noteOrder.length || !doc.notes.size) return [];
  const notes = [...doc.notes.values()];
  const root: Root = { type: "root", children: [...notes] };
  for (const note of notes) root.children.push(...referenced(note, doc));
  const order = [...doc.noteOrder];
  const counts = new Map(doc.noteCounts);
  const hast = toHast(root, {
    allowDangerousHtml: true,
    handlers: {
      root(state: State, node: Root) {
        state.footnoteOrder = order;
        state.footnoteCounts = counts;
        return defaultHandlers.root(state, node);
      },
    } as unknown as Partial<Handlers>,
  }) as HastRoot;
  const section = hast.children[hast.children.length - 1];
  if (section?.type !== "element" || section.tagName !== "section") return [];
  transform({ type: "root", children: [section] }, doc.clone());
  const block = blockOf([section], doc);
  return block ? [block] : [];
}

/** The text the parser reads, and the rest past MAX_MARKDOWN_CHARS shown as plain text. */
export function splitAtLimit(text: string): [string, string] {
  if (text.length <= MAX_MARKDOWN_CHARS) return [text, ""];
  const cut = text.lastIndexOf("\n", MAX_MARKDOWN_CHARS);
  const at = cut > 0 ? cut : MAX_MARKDOWN_CHARS;
  return [text.slice(0, at), text.slice(at).replace(/^\n+/, "")];
}

/**
 * The finished answer as the parser reads it: bounded and rewritten, with the text past the
 * length bound as plain text and the notice of removed data at its end.
 */
export function answerTree(content: string, sources: ReadonlyArray<CitedSource>): { tree: Root; text: string } {
  const [markdown, rest] = splitAtLimit(content);
  const text = convertMath(markdown).text;
  const tree = parseMarkdown(text);
  finishTree(tree, text, rest, sources);
  return { tree, text };
}

function finishTree(tree: Root, text: string, rest: string, sources: ReadonlyArray<CitedSource>) {
  tree.children = tree.children.flatMap((node) => boundNode(node, text));
  const { removedData } = rewriteTree(tree, { sources, streaming: false });
  for (const part of plainParts(rest)) tree.children.push(plainNode(part));
  if (removedData) tree.children.push(dataNotice());
}

/**
 * The same for the renderer of a whole text: a plug-in of the Markdown processor. Given the
 * leaves and tables too costly to read (`costly`, from readable), it draws them as their source
 * in `original`.
 */
export function remarkAnswer({
  sources = [],
  rest = "",
  costly = [],
  original,
}: { sources?: ReadonlyArray<CitedSource>; rest?: string; costly?: ReadonlyArray<[number, number]>; original?: string } = {}) {
  return (tree: Root, file: VFile) => {
    const text = original ?? String(file.value);
    setCostlyPlain(tree, text, costly);
    finishTree(tree, text, rest, sources);
  };
}

/** The finished answer's blocks, parsed as one document. */
export function parseAnswer({ content, sources }: ParseRequest): ParsedBlock[] {
  const { tree, text } = answerTree(content, sources);
  const doc = new DocumentState();
  for (const node of tree.children) doc.define(node);
  const blocks: ParsedBlock[] = [];
  for (const node of tree.children) blocks.push(...convertNode(node, doc, text));
  blocks.push(...notesBlock(doc));
  return blocks;
}
