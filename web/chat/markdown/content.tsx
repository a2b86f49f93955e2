// The renderer of assistant text: GitHub-flavoured Markdown with mathematics, highlighted code,
// citation pills, save buttons for files on the box and Mermaid diagrams. Images are never
// loaded: an answer could name any address, and drawing it would send the request there.
import {
  isValidElement,
  memo,
  useMemo,
  type ComponentPropsWithoutRef,
  type ReactNode,
} from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import { Image as ImageIcon } from "lucide-react";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import rehypeKatex from "rehype-katex";
import rehypeHighlight from "rehype-highlight";
import "katex/dist/katex.min.css";
import { cn } from "../../shell/utils";
import { citationUrl, linkableUrl, markdownUrlTransform } from "../citations";
import { CitationChip } from "../citations-chip";
import { CodeBlock, plainText } from "../code-block";
import type { Root as HastRoot } from "hast";
import { uploadIdFromUrl } from "./text";
import { cutLongInlines } from "./pieces";
import { Formula, FORMULA_TAG, formulasAsMarkup } from "./formula";
import { convertMath, isFormula, remarkAnswer, splitAtLimit } from "./parse";
import { flattenFormula } from "./flat-formula";
import { readable } from "./leaves";
import type { CitedSource } from "../citations";
import { UploadLinkButton } from "./upload-link";
import { MermaidDiagram } from "./mermaid";
import { highlightLanguages, katexOptions } from "./options";

export { CitationContext, citationMap } from "../citations-chip";

export { highlightLanguages, katexOptions };

const remarkPlugins = [remarkGfm, remarkMath];
type Plugins = NonNullable<ComponentPropsWithoutRef<typeof ReactMarkdown>["remarkPlugins"]>;
// Highlighting first (a language outside the set is left plain, never an error), then mathematics.
// The renderer sets its plugins up again for every text it parses: the highlighter, whose
// set-up registers every language, is made once and shared.
let highlighter: ReturnType<typeof rehypeHighlight> | null = null;
function rehypeHighlightShared() {
  highlighter ??= rehypeHighlight({ languages: highlightLanguages, plainText: ["math"] });
  return highlighter;
}
// Last, each typeset formula made its markup (see formula.tsx) and long inline content cut into
// pieces the engine lays out cheaply (see pieces.ts), as the answers' blocks are drawn.
function rehypeCutLongInlines() {
  return (tree: HastRoot) => {
    tree.children = cutLongInlines(formulasAsMarkup(tree.children));
  };
}
// Each typeset formula drawn by margins, as the answers' worker draws those it typesets (see
// flat-formula.ts).
function rehypeFlatFormulas() {
  const walk = (nodes: HastRoot["children"]) => {
    for (const node of nodes) {
      if (node.type !== "element") continue;
      if (isFormula(node)) flattenFormula(node.children);
      else walk(node.children);
    }
  };
  return (tree: HastRoot) => walk(tree.children);
}
const rehypePlugins = [
  rehypeHighlightShared,
  [rehypeKatex, katexOptions],
  rehypeFlatFormulas,
  rehypeCutLongInlines,
] as NonNullable<ComponentPropsWithoutRef<typeof ReactMarkdown>["rehypePlugins"]>;

type Props<T extends keyof React.JSX.IntrinsicElements> = ComponentPropsWithoutRef<T> & { node?: unknown };

// What a link's address makes of it, for the last address read: a long link stands as a row of
// pieces with one address (see pieces.ts), read once rather than once a piece.
let lastLink: { href: string | undefined; cited: string | null; uploadId: string | null; target: string | undefined } | null = null;
function readLink(href: string | undefined) {
  if (lastLink === null || lastLink.href !== href) lastLink = { href, cited: citationUrl(href), uploadId: uploadIdFromUrl(href), target: linkableUrl(href) };
  return lastLink;
}

function MarkdownLink({ href, children }: Props<"a">) {
  const { cited, uploadId, target } = readLink(href);
  if (cited !== null) return <CitationChip url={cited}>{children}</CitationChip>;
  if (uploadId) return <UploadLinkButton uploadId={uploadId}>{children}</UploadLinkButton>;
  // only http(s) addresses are followed; any other target shows as its text
  if (!target) return <span data-slot="markdown-link">{children}</span>;
  return (
    <a
      href={href}
      target="_blank"
      rel="noopener noreferrer"
      data-slot="markdown-link"
      className={LINK_CLASS}
    >
      {children}
    </a>
  );
}

const LINK_CLASS =
  "text-blue-600 underline underline-offset-2 hover:text-blue-700 dark:text-blue-400 dark:hover:text-blue-300";

// An image as its description and its address, a link the user may open in the browser.
function MarkdownImage({ src, alt }: Props<"img">) {
  const target = linkableUrl(typeof src === "string" ? src : undefined);
  const label = alt?.trim();
  return (
    <span data-slot="markdown-image" className="inline-flex max-w-full items-baseline gap-1.5 align-baseline">
      <ImageIcon className="h-3.5 w-3.5 shrink-0 self-center text-muted-foreground" aria-hidden="true" />
      {label ? <span className="italic text-muted-foreground">{label}</span> : null}
      {target ? (
        <a href={target} target="_blank" rel="noopener noreferrer" data-slot="markdown-link" className={cn(LINK_CLASS, "break-all")}>
          {target}
        </a>
      ) : null}
    </span>
  );
}

// A long inline code stands as a row of pieces (see pieces.ts): framed as one, its rounded ends
// and their room on the first and last piece only.
const CODE_PIECE: Record<string, string> = { first: "rounded-r-none pr-0", inner: "rounded-none px-0", last: "rounded-l-none pl-0" };

function MarkdownCode({ className, children, ...props }: Props<"code">) {
  const block = /(^|\s)language-/.test(className ?? "") || /(^|\s)hljs(\s|$)/.test(className ?? "") || plainText(children).includes("\n");
  if (block) return <code className={className}>{children}</code>;
  const piece = (props as Record<string, unknown>)["data-piece"];
  return (
    <code className={cn("rounded bg-black/[0.06] px-1 py-0.5 font-mono text-[0.875rem] dark:bg-white/10", typeof piece === "string" && CODE_PIECE[piece])}>
      {children}
    </code>
  );
}

function MarkdownPre({ children, ...props }: Props<"pre">) {
  let language: string | undefined;
  let content: ReactNode = children;
  for (const child of Array.isArray(children) ? children : [children]) {
    if (!isValidElement<{ className?: string; children?: ReactNode }>(child)) continue;
    const named = /(?:^|\s)language-(\S+)/.exec(child.props.className ?? "");
    if (named) {
      language = named[1];
      content = child.props.children;
    } else if (language === undefined) {
      content = child.props.children;
    }
  }
  const longLines = (props as Record<string, unknown>)["data-long-lines"] !== undefined;
  const block = <CodeBlock language={language} longLines={longLines}>{content}</CodeBlock>;
  if (language !== "mermaid") return block;
  // a diagram whose code is drawn over frames carries its whole source
  const whole = (props as Record<string, unknown>)["data-diagram-source"];
  return <MermaidDiagram source={typeof whole === "string" ? whole : plainText(content)} fallback={block} />;
}

/** A table's frame and the table in it. */
export const TABLE_FRAME_CLASS = "my-3 overflow-x-auto rounded-lg border";
export const TABLE_CLASS = "w-full border-collapse text-sm";
/** A cell of a table's body. */
export const TABLE_CELL_CLASS = "border-b px-3 py-2 [tr:last-child_&]:border-b-0";

export const markdownComponents: Components = {
  p: ({ children }) => <p className="mb-2 text-[15px] leading-relaxed last:mb-0">{children}</p>,
  h1: ({ children }) => <h1 className="mb-2 mt-4 text-xl font-semibold first:mt-0">{children}</h1>,
  h2: ({ children }) => <h2 className="mb-2 mt-4 text-lg font-semibold first:mt-0">{children}</h2>,
  h3: ({ children }) => <h3 className="mb-1.5 mt-3 text-base font-semibold first:mt-0">{children}</h3>,
  ul: ({ children, className }) => (
    <ul className={cn("mb-2 list-disc pl-8 last:mb-0 [&>li+li]:mt-1", className?.includes("contains-task-list") && "list-none pl-2")}>
      {children}
    </ul>
  ),
  ol: ({ children, start }) => (
    <ol start={start} className="mb-2 list-decimal pl-8 last:mb-0 [&>li+li]:mt-1">
      {children}
    </ol>
  ),
  li: ({ children }) => <li className="text-[15px] leading-relaxed">{children}</li>,
  a: MarkdownLink,
  img: MarkdownImage,
  blockquote: ({ children }) => (
    <blockquote className="my-2 border-l-2 border-border pl-4 italic text-muted-foreground">{children}</blockquote>
  ),
  hr: () => <hr className="my-4 border-border" />,
  table: ({ children }) => (
    <div className={TABLE_FRAME_CLASS}>
      <table className={TABLE_CLASS}>{children}</table>
    </div>
  ),
  th: ({ children, style }) => (
    <th style={style} className="border-b bg-muted px-3 py-2 text-left font-semibold">
      {children}
    </th>
  ),
  td: ({ children, style }) => (
    <td style={style} className={TABLE_CELL_CLASS}>
      {children}
    </td>
  ),
  code: MarkdownCode,
  pre: MarkdownPre,
};

const DOCUMENT_COMPONENTS = { ...markdownComponents, [FORMULA_TAG]: Formula } as Components;

export interface MarkdownContentProps {
  /** One text piece of an answer. */
  content: string;
  /** The sources its numbered citation markers name. */
  sources?: ReadonlyArray<CitedSource>;
  className?: string;
}

const NO_SOURCES: ReadonlyArray<CitedSource> = [];

/**
 * A whole text drawn at once: parsed as one document, with the bounds and rewrites the answers
 * of a thread get (formulas typeset by the renderer's own plug-in, without their bounds).
 */
export const MarkdownContent = memo(function MarkdownContent({ content, sources = NO_SOURCES, className }: MarkdownContentProps) {
  const [text, plugins] = useMemo(() => {
    const [markdown, rest] = splitAtLimit(content);
    const original = convertMath(markdown).text;
    const { text, costly } = readable(original);
    return [text, [...remarkPlugins, [remarkAnswer, { sources, rest, costly, original }]] as Plugins] as const;
  }, [content, sources]);
  return (
    <div data-slot="markdown" className={cn("chat-markdown max-w-none overflow-visible break-words", className)}>
      <ReactMarkdown
        remarkPlugins={plugins}
        rehypePlugins={rehypePlugins}
        components={DOCUMENT_COMPONENTS}
        urlTransform={markdownUrlTransform}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
});
