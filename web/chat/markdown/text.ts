// The rewrites an answer's text goes through before it is rendered as Markdown: mathematics
// delimiters, long embedded data, and links to files on the box; and the helpers of the buttons
// those links become.
import type { UploadRecord } from "../uploads";

// Each rewrite below reads the text once from start to end: an answer of thousands of unclosed
// delimiters or addresses costs the same as an ordinary one of its length.

// Every `open` … `close` (shortest span) whose opening backslash is not itself escaped, as `wrap`
// makes it. Once no `close` follows an opening, none follows any later one either: the rest stays.
function convertPairs(text: string, open: string, close: string, wrap: (inner: string) => string): string {
  let out = "";
  let last = 0;
  let from = 0;
  for (;;) {
    const at = text.indexOf(open, from);
    if (at === -1) break;
    if (at > 0 && text[at - 1] === "\\") {
      from = at + 1;
      continue;
    }
    const end = text.indexOf(close, at + open.length);
    if (end === -1) break;
    out += text.slice(last, at) + wrap(text.slice(at + open.length, end));
    last = from = end + close.length;
  }
  return last === 0 ? text : out + text.slice(last);
}

/** \[…\] as display and \(…\) as inline mathematics; an escaped backslash keeps them literal. */
export function convertMathDelimiters(text: string): string {
  const display = convertPairs(text, "\\[", "\\]", (inner) => `\n\n$$\n${inner.trim()}\n$$\n\n`);
  return convertPairs(display, "\\(", "\\)", (inner) => `$${inner.trim()}$`);
}

const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

const FENCE_OPEN = /([ \t]*)(`{3,}|~{3,})[^\n]*(?:\n|$)/y;
const BACKTICKS = /`+/g;

// The next piece of code at `from` (a fenced block) or anywhere after it (an inline span, which
// also covers a backtick fence further on), as [start, end); null without one.
function nextCodePiece(text: string, from: number): [number, number] | null {
  FENCE_OPEN.lastIndex = from;
  const open = FENCE_OPEN.exec(text);
  if (open) {
    const [line, indent, fence] = open;
    const body = from + line.length;
    const head = escapeRegExp(indent) + escapeRegExp(fence);
    // the closing line right at the body's start, or the first one after a line break
    const atStart = new RegExp(`${head}[^\\n]*\\n?`, "y");
    atStart.lastIndex = body;
    let close = body < text.length ? atStart.exec(text) : null;
    if (!close) {
      const later = new RegExp(`\\n${head}[^\\n]*\\n?`, "g");
      later.lastIndex = body;
      close = later.exec(text);
    }
    return [from, close ? close.index + close[0].length : text.length];
  }
  BACKTICKS.lastIndex = from;
  const run = BACKTICKS.exec(text);
  if (!run) return null;
  const size = run[0].length;
  // the span ends with the first later run at least as long, at that run's end
  for (let next = BACKTICKS.exec(text); next; next = BACKTICKS.exec(text)) {
    if (next[0].length >= size) return [run.index, next.index + next[0].length];
  }
  return [run.index, text.length];
}

/** `convertMathDelimiters` over the prose; fenced blocks and inline code stay as they are. */
export function preprocessMath(text: string): string {
  let out = "";
  let at = 0;
  while (at < text.length) {
    const piece = nextCodePiece(text, at);
    if (!piece) {
      out += convertMathDelimiters(text.slice(at));
      break;
    }
    const [start, end] = piece;
    out += convertMathDelimiters(text.slice(at, start)) + text.slice(start, end);
    at = end;
  }
  return out;
}

export const DATA_NOTICE = "The file was not saved. Ask for it again.";
const DATA_LINK = /\[[^\]]*\]\s*\(\s*data:[^)]*\)/gi;
const DATA_URI_HEAD = /data:[a-z0-9.+-]+\/[a-z0-9.+-]+;base64,/gi;
const BASE64_CHUNK = /[a-z0-9+/]*={0,2}/iy;
const BASE64_NEXT = /[ \t]*\r?\n[ \t]*([a-z0-9+/]+={0,2})(?![a-z0-9+/=])/iy;
const LINE_END = /[ \t]*(?:\r?\n|$)/y;
const DATA_MIN = 40;

// The end of the Base64 run that starts at `from`. Wrapped data breaks its lines after a whole
// number of 4-character groups, every line as wide as the first but the last; a run goes on only
// across a line break, from such a line, into a line as wide, or into a last line that is
// narrower, ends there and looks like the end of data (padded, or whole groups with digits, "+"
// or "/", or long). Prose ends it: "…AAAA 2024 figures" and "…AAAA\nLet me know" keep their words.
function base64RunEnd(text: string, from: number): number {
  BASE64_CHUNK.lastIndex = from;
  let end = from + BASE64_CHUNK.exec(text)![0].length;
  let chunk = end - from;
  while (chunk >= 16 && chunk % 4 === 0 && text[end - 1] !== "=") {
    BASE64_NEXT.lastIndex = end;
    const next = BASE64_NEXT.exec(text);
    if (!next) break;
    const word = next[1];
    LINE_END.lastIndex = end + next[0].length;
    const last =
      word.length < chunk &&
      LINE_END.test(text) &&
      (word.endsWith("=") || (word.length % 4 === 0 && (word.length >= 16 || /[0-9+/]/.test(word))));
    if (word.length !== chunk && !last) break;
    end += next[0].length;
    chunk = word.length;
  }
  return end;
}

/** Markdown links to data: URIs and long bare base64 data removed, with a notice saying so. */
export function stripDataUris(text: string): string {
  // without "data:" there is nothing to remove (and the link pattern, which is slow on a text of
  // thousands of "[", never runs)
  if (!/data:/i.test(text)) return text;
  let removed = false;
  const withoutLinks = text.replace(DATA_LINK, () => {
    removed = true;
    return "";
  });
  let stripped = "";
  let last = 0;
  for (const head of withoutLinks.matchAll(DATA_URI_HEAD)) {
    const start = head.index;
    if (start < last) continue;
    const runStart = start + head[0].length;
    const end = base64RunEnd(withoutLinks, runStart);
    if (end - runStart < DATA_MIN) continue;
    stripped += withoutLinks.slice(last, start);
    last = end;
    removed = true;
  }
  if (!removed) return text;
  stripped += withoutLinks.slice(last);
  return `${stripped.replace(/\n{3,}/g, "\n\n").trim()}\n\n${DATA_NOTICE}`;
}

/** A text without its bare data URIs of DATA_MIN or more Base64 characters (the text itself when it has none). */
export function removeDataRuns(text: string): string {
  let out = "";
  let last = 0;
  for (const head of text.matchAll(DATA_URI_HEAD)) {
    const start = head.index;
    if (start < last) continue;
    const runStart = start + head[0].length;
    const end = base64RunEnd(text, runStart);
    if (end - runStart < DATA_MIN) continue;
    out += text.slice(last, start);
    last = end;
  }
  return last === 0 ? text : out + text.slice(last);
}

const UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
const UPLOAD_LINK = `(?:https?:\\/\\/[^\\s<)]+)?\\/v1\\/chat\\/uploads\\/(?:signed\\/)?${UUID}(?:\\?[^\\s<)]*)?`;
const WHOLE_UPLOAD_LINK = new RegExp(`^${UPLOAD_LINK}$`, "i");
const UPLOAD_ID = new RegExp(`\\/v1\\/chat\\/uploads\\/(?:signed\\/)?(${UUID})(?:[/?#]|$)`, "i");
const UPLOAD_PATH_START = /\/v1\/chat\/uploads\//gi;
const UPLOAD_PATH = new RegExp(`\\/v1\\/chat\\/uploads\\/(?:signed\\/)?${UUID}`, "iy");
const NOT_IN_LINK = /[\s<)]/;
const BEFORE_LINK = /[A-Za-z0-9_(\]]/;
const SCHEME = /https?:\/\//iy;

/**
 * Bare links to files on the box made Markdown links ("Download"); written links stay.
 *
 * A link is a box path (/v1/chat/uploads/, maybe signed/, an id), maybe after "http(s)://" and a
 * host, maybe before a query; it starts at the text's start or after a character that is not a
 * letter, digit, "_", "(" or "]", and lies within one run of characters other than white space,
 * "<" and ")". With an address, the link reaches the run's last box path. Found in one pass: the
 * box paths first, then each run that holds one.
 */
export function linkifyUploadUrls(text: string): string {
  let out = "";
  let last = 0;
  for (const [start, end] of findUploadLinks(text)) {
    out += `${text.slice(last, start)}[Download](${text.slice(start, end)})`;
    last = end;
  }
  return last === 0 ? text : out + text.slice(last);
}

/** Where `linkifyUploadUrls` finds links to files on the box: [start, end) of each, in order. */
export function findUploadLinks(text: string): [number, number][] {
  const paths = new Map<number, number>(); // where a box path starts → where it ends
  for (const m of text.matchAll(UPLOAD_PATH_START)) {
    UPLOAD_PATH.lastIndex = m.index;
    const path = UPLOAD_PATH.exec(text);
    if (path) paths.set(m.index, m.index + path[0].length);
  }
  const found: [number, number][] = [];
  if (!paths.size) return found;

  let runEnd = -1;
  let lastPath = -1; // the last box path of the current run
  const starts = [...paths.keys()];
  let next = 0; // the first box path not yet passed
  for (let s = 0; s < text.length && next < starts.length; s++) {
    if (s >= runEnd) {
      // a new run starts at the next character that may be in a link
      if (NOT_IN_LINK.test(text[s])) continue;
      runEnd = s;
      while (runEnd < text.length && !NOT_IN_LINK.test(text[runEnd])) runEnd += 1;
      while (next < starts.length && starts[next] < s) next += 1;
      lastPath = -1;
      for (let i = next; i < starts.length && starts[i] < runEnd; i++) lastPath = starts[i];
      if (lastPath === -1) {
        s = runEnd - 1;
        continue;
      }
    }
    if (s > lastPath) {
      s = runEnd - 1;
      continue;
    }
    if (s > 0 && BEFORE_LINK.test(text[s - 1])) continue;
    let end = -1;
    SCHEME.lastIndex = s;
    const scheme = SCHEME.exec(text);
    if (scheme && lastPath >= s + scheme[0].length + 1) end = paths.get(lastPath)!;
    else if (paths.has(s)) end = paths.get(s)!;
    if (end === -1) continue;
    if (text[end] === "?") end = runEnd;
    found.push([s, end]);
    s = end - 1;
  }
  return found;
}

/** Whether an address is, whole, a link to a file on the box. */
export function isUploadLink(url: string): boolean {
  return WHOLE_UPLOAD_LINK.test(url);
}

/** The upload id (lower case) a link points to, or null. */
export function uploadIdFromUrl(url: string | null | undefined): string | null {
  if (!url) return null;
  const m = UPLOAD_ID.exec(url);
  return m ? m[1].toLowerCase() : null;
}

/** A link's text as the name of the file it saves; null when it is empty or an address. */
export function uploadLinkLabel(text: string): string | null {
  const label = text.trim();
  if (!label || WHOLE_UPLOAD_LINK.test(label) || /^https?:\/\//i.test(label)) return null;
  return label;
}

/** The file a link saves: by id in the list, else by its label as a file name, else as given. */
export function resolveUploadLink(
  id: string,
  label: string | null,
  uploads: ReadonlyArray<Pick<UploadRecord, "id" | "filename">>,
): { id: string; filename: string } {
  const byId = uploads.find((u) => u.id === id);
  if (byId) return { id: byId.id, filename: byId.filename };
  if (label) {
    const byName = uploads.find((u) => u.filename === label);
    if (byName) return { id: byName.id, filename: byName.filename };
  }
  return { id, filename: label ?? "Download" };
}

/** The toast text of a failed save from a link. */
export function uploadSaveErrorText(message: string): string {
  const text = message.trim();
  if (text && !text.startsWith("{")) return text;
  try {
    const parsed: unknown = JSON.parse(text);
    const error = (parsed as { error?: { message?: unknown } } | null)?.error;
    if (error?.message === "upload not found") return "That file is no longer on this Dizad Ado.";
  } catch {
    // not JSON: the general text
  }
  return "Could not save the file.";
}
