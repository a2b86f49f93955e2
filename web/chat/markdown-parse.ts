// An answer's text parsed as one Markdown document (GitHub-flavoured, with mathematics, highlighted
// code and citation links) into its top-level blocks, each a tree the page turns into elements.
// Pure: it runs in the Markdown worker, and on the page's thread where no worker runs.
//
// The text goes through the rewrites (citations, mathematics delimiters, embedded data, links to
// files on the box), then the bounds (markdown-bounds.ts) that set apart as plain text what would
// cost too much to parse, then the parser. Formulas are typeset and code highlighted here, each
// kept by its source, so an answer that grows typesets only its new formulas.
import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import remarkRehype from "remark-rehype";
import rehypeHighlight from "rehype-highlight";
import { fromHtml } from "hast-util-from-html";
import { toText } from "hast-util-to-text";
import katex from "katex";
import type { Element, ElementContent, Root, RootContent } from "hast";
import { VFile } from "vfile";
import { linkCitations, type CitedSource } from "./citations";
import { highlightLanguages, katexOptions } from "./markdown-options";
import { linkifyUploadUrls, preprocessMath, stripDataUris } from "./markdown";
import { boundText, MARK, plainParts, streamingCut } from "./markdown-bounds";

/** Formulas longer than this are shown as their source. */
export const MAX_FORMULA_CHARS = 8_000;
/** Formulas typeset in one paragraph, table row or list item; later ones show their source. */
export const MAX_CONTAINER_FORMULAS = 64;
/** Code longer than this is shown without highlighting. */
export const MAX_HIGHLIGHT_CHARS = 100_000;

/** The character a streaming answer's text ends with where a formula is on its way. */
export const FORMULA_MARK = "\uE001";

export interface ParseRequest {
  content: string;
  sources: ReadonlyArray<CitedSource>;
  streaming: boolean;
}

/** One top-level block: its tree as JSON, a key that changes whenever the tree does, and its size. */
export interface ParsedBlock {
  key: string;
  json: string;
  /** Elements and texts in the tree, a long text counting as several: the work of drawing it. */
  nodes: number;
}

/** The text as the renderer reads it: mathematics delimiters converted, embedded data removed, file links made links. */
export function prepareMarkdown(content: string): string {
  return linkifyUploadUrls(stripDataUris(preprocessMath(content)));
}

let processor: ReturnType<typeof makeProcessor> | null = null;
function makeProcessor() {
  return unified().use(remarkParse).use(remarkGfm).use(remarkMath).use(remarkRehype, { allowDangerousHtml: true });
}

// Kept results of the two costly steps, by their source; the oldest go first.
class Kept<V> {
  private map = new Map<string, V>();
  constructor(private readonly size: number) {}
  get(key: string): V | undefined {
    const v = this.map.get(key);
    if (v !== undefined) {
      this.map.delete(key);
      this.map.set(key, v);
    }
    return v;
  }
  set(key: string, v: V) {
    this.map.set(key, v);
    if (this.map.size > this.size) this.map.delete(this.map.keys().next().value!);
  }
}
const typeset = new Kept<ElementContent[]>(4000);
const highlighted = new Kept<Element>(1000);

let highlighter: ReturnType<typeof rehypeHighlight> | null = null;

const classesOf = (e: Element): string[] => (Array.isArray(e.properties.className) ? e.properties.className.map(String) : []);

// Highlights one code block (a <pre> around a <code>) as the highlighter does in a whole tree.
function highlight(pre: Element): Element {
  const code = pre.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
  if (!code) return pre;
  const text = toText(code, { whitespace: "pre" });
  const key = `${classesOf(code).join(" ")}\u0000${text}`;
  const kept = highlighted.get(key);
  if (kept) return kept;
  if (text.length <= MAX_HIGHLIGHT_CHARS) {
    highlighter ??= rehypeHighlight({ languages: highlightLanguages, plainText: ["math"] });
    const root: Root = { type: "root", children: [pre] };
    (highlighter as unknown as (tree: Root, file: VFile) => void)(root, new VFile());
  }
  highlighted.set(key, pre);
  return pre;
}

function formulaSource(value: string, display: boolean): ElementContent {
  return { type: "element", tagName: "span", properties: { className: ["katex-source"] }, children: [{ type: "text", value: display ? `$$${value}$$` : `$${value}$` }] };
}

// A formula as the typesetter draws it (an invalid one as its source in the text's colour).
function typesetFormula(value: string, display: boolean): ElementContent[] {
  const key = `${display ? "D" : "I"}${value}`;
  const kept = typeset.get(key);
  if (kept) return kept;
  let result: ElementContent[];
  let html: string;
  try {
    html = katex.renderToString(value, { ...katexOptions, displayMode: display, throwOnError: true });
  } catch {
    try {
      html = katex.renderToString(value, { ...katexOptions, displayMode: display, strict: "ignore", throwOnError: false });
    } catch (error) {
      html = "";
      result = [{ type: "element", tagName: "span", properties: { className: ["katex-error"], style: `color:${katexOptions.errorColor}`, title: String(error) }, children: [{ type: "text", value }] }];
    }
  }
  result ??= fromHtml(html, { fragment: true }).children as ElementContent[];
  typeset.set(key, result);
  return result;
}

const CONTAINERS = new Set(["p", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "dt", "dd"]);

// The tree's formulas typeset and its code highlighted, as the renderer's plugins would; past the
// bounds, formulas show their source.
function transform(node: Root | Element, container: { formulas: number }) {
  const children = node.children;
  for (let i = 0; i < children.length; i++) {
    const child = children[i];
    if (child.type !== "element") continue;
    const classes = classesOf(child);
    const code = child.tagName === "pre" ? child.children.find((c): c is Element => c.type === "element" && c.tagName === "code") : undefined;
    const mathCode = code && classesOf(code).includes("language-math");
    const inline = classes.includes("math-inline");
    const display = classes.includes("math-display") || mathCode;
    if (inline || display || classes.includes("language-math")) {
      const value = toText(child, { whitespace: "pre" });
      container.formulas += 1;
      const shown =
        value.length > MAX_FORMULA_CHARS || container.formulas > MAX_CONTAINER_FORMULAS
          ? [formulaSource(value, !!display)]
          : typesetFormula(value, !!display);
      children.splice(i, 1, ...shown);
      i += shown.length - 1;
      continue;
    }
    if (code) {
      children[i] = highlight(child);
      continue;
    }
    transform(child, CONTAINERS.has(child.tagName) ? { formulas: 0 } : container);
  }
}

// The work of drawing a tree: its elements and texts, and its text's length (laying out a long
// text costs as much as many small elements); a typeset formula's elements count FORMULA_WEIGHT
// times each (their boxes, fonts and stacked parts cost the engine that much more to lay out).
const CHARS_PER_NODE = 4;
/** What one element of a typeset formula costs to draw, in plain elements. */
export const FORMULA_WEIGHT = 3;
export function countNodes(node: RootContent | ElementContent, weight = 1): number {
  if (node.type === "text") return weight * (1 + Math.floor(node.value.length / CHARS_PER_NODE));
  if (node.type !== "element") return weight;
  const w = weight === 1 && isFormula(node) ? FORMULA_WEIGHT : weight;
  let n = w;
  for (const c of node.children) n += countNodes(c, w);
  return n;
}

/** Whether an element is a typeset formula (inline, or display with its frame). */
export function isFormula(node: Element): boolean {
  const classes = node.properties.className;
  return Array.isArray(classes) && (classes[0] === "katex" || classes[0] === "katex-display");
}

/** A short hash of a text (FNV-1a, two rounds), for the blocks' keys. */
function hash(text: string): string {
  let a = 0x811c9dc5;
  let b = 0x01000193;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    a = Math.imul(a ^ c, 0x01000193);
    b = Math.imul(b ^ c, 0x5bd1e995);
  }
  return `${(a >>> 0).toString(36)}${(b >>> 0).toString(36)}${text.length.toString(36)}`;
}

const plainBlock = (text: string): Element => ({
  type: "element",
  tagName: "div",
  properties: { dataSlot: "markdown-plain", className: ["whitespace-pre-wrap", "break-words", "text-[15px]", "leading-relaxed", "mb-2", "last:mb-0"] },
  children: [{ type: "text", value: text }],
});

export const formulaPending = (display: boolean): Element => ({
  type: "element",
  tagName: display ? "div" : "span",
  // a quiet shape where the formula will stand
  properties: {
    dataSlot: "formula-pending",
    ariaHidden: "true",
    className: display
      ? ["my-2", "block", "h-10", "w-1/3", "mx-auto", "rounded", "bg-muted", "animate-pulse"]
      : ["inline-block", "h-[1em]", "w-[3em]", "rounded", "bg-muted", "align-middle", "animate-pulse"],
  },
  children: [],
});

const textOf = (e: Element) => (e.children.length === 1 && e.children[0].type === "text" ? e.children[0].value : null);

// The streaming answer's placeholder for a formula on its way: the mark at the end of its last text.
function placeFormulaMark(root: Root): boolean {
  let node: Root | Element = root;
  for (;;) {
    const last: RootContent | ElementContent | undefined = node.children[node.children.length - 1];
    if (!last) return false;
    if (last.type === "text") {
      if (!last.value.endsWith(FORMULA_MARK)) return false;
      if (node.type === "element" && node.tagName === "p" && last.value === FORMULA_MARK && node.children.length === 1) {
        const i = root.children.indexOf(node);
        if (i !== -1) {
          root.children[i] = formulaPending(true);
          return true;
        }
      }
      last.value = last.value.slice(0, -1);
      (node.children as ElementContent[]).push(formulaPending(false));
      return true;
    }
    if (last.type !== "element") return false;
    node = last;
  }
}

/** The answer's blocks, parsed as one document. */
export function parseAnswer({ content, sources, streaming }: ParseRequest): ParsedBlock[] {
  let text = content;
  let formula: "display" | "inline" | null = null;
  if (streaming) ({ text, formula } = streamingCut(text));
  const prepared = prepareMarkdown(linkCitations(text, sources));
  const bounded = boundText(prepared);
  let source = bounded.text;
  if (formula) source = `${source.replace(/\s+$/, "")}${formula === "display" ? "\n\n" : " "}${FORMULA_MARK}`;

  processor ??= makeProcessor();
  const file = new VFile(source);
  const tree = processor.runSync(processor.parse(file), file) as Root;

  // the plain regions in place of their marker paragraphs
  const children: RootContent[] = [];
  for (const child of tree.children) {
    const at = child.type === "element" && child.tagName === "p" && textOf(child) === MARK ? child.position?.start.offset : undefined;
    const region = at === undefined ? undefined : bounded.plain.get(at);
    children.push(region === undefined ? child : plainBlock(region));
  }
  tree.children = children;
  transform(tree, { formulas: 0 });
  if (formula) placeFormulaMark(tree);

  // each element with the line breaks after it
  const blocks: ParsedBlock[] = [];
  let group: RootContent[] = [];
  const flush = () => {
    if (!group.length) return;
    const json = JSON.stringify(group, (k, v: unknown) => (k === "position" ? undefined : v));
    blocks.push({ key: hash(json), json, nodes: group.reduce((n, c) => n + countNodes(c), 0) });
    group = [];
  };
  for (const child of tree.children) {
    if (child.type !== "text") flush();
    group.push(child);
  }
  flush();
  return blocks;
}

export { plainParts };
