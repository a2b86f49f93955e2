// The rewrites an answer's text goes through before it is rendered as Markdown: mathematics
// delimiters, long embedded data, and links to files on the box; and the helpers of the buttons
// those links become.
import type { UploadRecord } from "./uploads";

/** \[…\] as display and \(…\) as inline mathematics; an escaped backslash keeps them literal. */
export function convertMathDelimiters(text: string): string {
  return text
    .replace(/(?<!\\)\\\[([\s\S]*?)\\\]/g, (_m, inner: string) => `\n\n$$\n${inner.trim()}\n$$\n\n`)
    .replace(/(?<!\\)\\\(([\s\S]*?)\\\)/g, (_m, inner: string) => `$${inner.trim()}$`);
}

const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// The next piece of code at the start of `text` (a fenced block) or anywhere in it (an inline
// span, which also covers a backtick fence further on), as [start, end); null without one.
function nextCodePiece(text: string): [number, number] | null {
  const open = /^([ \t]*)(`{3,}|~{3,})[^\n]*(?:\n|$)/.exec(text);
  if (open) {
    const [line, indent, fence] = open;
    const rest = text.slice(line.length);
    const close = new RegExp(`(?:^|\\n)${escapeRegExp(indent)}${escapeRegExp(fence)}[^\\n]*\\n?`).exec(rest);
    return [0, close ? line.length + close.index + close[0].length : text.length];
  }
  const run = /`+/.exec(text);
  if (!run) return null;
  const after = run.index + run[0].length;
  const end = new RegExp(`\`{${run[0].length}}(?!\`)`).exec(text.slice(after));
  return [run.index, end ? after + end.index + end[0].length : text.length];
}

/** `convertMathDelimiters` over the prose; fenced blocks and inline code stay as they are. */
export function preprocessMath(text: string): string {
  let out = "";
  let rest = text;
  while (rest) {
    const piece = nextCodePiece(rest);
    if (!piece) {
      out += convertMathDelimiters(rest);
      break;
    }
    const [start, end] = piece;
    out += convertMathDelimiters(rest.slice(0, start)) + rest.slice(start, end);
    rest = rest.slice(end);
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

const UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
const UPLOAD_LINK = `(?:https?:\\/\\/[^\\s<)]+)?\\/v1\\/chat\\/uploads\\/(?:signed\\/)?${UUID}(?:\\?[^\\s<)]*)?`;
const BARE_UPLOAD_LINK = new RegExp(`(?<![A-Za-z0-9_(\\]])${UPLOAD_LINK}`, "gi");
const WHOLE_UPLOAD_LINK = new RegExp(`^${UPLOAD_LINK}$`, "i");
const UPLOAD_ID = new RegExp(`\\/v1\\/chat\\/uploads\\/(?:signed\\/)?(${UUID})(?:[/?#]|$)`, "i");

/** Bare links to files on the box made Markdown links ("Download"); written links stay. */
export function linkifyUploadUrls(text: string): string {
  return text.replace(BARE_UPLOAD_LINK, (url) => `[Download](${url})`);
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
