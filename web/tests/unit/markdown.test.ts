import { describe, expect, it } from "vitest";
import {
  convertMathDelimiters,
  linkifyUploadUrls,
  preprocessMath,
  resolveUploadLink,
  stripDataUris,
  uploadIdFromUrl,
  uploadLinkLabel,
  uploadSaveErrorText,
} from "../../chat/markdown/text";

const ID = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
const NOTICE = "The file was not saved. Ask for it again.";
const B64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";

describe("mathematics delimiters", () => {
  it.each([
    ["display", "a \\[x^2\\] b", "a \n\n$$\nx^2\n$$\n\n b"],
    ["display at the start, trimmed, across lines", "\\[\n  x\n\\]", "\n\n$$\nx\n$$\n\n"],
    ["inline", "so \\( x \\) holds", "so $x$ holds"],
    ["two in a row", "\\(a\\)\\(b\\)", "$a$$b$"],
    ["escaped backslash stays", "\\\\[x\\\\]", "\\\\[x\\\\]"],
    ["escaped inline stays", "\\\\(x\\\\)", "\\\\(x\\\\)"],
    ["shortest span", "\\(a\\) and \\(b\\)", "$a$ and $b$"],
    ["dollar signs untouched", "$5 and $$x$$", "$5 and $$x$$"],
  ])("convertMathDelimiters: %s", (_what, text, out) => {
    expect(convertMathDelimiters(text)).toBe(out);
  });

  it.each([
    ["prose converts", "a \\(x\\)", "a $x$"],
    ["inline code stays", "`\\(x\\)` and \\(y\\)", "`\\(x\\)` and $y$"],
    ["double-backtick span with a backtick inside", "``a`\\(x\\)`` \\(y\\)", "``a`\\(x\\)`` $y$"],
    ["backtick fence stays", "\\(a\\)\n```tex\n\\[x\\]\n```\n\\(b\\)", "$a$\n```tex\n\\[x\\]\n```\n$b$"],
    ["tilde fence at the start stays", "~~~\n\\(x\\)\n~~~\n\\(y\\)", "~~~\n\\(x\\)\n~~~\n$y$"],
    ["indented fence closes at its indentation", "  ```\n\\(x\\)\n```\n\\(z\\)\n  ```\n\\(y\\)", "  ```\n\\(x\\)\n```\n\\(z\\)\n  ```\n$y$"],
    ["unclosed fence runs to the end", "```\n\\(x\\)", "```\n\\(x\\)"],
    ["unclosed inline span runs to the end", "\\(a\\) `\\(x\\)", "$a$ `\\(x\\)"],
  ])("preprocessMath: %s", (_what, text, out) => {
    expect(preprocessMath(text)).toBe(out);
  });
});

describe("stripDataUris", () => {
  it.each([
    ["image link loses text and target, keeps the !", "Here:\n\n![chart](data:image/png;base64,AAAA)\n\n\n\nDone", `Here:\n\n!\n\nDone\n\n${NOTICE}`],
    ["plain link, any case, spaces", "[file] ( DATA:text/csv,a,b )", `\n\n${NOTICE}`],
    ["bare base64 of 40 or more", `x data:image/svg+xml;base64,${B64}. y`, `x . y\n\n${NOTICE}`],
    ["bare base64 under 40 stays", "x data:image/png;base64,AAAA y", "x data:image/png;base64,AAAA y"],
    ["prose after bare data stays", `Here: data:text/csv;base64,${B64} Let me know if you need more.`, `Here:  Let me know if you need more.\n\n${NOTICE}`],
    ["prose after data of whole groups stays", `Here: data:text/csv;base64,${B64.slice(0, 48)}\nThanks, that is all.`, `Here: \nThanks, that is all.\n\n${NOTICE}`],
    ["wrapped data goes to its padding, prose after it stays", `a data:text/plain;base64,${B64.slice(0, 48)}\n${B64.slice(0, 48)}\nQUJD=\nok`, `a \nok\n\n${NOTICE}`],
    ["wrapped data ends at a short plain word", `a data:text/plain;base64,${B64.slice(0, 48)}\n${B64.slice(0, 48)} more text`, `a  more text\n\n${NOTICE}`],
    ["a number after bare data stays", `x data:text/csv;base64,${B64} 2024 figures are in it`, `x  2024 figures are in it\n\n${NOTICE}`],
    ["a long word after bare data stays", `x data:text/csv;base64,${B64} internationalization matters`, `x  internationalization matters\n\n${NOTICE}`],
    ["a number on the next line stays when prose follows it", `x data:text/csv;base64,${B64}\n2024 figures`, `x \n2024 figures\n\n${NOTICE}`],
    ["nothing to remove: unchanged, untrimmed", "  plain\n\n\n\ntext  ", "  plain\n\n\n\ntext  "],
  ])("%s", (_what, text, out) => {
    expect(stripDataUris(text)).toBe(out);
  });
});

describe("upload links", () => {
  it.each([
    ["bare box address", `Get https://box.local:3000/v1/chat/uploads/${ID} now`, `Get [Download](https://box.local:3000/v1/chat/uploads/${ID}) now`],
    ["bare path with query", `at /v1/chat/uploads/signed/${ID}?sig=1`, `at [Download](/v1/chat/uploads/signed/${ID}?sig=1)`],
    ["at the start", `/v1/chat/uploads/${ID}`, `[Download](/v1/chat/uploads/${ID})`],
    ["upper-case id", `x /v1/chat/uploads/${ID.toUpperCase()}`, `x [Download](/v1/chat/uploads/${ID.toUpperCase()})`],
    ["written link stays", `[report.pdf](https://b/v1/chat/uploads/${ID})`, `[report.pdf](https://b/v1/chat/uploads/${ID})`],
    ["after a word character stays", `a_/v1/chat/uploads/${ID}`, `a_/v1/chat/uploads/${ID}`],
    ["not a UUID stays", "/v1/chat/uploads/123", "/v1/chat/uploads/123"],
  ])("linkifyUploadUrls: %s", (_what, text, out) => {
    expect(linkifyUploadUrls(text)).toBe(out);
  });

  it.each([
    [`https://b/v1/chat/uploads/${ID.toUpperCase()}`, ID],
    [`/v1/chat/uploads/signed/${ID}?x=1`, ID],
    [`/v1/chat/uploads/${ID}#f`, ID],
    [`/v1/chat/uploads/${ID}/preview`, ID],
    [`/v1/chat/uploads/${ID}x`, null],
    ["https://example.com/", null],
    ["", null],
    [undefined, null],
  ])("uploadIdFromUrl(%j) = %j", (url, id) => {
    expect(uploadIdFromUrl(url)).toBe(id);
  });

  it.each([
    ["  report.pdf ", "report.pdf"],
    ["", null],
    ["   ", null],
    [`/v1/chat/uploads/${ID}`, null],
    ["HTTPS://example.com/x", null],
    ["Download", "Download"],
  ])("uploadLinkLabel(%j) = %j", (text, label) => {
    expect(uploadLinkLabel(text)).toBe(label);
  });

  const list = [
    { id: "a", filename: "notes.txt" },
    { id: "b", filename: "report.pdf" },
  ];
  it.each([
    ["by id", "a", "whatever", { id: "a", filename: "notes.txt" }],
    ["by the label as a file name", "gone", "report.pdf", { id: "b", filename: "report.pdf" }],
    ["the label as given", "gone", "q3.pdf", { id: "gone", filename: "q3.pdf" }],
    ["Download without a label", "gone", null, { id: "gone", filename: "Download" }],
  ])("resolveUploadLink %s", (_what, id, label, out) => {
    expect(resolveUploadLink(id, label, list)).toEqual(out);
  });

  it.each([
    ['{"error":{"message":"upload not found"}}', "That file is no longer on this Dizad Ado."],
    ['  {"error":{"message":"other"}}', "Could not save the file."],
    ["{not json", "Could not save the file."],
    ["", "Could not save the file."],
    ["  Failed to save file: No space left  ", "Failed to save file: No space left"],
  ])("uploadSaveErrorText(%j) = %j", (message, text) => {
    expect(uploadSaveErrorText(message)).toBe(text);
  });
});

// The rewrites as regular expressions read them (each quadratic on some texts): what the
// one-pass rewrites must give on every text.
const regexConvert = (text: string) =>
  text
    .replace(/(?<!\\)\\\[([\s\S]*?)\\\]/g, (_m, inner: string) => `\n\n$$\n${inner.trim()}\n$$\n\n`)
    .replace(/(?<!\\)\\\(([\s\S]*?)\\\)/g, (_m, inner: string) => `$${inner.trim()}$`);
const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
function regexCodePiece(text: string): [number, number] | null {
  const open = /^([ \t]*)(`{3,}|~{3,})[^\n]*(?:\n|$)/.exec(text);
  if (open) {
    const [line, indent, fence] = open;
    const rest = text.slice(line.length);
    const close = new RegExp(`(?:^|\\n)${escapeRe(indent)}${escapeRe(fence)}[^\\n]*\\n?`).exec(rest);
    return [0, close ? line.length + close.index + close[0].length : text.length];
  }
  const run = /`+/.exec(text);
  if (!run) return null;
  const after = run.index + run[0].length;
  const end = new RegExp(`\`{${run[0].length}}(?!\`)`).exec(text.slice(after));
  return [run.index, end ? after + end.index + end[0].length : text.length];
}
function regexPreprocess(text: string): string {
  let out = "";
  let rest = text;
  while (rest) {
    const piece = regexCodePiece(rest);
    if (!piece) return out + regexConvert(rest);
    out += regexConvert(rest.slice(0, piece[0])) + rest.slice(piece[0], piece[1]);
    rest = rest.slice(piece[1]);
  }
  return out;
}
const regexLinkify = (text: string) =>
  text.replace(
    /(?<![A-Za-z0-9_(\]])(?:https?:\/\/[^\s<)]+)?\/v1\/chat\/uploads\/(?:signed\/)?[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(?:\?[^\s<)]*)?/gi,
    (url) => `[Download](${url})`,
  );

/** Texts of `count` random pieces of `alphabet`, from a fixed seed. */
function randomTexts(alphabet: string[], count: number, length: number): string[] {
  let seed = 12345;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
  return Array.from({ length: count }, () =>
    Array.from({ length: 1 + Math.floor(random() * length) }, () => alphabet[Math.floor(random() * alphabet.length)]).join(""),
  );
}

describe("the rewrites read the text once", () => {
  it("give what the regular expressions give, on many small texts", () => {
    const math = ["\\", "[", "]", "(", ")", "x", " ", "\n", "`", "```", "~~~", "  ", "\\[", "\\]", "\\(", "\\)"];
    for (const text of randomTexts(math, 4000, 24)) {
      expect(convertMathDelimiters(text), JSON.stringify(text)).toBe(regexConvert(text));
      expect(preprocessMath(text), JSON.stringify(text)).toBe(regexPreprocess(text));
    }
    const links = ["http://", "HTTPS://", "h", "/", "/v1/chat/uploads/", "signed/", ID, ID.toUpperCase(), " ", "(", ")", "]", "a", "_", "?", "x=1", "<", "\n"];
    for (const text of randomTexts(links, 4000, 12)) expect(linkifyUploadUrls(text), JSON.stringify(text)).toBe(regexLinkify(text));
  });
});
