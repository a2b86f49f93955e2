// Paragraphs, headings, table cells and tables that cost the parser too much to be read as
// Markdown, found before the parse and shown as their own text.
//
// The parser reads a leaf block's text in time that grows with the square of the marks in it
// (emphasis and strikethrough it cannot pair, brackets, entities, code spans, tags, escapes and
// formulas: each is merged into, or looked back past, what was read before it): one paragraph of
// 40,000 entities took 23 s, the same count of `*e*` minutes. A leaf holding more than
// MAX_LEAF_MARKS marks is therefore shown as its own text. Such leaves are found by reading the
// document's blocks alone, its inline text taken as it stands (which costs in proportion to the
// text), and only when some run of lines between blank lines holds that many marks; their marks
// are then taken out of the text the parser reads, so the document around them is read as usual.
//
// So with a leaf's lines: the parser merges the words of each line into what it read of the leaf
// before (a paragraph of 32,000 short lines took 10 s), and on each line a paragraph goes on
// without its quotation's or list item's prefix (lazily) it looks back over the whole paragraph
// (a quotation continued so on 16,000 lines took 8 s). A paragraph of more than MAX_LEAF_LINES
// lines, or continued lazily on more than MAX_LAZY_LINES, is shown as its own text and read as one
// line. Such paragraphs are found from the lines alone (scanLines), since reading the blocks would
// cost as much; their lines are joined before the blocks are read.
//
// And with marks nested deep: the parser reads a leaf whose emphasis nests a hundred deep in time
// and memory that grow with the square of its depth, and holds what it read of every leaf of the
// document until its end (300 paragraphs nested 199 deep took the webview's worker 17 s and
// close to a gigabyte). Such a leaf is drawn as its own text anyway (MAX_INLINE_DEPTH). A leaf
// whose marks may nest that deep, as a quick pairing of their runs tells, is read in a first parse
// of the document with a few such leaves at a time (the others' marks taken out), and the leaves
// that do nest past the bound are then taken out of the text read as costly ones are: the same
// drawing, for a part of the memory.
//
// And with tables: the parser reads each cell as a text of its own, in time and memory that made
// a table of 1,000 columns and 150 rows cost 9 s and a gigabyte. A table past its bounds (columns
// by its delimiter row or any row, rows) is found from the lines, read with one cell a row (its
// cost then that of its lines) and shown as its source.
// before the parser is first used: its event list edited where it changes
import "./event-edits";
import { unified, type Processor } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import type { Nodes, Root } from "mdast";
import { VFile } from "vfile";
import { MAX_INLINE_DEPTH, MAX_LAZY_LINES, MAX_LEAF_LINES, MAX_LEAF_MARKS, MAX_TABLE_COLUMNS, MAX_TABLE_ROWS } from "./bounds";

// * _ ~ [ ] ! < & \ ` $: where the parser's inline constructs begin
const MARKS = new Uint8Array(128);
for (const c of "*_~[]!<&\\`$") MARKS[c.charCodeAt(0)] = 1;
// what stands for a mark in the text read: no construct begins with it, and it is one UTF-16 unit
const STAND_IN = "\uE000";

const isMark = (code: number) => code < 128 && MARKS[code] === 1;

/**
 * Whether some leaf block may hold more than `max` marks: whether, counting mark characters from
 * each blank line, each line that begins a list item and each heading (which end the leaf before
 * them), the count passes `max`. A leaf holds at most as many marks as mark characters.
 */
export function mayHoldCostlyLeaf(text: string, max = MAX_LEAF_MARKS): boolean {
  if (text.length <= max) return false;
  let marks = 0;
  for (let at = 0; at < text.length; ) {
    let end = text.indexOf("\n", at);
    if (end === -1) end = text.length;
    const begins = beginsLeaf(text, at, end);
    if (begins !== "no") marks = 0;
    for (let i = at; i < end; i++) if (isMark(text.charCodeAt(i)) && ++marks > max) return true;
    // a blank line and a heading end the leaf
    if (begins === "alone") marks = 0;
    at = end + 1;
  }
  return false;
}

// Whether the line text[at, end) begins a leaf block wherever it stands: a blank line or a
// heading ("alone": nothing after it continues it), or an item of a list that can interrupt a
// paragraph (a bullet, or "1." / "1)", with text after it), indented at most three columns so that
// no container can read it as a paragraph's continuation.
function beginsLeaf(text: string, at: number, end: number): "no" | "begins" | "alone" {
  let i = at;
  let column = 0;
  for (; i < end; i++) {
    const w = text.charCodeAt(i);
    if (w === 32) column += 1;
    else if (w === 9) column += 4 - (column % 4);
    else if (w !== 13) break;
  }
  if (i === end) return "alone";
  if (column > 3) return "no";
  const c = text.charCodeAt(i);
  let after = -1;
  if (c === 45 || c === 42 || c === 43) after = i + 1; // - * +
  else if (c === 49 && (text.charCodeAt(i + 1) === 46 || text.charCodeAt(i + 1) === 41)) after = i + 2; // 1. 1)
  else if (c === 35) {
    // # to ######, then a space or the line's end
    let j = i;
    while (j < end && text.charCodeAt(j) === 35) j++;
    return j - i <= 6 && (j === end || text.charCodeAt(j) === 32 || text.charCodeAt(j) === 9) ? "alone" : "no";
  }
  if (after === -1 || after >= end) return "no";
  const space = text.charCodeAt(after);
  if (space !== 32 && space !== 9) return "no";
  let k = after;
  while (k < end && (text.charCodeAt(k) === 32 || text.charCodeAt(k) === 9)) k++;
  return k < end && text.charCodeAt(k) !== 13 ? "begins" : "no";
}

// The document's blocks with their inline text as it stands: every construct of the inline text
// but the line ending turned off.
const INLINE = [
  "attention",
  "autolink",
  "characterEscape",
  "characterReference",
  "codeText",
  "emailAutolink",
  "gfmFootnoteCall",
  "gfmPotentialFootnoteCall",
  "hardBreakEscape",
  "htmlText",
  "labelEnd",
  "labelStartImage",
  "labelStartLink",
  "mathText",
  "protocolAutolink",
  "strikethrough",
  "tasklistCheck",
  "wwwAutolink",
];
let blocksOnly: ReturnType<typeof makeBlocksOnly> | null = null;
function makeBlocksOnly() {
  return unified()
    .use(remarkParse)
    .use(remarkGfm)
    .use(remarkMath)
    .use(function inlineOff(this: Processor) {
      const data = this.data() as { micromarkExtensions?: unknown[] };
      (data.micromarkExtensions ??= []).push({ disable: { null: INLINE } });
    });
}

const LEAVES = new Set(["paragraph", "heading", "tableCell"]);

const BACKTICK = 96;
const DOLLAR = 36;
const BACKSLASH = 92;

/**
 * The marks of text[start, end) as the parser tokenizes them (counting stops past `max`): a code
 * span or formula (a run of backticks or dollars closed by a run as long) is its two ends, what
 * it holds is not read for marks; an escape is one. Linear: the runs of each kind and length are
 * listed first, and each list is read forward once.
 */
export function marksIn(text: string, start: number, end: number, max = Infinity): number {
  const runs = new Map<string, number[]>();
  for (let i = start; i < end; ) {
    const c = text.charCodeAt(i);
    if (c !== BACKTICK && c !== DOLLAR) {
      i++;
      continue;
    }
    let j = i + 1;
    while (j < end && text.charCodeAt(j) === c) j++;
    const key = `${c}:${j - i}`;
    let list = runs.get(key);
    if (!list) runs.set(key, (list = []));
    list.push(i);
    i = j;
  }
  const next = new Map<string, number>();
  let marks = 0;
  for (let i = start; i < end && marks <= max; ) {
    const c = text.charCodeAt(i);
    if (c === BACKSLASH) {
      marks++;
      i += 2;
    } else if (c === BACKTICK || c === DOLLAR) {
      let j = i + 1;
      while (j < end && text.charCodeAt(j) === c) j++;
      const key = `${c}:${j - i}`;
      const list = runs.get(key)!;
      let k = next.get(key) ?? 0;
      while (k < list.length && list[k] < j) k++;
      next.set(key, k);
      if (k < list.length) {
        // the span and its closing run: two marks
        marks += 2;
        i = list[k] + (j - i);
        next.set(key, k + 1);
      } else {
        marks++;
        i = j;
      }
    } else {
      if (isMark(c)) marks++;
      i++;
    }
  }
  return marks;
}

// --- marks nested deep ----------------------------------------------------------------------------

const STAR = 42;
const UNDERSCORE = 95;
const TILDE = 126;
const isWhite = (c: number) => c === 32 || c === 9 || c === 10 || c === 13 || Number.isNaN(c);
const isWordChar = (c: number) => (c >= 48 && c <= 57) || ((c | 32) >= 97 && (c | 32) <= 122) || c > 127;

/**
 * How deeply the emphasis and strikethrough of text[start, end) may nest, from a quick pairing of
 * their runs: a run with no space after it may open, one with no space before it may close, and
 * a closing run pairs with the last open run of its character. Not the parser's reading (it
 * leaves out punctuation, links and the rule of three), only what tells which leaves to read
 * first; a blank line, when `blanks`, ends what was open.
 */
export function nestingIn(text: string, start: number, end: number, blanks = false): number {
  const open: [number[], number[], number[]] = [[], [], []];
  // the levels each run opens (by its index) and closes, as the pairing found them
  const opens: number[] = [];
  const closes: number[] = [];
  let runs = 0;
  let deepest = 0;
  let depth = 0;
  const settle = () => {
    // the depth along the runs read since the last settling, then nothing left open
    for (let r = 0; r < runs; r++) {
      depth -= closes[r] ?? 0;
      depth += opens[r] ?? 0;
      if (depth > deepest) deepest = depth;
    }
    depth = 0;
    runs = 0;
    opens.length = 0;
    closes.length = 0;
    open[0].length = open[1].length = open[2].length = 0;
  };
  for (let i = start; i < end; ) {
    const c = text.charCodeAt(i);
    if (blanks && c === 10) {
      let j = i + 1;
      while (j < end && (text.charCodeAt(j) === 32 || text.charCodeAt(j) === 9 || text.charCodeAt(j) === 13)) j++;
      if (j < end && text.charCodeAt(j) === 10) settle();
      i = j;
      continue;
    }
    if (c !== STAR && c !== UNDERSCORE && c !== TILDE) {
      i++;
      continue;
    }
    let j = i + 1;
    while (j < end && text.charCodeAt(j) === c) j++;
    const before = i > start ? text.charCodeAt(i - 1) : NaN;
    const after = j < end ? text.charCodeAt(j) : NaN;
    let opening = !isWhite(after);
    let closing = !isWhite(before);
    if (c === UNDERSCORE && opening && closing && isWordChar(before) && isWordChar(after)) opening = closing = false;
    const kind = c === STAR ? 0 : c === UNDERSCORE ? 1 : 2;
    const stack = open[kind];
    const run = runs++;
    let left = j - i;
    // pair with the open runs of this character, the last first
    if (closing && stack.length) {
      let remaining = left;
      while (remaining > 0 && stack.length) {
        const top = stack.length - 1;
        const opener = stack[top] >> 8;
        const had = stack[top] & 0xff;
        const used = c === TILDE ? had : Math.min(had, remaining);
        const levels = c === TILDE ? 1 : (used >> 1) + (used & 1);
        opens[opener] = (opens[opener] ?? 0) + levels;
        closes[run] = (closes[run] ?? 0) + levels;
        remaining -= c === TILDE ? remaining : used;
        if (had - used > 0 && c !== TILDE) stack[top] = (opener << 8) | (had - used);
        else stack.pop();
      }
      left = remaining;
    }
    if (opening && left > 0) stack.push((run << 8) | Math.min(left, 0xff));
    i = j;
  }
  settle();
  return deepest;
}

/** Leaves whose marks may nest this deep are read first, to find those that do nest past the bound. */
const DEEP_NESTING = MAX_INLINE_DEPTH >> 1;
/**
 * The characters of such leaves read in one first parse (the parser holds what it read of each
 * until its end): those that read the same alone, and those read within the document.
 */
const ALONE_CHARS_PER_READ = 8 * 1024;
const NESTED_CHARS_PER_READ = 48 * 1024;

/** The parse of a text: the document's tree as the answers' parser reads it. */
export type ParseText = (text: string) => Root;

const INLINE_CONTAINERS = new Set(["emphasis", "strong", "delete", "link", "linkReference"]);

// How deeply the emphasis, strikethrough and links of a parsed leaf nest.
function inlineDepth(leaf: Nodes): number {
  let deepest = 0;
  const stack: [Nodes, number][] = [[leaf, 0]];
  while (stack.length) {
    const [node, depth] = stack.pop()!;
    const d = INLINE_CONTAINERS.has(node.type) ? depth + 1 : depth;
    if (d > deepest) deepest = d;
    if ("children" in node) for (const c of node.children) stack.push([c, d]);
  }
  return deepest;
}

/** A leaf whose marks may nest deep: where it stands, and whether it reads the same alone. */
interface Nested {
  start: number;
  end: number;
  /**
   * A paragraph or heading of the document's own (in no list, quotation or note) without
   * brackets: nothing of the document around it (a container, a definition) changes its reading.
   */
  alone: boolean;
}

// The batches of `leaves` of at most `size` characters each (a larger leaf alone).
function batches<T extends Nested>(leaves: T[], size: number): T[][] {
  const out: T[][] = [];
  let batch: T[] = [];
  let held = 0;
  for (const leaf of leaves) {
    if (batch.length && held + leaf.end - leaf.start > size) {
      out.push(batch);
      batch = [];
      held = 0;
    }
    batch.push(leaf);
    held += leaf.end - leaf.start;
  }
  if (batch.length) out.push(batch);
  return out;
}

/**
 * Of the leaves `candidates` (not costly otherwise), those whose marks nest past MAX_INLINE_DEPTH
 * as `parse` reads them. Those that read the same alone are read a few at a time, as a text of
 * their own; the others within the document, with the marks of the other candidates (and of the
 * costly leaves, already out of `chars`) taken out.
 */
function nestedPastBound(text: string, chars: string[], candidates: Nested[], parse: ParseText): [number, number][] {
  const out: [number, number][] = [];
  for (const batch of batches(candidates.filter((c) => c.alone), ALONE_CHARS_PER_READ)) {
    const read = parse(batch.map((leaf) => text.slice(leaf.start, leaf.end)).join("\n\n"));
    // one leaf of the same kind for each, or nothing is known of them here
    if (read.children.length !== batch.length || read.children.some((c) => !LEAVES.has(c.type))) continue;
    batch.forEach((leaf, i) => {
      if (inlineDepth(read.children[i]) > MAX_INLINE_DEPTH) out.push([leaf.start, leaf.end]);
    });
  }
  const inDocument = candidates.filter((c) => !c.alone);
  if (!inDocument.length) return out;
  const blanked = [...chars];
  for (const { start, end } of candidates)
    for (let i = start; i < end; i++) if (isMark(chars[i].charCodeAt(0)) && chars[i] !== "\\") blanked[i] = STAND_IN;
  for (const batch of batches(inDocument, NESTED_CHARS_PER_READ)) {
    const read = [...blanked];
    for (const { start, end } of batch) for (let i = start; i < end; i++) read[i] = chars[i];
    const wanted = new Set(batch.map(({ start, end }) => `${start}:${end}`));
    const stack: Nodes[] = [parse(read.join(""))];
    while (stack.length) {
      const node = stack.pop()!;
      const start = node.position?.start.offset;
      const end = node.position?.end.offset;
      if (LEAVES.has(node.type)) {
        if (wanted.has(`${start}:${end}`) && inlineDepth(node) > MAX_INLINE_DEPTH) out.push([start!, end!]);
        continue;
      }
      if ("children" in node) for (const c of node.children) stack.push(c);
    }
  }
  return out;
}

// --- the text the parser reads ------------------------------------------------------------------

/** The text the parser reads, and the regions of it drawn as their own source. */
export interface Readable {
  /** The text as the parser reads it: as long as the original, each offset where it was. */
  text: string;
  /** Leaves and tables shown as their source, as [start, end] offsets. */
  costly: [number, number][];
}

const NEWLINE = 10;
const RETURN = 13;
const PIPE = 124;
const GT = 62;

interface LineInfo {
  start: number;
  /** The end of the line's text, before its line ending. */
  end: number;
  /** Where its content begins, past its quotation markers, list markers and indent. */
  content: number;
  /** The column its content begins at. */
  column: number;
  /** Quotation markers before its content. */
  quotes: number;
  /** Whether it begins a list item. */
  item: boolean;
}

const isSpace = (c: number) => c === 32 || c === 9;

// the end of a list item's marker at `i` (a bullet or a number, then a space or the line's end), or -1
function markerEnd(text: string, i: number, end: number): number {
  const c = text.charCodeAt(i);
  let j = i;
  if (c === 45 || c === 43 || c === 42) j = i + 1;
  else {
    while (j < end && j - i < 9 && text.charCodeAt(j) >= 48 && text.charCodeAt(j) <= 57) j++;
    if (j === i || j >= end || (text.charCodeAt(j) !== 46 && text.charCodeAt(j) !== 41)) return -1;
    j++;
  }
  if (j < end && !isSpace(text.charCodeAt(j))) return -1;
  if ((c === 45 || c === 42) && isBreak(text, i, end)) return -1;
  return j;
}

// whether text[i, end) is a thematic break: three or more of one of - * _, with spaces between
function isBreak(text: string, i: number, end: number): boolean {
  const c = text.charCodeAt(i);
  if (c !== 45 && c !== 42 && c !== 95) return false;
  let n = 0;
  for (let j = i; j < end; j++) {
    const d = text.charCodeAt(j);
    if (d === c) n++;
    else if (!isSpace(d)) return false;
  }
  return n >= 3;
}

function lineInfo(text: string, start: number, lineEnd: number): LineInfo {
  const end = lineEnd > start && text.charCodeAt(lineEnd - 1) === RETURN ? lineEnd - 1 : lineEnd;
  let i = start;
  let column = 0;
  let quotes = 0;
  let item = false;
  for (;;) {
    while (i < end && isSpace(text.charCodeAt(i))) {
      column += text.charCodeAt(i) === 9 ? 4 - (column % 4) : 1;
      i++;
    }
    if (i >= end) break;
    if (text.charCodeAt(i) === GT) {
      quotes++;
      column++;
      i++;
      continue;
    }
    const after = markerEnd(text, i, end);
    if (after === -1) break;
    item = true;
    column += after - i;
    i = after;
  }
  return { start, end, content: i, column, quotes, item };
}

type Kind = "text" | "heading" | "fence" | "break" | "setext" | "html" | "delimiter";

// what a line's content begins: a block that ends a paragraph, a table's delimiter row or text
function kindOf(text: string, line: LineInfo): Kind {
  const { content: i, end } = line;
  const c = text.charCodeAt(i);
  if (c === 35) {
    let j = i;
    while (j < end && text.charCodeAt(j) === 35) j++;
    if (j - i <= 6 && (j === end || isSpace(text.charCodeAt(j)))) return "heading";
  }
  if (c === 96 || c === 126 || c === 36) {
    let j = i;
    while (j < end && text.charCodeAt(j) === c) j++;
    // a backtick fence's info holds no backtick; a formula's none of its dollars
    if (j - i >= (c === 36 ? 2 : 3) && (c === 126 || text.indexOf(String.fromCharCode(c), j) === -1 || text.indexOf(String.fromCharCode(c), j) >= end)) return "fence";
  }
  if (isBreak(text, i, end)) return "break";
  if (c === 61 || c === 45) {
    let j = i;
    while (j < end && text.charCodeAt(j) === c) j++;
    while (j < end && isSpace(text.charCodeAt(j))) j++;
    if (j === end) return "setext";
  }
  if (c === 60) {
    const d = text.charCodeAt(i + 1);
    if (d === 33 || d === 47 || d === 63 || (d | 32) >= 97 && (d | 32) <= 122) return "html";
  }
  if (c === PIPE || c === 58 || c === 45) {
    let dash = false;
    let j = i;
    for (; j < end; j++) {
      const d = text.charCodeAt(j);
      if (d === 45) dash = true;
      else if (d !== PIPE && d !== 58 && !isSpace(d)) break;
    }
    if (j === end && dash) return "delimiter";
  }
  return "text";
}

// the unescaped pipes of text[from, end)
function pipesIn(text: string, from: number, end: number): number[] {
  const out: number[] = [];
  for (let i = from; i < end; i++) {
    const c = text.charCodeAt(i);
    if (c === BACKSLASH) i++;
    else if (c === PIPE) out.push(i);
  }
  return out;
}

// the cells of a table's row: its pipes, less one at its start and one at its end
function cellsOf(text: string, line: LineInfo): number {
  const pipes = pipesIn(text, line.content, line.end);
  if (!pipes.length) return 1;
  let last = line.end - 1;
  while (last > line.content && isSpace(text.charCodeAt(last))) last--;
  let cells = pipes.length + 1;
  if (pipes[0] === line.content) cells--;
  if (pipes[pipes.length - 1] === last && (pipes.length > 1 || pipes[0] !== line.content)) cells--;
  return cells;
}

export interface Table {
  header: LineInfo;
  delimiter: LineInfo;
  /** The header's line, counted from 1. */
  line: number;
  quotes: number;
  /** In a list item, the column its rows begin at or past (a row less indented is lazy: it ends the table). */
  column: number;
  columns: number;
  rows: number;
  widest: number;
  /** The end of its last row. */
  end: number;
  /** Its body rows: the start and end of each line. */
  lines: [number, number][];
}

interface Paragraph {
  quotes: number;
  column: number;
  /** Whether it stands in a list item (its lines then belong to it from its column on). */
  listed: boolean;
  lines: number;
  lazy: number;
  /** The line endings inside it. */
  breaks: number[];
  last: LineInfo;
}

/**
 * The tables past their bounds, and the line endings of paragraphs longer than their bound or
 * continued lazily past it: read from the lines alone, in time that grows with the text.
 * What a line is, is told by its start (a fence, a heading, a delimiter row...) and its prefix of
 * quotation and list markers; fenced code and HTML are passed over.
 */
function scanLines(text: string): { tables: Table[]; breaks: number[]; within: Table[] } {
  const tables: Table[] = [];
  const within: Table[] = [];
  const breaks: number[] = [];
  let fence: { char: number; length: number; quotes: number } | null = null;
  let html = false;
  let table: Table | null = null;
  let para: Paragraph | null = null;
  // the content column of the last list item begun: a paragraph begun at or past it stands in it
  let listColumn = 0;
  const endPara = () => {
    if (para) {
      if (para.lazy > MAX_LAZY_LINES || para.lines > MAX_LEAF_LINES) breaks.push(...para.breaks);
    }
    para = null;
  };
  const endTable = () => {
    if (table && (table.columns > MAX_TABLE_COLUMNS || table.widest > MAX_TABLE_COLUMNS || table.rows > MAX_TABLE_ROWS)) tables.push(table);
    else if (table) within.push(table);
    table = null;
  };
  let number = 0;
  for (let at = 0; at <= text.length; ) {
    let lineEnd = text.indexOf("\n", at);
    if (lineEnd === -1) lineEnd = text.length;
    const line = lineInfo(text, at, lineEnd);
    number++;
    const next = lineEnd + 1;
    const blank = line.content >= line.end;
    if (fence) {
      if (blank) {
        // a blank line ends a quotation, and the code in it
        if (fence.quotes > 0 && line.quotes === 0) fence = null;
        at = next;
        continue;
      }
      if (line.quotes >= fence.quotes) {
        let j = line.content;
        while (j < line.end && text.charCodeAt(j) === fence.char) j++;
        if (j - line.content >= fence.length) {
          while (j < line.end && isSpace(text.charCodeAt(j))) j++;
          if (j === line.end) fence = null;
        }
        at = next;
        continue;
      }
      fence = null;
    }
    if (blank) {
      endPara();
      endTable();
      html = false;
      at = next;
      continue;
    }
    if (html) {
      at = next;
      continue;
    }
    const kind = kindOf(text, line);
    if (table) {
      const t: Table = table;
      if (line.quotes === t.quotes && line.column >= t.column && !line.item && kind !== "heading" && kind !== "fence" && kind !== "break" && kind !== "html") {
        t.rows++;
        t.widest = Math.max(t.widest, cellsOf(text, line));
        t.end = line.end;
        t.lines.push([line.start, line.end]);
        at = next;
        continue;
      }
      endTable();
    }
    if (kind === "delimiter" && para) {
      const p: Paragraph = para;
      const header = p.last;
      const columns = cellsOf(text, line);
      if (header.quotes === line.quotes && cellsOf(text, header) === columns && (pipesIn(text, header.content, header.end).length || pipesIn(text, line.content, line.end).length)) {
        // the paragraph's last line is the table's head
        if (p.lines > 1) {
          p.breaks.pop();
          p.lines--;
          endPara();
        }
        para = null;
        table = { header, delimiter: line, line: number - 1, quotes: line.quotes, column: p.listed ? p.column : 0, columns, rows: 0, widest: columns, end: line.end, lines: [] };
        at = next;
        continue;
      }
    }
    if (kind === "fence") {
      endPara();
      let j = line.content;
      const char = text.charCodeAt(j);
      while (j < line.end && text.charCodeAt(j) === char) j++;
      fence = { char, length: j - line.content, quotes: line.quotes };
    } else if (kind === "html") {
      endPara();
      html = true;
    } else if (kind !== "text" && kind !== "delimiter") {
      endPara();
    } else if (para && !line.item && line.quotes <= para.quotes) {
      // a line of the paragraph: lazy when it lacks the quotation markers or the list item's indent
      const p: Paragraph = para;
      p.lines++;
      if (line.quotes < p.quotes || (p.listed && line.column < p.column)) p.lazy++;
      p.breaks.push(at - 1);
      p.last = line;
    } else {
      endPara();
      if (line.item) listColumn = line.column;
      else if (line.column < listColumn && line.quotes === 0) listColumn = 0;
      const listed = line.item || (listColumn > 0 && line.column >= listColumn);
      para = { quotes: line.quotes, column: line.column, listed, lines: 1, lazy: 0, breaks: [], last: line };
    }
    at = next;
  }
  endPara();
  endTable();
  return { tables, breaks, within };
}

/** The tables within their bounds, as found from the lines (see scanLines). */
export function tablesWithin(text: string): Table[] {
  return scanLines(text).within;
}

const replaceAt = (chars: string[], i: number, c: string) => {
  chars[i] = c;
};

// A table read with one cell to a row: its head and delimiter row keep their first pipe, the
// other pipes stand for nothing.
function reduceTable(text: string, chars: string[], table: Table) {
  const { header, delimiter } = table;
  const pipes = pipesIn(text, header.content, header.end);
  for (const p of pipes.slice(1)) replaceAt(chars, p, STAND_IN);
  const before = text.slice(header.content, pipes[0]).trim() !== "";
  const after = pipes.slice(1).length > 0 || text.slice(pipes[0] + 1, header.end).trim() !== "";
  const cells = (before ? 1 : 0) + (after ? 1 : 0);
  const n = delimiter.end - delimiter.content;
  const row = cells === 2 ? `-|${"-".repeat(Math.max(1, n - 2))}` : `|${"-".repeat(Math.max(1, n - 1))}`;
  for (let i = 0; i < n; i++) replaceAt(chars, delimiter.content + i, row[i]);
  for (let i = delimiter.end; i < table.end; i++) {
    const c = text.charCodeAt(i);
    if (c === BACKSLASH) i++;
    else if (c === PIPE) replaceAt(chars, i, STAND_IN);
  }
}

/**
 * The text as the parser reads it: the leaves and tables that would cost it too much found and
 * taken out (a leaf's marks and line endings, a table's cells but one a row), each still where it
 * was, to be drawn as its source. Given the parse the text is read with, the leaves whose marks
 * nest past MAX_INLINE_DEPTH are found and taken out too.
 */
export function readable(text: string, parse?: ParseText): Readable {
  const scan = scanLines(text);
  const marks = mayHoldCostlyLeaf(text);
  const deep = parse !== undefined && nestingIn(text, 0, text.length, true) >= DEEP_NESTING;
  if (!marks && !deep && !scan.tables.length && !scan.breaks.length) return { text, costly: [] };
  // the blocks are read with the long and lazy paragraphs' lines joined and the tables reduced:
  // what they cost then grows with the text
  const chars = text.split("");
  for (const b of scan.breaks) {
    replaceAt(chars, b, STAND_IN);
    if (b > 0 && text.charCodeAt(b - 1) === RETURN) replaceAt(chars, b - 1, STAND_IN);
  }
  for (const t of scan.tables) reduceTable(text, chars, t);
  blocksOnly ??= makeBlocksOnly();
  const tree = blocksOnly.parse(new VFile(chars.join(""))) as Root;
  const reduced = new Map(scan.tables.map((t) => [t.line, t]));
  const joined = [...scan.breaks].sort((a, b) => a - b);
  const joins = (start: number, end: number) => {
    // whether a joined line ending lies in [start, end)
    let lo = 0;
    let hi = joined.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (joined[mid] < start) lo = mid + 1;
      else hi = mid;
    }
    return lo < joined.length && joined[lo] < end;
  };
  const leaves: [number, number][] = [];
  const nested: Nested[] = [];
  const topLevel = new Set<Nodes>(tree.children);
  const tables: [number, number, Table][] = [];
  const stack: Nodes[] = [tree];
  while (stack.length) {
    const node = stack.pop()!;
    const start = node.position?.start.offset;
    const end = node.position?.end.offset;
    if (node.type === "table") {
      const t = reduced.get(node.position?.start.line ?? -1);
      if (t && start !== undefined && end !== undefined) {
        tables.push([start, end, t]);
        continue;
      }
    }
    if (LEAVES.has(node.type)) {
      if (start === undefined || end === undefined) continue;
      let lines = 1;
      for (let i = text.indexOf("\n", start); i !== -1 && i < end && lines <= MAX_LEAF_LINES; i = text.indexOf("\n", i + 1)) lines++;
      if (lines > MAX_LEAF_LINES || joins(start, end) || (end - start > MAX_LEAF_MARKS && marksIn(text, start, end, MAX_LEAF_MARKS) > MAX_LEAF_MARKS)) leaves.push([start, end]);
      else if (deep && nestingIn(text, start, end) >= DEEP_NESTING) {
        const source = text.slice(start, end);
        nested.push({ start, end, alone: node.type !== "tableCell" && topLevel.has(node) && !/[[\]]/.test(source) });
      }
      continue;
    }
    if ("children" in node) for (let i = node.children.length - 1; i >= 0; i--) stack.push(node.children[i]);
  }
  if (!leaves.length && !nested.length && !tables.length) return { text, costly: [] };
  // the parser reads the costly leaves without their marks and line endings, the costly tables
  // with one cell to a row
  const out = text.split("");
  const takeOut = ([start, end]: [number, number]) => {
    for (let i = start; i < end; i++) {
      const c = text.charCodeAt(i);
      // escapes stay: a table cell's \\| is the cell's own, not a column's border
      if ((isMark(c) && c !== BACKSLASH) || c === NEWLINE || c === RETURN) out[i] = STAND_IN;
    }
  };
  leaves.forEach(takeOut);
  for (const [, , t] of tables) reduceTable(text, out, t);
  if (nested.length) {
    nested.sort((a, b) => a.start - b.start);
    for (const leaf of nestedPastBound(text, out, nested, parse!)) {
      takeOut(leaf);
      leaves.push(leaf);
    }
    if (!leaves.length && !tables.length) return { text, costly: [] };
  }
  const costly: [number, number][] = [...leaves, ...tables.map(([start, end]) => [start, end] as [number, number])];
  costly.sort((a, b) => a[0] - b[0]);
  return { text: out.join(""), costly };
}
