// Paragraphs, headings and table cells that hold too many marks to be read as Markdown.
//
// The parser reads a leaf block's text in time that grows with the square of the marks in it
// (emphasis and strikethrough it cannot pair, brackets, entities, code spans, tags, escapes and
// formulas: each is merged into, or looked back past, what was read before it): one paragraph of
// 40,000 entities took 23 s, the same count of `*e*` minutes. A leaf holding more than
// MAX_LEAF_MARKS marks is therefore shown as its own text. Such leaves are found by reading the
// document's blocks alone, its inline text taken as it stands (which costs in proportion to the
// text), and only when some run of lines between blank lines holds that many marks; their marks
// are then taken out of the text the parser reads, so the document around them is read as usual.
import { unified, type Processor } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import type { Nodes, Root } from "mdast";
import { VFile } from "vfile";
import { MAX_LEAF_MARKS } from "./bounds";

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

/** The leaf blocks of the text that hold more than `max` marks, as [start, end] offsets. */
export function costlyLeaves(text: string, max = MAX_LEAF_MARKS): [number, number][] {
  if (!mayHoldCostlyLeaf(text, max)) return [];
  blocksOnly ??= makeBlocksOnly();
  const tree = blocksOnly.parse(new VFile(text)) as Root;
  const out: [number, number][] = [];
  const stack: Nodes[] = [tree];
  while (stack.length) {
    const node = stack.pop()!;
    if (LEAVES.has(node.type)) {
      const start = node.position?.start.offset;
      const end = node.position?.end.offset;
      if (start === undefined || end === undefined || end - start <= max) continue;
      if (marksIn(text, start, end, max) > max) out.push([start, end]);
      continue;
    }
    if ("children" in node) for (let i = node.children.length - 1; i >= 0; i--) stack.push(node.children[i]);
  }
  return out;
}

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

/** The text with the marks inside `ranges` taken out (each stood in for by one inert character). */
export function withoutMarks(text: string, ranges: ReadonlyArray<[number, number]>): string {
  let out = "";
  let at = 0;
  for (const [start, end] of ranges) {
    out += text.slice(at, start);
    let piece = "";
    let from = start;
    for (let i = start; i < end; i++) {
      const c = text.charCodeAt(i);
      // escapes stay: a table cell's \| is the cell's own, not a column's border
      if (isMark(c) && c !== 92) {
        piece += text.slice(from, i) + STAND_IN;
        from = i + 1;
      }
    }
    out += piece + text.slice(from, end);
    at = end;
  }
  return out + text.slice(at);
}
