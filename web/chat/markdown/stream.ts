// A streaming answer's blocks. The blocks before the last one that can still change are frozen:
// each step parses only the text after them (with the definitions they hold), so a step costs
// what the answer's unfinished tail costs, not the whole answer. A block is frozen once the block
// after it has begun on a line of its own: from then on nothing that arrives can change it, but
// for a definition of a label its prose used, which starts the parse over from the beginning.
//
// While a line arrives, what cannot be told yet is held back (a table row, a definition, a fence,
// an underline), and so is the text after a mark it opened a moment ago (emphasis, code, a
// formula, a link): a mark that has not closed within a short stretch, or by the end of its line,
// shows as the parse of the text so far shows it. A display formula still open becomes a quiet
// placeholder.
import type { Blockquote, Code, List, ListItem, Nodes, Root, RootContent, Table } from "mdast";
import type { CitedSource } from "../citations";
import {
  convertHead,
  convertMath,
  convertNode,
  DocumentState,
  textHead,
  FORMULA_MARK,
  boundNode,
  openCodes,
  hash,
  notesBlock,
  originalOffset,
  exactOriginal,
  finishedBlock,
  itemsBefore,
  parseAnswer,
  plainNode,
  parseMarkdown,
  plainBlocks,
  splitAtLimit,
  type ListHead,
  type ParseRequest,
  type ParsedBlock,
} from "./parse";
import { dataNotice, rewriteTree } from "./rewrite";
import { MAX_ANSWER_NODES, MAX_DEPTH, MAX_LIST_ITEMS, MAX_TABLE_ROWS, plainParts } from "./bounds";

/** An opened mark holds back what follows it for at most this many characters. */
export const HOLD_CHARS = 160;
/** A link whose target is arriving holds back for at most this many. */
export const HOLD_LINK_CHARS = 2_000;

/** What a streaming answer shows: its text up to what can be drawn, and whether a formula is on its way. */
export interface StreamingCut {
  text: string;
  /** A formula has begun and not yet ended: a placeholder stands for it. */
  formula: "display" | "inline" | null;
  /**
   * An inline formula that begins its line: the marks of its containers before it there (the
   * placeholder stands on that line, where the formula will, not at the end of the line before).
   */
  opensLine?: string;
}

// The marks of the containers a line begins with: quotations' and items' (an item's first line can
// open an item of its own, and so on down).
const CONTAINER_PREFIX = /^(?:[ \t>]*(?:[-+*]|\d{1,9}[.)])[ \t]+)*[ \t>]*/;
const TABLE_DELIMITER = /^\s*\|?\s*:?-+:?\s*(?:\|\s*:?-+:?\s*)*\|?\s*$/;

// The first character of the text's tail from which an inline mark is still open (emphasis,
// code, a formula, a link) and opened recently enough to hold back, or -1.
function openInlineFrom(line: string): number {
  const open: { mark: string; at: number }[] = [];
  let code: { size: number; at: number } | null = null;
  let target = -1; // a link whose target is still arriving
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (c === "\\" && !code) {
      i += 1;
      continue;
    }
    if (c === "`") {
      let j = i;
      while (line[j] === "`") j += 1;
      if (!code) code = { size: j - i, at: i };
      else if (code.size === j - i) code = null;
      i = j - 1;
      continue;
    }
    if (code) continue;
    if (c === "*" || c === "_" || c === "~") {
      let j = i;
      while (line[j] === c) j += 1;
      const mark = line.slice(i, j);
      const before = line[i - 1] ?? " ";
      const after = line[j] ?? ""; // at the end, what comes next may make it a mark
      const top = open.length ? open[open.length - 1] : null;
      if (top?.mark === mark && !/\s/.test(before)) open.pop();
      else if (!/\s/.test(after) && (c === "*" || /[\s\p{P}]/u.test(before)) && !(c === "~" && mark.length === 1 && after !== ""))
        open.push({ mark, at: i });
      i = j - 1;
      continue;
    }
    if (c === "$") {
      let j = i;
      while (line[j] === "$") j += 1;
      const mark = line.slice(i, j);
      const top = open.length ? open[open.length - 1] : null;
      if (top?.mark === mark) open.pop();
      else open.push({ mark, at: i });
      i = j - 1;
      continue;
    }
    if (c === "\n") {
      // a mark left open at the end of a line is read as the parse reads it (but a display
      // formula's opening)
      for (let k = open.length - 1; k >= 0; k--) if (open[k].mark !== "$$") open.splice(k, 1);
      continue;
    }
    if (c === "[") open.push({ mark: "[", at: i });
    else if (c === "]") {
      const k = open.map((o) => o.mark).lastIndexOf("[");
      if (k !== -1) {
        const at = open[k].at;
        open.length = k;
        if (line[i + 1] === "(") {
          let depth = 1;
          let j = i + 2;
          for (; j < line.length && depth > 0; j++) {
            if (line[j] === "\\") j += 1;
            else if (line[j] === "(") depth += 1;
            else if (line[j] === ")") depth -= 1;
          }
          if (depth > 0) {
            target = Math.min(at, ...open.map((o) => o.at));
            break;
          }
          i = j - 1;
        }
      }
    } else if (c === "<" && /[a-z/!]/i.test(line[i + 1] ?? "") && line.indexOf(">", i) === -1) {
      open.push({ mark: "<", at: i });
    }
  }
  let from = Infinity;
  if (target !== -1 && line.length - target <= HOLD_LINK_CHARS) from = target;
  for (const o of open) if (line.length - o.at <= HOLD_CHARS) from = Math.min(from, o.at);
  if (code && line.length - code.at <= HOLD_CHARS) from = Math.min(from, code.at);
  return from === Infinity ? -1 : from;
}

// The marks of the containers a line begins with, items in items too.
const CONTAINER_MARKS = /^[ \t>]*(?:(?:[-+*]|\d{1,9}[.)])[ \t]+)*/;

// The text without its last line where that line holds only the marks of its containers (the
// formula that follows them is shown as a placeholder), and without the white space at its end.
function withoutOpenLine(text: string): string {
  const start = text.lastIndexOf("\n") + 1;
  const line = text.slice(start);
  const prefix = CONTAINER_MARKS.exec(line)![0];
  return (prefix.length === line.length ? text.slice(0, start) : text).trimEnd();
}

// The innermost last block of a parsed text: what its last line belongs to.
function lastLeaf(tree: Root): Nodes | null {
  let node: Nodes | undefined = tree.children[tree.children.length - 1];
  while (node && (node.type === "list" || node.type === "listItem" || node.type === "blockquote" || node.type === "footnoteDefinition")) {
    const last: Nodes | undefined = node.children[node.children.length - 1];
    if (!last) break;
    node = last;
  }
  return node ?? null;
}

// Whether the parse reads the character at `offset` as part of a table's body row (so the
// table's delimiter row has come before it).
function inTableAt(tree: Root, offset: number): boolean {
  let nodes: Nodes[] = tree.children;
  for (;;) {
    const node = nodes.find((n) => (n.position?.start.offset ?? Infinity) <= offset && offset < (n.position?.end.offset ?? -Infinity));
    if (!node) return false;
    if (node.type === "table") return offset >= (node.children[1]?.position?.start.offset ?? Infinity);
    if (node.type !== "list" && node.type !== "listItem" && node.type !== "blockquote" && node.type !== "footnoteDefinition") return false;
    nodes = node.children;
  }
}

/**
 * The part of a streaming text that can be drawn now (see the top of this file). `tree` is the
 * text parsed, when the caller has it.
 */
export function streamingCut(text: string, tree: Root = parseMarkdown(text)): StreamingCut {
  const leaf = lastLeaf(tree);
  // code shows what it holds as it arrives
  if (leaf?.type === "code" && leaf.position?.end.offset === text.length) return { text, formula: null };
  if (leaf?.type === "math" && leaf.position?.start.offset !== undefined) {
    const source = text.slice(leaf.position.start.offset).trimEnd();
    const lines = source.split("\n");
    const closed = lines.length > 1 && /^\s*\${2,}\s*$/.test(lines[lines.length - 1]);
    if (!closed) return { text: withoutOpenLine(text.slice(0, leaf.position.start.offset)), formula: "display" };
  }

  // \[ … with no \] after it yet
  const display = text.lastIndexOf("\\[");
  if (display !== -1 && text[display - 1] !== "\\" && text.indexOf("\\]", display) === -1) {
    return { text: text.slice(0, display).replace(/\s+$/, ""), formula: "display" };
  }

  let end = text.length;
  const lineStart = text.lastIndexOf("\n") + 1;
  const tail = text.slice(lineStart);
  const prefix = CONTAINER_PREFIX.exec(tail)![0].length;
  const body = tail.slice(prefix);
  let formula: StreamingCut["formula"] = null;
  if (
    /^(?:\||\[[^\]]*(?:\]:.*|\])?$|<|`{1,2}$|`{3,}[^`]*$|~{1,2}$|~{3,}.*$|\$\$|[-=*_ ]+$)/.test(body) ||
    /^ {0,3}\[\^[^\]]*(?:\]:.*|\])?$/.test(body) ||
    (prefix > 0 && body === "")
  ) {
    end = lineStart;
  } else {
    const inlineAt = text.lastIndexOf("\\(");
    if (inlineAt >= lineStart && text.indexOf("\\)", inlineAt) === -1) {
      end = inlineAt;
      formula = "inline";
    } else {
      const blank = text.lastIndexOf("\n\n");
      let from = Math.min(blank === -1 ? 0 : blank + 2, lineStart);
      // (from the last block's start: what a code block before it holds opens no mark)
      const leafStart = leaf?.position?.start.offset;
      const leafLine = leafStart === undefined ? -1 : text.lastIndexOf("\n", leafStart - 1) + 1;
      if (leafLine <= lineStart) from = Math.max(from, leafLine);
      const codeEnd = leaf?.type === "code" ? (leaf.position?.end.offset ?? 0) : 0;
      if (codeEnd > from && codeEnd <= lineStart) from = codeEnd;
      const open = openInlineFrom(text.slice(from));
      if (open !== -1) {
        end = from + open;
        if (text[end] === "$") formula = "inline";
      }
    }
  }
  // half an entity
  const entity = /&#?[A-Za-z0-9]{0,31}$/.exec(text.slice(Math.max(lineStart, end - 40), end));
  if (entity) end -= entity[0].length;

  // a table's head is held back until its delimiter row has come, and what follows it with it
  // (a line the parse reads as a row of a table is no head)
  let shown = text.slice(0, end);
  const inTable = lineStart > 1 && inTableAt(tree, lineStart - 2);
  if (lineStart > 0 && !inTable) {
    const complete = text.slice(0, lineStart - 1);
    let at = complete.length;
    let line = complete.slice(complete.lastIndexOf("\n") + 1);
    if (line.includes("|")) {
      // back over the rows that are no delimiter row
      while (line.includes("|") && !TABLE_DELIMITER.test(line) && at > 0) {
        const start = complete.lastIndexOf("\n", at - 1);
        if (start === -1) {
          at = -1;
          break;
        }
        at = start;
        line = complete.slice(complete.lastIndexOf("\n", at - 1) + 1, at);
      }
      if (at <= 0 || !TABLE_DELIMITER.test(line)) {
        shown = complete.slice(0, Math.max(0, complete.lastIndexOf("\n")));
        formula = null;
      }
    }
  }
  const cutText = shown.replace(/[ \t]+$/, "");
  if (formula === "inline") {
    const before = text.slice(text.lastIndexOf("\n", end - 1) + 1, end);
    if (CONTAINER_PREFIX.exec(before)![0] === before) return { text: cutText, formula, opensLine: before };
  }
  return { text: cutText, formula };
}

// Bracketed labels of a text: what a definition arriving later would make a link or a note.
const LABEL = /\[\^?([^[\]\n]{1,999})\]/g;
const labelId = (label: string) => label.replace(/[\t\n\r ]+/g, " ").trim().toUpperCase();
// What a label's references are drawn with: its definition's target and title, and whether a note has it.
function definedAs(doc: DocumentState, id: string): string {
  const d = doc.definitions.get(id);
  return `${d ? `${d.url}\u0000${d.title ?? ""}` : "\u0001"}\u0002${doc.notes.has(id) ? "note" : ""}`;
}

const sourcesKey = (sources: ReadonlyArray<CitedSource>) => sources.map((s) => `${s.index ?? ""} ${s.url} ${s.title ?? ""}`).join("\u0002");

// A list, table, quotation or code block the frozen text ends inside of: its settled items, rows,
// blocks or lines, converted, and what the rest of it must be read and drawn with to be the one
// block the whole answer holds.
interface OpenBlock extends ListState {
  kind: "list" | "table" | "blockquote" | "code";
  head: ListHead;
  /** Items, body rows, blocks or lines in the head. */
  count: number;
  /** A table's header and delimiter lines, or a code block's opening line, read again before the rest. */
  prefix: string;
  /**
   * A quotation that begins with a list: the list's items in the head's inner part (`ordered`,
   * `start`, `loose`, `looseForGood` and `task` are that list's).
   */
  inList?: number;
  /**
   * The rest begins inside a code block still open, the list's only item's or the quotation's
   * only block (its settled lines the innermost head): `prefix` is its opening line.
   */
  inCode?: boolean;
  /**
   * The code block's settled lines, as its code holds them (each with its line break): the block
   * once closed is these and the rest's code, not read again from its start.
   */
  code?: string;
  /**
   * The rest begins inside a list the open item holds (and so on down): each such list's state,
   * as the list's own fields are the outer list's, outermost first.
   */
  levels?: ListLevel[];
}

/** What a list whose rest is still to come keeps of its settled items. */
interface ListState {
  /** Its settled items. */
  count: number;
  ordered: boolean;
  start: number | null | undefined;
  /** The list is loose (its items' text set apart as paragraphs). */
  loose: boolean;
  /**
   * The list is loose whatever its rest becomes: by its settled items, or a blank line before one
   * of the items after them (a formula that turns out not to close may yet take the rest's back).
   */
  looseForGood: boolean;
  /** Some item of the head has a check box. */
  task: boolean;
  /** The open item's check box, which its settled first block holds: its rest is drawn as a task item without one. */
  checked?: boolean | null;
}

/** A list inside the open item of the list above it, whose rest the rest of the answer begins with. */
interface ListLevel extends ListState {
  /** The rest begins inside its open item (its settled blocks drawn at the rest of that item's start). */
  inside: boolean;
}

/** Where the open item of a list is cut inside: the containers down to the cut and the units each settles. */
interface NestedCut {
  /** The list, its item, the list that item holds last, … (each the last of the one above it). */
  path: (List | ListItem)[];
  /** The units of each container before the one the path goes on with (or the rest begins with, the last). */
  cuts: number[];
  /** The markers the rest is read after again. */
  prefix: string;
}

const BREAK_LINE = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const fenced = (node: Nodes, text: string) => node.type === "code" && FENCE.test(text.slice(node.position?.start.offset ?? 0, node.position?.end.offset ?? 0));

// A code block's opening fence, its run of backticks or tildes captured (indented four columns, code
// that begins with a fence's marks).
const FENCE = /^ {0,3}(`{3,}|~{3,})/;

// Raw markup and indented code: after those the parser reads what follows differently from a
// text that starts there, so no block after them is frozen.
const readOnAfter = (b: { start: number; end: number; node: RootContent }, text: string) =>
  b.node.type === "html" || (b.node.type === "code" && !FENCE.test(text.slice(b.start, b.end)));

const ITEM_WITH_TEXT = /^[ \t]*(?:[-+*]|\d{1,9}[.)])[ \t]+\S/;
// A list item's marker line up to its first block (no tabs: the rest is read from that column).
const ITEM_MARKER = /^ {0,3}(?:[-+*]|\d{1,9}[.)]) {1,4}$/;
const BREAK_SO_FAR = /^[ \t]*(?:[-*_][ \t]*)+$/;
const itemLoose = (item: ListItem) => item.spread ?? item.children.length > 1;
const listLoose = (list: List) => !!list.spread || list.children.some(itemLoose);
const hasTask = (items: ListItem[]) => items.some((item) => typeof item.checked === "boolean");
const BLANK_IN_QUOTE = /\n[ \t>]*\n/;
// Whether the items of `list` before `to` make it loose, or a blank line after one of them.
function looseUpTo(list: List, to: number, text: string): boolean {
  for (let k = 0; k < to; k++) {
    if (itemLoose(list.children[k])) return true;
    const end = list.children[k].position?.end.offset;
    const next = list.children[k + 1]?.position?.start.offset;
    if (end !== undefined && next !== undefined && BLANK_IN_QUOTE.test(text.slice(end, next))) return true;
  }
  return false;
}

// Closed code blocks whose settled lines were put before their rest's (see closedCode): their
// source in the text read is their rest's only.
const joined = new WeakSet<Code>();

/**
 * A fenced code block still open (its closing line has not come): its lines arrive as they are,
 * each complete one settled. Drawn plain until it closes (highlighted then, at once): highlighting
 * the whole block again at each line cost a step what the block costs.
 */
export function openFence(node: Code, text: string): boolean {
  if (joined.has(node)) return false;
  const p = node.position;
  if (p?.start.offset === undefined || p.end.offset === undefined) return false;
  const lines = text.slice(p.start.offset, p.end.offset).split("\n");
  const fence = FENCE.exec(lines[0]);
  if (!fence) return false;
  if (lines.length < 2) return true;
  // closed, its code is the lines between its fences (each line of its source one of its code,
  // whatever marks of a quotation or a list's item stand before it)
  const last = lines[lines.length - 1].replace(/^[ \t>]*/, "");
  if (!new RegExp(`^${fence[1][0]}{${fence[1].length},}[ \\t]*$`).test(last)) return true;
  return node.value !== "" && node.value.split("\n").length !== lines.length - 2;
}

// The last leaf of a block, when it is a code block still open.
function openCodeIn(node: RootContent | undefined, text: string): Code | null {
  let n: Nodes | undefined = node;
  while (n && (n.type === "list" || n.type === "listItem" || n.type === "blockquote" || n.type === "footnoteDefinition")) n = n.children[n.children.length - 1];
  return n?.type === "code" && openFence(n, text) ? n : null;
}

// The code block a list's only item, or a quotation, holds as its only block.
function onlyCode(node: RootContent): Code | null {
  const inner = node.type === "list" && node.children.length === 1 ? node.children[0] : node.type === "blockquote" ? node : null;
  const code = inner?.children.length === 1 ? inner.children[0] : null;
  return code?.type === "code" ? code : null;
}

// The code block the rest begins inside of, when a closing fence has ended it since: it takes the
// lines settled before the rest's own, so it is the one block the whole answer holds, not read
// again from its start (the rest was read after its opening line again, so it closes as the
// whole block does). `opens`: where the rest's first line ends in the text read.
function closedCode(open: OpenBlock, first: RootContent | undefined, text: string, opens: number): Code | null {
  if (open.code === undefined || (open.kind !== "code" && !open.inCode)) return null;
  let node: Nodes | undefined = first;
  if (open.kind === "list") node = first?.type === "list" ? first.children[0]?.children[0] : undefined;
  else if (open.kind === "blockquote") node = first?.type === "blockquote" ? first.children[0] : undefined;
  const p = node?.position;
  if (node?.type !== "code" || p?.start.offset === undefined || p.end.offset === undefined || p.start.offset >= opens) return null;
  if (!fenced(node, text) || openFence(node, text)) return null;
  // (no line of its own after those settled: they end where its closing line begins)
  const none = node.value === "" && text.slice(p.start.offset, p.end.offset).split("\n").length === 2;
  node.value = none ? open.code.slice(0, -1) : open.code + node.value;
  joined.add(node);
  return node;
}

// A head without the settled lines of the code block its rest began inside of.
function withoutLines(head: ListHead): ListHead {
  if (!head.inner) return head;
  return { ...head, inner: head.inner.lines ? undefined : withoutLines(head.inner) };
}

/** `list`'s items from `from` to `to`, as a list of their own. */
function partOf(list: List, from: number, to: number): List {
  const children = list.children.slice(from, to);
  const start = children[0].position?.start;
  const end = children[children.length - 1].position?.end;
  return { ...list, children, position: start && end ? { start, end } : list.position };
}

/** The rest of a list read on its own, given what the items drawn before it make the whole list. */
function continuing(part: List, open: Pick<OpenBlock, "count" | "ordered" | "start" | "loose" | "task" | "checked">): List {
  part.start = open.ordered ? open.start : part.start;
  const first = part.children[0];
  if (typeof open.checked === "boolean" && first)
    part.children[0] = { ...first, checked: null, data: { ...first.data, hProperties: { ...first.data?.hProperties, className: ["task-list-item"] } } };
  if (open.loose) part.spread = true;
  const data: Record<string, unknown> = { ...part.data, itemsBefore: open.count };
  // the whole list is a list of tasks when any item of it is
  if (open.task && !hasTask(part.children)) data.hProperties = { className: ["contains-task-list"] };
  part.data = data;
  return part;
}

// The rest of a quotation that began with a list begins with the rest of that list, as loose as the
// whole list reads.
function quotedListFits(quote: Blockquote, open: OpenBlock): boolean {
  const list = quote.children[0];
  return list?.type === "list" && list.ordered === open.ordered && (listLoose(list) || open.looseForGood) === open.loose;
}

// The lists inside the rest's open item are the rest of those the frozen part ended inside of:
// each the first block of the item above it, as ordered and as loose as the whole of it reads, and
// no task item where the rest begins inside an item (its box would be text of a later block).
// They are then given what the items drawn before them make them.
function levelsFit(list: List, levels: ListLevel[]): boolean {
  const lists: List[] = [];
  let node = list;
  for (const level of levels) {
    const inner = node.children[0]?.children[0];
    if (inner?.type !== "list" || !!inner.ordered !== level.ordered || (listLoose(inner) || level.looseForGood) !== level.loose) return false;
    if (level.inside && typeof inner.children[0]?.checked === "boolean") return false;
    // (an item whose rest draws nothing now, a formula's opening line taken back, reads as it would alone)
    if (level.inside && !inner.children[0]?.children.length) return false;
    lists.push(inner);
    node = inner;
  }
  lists.forEach((l, k) => continuing(l, levels[k]));
  return true;
}

// Whether a blank line stands between an item's blocks before its block `to`: the item is loose
// whatever its rest becomes.
function blankBefore(item: ListItem, to: number, text: string): boolean {
  for (let c = 1; c <= to && c < item.children.length; c++) {
    const end = item.children[c - 1].position?.end.offset;
    const start = item.children[c].position?.start.offset;
    if (end !== undefined && start !== undefined && /\n[ \t]*\n/.test(text.slice(end, start))) return true;
  }
  return false;
}

// The units a nested cut settles at `depth` (see NestedCut), inside the containers above them
// (each holding only the one the path goes through, and as loose as it reads whole).
function pathPart(path: NestedCut["path"], depth: number, cut: number): List {
  const node = path[depth];
  let part = { ...node, children: node.children.slice(0, cut) } as List | ListItem;
  if (part.type === "list") part.spread = listLoose(node as List);
  for (let k = depth - 1; k >= 0; k--) {
    const above = path[k];
    // (an item above holds no box of its own here: its box is in its first block's part)
    part = above.type === "list" ? { ...above, spread: listLoose(above), children: [part as ListItem] } : { ...above, checked: null, children: [part as List] };
  }
  return part as List;
}

// The rest of a nested cut: each container from the unit the path goes on with, its lists given
// what the units settled before them make them.
function restOf(cut: NestedCut, levels: ListLevel[]): List {
  const { path, cuts } = cut;
  let part: List | ListItem | null = null;
  for (let k = cuts.length - 1; k >= 0; k--) {
    const node = path[k];
    const children = part ? [part] : node.children.slice(cuts[k]);
    const start = children[0]?.position?.start;
    const made = { ...node, children, position: start && node.position ? { ...node.position, start } : node.position } as List | ListItem;
    part = made.type === "list" ? continuing(made, levels[k / 2]) : made;
  }
  return part as List;
}

/** One streaming answer's view: its frozen blocks, and the state its tail is read with. */
export class StreamingView {
  /** `wholeBlocks`: a list or table is read whole each step, never cut inside (tests compare). */
  constructor(private readonly options: { wholeBlocks?: boolean } = {}) {}

  private raw = "";
  private sources = "";
  private stable = 0; // where the unfrozen tail starts in the text
  private frozen: ParsedBlock[] = [];
  private doc = new DocumentState();
  /** The labels the frozen prose used, and what they were drawn with (see definedAs). */
  private labels = new Map<string, string>();
  private notes: { key: string; blocks: ParsedBlock[] } | null = null;
  private open: OpenBlock | null = null;
  /**
   * Where the open block began, when that is a place its text can be read from again: what arrives
   * that no longer fits the block reads it again from there, not the answer from its beginning.
   */
  private opening: { stable: number; doc: DocumentState; frozen: number } | null = null;
  /** Some frozen block draws what the finished answer draws otherwise (a mark left out while it waits). */
  private unlike = false;
  /** Some frozen block's prose holds a citation marker: sources that change change it. */
  private cites = false;

  /** Blocks at the start of the last result that no later step changes. */
  get frozenCount(): number {
    return this.frozen.length;
  }

  /** Counts the times the view started over (its frozen blocks then changed). */
  generation = 0;

  private reset(sources: string) {
    this.generation += 1;
    this.raw = "";
    this.sources = sources;
    this.stable = 0;
    this.frozen = [];
    this.doc = new DocumentState();
    this.labels = new Map();
    this.notes = null;
    this.open = null;
    this.opening = null;
    this.unlike = false;
    this.cites = false;
  }

  // The open block read again from where it began, the blocks before it still frozen (the whole
  // answer, when where it began is not known): what arrives no longer fits it (a list turning
  // loose, a table past its bound, a code block ended by its container rather than its fence).
  private readAgain(key: string, content: string, sources: ReadonlyArray<CitedSource>): ParsedBlock[] {
    const at = this.opening;
    if (at && at.frozen === this.frozen.length && at.stable <= this.stable) {
      this.stable = at.stable;
      this.doc = at.doc;
      this.open = null;
      this.opening = null;
    } else this.reset(key);
    return this.step(content, sources);
  }

  /** The blocks of the answer as it stands. */
  step(content: string, sources: ReadonlyArray<CitedSource>): ParsedBlock[] {
    const key = sourcesKey(sources);
    if (key !== this.sources || !content.startsWith(this.raw)) this.reset(key);
    this.raw = content;
    const [markdown, rest] = splitAtLimit(content);
    if (this.stable > markdown.length) this.reset(key);

    const prefix = this.open?.prefix ?? "";
    const tailText = prefix + markdown.slice(this.stable);
    const uncut = parseMarkdown(tailText);
    const cut = streamingCut(tailText, uncut);
    const converted = convertMath(cut.text);
    let src = converted.text;
    // (an inline formula that begins its line after a definition, joined to that line, would make it a paragraph)
    if (cut.opensLine !== undefined) src = `${src.slice(0, src.lastIndexOf("\n") + 1)}${cut.opensLine}${FORMULA_MARK}`;
    else if (cut.formula) src = `${src.replace(/\s+$/, "")}${cut.formula === "display" ? "\n\n" : " "}${FORMULA_MARK}`;

    // the definitions of the frozen blocks, for the tail's references to find
    const stubs: string[] = [];
    for (const d of this.doc.definitions.values()) stubs.push(`[${d.label ?? d.identifier}]: x`);
    for (const d of this.doc.notes.values()) stubs.push(`[^${d.label ?? d.identifier}]: x`);
    const head = stubs.length ? `${stubs.join("\n")}\n\n` : "";
    const text = head + src;
    const tree = cut.text === tailText && !head && converted.text === tailText && !cut.formula ? uncut : parseMarkdown(text);

    const items = tree.children
      .filter((n) => (n.position?.start.offset ?? 0) >= head.length)
      .map((n) => ({ start: n.position!.start.offset!, end: n.position!.end.offset!, node: n, nodes: [n] as RootContent[] }));

    // the tail begins with the rest of the list or table the frozen text ends inside of
    let open = this.open;
    // (a code block it began inside of that has closed: the block, or what holds it, read on)
    if (open && this.doc.nodes <= MAX_ANSWER_NODES && closedCode(open, items[0]?.node, text, text.indexOf("\n", head.length)))
      open = open.kind === "code" ? null : { ...open, head: withoutLines(open.head), inCode: false, code: undefined };
    if (open) {
      const first = items[0]?.node;
      // a blank line between its items now makes the whole list loose, its settled items too (or
      // the rest is no longer what made them loose);
      // a table past its rows' bound is its source, its settled rows too
      const fits =
        open.kind === "list"
          ? first?.type === "list" &&
            first.ordered === open.ordered &&
            (listLoose(first) || open.looseForGood) === open.loose &&
            // an open item's rest is no task item (what reads as its box is text of a later block)
            !(open.head.inner && typeof first.children[0]?.checked === "boolean")
          : open.kind === "table"
            ? first?.type === "table" && open.count + first.children.length - 1 <= MAX_TABLE_ROWS
            : open.kind === "blockquote"
              ? first?.type === "blockquote" && (open.inList === undefined || quotedListFits(first, open))
              : first?.type === "code" && items.length === 1 && openFence(first, text);
      // (a code block the rest begins inside of is still open, and the last of the answer)
      const code = open.inCode && first && items.length === 1 ? onlyCode(first) : null;
      if (!fits || (open.inCode && !(code && openFence(code, text)))) return this.readAgain(key, content, sources);
      if (open.levels && !levelsFit(first as List, open.levels)) return this.readAgain(key, content, sources);
      if (first.type === "list") continuing(first, open);
      if (first.type === "blockquote" && open.inList !== undefined) continuing(first.children[0] as List, { ...open, count: open.inList, checked: null });
    }

    // frozen: the blocks before a block that has begun on a line of its own, after a blank line,
    // and not after indented code or raw markup (after those the parser reads what follows
    // differently from a text that starts there)
    let freeze = 0;
    for (let k = items.length - 1; k > 0 && !freeze; k--) {
      const before = items[k - 1];
      if (text.indexOf("\n", items[k].start) === -1) continue;
      if (!/\n[ \t]*\n/.test(text.slice(before.end, items[k].start))) continue;
      // (nor one read as indented code: a text that starts with it reads what follows otherwise)
      if (readOnAfter(before, text) || readOnAfter(items[k], text)) continue;
      freeze = k;
    }

    const removed: boolean[] = [];
    // what the finished answer would draw otherwise: a mark waiting for its definition, a citation
    const unlike: boolean[] = [];
    const cites: boolean[] = [];
    for (const item of items) {
      const root: Root = { type: "root", children: boundNode(item.node, text) };
      const rewrote = rewriteTree(root, { sources, streaming: true });
      removed.push(rewrote.removedData);
      unlike.push(rewrote.heldBack);
      cites.push(rewrote.cites);
      item.nodes = root.children;
    }
    // a code block still open is drawn plain (see openFence)
    const lastNodes = items[items.length - 1]?.nodes;
    const openCode = lastNodes && openCodeIn(lastNodes[lastNodes.length - 1], text);
    if (openCode) openCodes.add(openCode);
    // a bound made the rest of the block plain: so is all of it
    if (open && items[0].nodes[0]?.type !== open.kind) return this.readAgain(key, content, sources);

    // A long list is one block that grows to its end: its items before the last are settled
    // once the last has begun on a line of its own, and are frozen inside it. The list is then
    // the last block, with no block after it but one still read with it.
    let split = this.blockSplit(items, freeze, text, open);
    // where the tail starts from then on, in the text as it arrived (after the prefix): from the
    // start of its line, since what stands before a block's first mark (its indentation) is part
    // of it, or an item's rest from its content column. Nothing is frozen at a place the text
    // converted for its formulas cannot be told apart from the text that arrived.
    let tailAt = -1;
    const arrivedAt = (from: number, inItem: boolean) =>
      exactOriginal(converted, cut.text, (inItem ? from : Math.max(head.length, text.lastIndexOf("\n", from - 1) + 1)) - head.length);
    if (split) tailAt = arrivedAt(split.from, !!split.item || !!split.nested);
    if (tailAt === -1) split = null;
    if (!split && freeze) tailAt = arrivedAt(items[freeze].start, false);
    if (tailAt === -1) freeze = 0;

    const work = this.doc.clone();
    for (const item of items) item.nodes.forEach((n) => work.define(n));
    // a definition of a label the frozen prose used that now draws it otherwise (one arrived, or
    // changed, or what read as one no longer does) changes that prose: read everything again
    for (const [id, was] of this.labels) {
      if (definedAs(work, id) !== was) {
        this.reset(key);
        return this.step(content, sources);
      }
    }
    const blocks: ParsedBlock[] = [];
    let next: DocumentState | null = null;
    // the frozen text's definitions carry over, and what was counted in converting it
    const docAt = (upTo: number) => {
      const doc = work.clone();
      doc.definitions = new Map(this.doc.definitions);
      doc.notes = new Map(this.doc.notes);
      for (let j = 0; j < upTo; j++) items[j].nodes.forEach((n) => doc.define(n));
      return doc;
    };
    const carry = (upTo: number, also?: RootContent) => {
      next = docAt(upTo);
      if (also) next.define(also);
    };
    let opening: StreamingView["opening"] = null;
    const cutAt = split ? split.index : freeze;
    let opened: OpenBlock | null = null;
    for (let i = 0; i < items.length; i++) {
      if (i === cutAt && cutAt > 0 && !split) carry(cutAt);
      const mark = (k: number) => (i === items.length - 1 && k === items[i].nodes.length - 1 ? (cut.formula ?? false) : false);
      const before = i === 0 && open ? open.head : undefined;
      if (split && i === split.index) {
        // where the block begins: the tail's start, or the place the blocks before it freeze at
        const begins = before ? -1 : i === 0 ? prefix.length : i === freeze ? arrivedAt(items[i].start, false) : -1;
        if (before) opening = this.opening;
        else if (begins !== -1) opening = { stable: this.stable + begins - prefix.length, doc: i === 0 ? this.doc : docAt(i), frozen: this.frozen.length + blocks.length };
        for (const b of blocks) this.frozen.push(b);
        blocks.length = 0;
        const block = items[i].nodes[0] as List | Table | Blockquote | Code;
        const settledFrom = (kind: OpenBlock["kind"], settled: ListHead, count: number, prefix = ""): OpenBlock => ({
          kind,
          head: settled,
          count: (before ? open!.count : 0) + count,
          prefix,
          ordered: false,
          start: null,
          loose: false,
          looseForGood: false,
          task: false,
        });
        if (split.code && (block.type === "blockquote" || block.type === "list")) {
          // the complete lines of the code block still open that a quotation or a list's item
          // holds, drawn inside it (the rest is read after its opening line again)
          const code = onlyCode(block)!;
          const lines = code.value.split("\n");
          const outer = before ?? { json: "", nodes: 0 };
          const item = block.type === "list" ? (outer.inner ?? { json: "", nodes: 0 }) : null;
          const chunk = `${lines.slice(0, split.at).join("\n")}\n`;
          const settledLines = textHead(chunk, work, (item ?? outer).inner);
          const settled: ListHead = item ? { ...outer, inner: { ...item, inner: settledLines } } : { ...outer, inner: settledLines };
          carry(i);
          opened = {
            kind: block.type,
            head: settled,
            count: before ? open!.count : 0,
            prefix: split.code.prefix,
            ordered: block.type === "list" && !!block.ordered,
            start: block.type === "list" ? block.start : null,
            loose: block.type === "list" && ((!!before && open!.loose) || listLoose(block)),
            looseForGood: !!before && open!.looseForGood,
            task: !!before && open!.task,
            checked: before ? open!.checked : null,
            inCode: true,
            code: !before || !open!.inCode ? chunk : open!.code === undefined ? undefined : open!.code + chunk,
          };
          const restCode: Code = { ...code, value: lines.slice(split.at).join("\n") };
          openCodes.add(restCode);
          const rest: List | Blockquote =
            block.type === "list" ? continuing({ ...block, children: [{ ...block.children[0], children: [restCode] }] }, opened) : { ...block, children: [restCode] };
          blocks.push(...convertNode(rest, work, text, false, settled));
        } else if (block.type === "blockquote" && split.quotedList) {
          // the items of the list a quotation holds before its last, drawn inside it (the rest is
          // read as a quotation of its own, from that item's line)
          const list = block.children[0] as List;
          const listPart = partOf(list, 0, split.at);
          listPart.spread = listLoose(list);
          const headPart: Blockquote = { ...block, children: [listPart] };
          const settled = convertHead(headPart, work, before, true);
          if (removed[i]) work.removedData = true;
          carry(i, headPart);
          const inList = !!before && open!.inList !== undefined;
          opened = {
            kind: "blockquote",
            head: settled!,
            count: before ? open!.count : 0,
            prefix: "",
            ordered: !!list.ordered,
            start: list.start,
            loose: listLoose(list),
            looseForGood: (inList && open!.looseForGood) || looseUpTo(list, split.at, text),
            task: (inList && open!.task) || hasTask(listPart.children),
            inList: (inList ? open!.inList! : 0) + split.at,
          };
          const restList = continuing(partOf(list, split.at, list.children.length), { ...opened, count: opened.inList!, checked: null });
          blocks.push(...convertNode({ ...block, children: [restList], position: restList.position }, work, text, mark(0), settled!));
        } else if (block.type === "blockquote") {
          // the quotation's blocks before its last, drawn inside it (the rest is read as a quotation of its own)
          const headPart: Blockquote = { ...block, children: block.children.slice(0, split.at) };
          const settled = convertHead(headPart, work, before);
          if (removed[i]) work.removedData = true;
          carry(i, headPart);
          opened = settledFrom("blockquote", settled!, split.at);
          const rest = block.children.slice(split.at);
          const start = rest[0].position?.start;
          blocks.push(...convertNode({ ...block, children: rest, position: start && block.position ? { ...block.position, start } : block.position }, work, text, mark(0), settled!));
        } else if (block.type === "code") {
          // the complete lines of a code block still open (the rest is read after its opening line again)
          const lines = block.value.split("\n");
          const chunk = `${lines.slice(0, split.at).join("\n")}\n`;
          const settled = textHead(chunk, work, before);
          carry(i);
          const opening = text.slice(text.lastIndexOf("\n", items[i].start - 1) + 1, text.indexOf("\n", items[i].start) + 1);
          opened = settledFrom("code", settled, split.at, before ? open!.prefix : opening);
          opened.code = !before ? chunk : open!.code === undefined ? undefined : open!.code + chunk;
          const rest: Code = { ...block, value: lines.slice(split.at).join("\n") };
          openCodes.add(rest);
          blocks.push(...convertNode(rest, work, text, false, settled));
        } else if (block.type === "list" && split.nested) {
          // the blocks and items settled inside the list's open item, at each depth, drawn at the
          // start of the rest of the unit above them (the rest is read after the markers of the
          // items it is inside of again)
          const cutIn = split.nested;
          const { path, cuts } = cutIn;
          const depth = cuts.length - 1;
          const was = (k: number) => (!before ? undefined : k === 0 ? open! : open!.levels?.[k / 2 - 1]);
          const wasInside = (k: number) => (k === 0 ? !!open?.head.inner : !!open?.levels?.[k / 2 - 1]?.inside);
          // whether the list at an even depth is the rest of the one the frozen part ended inside of
          const same: boolean[] = [!!before];
          for (let k = 2; k <= depth; k += 2)
            same[k] = same[k - 2] && wasInside(k - 2) && !!was(k) && path[k - 1] === path[k - 2].children[0] && path[k] === path[k - 1].children[0];
          let settled = before;
          const parts: List[] = [];
          for (let k = 0; k <= depth; k++) {
            if (!cuts[k]) continue;
            const part = pathPart(path, k, cuts[k]);
            parts.push(part);
            settled = convertHead(part, work, settled, k)!;
          }
          if (removed[i]) work.removedData = true;
          carry(i);
          for (const part of parts) (next as DocumentState | null)?.define(part);
          const lists = depth % 2 === 0 ? depth : depth - 1;
          const levels: ListLevel[] = [];
          for (let k = 0; k <= lists; k += 2) {
            const list = path[k] as List;
            const prev = same[k] ? was(k) : undefined;
            const inside = k < lists || depth % 2 === 1;
            const item = inside ? (path[k + 1] as ListItem) : undefined;
            const sameItem = !!prev && wasInside(k) && item === list.children[0];
            const checked = !item ? null : sameItem ? (prev!.checked ?? null) : typeof item.checked === "boolean" ? item.checked : null;
            levels.push({
              count: (prev?.count ?? 0) + cuts[k],
              ordered: !!list.ordered,
              start: list.start,
              loose: listLoose(list),
              looseForGood: !!prev?.looseForGood || looseUpTo(list, cuts[k], text) || (!!item && blankBefore(item, cuts[k + 1], text)),
              task: !!prev?.task || hasTask(list.children.slice(0, cuts[k])) || typeof checked === "boolean",
              checked,
              inside,
            });
          }
          const [top, ...deeper] = levels;
          opened = {
            kind: "list",
            head: settled ?? { json: "", nodes: 0 },
            count: top.count,
            prefix: cutIn.prefix,
            ordered: top.ordered,
            start: top.start,
            loose: top.loose,
            looseForGood: top.looseForGood,
            task: top.task,
            checked: top.checked,
            levels: deeper.length ? deeper : undefined,
          };
          blocks.push(...convertNode(restOf(cutIn, levels), work, text, mark(0), opened.head));
        } else if (block.type === "list" && split.item) {
          // the blocks of the list's open item before its last, drawn inside it (the rest is read
          // after the item's marker again)
          const item = block.children[0];
          const holding = (children: ListItem["children"]): List => ({ ...block, spread: true, children: [{ ...item, spread: true, children }] });
          const headPart = holding(item.children.slice(0, split.at));
          const settled = convertHead(headPart, work, before, true);
          if (removed[i]) work.removedData = true;
          carry(i, headPart);
          opened = {
            kind: "list",
            head: settled!,
            count: before ? open!.count : 0,
            prefix: split.item.prefix,
            ordered: !!block.ordered,
            start: block.start,
            loose: true,
            looseForGood: true,
            checked: typeof item.checked === "boolean" ? item.checked : before ? open!.checked : null,
            task: false,
          };
          opened.task = (!!before && open!.task) || typeof opened.checked === "boolean";
          const rest = item.children.slice(split.at);
          const start = rest[0].position?.start;
          const restItem: ListItem = { ...item, children: rest, position: start && item.position ? { ...item.position, start } : item.position };
          blocks.push(...convertNode(continuing({ ...block, children: [restItem] }, opened), work, text, mark(0), settled!));
        } else if (block.type === "list") {
          const headPart = partOf(block, 0, split.at);
          // its items are loose when any item of the whole list is
          headPart.spread = listLoose(block);
          const settled = convertHead(headPart, work, before);
          if (removed[i]) work.removedData = true;
          carry(i, headPart);
          opened = {
            kind: "list",
            head: settled!,
            count: (before ? open!.count : 0) + split.at,
            prefix: "",
            ordered: !!block.ordered,
            start: block.start,
            loose: listLoose(block),
            looseForGood: (!!before && open!.looseForGood) || looseUpTo(block, split.at, text),
            task: (!!before && open!.task) || hasTask(headPart.children),
          };
          blocks.push(...convertNode(continuing(partOf(block, split.at, block.children.length), opened), work, text, mark(0), settled!));
        } else {
          // the body rows before the last, under the header row (the rest is read with it again)
          const [header, ...rows] = block.children;
          const headPart: Table = { ...block, children: [header, ...rows.slice(0, split.at - 1)] };
          const settled = convertHead(headPart, work, before);
          if (removed[i]) work.removedData = true;
          carry(i, headPart);
          // the header and delimiter lines as they arrived (before their formulas were converted)
          const lineOf = (at: number) => text.lastIndexOf("\n", at - 1) + 1;
          const original = (at: number) => originalOffset(converted, at - head.length);
          opened = {
            kind: "table",
            head: settled!,
            count: (before ? open!.count : 0) + split.at - 1,
            prefix: before ? open!.prefix : cut.text.slice(original(lineOf(items[i].start)), original(lineOf(rows[0].position!.start.offset!))),
            ordered: false,
            start: null,
            loose: false,
            looseForGood: false,
            task: false,
          };
          blocks.push(...convertNode({ ...block, children: [header, ...rows.slice(split.at - 1)] }, work, text, mark(0), settled!));
        }
        continue;
      }
      items[i].nodes.forEach((n, k) => blocks.push(...convertNode(n, work, text, mark(k), k === 0 ? before : undefined)));
      if (removed[i]) work.removedData = true;
      if (!split && i === freeze - 1) {
        for (const b of blocks) this.frozen.push(b);
        blocks.length = 0;
      }
    }
    if (next) {
      for (let j = 0; j < cutAt + (split ? 1 : 0); j++) {
        if (unlike[j]) this.unlike = true;
        if (cites[j]) this.cites = true;
      }
      const labelsOf = (from: number, to: number) => {
        for (const m of text.slice(from, to).matchAll(LABEL)) {
          const id = labelId(m[1]);
          if (!this.labels.has(id)) this.labels.set(id, definedAs(work, id));
        }
      };
      for (let j = 0; j < cutAt; j++) labelsOf(items[j].start, items[j].end);
      // where the tail starts from now on
      if (split) {
        if (opened?.kind !== "code" && !opened?.inCode) labelsOf(items[split.index].start, split.from);
        this.open = opened;
        this.opening = opened ? opening : null;
      } else {
        this.open = null;
        this.opening = null;
      }
      this.doc = next;
      // (the tail was read after the prefix, which is not in the answer's text)
      this.stable += tailAt - prefix.length;
    }

    const out = [...this.frozen, ...blocks];
    if (work.removedData) out.push(...convertNode(dataNotice(), work, ""));
    if (rest) out.push(...plainBlocks(rest, work));
    out.push(...this.notesOf(work, text));
    return out;
  }

  /**
   * The finished answer's blocks, exactly as reading it as one document gives them: the frozen
   * blocks as they are (they are what that reading gives for them) and the rest read as the
   * finished answer reads it, from where the block still open began. The whole answer is read
   * again where the end changes a frozen block: a definition or note of a label its prose used, a
   * mark it left out while waiting for one, or sources its citations name. `kept` counts the
   * frozen blocks at its start, each the same tree and key as before. The view starts over after.
   */
  finish(content: string, sources: ReadonlyArray<CitedSource>): { blocks: ParsedBlock[]; kept: number } {
    const key = sourcesKey(sources);
    const [markdown, rest] = splitAtLimit(content);
    let stable = this.stable;
    let doc = this.doc;
    if (this.open) {
      const at = this.opening;
      if (at && at.frozen === this.frozen.length && at.stable <= this.stable) {
        stable = at.stable;
        doc = at.doc;
      } else stable = -1;
    }
    const fits = stable > 0 && this.frozen.length > 0 && content.startsWith(this.raw) && stable <= markdown.length && !this.unlike && (key === this.sources || !this.cites);
    const frozen = this.frozen;
    const labels = this.labels;
    this.reset(key);
    const whole = () => ({ blocks: parseAnswer({ content, sources, streaming: false }), kept: 0 });
    if (!fits) return whole();

    // the definitions of the frozen blocks, for the rest's references to find
    const src = convertMath(markdown.slice(stable)).text;
    const stubs: string[] = [];
    for (const d of doc.definitions.values()) stubs.push(`[${d.label ?? d.identifier}]: x`);
    for (const d of doc.notes.values()) stubs.push(`[^${d.label ?? d.identifier}]: x`);
    const head = stubs.length ? `${stubs.join("\n")}\n\n` : "";
    const text = head + src;
    const tree: Root = { type: "root", children: [] };
    for (const node of parseMarkdown(text).children) if ((node.position?.start.offset ?? 0) >= head.length) tree.children.push(...boundNode(node, text));
    const { removedData } = rewriteTree(tree, { sources, streaming: false });
    for (const part of plainParts(rest)) tree.children.push(plainNode(part));
    const work = doc.clone();
    if (removedData || work.removedData) tree.children.push(dataNotice());
    for (const node of tree.children) work.define(node);
    // a label the frozen prose used that the end defines otherwise
    for (const [id, was] of labels) if (definedAs(work, id) !== was) return whole();

    const blocks = frozen.map(finishedBlock);
    let kept = 0;
    while (kept < frozen.length && blocks[kept].key === frozen[kept].key) kept += 1;
    for (const node of tree.children) blocks.push(...convertNode(node, work, text));
    blocks.push(...notesBlock(work));
    return { blocks, kept };
  }

  // Where the last block, a list or a table, can be cut before its last item or row: that item
  // or row has begun on a line of its own (so nothing that arrives can make it, or what stands
  // before it, read otherwise), and the blocks before it can be frozen with it. `at` is the
  // index of that item, or row (the header row being 0).
  private blockSplit(
    items: { start: number; end: number; node: RootContent; nodes: RootContent[] }[],
    freeze: number,
    text: string,
    open: OpenBlock | null,
  ): { index: number; at: number; from: number; item?: { prefix: string }; code?: { prefix: string }; quotedList?: boolean; nested?: NestedCut } | null {
    const index = items.length - 1;
    if (this.options.wholeBlocks || index < 0 || index < freeze) return null;
    const [block, ...more] = items[index].nodes;
    if (more.length || block?.type !== items[index].node.type) return null;
    const before = index === 0 && open ? open.count : 0;
    if (block.type === "table") {
      const at = block.children.length - 1;
      const from = block.children[at]?.position?.start.offset;
      if (at < 2 || from === undefined || before + at > MAX_TABLE_ROWS) return null;
      return this.afterFreezable(items, freeze, index, text) ? { index, at, from } : null;
    }
    if (block.type === "blockquote") {
      // its last block has begun on a line of its own, after a blank line, and what stands before
      // it is no raw markup or indented code
      const at = block.children.length - 1;
      const last = block.children[at];
      const from = last?.position?.start.offset;
      const prev = block.children[at - 1];
      if (at === 0 && last?.type === "list") {
        // a list it holds alone: before its last item, begun on a line of its own (the rest is
        // read from that line, the quotation's marks before it)
        const k = last.children.length - 1;
        const item = last.children[k]?.position?.start.offset;
        const listBefore = index === 0 && open?.kind === "blockquote" ? (open.inList ?? 0) : 0;
        if (k < 1 || item === undefined || (index === 0 && open?.head.inner && open.inList === undefined)) return null;
        // (on its first line still, once its marker is followed by text no more of the line makes a break)
        const line = text.slice(item);
        if (text.indexOf("\n", item) === -1 && (!ITEM_WITH_TEXT.test(line) || BREAK_SO_FAR.test(line))) return null;
        if (listBefore + k >= MAX_LIST_ITEMS) return null;
        return this.afterFreezable(items, freeze, index, text) ? { index, at: k, from: item, quotedList: true } : null;
      }
      if (at === 0) {
        const code = onlyCode(block);
        const lines = code && this.codeSplit(code, text, true);
        return lines && this.afterFreezable(items, freeze, index, text) ? { index, ...lines } : null;
      }
      if (at < 1 || from === undefined || prev?.position?.end.offset === undefined || prev.position.start.offset === undefined) return null;
      if (text.indexOf("\n", from) === -1 || !BLANK_IN_QUOTE.test(text.slice(prev.position.end.offset, from))) return null;
      if (readOnAfter({ start: prev.position.start.offset, end: prev.position.end.offset, node: prev as RootContent }, text)) return null;
      return this.afterFreezable(items, freeze, index, text) ? { index, at, from } : null;
    }
    if (block.type === "code") {
      // the complete lines of a fenced block still open: what stands before the last line
      if (!openFence(block, text) || /^(?:math|mermaid)$/i.test(block.lang ?? "") || block.value === "") return null;
      const opened = text.indexOf("\n", items[index].start);
      // (from the last line with text: blank lines the block ends with are read as they follow it)
      let from = text.lastIndexOf("\n") + 1;
      while (from > opened + 1 && /^[ \t\n]*$/.test(text.slice(from))) from = text.lastIndexOf("\n", from - 2) + 1;
      if (opened === -1 || from <= opened) return null;
      const at = text.slice(opened + 1, from).split("\n").length - 1;
      if (at < 1) return null;
      return this.afterFreezable(items, freeze, index, text) ? { index, at, from } : null;
    }
    if (block.type !== "list") return null;
    const list = block;
    const at = list.children.length - 1;
    if (at === 0) {
      const code = onlyCode(list);
      const was = open && index === 0 ? open : null;
      const item = code ? this.codeSplit(code, text, false) : (this.nestedSplit(list, text, was) ?? this.itemSplit(list.children[0], text, was));
      return item && this.afterFreezable(items, freeze, index, text) ? { index, ...item } : null;
    }
    const from = list.children[at]?.position?.start.offset;
    if (at < 1 || from === undefined) return null;
    if (text.indexOf("\n", from) === -1) {
      // an item still arriving on its first line: settled once its marker is followed by text
      // that no more of the line can turn into a break (`- -` may become `- - -`)
      const line = text.slice(text.lastIndexOf("\n", from - 1) + 1);
      if (!ITEM_WITH_TEXT.test(line) || BREAK_SO_FAR.test(line)) return null;
    }
    if (before + at >= MAX_LIST_ITEMS) return null;
    return this.afterFreezable(items, freeze, index, text) ? { index, at, from } : null;
  }

  // Where a code block still open inside a list's only item or a quotation can be cut: before its
  // last line with text, its lines before settled (as a code block's own, see blockSplit). The
  // rest is read after its opening line again (`prefix`, with the marks that stand before it).
  private codeSplit(code: Code, text: string, quoted: boolean) {
    const start = code.position?.start.offset;
    if (start === undefined || !openFence(code, text) || /^(?:math|mermaid)$/i.test(code.lang ?? "") || code.value === "") return null;
    const opened = text.indexOf("\n", start);
    // (blank lines it ends with, a quotation's marks alone in one, are read as they follow it)
    const blank = quoted ? /^[ \t\n>]*$/ : /^[ \t\n]*$/;
    let from = text.lastIndexOf("\n") + 1;
    while (from > opened + 1 && blank.test(text.slice(from))) from = text.lastIndexOf("\n", from - 2) + 1;
    if (opened === -1 || from <= opened) return null;
    const at = text.slice(opened + 1, from).split("\n").length - 1;
    if (at < 1) return null;
    return { at, from, code: { prefix: text.slice(text.lastIndexOf("\n", start - 1) + 1, opened + 1) } };
  }

  // Where a list's only (last) item can be cut before its last block: that block has begun after
  // a blank line (the item, and so the list, is loose for good) at the item's content column, as
  // a block of its own however its line goes on (what would join the block before it is read as
  // that block already), and neither it nor the block before it is raw markup or indented code.
  // The rest is read after the item's marker again (`prefix`), from that column on (`from`); a task
  // item's box stays with its first block.
  private itemSplit(item: ListItem, text: string, open: OpenBlock | null) {
    const at = item.children.length - 1;
    const last = item.children[at];
    const prev = item.children[at - 1];
    const first = item.children[0];
    if (at < 1 || (open && open.kind !== "list")) return null;
    const start = item.position?.start.offset;
    const from = last.position?.start.offset;
    const firstAt = first.position?.start.offset;
    if (start === undefined || from === undefined || firstAt === undefined || prev.position?.end.offset === undefined || prev.position.start.offset === undefined) return null;
    // the marker, and what stands before the item's first block on its line (but a task's box)
    const itemLine = text.lastIndexOf("\n", start - 1) + 1;
    let prefix = text.slice(itemLine, firstAt);
    if (typeof item.checked === "boolean") {
      // (the first block begins at the box or after it, as its first text does)
      const box = /\[[ xX]\][ \t]+$/.exec(prefix);
      if (box) prefix = prefix.slice(0, box.index);
      else if (!/^\[[ xX]\][ \t]/.test(text.slice(firstAt))) return null;
    }
    if (!ITEM_MARKER.test(prefix)) return null;
    const line = text.lastIndexOf("\n", from - 1) + 1;
    // (at the column exactly: after the marker, more spaces would move the column)
    if (from - line !== prefix.length || !/^ *$/.test(text.slice(line, from))) return null;
    // what the rest's first line must not read as after the marker: a task's box, or a break
    const end = text.indexOf("\n", from);
    const rest = text.slice(from, end === -1 ? text.length : end);
    if (/^\[[ xX]\](?:[ \t]|$)/.test(rest) || /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/.test(prefix + rest)) return null;
    // (a line still arriving that may begin with a quotation's or an item's mark is held back or
    // read by its marks, which the marker before it would change, and may yet become an item of
    // a list before it: `2` then `2.`)
    if (end === -1 && /^(?:[>\s]|[-+*](?:[ \t]|$)|\d{1,9}(?:[.)]|$))/.test(rest)) return null;
    if (!/\n[ \t]*\n/.test(text.slice(prev.position.end.offset, from))) return null;
    const node = (n: typeof last) => ({ start: n.position!.start.offset!, end: n.position!.end.offset!, node: n as RootContent });
    if (readOnAfter(node(prev), text) || readOnAfter(node(last), text)) return null;
    // (a rest that draws nothing would draw the item without the line break it ends with)
    if (last.type === "definition" || last.type === "footnoteDefinition") return null;
    return { at, from: line + prefix.length, item: { prefix } };
  }

  // Where a list's only item can be cut inside, deeper than before its last block after a blank
  // line (itemSplit): before the last item of a list it holds as its last block, at any depth
  // (each list the last block of the item above it, the blocks before it settled), or before the
  // last block of such a list's only item; or before its own last block with no blank line
  // before it, where that block is a code block's fence. The lists keep
  // how loose they read, and are read again from the list's start should that change. The rest is
  // read after the markers of the items above it again (`prefix`), from `from` on.
  private nestedSplit(list: List, text: string, open: OpenBlock | null): { at: number; from: number; nested: NestedCut } | null {
    if ((open && open.kind !== "list") || open?.inCode) return null;
    const path: NestedCut["path"] = [list];
    const cuts = [0];
    let found: { at: number; from: number; nested: NestedCut } | null = null;
    let node = list;
    let above = "";
    // (a list nested past the bound on depth is drawn as its source, which the rest is not)
    for (let k = 1; k < MAX_DEPTH - 2; k += 2) {
      const item = node.children[0];
      const prefix = item && this.markerOf(item, text, above);
      if (!prefix) break;
      path.push(item);
      const last = item.children[item.children.length - 1];
      const at = item.children.length - 1;
      const blocks = this.itemCut(item, text, prefix, k === 1);
      if (blocks) found = { at: 0, from: blocks.from, nested: { path: [...path], cuts: [...cuts, blocks.at], prefix } };
      if (last?.type !== "list") break;
      // a list the item holds last, begun on a line of its own (settling the blocks before it)
      const prev = item.children[at - 1];
      const start = last.position?.start.offset;
      if (start === undefined || text.indexOf("\n", start) === -1) break;
      if (prev && (prev.position?.end.offset === undefined || readOnAfter({ start: prev.position.start.offset!, end: prev.position.end.offset, node: prev as RootContent }, text)))
        break;
      path.push(last);
      cuts.push(at);
      if (last.children.length > 1) {
        const items = this.listCut(last, text, prefix);
        if (items) found = { at: 0, from: items.from, nested: { path: [...path], cuts: [...cuts, items.at], prefix } };
        break;
      }
      cuts.push(0);
      node = last;
      above = prefix;
    }
    return found;
  }

  // The markers an item's first block stands after, those of the items above it (`above`) first:
  // what its rest is read after again. An item inside another begins at that one's content
  // column exactly (further in, its marker would move the column the rest is read from); a task
  // item's box stays with its first block.
  private markerOf(item: ListItem, text: string, above: string): string | null {
    const start = item.position?.start.offset;
    const firstAt = item.children[0]?.position?.start.offset;
    if (start === undefined || firstAt === undefined) return null;
    const line = text.lastIndexOf("\n", start - 1) + 1;
    if (above) {
      const lead = text.slice(line, start);
      if (start !== line + above.length || (lead !== above && !/^ *$/.test(lead))) return null;
    }
    let marker = text.slice(above ? start : line, firstAt);
    if (typeof item.checked === "boolean") {
      // (the first block begins at the box or after it, as its first text does)
      const box = /\[[ xX]\][ \t]+$/.exec(marker);
      if (box) marker = marker.slice(0, box.index);
      else if (!/^\[[ xX]\][ \t]/.test(text.slice(firstAt))) return null;
    }
    if (!ITEM_MARKER.test(marker) || (above && marker.startsWith(" "))) return null;
    return above + marker;
  }

  // Where an item whose markers are `prefix` can be cut before its last block (see itemSplit), or
  // with no blank line before that block (the item loose or not for good) where it is a code
  // block's fence, which begins anew however its line goes on. `relaxed`: only so.
  private itemCut(item: ListItem, text: string, prefix: string, relaxed: boolean): { at: number; from: number } | null {
    const at = item.children.length - 1;
    const last = item.children[at];
    const prev = item.children[at - 1];
    if (at < 1 || last.position?.start.offset === undefined || prev.position?.end.offset === undefined || prev.position.start.offset === undefined) return null;
    const from = last.position.start.offset;
    const line = text.lastIndexOf("\n", from - 1) + 1;
    if (from - line !== prefix.length || !/^ *$/.test(text.slice(line, from))) return null;
    const end = text.indexOf("\n", from);
    const rest = text.slice(from, end === -1 ? text.length : end);
    if (/^\[[ xX]\](?:[ \t]|$)/.test(rest) || BREAK_LINE.test(prefix + rest)) return null;
    if (end === -1 && /^(?:[>\s]|[-+*](?:[ \t]|$)|\d{1,9}(?:[.)]|$))/.test(rest)) return null;
    if (/\n[ \t]*\n/.test(text.slice(prev.position.end.offset, from))) {
      if (relaxed) return null;
    } else if (end === -1 || !fenced(last, text)) return null;
    const node = (n: typeof last) => ({ start: n.position!.start.offset!, end: n.position!.end.offset!, node: n as RootContent });
    if (readOnAfter(node(prev), text) || readOnAfter(node(last), text)) return null;
    if (last.type === "definition" || last.type === "footnoteDefinition") return null;
    return { at, from: line + prefix.length };
  }

  // Where a list inside an item whose markers are `prefix` can be cut before its last item: that
  // item has begun on a line of its own at the item's content column (see blockSplit).
  private listCut(list: List, text: string, prefix: string): { at: number; from: number } | null {
    const at = list.children.length - 1;
    const start = list.children[at].position?.start.offset;
    if (start === undefined) return null;
    const line = text.lastIndexOf("\n", start - 1) + 1;
    if (start !== line + prefix.length || !/^ *$/.test(text.slice(line, start))) return null;
    const end = text.indexOf("\n", start);
    const first = text.slice(start, end === -1 ? text.length : end);
    if (end === -1 && (!ITEM_WITH_TEXT.test(first) || BREAK_SO_FAR.test(first))) return null;
    if (BREAK_LINE.test(prefix + first)) return null;
    if (itemsBefore(list) + at >= MAX_LIST_ITEMS) return null;
    return { at, from: start };
  }

  // The blocks between the frozen ones and the last can be frozen with it: none is raw markup
  // or indented code.
  private afterFreezable(items: { start: number; end: number; node: RootContent }[], freeze: number, index: number, text: string): boolean {
    for (let k = freeze; k < index; k++) {
      if (readOnAfter(items[k], text)) return false;
    }
    return true;
  }

  // The notes' section, made again only when what it shows may have changed.
  private notesOf(doc: DocumentState, text: string): ParsedBlock[] {
    if (!doc.noteOrder.length) return [];
    const parts = [String(this.stable), doc.noteOrder.join("\u0001"), [...doc.noteCounts.values()].join(",")];
    for (const [id, note] of doc.notes) {
      if (this.doc.notes.get(id) === note) parts.push(id);
      else parts.push(text.slice(note.position?.start.offset ?? 0, note.position?.end.offset ?? 0));
    }
    const key = hash(parts.join("\u0002"));
    if (this.notes?.key === key) return this.notes.blocks;
    const blocks = notesBlock(doc);
    this.notes = { key, blocks };
    return blocks;
  }
}

/** Parses a request: a finished answer as one document, a streaming one as its view's next step. */
export function parseRequest(request: ParseRequest, view?: StreamingView): ParsedBlock[] {
  if (!request.streaming) return parseAnswer(request);
  return (view ?? new StreamingView()).step(request.content, request.sources);
}
