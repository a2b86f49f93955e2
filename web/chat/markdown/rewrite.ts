// The rewrites an answer goes through once it is parsed: its numbered citation markers made links
// to their sources, embedded data removed with a notice, links to files on the box made links the
// page draws as save buttons, and, while the answer streams, note references and reference links
// whose definitions have not arrived kept out of sight. Each changes only the text of the prose
// as the parser read it: code (fenced, indented or inline), formulas and raw markup stay as they
// are, whatever they hold.
import type { Link, Parent, Root, RootContent, Text } from "mdast";
import { citationLabel, CITE_SCHEME, type CitedSource } from "../citations";
import { DATA_NOTICE, findUploadLinks, isUploadLink, removeDataRuns } from "./text";

export interface RewriteOptions {
  sources: ReadonlyArray<CitedSource>;
  /** The answer is still arriving: what waits for a definition is left out for now. */
  streaming: boolean;
}

export interface RewriteResult {
  /** Embedded data was removed: the notice belongs at the answer's end. */
  removedData: boolean;
  /** A note's mark or a reference link was left out while it waits for its definition. */
  heldBack: boolean;
  /** The prose holds a citation marker (whether or not a source has its number). */
  cites: boolean;
}

// Nodes whose text is not prose.
const CODE_LIKE = new Set(["code", "inlineCode", "math", "inlineMath", "html"]);
// Nodes inside which no link may be made.
const LINKS = new Set(["link", "linkReference"]);

const MARKER = /\[(\d{1,3})\](?![([])/g;
const NOTE_REFERENCE = /\[\^[^\]\s]*\]?/g;
const REFERENCE_LINK = /\[([^[\]\n]*)\]\[[^[\]\n]*\]/g;
const DATA_URL = /^\s*data:/i;

function sourcesByNumber(sources: ReadonlyArray<CitedSource>): Map<number, CitedSource> {
  const byNumber = new Map<number, CitedSource>();
  sources.forEach((source, i) => {
    const n = typeof source.index === "number" ? source.index : i + 1;
    if (!byNumber.has(n)) byNumber.set(n, source);
  });
  return byNumber;
}

const text = (value: string): Text => ({ type: "text", value });
const link = (url: string, label: string): Link => ({ type: "link", url, title: null, children: [text(label)] });

// A text node's value cut into text and links where `find` gives [start, end, link] spans.
function split(value: string, spans: [number, number, Link][]): (Text | Link)[] {
  const out: (Text | Link)[] = [];
  let last = 0;
  for (const [start, end, made] of spans) {
    if (start > last) out.push(text(value.slice(last, start)));
    out.push(made);
    last = end;
  }
  if (last < value.length) out.push(text(value.slice(last)));
  return out;
}

/** Rewrites the parsed answer in place. */
export function rewriteTree(root: Root, { sources, streaming }: RewriteOptions): RewriteResult {
  const cited = sources.length ? sourcesByNumber(sources) : null;
  let removedData = false;
  let heldBack = false;
  let cites = false;

  // the links a text of prose becomes: citations, then links to files on the box
  const linksIn = (value: string, inLink: boolean): (Text | Link)[] | null => {
    if (inLink) return null;
    if (!cites && value.includes("[") && /\[\d{1,3}\](?![([])/.test(value)) cites = true;
    const spans: [number, number, Link][] = [];
    if (cited && value.includes("[")) {
      for (const m of value.matchAll(MARKER)) {
        const source = cited.get(Number(m[1]));
        if (source) spans.push([m.index, m.index + m[0].length, link(`${CITE_SCHEME}${encodeURIComponent(source.url)}`, citationLabel(source))]);
      }
    }
    if (value.includes("/v1/chat/uploads/")) {
      for (const [start, end] of findUploadLinks(value)) {
        if (!spans.some(([s, e]) => start < e && end > s)) spans.push([start, end, link(value.slice(start, end), "Download")]);
      }
      spans.sort((a, b) => a[0] - b[0]);
    }
    return spans.length ? split(value, spans) : null;
  };

  const visit = (parent: Parent, inLink: boolean) => {
    const children = parent.children as RootContent[];
    for (let i = 0; i < children.length; i++) {
      const node = children[i];
      if (CODE_LIKE.has(node.type)) continue;
      if (node.type === "image" || node.type === "link") {
        if (DATA_URL.test(node.url)) {
          children.splice(i, 1);
          i -= 1;
          removedData = true;
          continue;
        }
        // an address written bare, made a link by the parser, is a file on the box: "Download"
        if (node.type === "link" && isUploadLink(node.url) && node.children.length === 1 && node.children[0].type === "text" && node.children[0].value === node.url) {
          node.children = [text("Download")];
          continue;
        }
      }
      if (node.type === "text") {
        let value = node.value;
        if (value.length >= 40 && /data:/i.test(value)) {
          const kept = removeDataRuns(value);
          if (kept !== value) {
            removedData = true;
            value = node.value = kept;
          }
        }
        if (streaming && value.includes("[")) {
          // waiting for their definitions: a note's mark is left out, a reference link shows its text
          const shown = value.replace(NOTE_REFERENCE, "").replace(REFERENCE_LINK, "$1");
          if (shown !== value) heldBack = true;
          value = node.value = shown;
        }
        const made = linksIn(value, inLink);
        if (made) {
          children.splice(i, 1, ...made);
          i += made.length - 1;
        }
        continue;
      }
      if ("children" in node) visit(node, inLink || LINKS.has(node.type));
    }
  };
  visit(root, false);
  if (removedData) dropEmptyParagraphs(root);
  return { removedData, heldBack, cites };
}

// Paragraphs that held only what was removed (a region set apart as plain text draws its own).
function dropEmptyParagraphs(parent: Parent) {
  const children = parent.children as RootContent[];
  for (let i = children.length - 1; i >= 0; i--) {
    const node = children[i];
    if (node.type === "paragraph" && !node.data?.hChildren && node.children.every((c) => c.type === "text" && c.value.trim() === "")) children.splice(i, 1);
    else if ("children" in node && node.type !== "paragraph") dropEmptyParagraphs(node);
  }
}

/** The paragraph that tells the user that embedded data was removed. */
export const dataNotice = (): RootContent => ({ type: "paragraph", children: [text(DATA_NOTICE)] });
