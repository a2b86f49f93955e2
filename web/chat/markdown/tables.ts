// Large tables of plain cells, read by their rows rather than their cells.
//
// The parser reads each cell of a table as a text of its own, at a high cost per cell: a table
// of 64 columns and 2,000 rows took it 8 s on a fast engine and three times that in the webview's.
// Most of a large table's rows hold only plain cells (numbers, words, nothing an inline construct
// begins with), whose tree is told by their pipes alone. Such a row is read by the parser as one
// cell (its pipes but the first stand for nothing), so the document around it is read as usual,
// and is then built from its source as the parser would have built it: a cell from each pipe to
// the next, its text between them without the spaces at its ends.
//
// Only a table standing at the document's top level with its lines unindented, each beginning and
// ending with a pipe, is read so; a row that is not plain is read by the parser as before. When
// the parsed tree does not show a table where the lines did, the text is read again as it is.
import type { Root, TableCell, TableRow } from "mdast";
import { tablesWithin } from "./leaves";

/** Tables of fewer cells than this are read by the parser cell by cell. */
export const QUICK_TABLE_CELLS = 256;

const PIPE = 124;
// what stands for a pipe in a row read as one cell: no construct begins with it
const STAND_IN = "\uE000";

// The characters of a plain cell: printable ASCII, less those an inline construct begins with or
// needs (marks, escapes, entities, tags, formulas, and the colon and at sign of a bare link).
const PLAIN = new Uint8Array(128);
for (let c = 32; c < 127; c++) PLAIN[c] = 1;
for (const c of "*_~[]!<&\\`$:@|") PLAIN[c.charCodeAt(0)] = 0;

/** Whether text[start, end) is a row of plain cells: unindented, between pipes, nothing but plain characters. */
export function isPlainRow(text: string, start: number, end: number): boolean {
  if (end - start < 2 || text.charCodeAt(start) !== PIPE || text.charCodeAt(end - 1) !== PIPE) return false;
  for (let i = start + 1; i < end - 1; i++) {
    const c = text.charCodeAt(i);
    if (c !== PIPE && (c >= 128 || PLAIN[c] === 0)) return false;
  }
  // a bare link begins with www.
  const row = text.slice(start, end);
  return !/www\./i.test(row);
}

/** A table whose plain rows the parser reads as one cell each. */
export interface QuickTable {
  /** Where its head begins. */
  start: number;
  /** The rows read as one cell: their start, end and line (counted from 1). */
  rows: Map<number, [number, number, number]>;
}

/** The text as the parser reads it, and the tables whose plain rows it reads as one cell each. */
export interface QuickRead {
  text: string;
  tables: QuickTable[];
}

/**
 * The text with the plain rows of its large tables read as one cell each (see above); the text
 * itself when it has no such table.
 */
export function quickTables(text: string, least = QUICK_TABLE_CELLS): QuickRead {
  if (text.length < least * 2) return { text, tables: [] };
  const tables: QuickTable[] = [];
  let chars: string[] | null = null;
  for (const t of tablesWithin(text)) {
    const { header, delimiter } = t;
    if (t.quotes || t.column || header.content !== header.start || delimiter.content !== delimiter.start) continue;
    if (text.charCodeAt(header.start) !== PIPE || text.charCodeAt(delimiter.start) !== PIPE) continue;
    if (t.lines.length * t.columns < least) continue;
    const rows = new Map<number, [number, number, number]>();
    t.lines.forEach(([start, end], i) => {
      if (!isPlainRow(text, start, end)) return;
      chars ??= text.split("");
      for (let at = text.indexOf("|", start + 1); at !== -1 && at < end; at = text.indexOf("|", at + 1)) chars[at] = STAND_IN;
      rows.set(start, [start, end, t.line + 2 + i]);
    });
    if (rows.size) tables.push({ start: header.start, rows });
  }
  return chars ? { text: (chars as string[]).join(""), tables } : { text, tables: [] };
}

const point = (line: number, lineStart: number, offset: number) => ({ line, column: offset - lineStart + 1, offset });

/** A plain row of `text` as the parser builds it. */
export function plainRow(text: string, start: number, end: number, line: number): TableRow {
  const cells: TableCell[] = [];
  let from = start;
  for (let to = text.indexOf("|", from + 1); to !== -1 && to < end; from = to, to = text.indexOf("|", to + 1)) {
    let a = from + 1;
    let b = to;
    while (a < b && text.charCodeAt(a) === 32) a++;
    while (b > a && text.charCodeAt(b - 1) === 32) b--;
    const last = to === end - 1;
    cells.push({
      type: "tableCell",
      children: a < b ? [{ type: "text", value: text.slice(a, b), position: { start: point(line, start, a), end: point(line, start, b) } }] : [],
      position: { start: point(line, start, from), end: point(line, start, last ? end : to) },
    });
  }
  return { type: "tableRow", children: cells, position: { start: point(line, start, start), end: point(line, start, end) } };
}

/**
 * Builds the rows read as one cell in the tree parsed from `read.text`, from `text` (the text
 * before they were so read). False when a table is not where its lines put it (the tree is then
 * not the text's: it must be read again as it is).
 */
export function buildQuickRows(tree: Root, text: string, read: QuickRead): boolean {
  const byStart = new Map(read.tables.map((t) => [t.start, t]));
  let found = 0;
  for (const node of tree.children) {
    if (node.type !== "table") continue;
    const table = byStart.get(node.position?.start.offset ?? -1);
    if (!table) continue;
    let built = 0;
    for (let i = 1; i < node.children.length; i++) {
      const row = node.children[i];
      const at = table.rows.get(row.position?.start.offset ?? -1);
      if (!at) continue;
      const [start, end, line] = at;
      if (row.children.length !== 1 || row.position?.end.offset !== end || row.position.start.line !== line) return false;
      node.children[i] = plainRow(text, start, end, line);
      built++;
    }
    if (built !== table.rows.size) return false;
    found++;
  }
  return found === read.tables.length;
}
