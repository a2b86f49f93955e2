// What an answer's text goes through before it is parsed: the bounds against answers written to
// freeze the page, and, while an answer streams, holding back its end until it can be drawn
// without showing Markdown syntax. Each reads the text once.
//
// The bounds turn only the region that breaks them into plain text, never an ordinary block:
// - lists and quotations nested deeper than MAX_DEPTH: from that line to the end of its block;
// - a paragraph (or table row) with more than MAX_INLINE_MARKS emphasis runs, MAX_INLINE_LINKS
//   brackets (links, footnote references) or MAX_INLINE_FORMULAS formulas: from that line to
//   the end of its paragraph;
// - a paragraph past MAX_PARAGRAPH_CHARS: from the line that passes it;
// - a display formula past MAX_DISPLAY_FORMULA_CHARS: the whole formula;
// - everything past MAX_MARKDOWN_CHARS.
// Each region is replaced in the parser's text by a marker paragraph of its own, so the rest of
// the answer stays one document (its definitions and footnotes resolve across the regions).

export const MAX_DEPTH = 12;
export const MAX_MARKDOWN_CHARS = 400_000;
export const MAX_INLINE_MARKS = 400;
export const MAX_INLINE_LINKS = 400;
/** Formulas in one paragraph or table row (counted by their dollar signs, two to a formula). */
export const MAX_INLINE_FORMULAS = 64;
/** A paragraph longer than this is plain from the line that passes it. */
export const MAX_PARAGRAPH_CHARS = 32_000;
/** A display formula longer than this is plain, its delimiters with it. */
export const MAX_DISPLAY_FORMULA_CHARS = 8_000;
/** Plain text is drawn in blocks of at most this size (each a frame's work at most). */
export const PLAIN_BLOCK_CHARS = 8_000;

/** The marker paragraph that stands for a region: a character no answer is expected to hold. */
export const MARK = "\uE000";

const LIST_ITEM = /^(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const MATH_FENCE = /^\s{0,3}\$\$/;
const TABLE_DELIMITER = /^\s*\|?\s*:?-+:?\s*(?:\|\s*:?-+:?\s*)*\|?\s*$/;

/** How deeply a line's lists and quotations nest: its markers, and its indentation under them. */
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
  // indentation alone (code, a continued paragraph) is no nesting
  return markers === 0 ? 0 : markers + Math.floor(columns / 2);
}

interface FenceState {
  char: string;
  size: number;
}

function fenceOpens(line: string): FenceState | null {
  const f = FENCE.exec(line.replace(/^[\s>]*(?:(?:[-+*]|\d{1,9}[.)])[ \t]+)*/, (m) => (m.length > 3 ? "" : m)));
  if (!f) return null;
  if (f[1][0] === "`" && f[2].includes("`")) return null;
  return { char: f[1][0], size: f[1].length };
}

function fenceCloses(line: string, fence: FenceState): boolean {
  const t = line.replace(/^[\s>]*/, "").trimEnd();
  if (t.length < fence.size) return false;
  for (let i = 0; i < t.length; i++) if (t[i] !== fence.char) return false;
  return true;
}

export interface BoundedText {
  /** The text to parse, each plain region replaced by a marker paragraph. */
  text: string;
  /** The plain regions by where their marker starts in `text`. */
  plain: Map<number, string>;
}

/** Counts the runs of emphasis characters, the link brackets and the dollar signs of a line. */
function inlineCounts(line: string): [marks: number, links: number, dollars: number] {
  let marks = 0;
  let links = 0;
  let dollars = 0;
  let previous = "";
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if ((c === "*" || c === "_" || c === "~") && c !== previous) marks += 1;
    else if (c === "[") links += 1;
    else if (c === "$") dollars += 1;
    previous = c;
  }
  return [marks, links, dollars];
}

/** The text with every region past the bounds set apart as plain text. */
export function boundText(input: string): BoundedText {
  let text = input;
  let rest = "";
  if (text.length > MAX_MARKDOWN_CHARS) {
    const cut = text.lastIndexOf("\n", MAX_MARKDOWN_CHARS);
    const at = cut > 0 ? cut : MAX_MARKDOWN_CHARS;
    rest = text.slice(at).replace(/^\n+/, "");
    text = text.slice(0, at);
  }

  const lines = text.split("\n");
  const out: string[] = [];
  const plain = new Map<number, string>();
  let length = 0; // of out joined so far, with its line breaks
  const push = (line: string) => {
    out.push(line);
    length += line.length + 1;
  };
  const pushPlain = (region: string) => {
    if (out.length && out[out.length - 1] !== "") push("");
    plain.set(length, region);
    push(MARK);
    push("");
  };

  let fence: FenceState | null = null;
  let math = false;
  let table = false;
  let marks = 0;
  let links = 0;
  let dollars = 0;
  let chars = 0;
  for (let n = 0; n < lines.length; n++) {
    const line = lines[n];
    if (fence) {
      if (fenceCloses(line, fence)) fence = null;
      push(line);
      continue;
    }
    if (math) {
      if (MATH_FENCE.test(line)) math = false;
      push(line);
      continue;
    }
    if (line.trim() === "") {
      marks = links = dollars = chars = 0;
      table = false;
      push(line);
      continue;
    }
    const opens = fenceOpens(line);
    if (opens) {
      fence = opens;
      push(line);
      continue;
    }
    if (MATH_FENCE.test(line)) {
      const after = line.trim().slice(2);
      if (!(after.length > 2 && after.endsWith("$$"))) {
        // a formula too long to typeset is plain, through its closing line
        let close = n + 1;
        let size = line.length;
        while (close < lines.length && !MATH_FENCE.test(lines[close]) && size <= MAX_DISPLAY_FORMULA_CHARS) size += lines[close++].length + 1;
        if (size > MAX_DISPLAY_FORMULA_CHARS) {
          while (close < lines.length && !MATH_FENCE.test(lines[close])) close += 1;
          const region = lines.slice(n, close + 1).join("\n").replace(/\n+$/, "");
          for (const part of plainParts(region)) pushPlain(part);
          n = close;
          continue;
        }
        math = true;
      }
      push(line);
      continue;
    }

    if (TABLE_DELIMITER.test(line) && line.includes("-")) table = true;
    else if (table && !line.includes("|")) table = false;
    // each table row is parsed on its own; a paragraph's lines together
    if (table) marks = links = dollars = 0;
    const [m, l, d] = inlineCounts(line);
    marks += m;
    links += l;
    dollars += d;
    chars += line.length + 1;

    let end = -1; // the region runs from this line to before line `end`
    if (nestingDepth(line) > MAX_DEPTH) {
      // to the end of its block: the next line at the margin after a blank line
      end = n + 1;
      while (end < lines.length && !(lines[end - 1].trim() === "" && /^\S/.test(lines[end]))) end += 1;
    } else if (
      marks > MAX_INLINE_MARKS ||
      links > MAX_INLINE_LINKS ||
      dollars > 2 * MAX_INLINE_FORMULAS ||
      (!table && chars > MAX_PARAGRAPH_CHARS)
    ) {
      end = n + 1;
      while (end < lines.length && lines[end].trim() !== "") end += 1;
    }
    if (end === -1) {
      push(line);
      continue;
    }
    const region = lines.slice(n, end).join("\n").replace(/\n+$/, "");
    for (const part of plainParts(region)) pushPlain(part);
    marks = links = dollars = chars = 0;
    table = false;
    n = end - 1;
  }
  if (rest) for (const part of plainParts(rest)) pushPlain(part);
  return { text: out.join("\n"), plain };
}

/** Plain text in parts of at most PLAIN_BLOCK_CHARS, cut after a line or else after a word. */
export function plainParts(text: string): string[] {
  const parts: string[] = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(text.length, at + PLAIN_BLOCK_CHARS);
    if (end < text.length) {
      const newline = text.lastIndexOf("\n", end - 1);
      const space = text.lastIndexOf(" ", end - 1);
      if (newline > at) end = newline + 1;
      else if (space > at) end = space + 1;
    }
    const part = text.slice(at, end).replace(/\n+$/, "");
    if (part.trim() !== "") parts.push(part);
    at = end;
  }
  return parts;
}

// --- streaming ---------------------------------------------------------------------------------

/** What a streaming answer shows: its text up to what can be drawn, and whether a formula is on its way. */
export interface StreamingCut {
  text: string;
  /** A formula has begun and not yet ended: a placeholder stands for it. */
  formula: "display" | "inline" | null;
}

const CONTAINER_PREFIX = /^[ \t>]*(?:(?:[-+*]|\d{1,9}[.)])[ \t]+)?/;

/** Whether the text ends inside a fenced code block (what code shows needs no holding back). */
function endsInFence(text: string): { fence: boolean; math: number } {
  let fence: FenceState | null = null;
  let math = -1; // where an open "$$" block starts
  let at = 0;
  for (const line of text.split("\n")) {
    if (fence) {
      if (fenceCloses(line, fence)) fence = null;
    } else if (math !== -1) {
      if (MATH_FENCE.test(line)) math = -1;
    } else {
      const opens = fenceOpens(line);
      if (opens) fence = opens;
      else if (MATH_FENCE.test(line)) {
        const after = line.trim().slice(2);
        if (!(after.length > 2 && after.endsWith("$$"))) math = at;
      }
    }
    at += line.length + 1;
  }
  return { fence: fence !== null, math };
}

// The first character of the line's tail from which an inline mark is still open (emphasis,
// code, a formula, a link), or -1 when every mark the line opened is closed.
function openInlineFrom(line: string): number {
  const open: { mark: string; at: number }[] = [];
  let code: { size: number; at: number } | null = null;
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
    if (c === "[") open.push({ mark: "[", at: i });
    else if (c === "]") {
      const k = open.map((o) => o.mark).lastIndexOf("[");
      if (k !== -1) {
        const at = open[k].at;
        open.length = k;
        // a link's target is still to come
        if (line[i + 1] === "(") {
          let depth = 1;
          let j = i + 2;
          for (; j < line.length && depth > 0; j++) {
            if (line[j] === "\\") j += 1;
            else if (line[j] === "(") depth += 1;
            else if (line[j] === ")") depth -= 1;
          }
          if (depth > 0) return Math.min(at, ...open.map((o) => o.at));
          i = j - 1;
        }
      }
    } else if (c === "<" && /[a-z/!]/i.test(line[i + 1] ?? "") && line.indexOf(">", i) === -1) {
      open.push({ mark: "<", at: i });
    }
  }
  const from = Math.min(...open.map((o) => o.at), code ? code.at : Infinity);
  return from === Infinity ? -1 : from;
}

/**
 * The part of a streaming answer that can be drawn now: a line still arriving is held back when
 * what it is cannot be told yet (a table row, a definition, a fence, an underline), or cut before
 * a mark it opened and has not closed; a table's head waits for its delimiter row; a display
 * formula still open, in either notation, becomes a placeholder.
 */
export function streamingCut(text: string): StreamingCut {
  const state = endsInFence(text);
  if (state.fence) return { text, formula: null };
  if (state.math !== -1) return { text: text.slice(0, state.math).replace(/\s+$/, ""), formula: "display" };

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
    /^(?:\||\[[^\]]*(?:\]:.*|\])?$|<|`|~~|\$\$|[-=*_ ]+$)/.test(body) ||
    /^ {0,3}\[\^/.test(body) ||
    (prefix > 0 && body === "")
  ) {
    end = lineStart;
  } else {
    const inlineAt = text.lastIndexOf("\\(");
    if (inlineAt >= lineStart && text.indexOf("\\)", inlineAt) === -1) {
      end = inlineAt;
      formula = "inline";
    } else {
      // marks open across the lines of the paragraph the text ends in
      const blank = text.lastIndexOf("\n\n");
      const from = Math.min(blank === -1 ? 0 : blank + 2, lineStart);
      const open = openInlineFrom(text.slice(from));
      if (open !== -1) {
        end = from + open;
        if (text[end] === "$") formula = "inline";
      }
    }
  }

  // a table's head is held back until its delimiter row has come, and what follows it with it
  let shown = text.slice(0, end);
  const complete = text.slice(0, lineStart).replace(/\n$/, "").split("\n");
  let k = complete.length - 1;
  if (lineStart > 0 && complete[k].includes("|")) {
    while (k >= 0 && complete[k].includes("|") && !TABLE_DELIMITER.test(complete[k])) k -= 1;
    if (k < 0 || !TABLE_DELIMITER.test(complete[k])) {
      shown = complete.slice(0, -1).join("\n");
      formula = null;
    }
  }
  return { text: withoutUnknownNotes(shown).replace(/[ \t]+$/, ""), formula };
}

// Footnote references whose note has not arrived yet are left out (they would show as text).
function withoutUnknownNotes(text: string): string {
  if (!text.includes("[^")) return text;
  const defined = new Set<string>();
  for (const m of text.matchAll(/^ {0,3}\[\^([^\]\n]+)\]:/gm)) defined.add(m[1].toLowerCase());
  let out = "";
  let last = 0;
  let open = -1;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "\n") open = -1;
    else if (c === "[" && text[i + 1] === "^") open = i;
    else if (c === "]" && open !== -1) {
      const label = text.slice(open + 2, i);
      if (label && text[i + 1] !== ":" && !defined.has(label.toLowerCase())) {
        out += text.slice(last, open);
        last = i + 1;
      }
      open = -1;
    }
  }
  return out + text.slice(last);
}
