// An answer cut into pieces that are parsed and drawn one at a time, each of bounded work.
//
// Pieces end at blank lines that lie outside fenced code and display mathematics; in a piece
// with a list item or a footnote an indented line after them continues the piece (the next
// paragraph of the item), elsewhere it starts a block of its own. A piece that grows past a
// few dozen lines is cut again where that keeps its meaning: before a list item at the margin, between the rows of a
// table (each part repeating the table's head, marked to hide it) or between the lines of a
// paragraph. What is too costly to parse is shown as plain text: the rest of a piece once its
// lists and quotations nest deeper than MAX_DEPTH, a line with more than MAX_LINE_FORMULAS
// formulas, a piece that could not be cut under HARD_PIECE_CHARS, and everything past
// MAX_MARKDOWN_CHARS. Code blocks are never cut; past MAX_HIGHLIGHT_CHARS they are not
// highlighted.

export interface MarkdownPiece {
  text: string;
  /** Shown as it is, never parsed. */
  plain?: boolean;
  /** A later part of a long table: its head row repeats the table's and is not shown. */
  tableRest?: boolean;
}

export const MAX_DEPTH = 12;
export const MAX_PIECE_LINES = 32;
export const MAX_PIECE_CHARS = 6_000;
export const HARD_PIECE_CHARS = 24_000;
export const MAX_LINE_FORMULAS = 16;
export const MAX_PIECE_FORMULAS = 8;
export const MAX_HIGHLIGHT_CHARS = 20_000;
export const MAX_MARKDOWN_CHARS = 400_000;
const PLAIN_PIECE_CHARS = 16_000;

const FENCE = /^\s*(`{3,}|~{3,})/;
const MATH = /^\s{0,3}\$\$/;
const LIST_ITEM = /^(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
/** A list item, at the margin or inside quotations and other items. */
const CONTAINER_ITEM = /^[\s>]*(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
const FOOTNOTE = /^ {0,3}\[\^[^\]\n]+\]:/;
const SETEXT_UNDERLINE = /^\s*(?:=+|-+)\s*$/;
const TABLE_DELIMITER = /^\s*\|?\s*:?-+:?\s*(?:\|\s*:?-+:?\s*)*\|?\s*$/;

/** How deeply a line's lists and quotations nest, estimated from its indentation and markers. */
export function nestingDepth(line: string): number {
  let columns = 0;
  let markers = 0;
  let i = 0;
  for (;;) {
    const c = line[i];
    if (c === " ") {
      columns += 1;
      i += 1;
    } else if (c === "\t") {
      columns += 4;
      i += 1;
    } else if (c === ">") {
      markers += 1;
      i += 1;
      if (line[i] === " ") i += 1; // the marker's own space
    } else {
      const item = LIST_ITEM.exec(line.slice(i, i + 12));
      if (!item) break;
      markers += 1;
      i += item[0].length;
    }
  }
  return markers + Math.floor(columns / 2);
}

/** Formulas of a line or piece, counted by their dollar signs. */
function formulaCount(line: string): number {
  let dollars = 0;
  for (let i = line.indexOf("$"); i !== -1; i = line.indexOf("$", i + 1)) dollars += 1;
  return dollars >> 1;
}

const plainPieces = (text: string): MarkdownPiece[] => {
  const pieces: MarkdownPiece[] = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(text.length, at + PLAIN_PIECE_CHARS);
    if (end < text.length) {
      // cut after a line, else after a word
      const newline = text.lastIndexOf("\n", end);
      const space = text.lastIndexOf(" ", end);
      if (newline > at) end = newline + 1;
      else if (space > at) end = space + 1;
    }
    pieces.push({ text: text.slice(at, end).replace(/\n+$/, ""), plain: true });
    at = end;
  }
  return pieces.filter((p) => p.text.trim() !== "");
};

/** The answer's text (already prepared for Markdown) as pieces to parse one at a time. */
export function markdownPieces(text: string): MarkdownPiece[] {
  let rest = "";
  if (text.length > MAX_MARKDOWN_CHARS) {
    const cut = text.lastIndexOf("\n", MAX_MARKDOWN_CHARS);
    const at = cut > 0 ? cut : MAX_MARKDOWN_CHARS;
    rest = text.slice(at);
    text = text.slice(0, at);
  }

  const pieces: MarkdownPiece[] = [];
  const lines = text.split("\n");
  let current: string[] = [];
  let chars = 0;
  let formulas = 0;
  let fence: string | null = null;
  let fenceStart = -1;
  let fenceChars = 0;
  let math = false;
  let table: string[] | null = null; // head and delimiter rows of the table the piece is in
  let tableRest = false;
  let plainFrom = -1; // lines of the piece from this index on are shown as plain text
  let nested = false; // the piece has a list item or a footnote, which indented lines continue

  const flush = () => {
    if (current.length) {
      if (plainFrom === -1) {
        pieces.push(tableRest ? { text: current.join("\n"), tableRest } : { text: current.join("\n") });
      } else {
        if (plainFrom > 0) pieces.push({ text: current.slice(0, plainFrom).join("\n") });
        pieces.push(...plainPieces(current.slice(plainFrom).join("\n")));
      }
    }
    current = [];
    chars = 0;
    formulas = 0;
    tableRest = false;
    plainFrom = -1;
    nested = false;
  };

  let nextFilled = -1; // the next line that is not blank, once looked for
  for (let n = 0; n < lines.length; n++) {
    const line = lines[n];
    const open = fence === null && !math;

    if (open && line.trim() === "") {
      // a blank line: the piece ends unless the next line continues it
      if (nextFilled <= n) {
        nextFilled = n + 1;
        while (nextFilled < lines.length && lines[nextFilled].trim() === "") nextFilled += 1;
      }
      const next = lines[nextFilled];
      if (next === undefined || !nested || !/^\s/.test(next)) {
        flush();
        table = null;
        continue;
      }
    } else if (open && plainFrom === -1 && current.length) {
      // a long piece is cut where that keeps its meaning
      const long = current.length >= MAX_PIECE_LINES || chars >= MAX_PIECE_CHARS || formulas >= MAX_PIECE_FORMULAS;
      if (long && table && line.includes("|")) {
        flush();
        current = [...table];
        chars = table.join("\n").length;
        tableRest = true;
      } else if (
        long &&
        !table &&
        !(nested ? /^\s/ : /^(?: {4}|\s*\t)/).test(line) &&
        !SETEXT_UNDERLINE.test(line) &&
        (LIST_ITEM.test(line) || !LIST_ITEM.test(current[0]))
      ) {
        flush();
      } else if (chars >= HARD_PIECE_CHARS) {
        plainFrom = current.length;
      }
    }

    if (open && plainFrom === -1) {
      const lineFormulas = formulaCount(line);
      formulas += lineFormulas;
      if (nestingDepth(line) > MAX_DEPTH || lineFormulas > MAX_LINE_FORMULAS) plainFrom = current.length;
      else if (current.length === 1 && TABLE_DELIMITER.test(line) && current[0].includes("|")) table = [current[0], line];
      else if (table && !line.includes("|")) table = null;
    }

    if (!nested && open && (CONTAINER_ITEM.test(line) || FOOTNOTE.test(line))) nested = true;
    current.push(line);
    chars += line.length + 1;

    const f = FENCE.exec(line);
    if (fence === null && !math && f && plainFrom === -1) {
      fence = f[1][0].repeat(3);
      fenceStart = current.length - 1;
      fenceChars = 0;
    } else if (fence !== null && f && f[1].startsWith(fence) && line.trim() === f[1]) {
      fence = null;
    } else if (fence !== null) {
      // a long code block is shown without highlighting: its language is dropped
      fenceChars += line.length + 1;
      if (fenceChars > MAX_HIGHLIGHT_CHARS && fenceChars - line.length - 1 <= MAX_HIGHLIGHT_CHARS) {
        current[fenceStart] = current[fenceStart].replace(/^(\s*(?:`{3,}|~{3,})).*$/, "$1");
      }
    } else if (fence === null && MATH.test(line) && plainFrom === -1) {
      // "$$ x $$" on one line opens and closes; "$$" alone toggles.
      const after = line.trim().slice(2);
      if (!(after.length > 2 && after.endsWith("$$"))) math = !math;
    }
  }
  flush();
  if (rest) pieces.push(...plainPieces(rest.replace(/^\n+/, "")));
  return pieces;
}

/** The parsing time of one frame; the first piece of a frame is parsed whatever it costs. */
export const FRAME_BUDGET_MS = 8;
/**
 * The formulas one frame may draw. A formula is quick to parse but becomes dozens of boxes that
 * the engine styles and lays out after the parse, several times the parse's own time: formulas
 * are counted apart from the parsing time.
 */
export const FRAME_FORMULAS = 8;
let budget = FRAME_BUDGET_MS;
let formulaBudget = FRAME_FORMULAS;
let deadline: number | null = null;
let parsedInFrame = 0;
let formulasInFrame = 0;

/**
 * Whether one more piece may be parsed in this frame: the first always (every frame makes
 * progress), then while the frame's budget lasts. The budget is shared by every answer drawn
 * until the next frame (the parsing loop's turn and the renders it wakes alike) and starts
 * again then.
 */
export function mayParsePiece(): boolean {
  const now = performance.now();
  if (deadline === null) {
    deadline = now + budget;
    parsedInFrame = 0;
    formulasInFrame = 0;
    requestAnimationFrame(() => {
      deadline = null;
    });
  }
  return parsedInFrame === 0 || (now < deadline && formulasInFrame < formulaBudget);
}

/** Counts a piece of `text` parsed in this frame. */
export function pieceParsed(text: string) {
  parsedInFrame += 1;
  formulasInFrame += formulaCount(text);
}

/**
 * Sets the frame's parsing time and formulas (by default none counted when the time is
 * unbounded) and starts a new frame (tests).
 */
export function setPieceBudget(ms: number, formulas = ms === Infinity ? Infinity : FRAME_FORMULAS) {
  budget = ms;
  formulaBudget = formulas;
  deadline = null;
}
