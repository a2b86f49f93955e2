// Generated answers, ordinary and hostile, against what the chat draws: an ordinary answer is
// drawn as one document, finished and streamed in random steps, and never shows its syntax while
// it streams; a hostile one is drawn within the bounds, counted on what is drawn; the rewrites
// never change code; a streamed step reads only the answer's unfinished tail.
import { afterEach, describe, expect, it, vi } from "vitest";
import { prose } from "./markdown-prose";
import { act, render } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import fc from "fast-check";
import type { ReactNode } from "react";
import type { Element as HastElement, RootContent } from "hast";
import type { Nodes } from "mdast";
import { toText } from "hast-util-to-text";
import { createQueryClient } from "../../shell/command";
import { CitationContext, citationMap, MarkdownContent } from "../../chat/markdown/content";
import { forgetDrawnBlocks, jsonRead, MessageContent } from "../../chat/markdown/answer";
import { FRAME_NODES, forgetParsed, markdownIdle, setDrawBudget } from "../../chat/markdown/frames";
import { BODY_PART_NODES, blockChars, blockTree, parseAnswer, parseMarkdown, parsedChars, type ParsedBlock } from "../../chat/markdown/parse";
import { StreamingView } from "../../chat/markdown/stream";
import { readable } from "../../chat/markdown/leaves";
import {
  MAX_ANSWER_NODES,
  MAX_DEPTH,
  MAX_FORMULA_SYMBOLS,
  MAX_FORMULAS,
  MAX_INLINE_DEPTH,
  MAX_LAZY_LINES,
  MAX_LEAF_LINES,
  MAX_LEAF_MARKS,
  MAX_TABLE_COLUMNS,
  MAX_TABLE_ROWS,
} from "../../chat/markdown/bounds";
import { SOURCES } from "../ordinary-answers.mjs";
import { installFakeIpc } from "./fake-ipc";

vi.mock("mermaid", () => ({
  default: { initialize: vi.fn(), parse: vi.fn(async () => true), render: vi.fn(async (id: string) => ({ svg: `<svg id="${id}"></svg>` })) },
}));

// Generated and hostile answers take long on a busy machine: the limit is only for a test that hangs.
vi.setConfig({ testTimeout: 900_000 });


afterEach(() => {
  forgetParsed();
  forgetDrawnBlocks();
  setDrawBudget(Infinity);
  vi.useRealTimers();
});

function wrap(node: ReactNode) {
  installFakeIpc({ chat_uploads_list: () => ({ data: [], quota: null }) });
  return (
    <QueryClientProvider client={createQueryClient()}>
      <CitationContext.Provider value={citationMap(SOURCES)}>{node}</CitationContext.Provider>
    </QueryClientProvider>
  );
}

/** Two drawings the same; on a difference, where it lies. */
function same(got: string, expected: string) {
  if (got === expected) return;
  let at = 0;
  while (at < got.length && got[at] === expected[at]) at += 1;
  expect(got.slice(Math.max(0, at - 300), at + 200)).toBe(expected.slice(Math.max(0, at - 300), at + 200));
}

const drawing = (container: HTMLElement) => container.querySelector('[data-slot="markdown"]')!;

function oneDocument(text: string): string {
  const view = render(wrap(<MarkdownContent content={text} sources={SOURCES} />));
  const html = drawing(view.container).innerHTML;
  view.unmount();
  return html;
}


// Markdown syntax that must never show while an answer streams, unless the finished answer shows
// it as text too.
const SYNTAX = [/\*\*/, /__/, /~~/, /^\s*\|/m, /\|\s*-{3}/, /\[\^/, /\]:/, /\]\(/, /\]\[/, /\$/, /\\[[(]/, /```/, /^#{1,6} /m, /&[a-z]+$/];

// --- ordinary answers --------------------------------------------------------------------------

const word = fc.constantFrom("otter", "river", "stone", "light", "value", "graph", "model", "order", "table", "signal", "north", "mind");
const words = (min: number, max: number) => fc.array(word, { minLength: min, maxLength: max }).map((w) => w.join(" "));
const formula = fc.constantFrom("x^2", "a_{i}+b", "\\frac{1}{n}", "\\sqrt{2}", "e^{i\\pi}", "\\sum_{k=1}^{n} k", "\\alpha\\beta");
/** One piece of a line of prose: words, a mark, a formula, a link, a citation, a note. */
const inline = fc.oneof(
  { weight: 6, arbitrary: words(1, 4) },
  words(1, 2).map((w) => `*${w}*`),
  words(1, 2).map((w) => `**${w}**`),
  words(1, 2).map((w) => `~~${w}~~`),
  words(1, 2).map((w) => `\`${w}()\``),
  formula.map((f) => `$${f}$`),
  fc.tuple(words(1, 2), fc.nat(99)).map(([w, n]) => `[${w}](https://example.org/${n})`),
  fc.constantFrom("[1]", "[2]", "[3]"),
  fc.constantFrom("[^a]", "[^b]"),
  fc.constantFrom("[the guide][g]", "[the manual][m]"),
  fc.constantFrom("&mdash;", "&amp;", "&copy;"),
);
const line = fc.array(inline, { minLength: 1, maxLength: 6 }).map((parts) => parts.join(" "));
const paragraph = fc.array(line, { minLength: 1, maxLength: 3 }).map((lines) => lines.join("\n"));

/** A list, tight or loose, nested by 2, 3 or 4 spaces a level. */
const list: fc.Arbitrary<string> = fc
  .record({
    items: fc.array(fc.tuple(line, fc.nat(3), fc.constantFrom("", "", "[ ] ", "[x] ")), { minLength: 1, maxLength: 12 }),
    step: fc.constantFrom(2, 3, 4),
    loose: fc.boolean(),
    ordered: fc.boolean(),
  })
  .map(({ items, step, loose, ordered }) => {
    const out: string[] = [];
    let depth = 0;
    items.forEach(([text, want, box], i) => {
      depth = Math.min(want, depth + 1);
      // an ordered item's text starts three columns in: its children are indented by at least three
      const indent = ordered ? Math.max(step, 3) : step;
      out.push(`${" ".repeat(depth * indent)}${ordered ? `${i + 1}.` : "-"} ${box}${text}`);
    });
    return out.join(loose ? "\n\n" : "\n");
  });

const table = fc
  .record({ columns: fc.integer({ min: 1, max: 5 }), rows: fc.array(fc.array(fc.oneof(words(1, 2), formula.map((f) => `$${f}$`), words(1, 1).map((w) => `**${w}**`)), { minLength: 5, maxLength: 5 }), { minLength: 1, maxLength: 6 }) })
  .map(({ columns, rows }) =>
    [
      `| ${Array.from({ length: columns }, (_, i) => `h${i}`).join(" | ")} |`,
      `|${"---|".repeat(columns)}`,
      ...rows.map((cells) => `| ${cells.slice(0, columns).join(" | ")} |`),
    ].join("\n"),
  );

/** Code as a model writes it: it may hold whatever the rewrites look for in prose. */
const codeLine = fc.oneof(
  words(1, 4),
  fc.constantFrom("a[1] = b[2]", "const re = /[^a-z0-9]+/g;", "x = $y + \\[z\\]", "see [^1] and [t][r]", "url = '/v1/chat/uploads/0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b'", "img = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk'", "**not bold** and `tick`"),
);
const fence = fc
  .record({ lang: fc.constantFrom("", "python", "js", "text"), lines: fc.array(codeLine, { minLength: 1, maxLength: 5 }) })
  .map(({ lang, lines }) => `\`\`\`${lang}\n${lines.join("\n")}\n\`\`\``);

/** A table of up to as many columns as a table may have, a few rows (of words: a long answer's formulas stay within their count). */
const wideOrdinary = fc
  .record({ columns: fc.integer({ min: 6, max: MAX_TABLE_COLUMNS }), rows: fc.integer({ min: 1, max: 3 }), cell: fc.oneof(word, word.map((w) => `**${w}**`)) })
  .map(({ columns, rows, cell }) =>
    [`|${Array.from({ length: columns }, (_, i) => ` h${i} `).join("|")}|`, `|${"---|".repeat(columns)}`, ...Array.from({ length: rows }, () => `|${` ${cell} |`.repeat(columns)}`)].join("\n"),
  );

/** A quotation or list item whose paragraph goes on over lines written without its prefix. */
const lazyOrdinary = fc
  .record({ first: fc.constantFrom("> ", "- ", "1. ", "> - "), lines: fc.array(line, { minLength: 2, maxLength: 4 }) })
  .map(({ first, lines }) => `${first}${lines.join("\n")}`);

const block = fc.oneof(
  { weight: 4, arbitrary: paragraph },
  wideOrdinary,
  lazyOrdinary,
  { weight: 2, arbitrary: list },
  table,
  fence,
  formula.map((f) => `$$\n${f}\n$$`),
  words(1, 4).map((w) => `## ${w}`),
  paragraph.map((p) => p.split("\n").map((l) => `> ${l}`).join("\n")),
);

/**
 * An ordinary answer: its blocks, and the notes and definitions its text names (a line of prose
 * after them, that may begin with a formula).
 */
const ordinary = fc.tuple(fc.array(block, { minLength: 1, maxLength: 10 }), fc.constantFrom("", "", "\n$x^2$ is the square.", "\n\\(n\\) counts them.")).map(([blocks, after]) => {
  const text = blocks.join("\n\n");
  const tail: string[] = [];
  if (text.includes("[^a]")) tail.push("[^a]: The first note, with **bold**.");
  if (text.includes("[^b]")) tail.push("[^b]: The second note.");
  if (text.includes("[g]")) tail.push('[g]: https://example.com/guide "The guide"');
  if (text.includes("[m]")) tail.push("[m]: https://example.org/manual");
  return tail.length ? `${text}\n\n${tail.join("\n")}${after}` : text;
});

const steps = fc.array(fc.integer({ min: 1, max: 40 }), { minLength: 200, maxLength: 200 });

/** The answer streamed into one view in steps of `sizes`; `each` sees the view after each step, with the text so far. */
function streamIn(text: string, sizes: number[], each: (view: ReturnType<typeof render>, part: string) => void) {
  const view = render(wrap(<MessageContent content="" sources={SOURCES} streaming />));
  for (let i = 0, at = 0; at < text.length; i++) {
    at = Math.min(text.length, at + sizes[i % sizes.length]);
    const part = text.slice(0, at);
    view.rerender(wrap(<MessageContent content={part} sources={SOURCES} streaming />));
    each(view, part);
  }
  return view;
}

describe("generated ordinary answers", () => {
  it("are drawn as one document finished and streamed in random steps, never showing their syntax", () => {
    fc.assert(
      fc.property(ordinary, steps, (text, sizes) => {
        forgetParsed();
        forgetDrawnBlocks();
        const expected = oneDocument(text);
        const finished = render(wrap(<MessageContent content={text} sources={SOURCES} />));
        same(drawing(finished.container).innerHTML, expected);
        finished.unmount();
        forgetParsed();
        forgetDrawnBlocks();

        const finalProse = prose(new DOMParser().parseFromString(`<div>${expected}</div>`, "text/html").body);
        const forbidden = SYNTAX.filter((s) => !s.test(finalProse));
        const stream = streamIn(text, sizes, (view, part) => {
          const shown = prose(drawing(view.container));
          for (const s of forbidden) expect(shown, `after ${part.length} characters: ${JSON.stringify(part.slice(-60))}`).not.toMatch(s);
        });
        stream.rerender(wrap(<MessageContent content={text} sources={SOURCES} />));
        same(drawing(stream.container).innerHTML, expected);
        stream.unmount();
      }),
      { numRuns: 20 },
    );
  });

  it("a long one, up to its bounds' sizes, is one document too, with nothing set apart", async () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    await fc.assert(
      fc.asyncProperty(fc.array(block, { minLength: 300, maxLength: 400 }), async (blocks) => {
        const text = blocks.join("\n\n");
        const view = render(wrap(<MessageContent content={text} sources={SOURCES} />));
        // an answer of many blocks mounts them over frames
        for (let frame = 0; frame < 50 && !markdownIdle(); frame++) await act(async () => vi.advanceTimersToNextFrame());
        const html = drawing(view.container).innerHTML;
        view.unmount();
        expect(html).not.toContain("markdown-plain");
        expect(html).not.toContain("katex-source");
        // the parser reads the answer as it is
        expect(readable(text)).toEqual({ text, costly: [] });
        same(html, oneDocument(text));
      }),
      { numRuns: 3 },
    );
  });
});

// --- rewrites and code -------------------------------------------------------------------------

/** The code of a text as the parser reads it, without any rewrite. */
function codeOf(text: string): string[] {
  const out: string[] = [];
  const walk = (n: Nodes) => {
    if (n.type === "code" || n.type === "inlineCode") out.push(n.value);
    if ("children" in n) n.children.forEach(walk);
  };
  walk(parseMarkdown(text));
  return out;
}

function drawnCode(blocks: ParsedBlock[]): string[] {
  const out: string[] = [];
  const walk = (n: RootContent) => {
    if (n.type !== "element") return;
    if (n.tagName === "code") {
      out.push(toText(n, { whitespace: "pre" }).replace(/\n$/, ""));
      return;
    }
    n.children.forEach(walk);
  };
  for (const b of blocks) (blockTree(b) as RootContent[]).forEach(walk);
  return out;
}

const indented = fc.array(codeLine, { minLength: 1, maxLength: 3 }).map((lines) => lines.map((l) => `    ${l}`).join("\n"));
const inlineCode = codeLine.map((c) => `\`${c.replace(/`/g, "")}\``);
const proseAround = fc.oneof(paragraph, list);
const withCode = fc
  .array(fc.oneof(proseAround, fence, indented.map((c) => `Code:\n\n${c}`), fc.tuple(words(1, 3), inlineCode, words(1, 3)).map((p) => p.join(" "))), { minLength: 1, maxLength: 8 })
  .map((blocks) => blocks.join("\n\n"));

describe("rewrites", () => {
  it("never change code: fenced, indented or inline, finished or streaming", () => {
    fc.assert(
      fc.property(withCode, fc.integer({ min: 1, max: 30 }), (text, step) => {
        const expected = codeOf(text).map((c) => c.replace(/\n$/, ""));
        expect(drawnCode(parseAnswer({ content: text, sources: SOURCES, streaming: false }))).toEqual(expected);
        const view = new StreamingView();
        for (let at = step; at < text.length + step; at += step) {
          const shown = drawnCode(view.step(text.slice(0, at), SOURCES));
          // what streams as code is code of the answer, never a rewrite of it
          for (const code of shown) for (const l of code.split("\n")) expect(text).toContain(l);
        }
        expect(drawnCode(view.step(text, SOURCES))).toEqual(expected);
      }),
      { numRuns: 150 },
    );
  });
});

// --- streaming reads the tail ------------------------------------------------------------------

describe("streaming", () => {
  it("a streamed step parses only the unfinished tail", () => {
    fc.assert(
      fc.property(fc.array(block, { minLength: 20, maxLength: 30 }), fc.integer({ min: 20, max: 60 }), (blocks, step) => {
        const text = blocks.join("\n\n");
        const view = new StreamingView();
        let longestTail = 0;
        let steps = 0;
        const before = parsedChars.count;
        for (let at = step; at < text.length + step; at += step) {
          const counted = parsedChars.count;
          view.step(text.slice(0, at), SOURCES);
          longestTail = Math.max(longestTail, parsedChars.count - counted);
          steps += 1;
        }
        const largest = Math.max(...blocks.map((b) => b.length));
        // a step reads at most about the two last blocks (twice: as arrived and as shown), never the answer
        expect(longestTail).toBeLessThanOrEqual(4 * (2 * largest + 2 * step + 200));
        expect(parsedChars.count - before).toBeLessThan(steps * text.length * 0.5);
      }),
      { numRuns: 5 },
    );
  });
});

/**
 * Blocks inside a quotation or a list's item: paragraphs, lists, code, a quotation of their own,
 * display math, a definition with a formula after it.
 */
const inner = fc.oneof(
  { weight: 3, arbitrary: paragraph },
  list,
  fence,
  paragraph.map((p) => p.split("\n").map((l) => `> ${l}`).join("\n")),
  formula.map((f) => `$$\n${f}\n$$`),
  fc.constant('[g]: https://example.com/guide "The guide"\n$x^2$ is the square.'),
);
/**
 * A growing container: an open quotation, a list in one, code in a list's items, a list item of
 * many blocks, code ending a quotation or a long item; its last code block may stay open.
 */
const growing = fc
  .record({
    kind: fc.constantFrom("quotation", "list in a quotation", "code in a list", "long item", "long task item", "long item after items", "code in a quotation", "code in a long item"),
    blocks: fc.array(inner, { minLength: 3, maxLength: 12 }),
    open: fc.boolean(),
    after: fc.constantFrom("", "\n\nAfter it.", "\n\n```python\ndef f():\n    return 1"),
  })
  .map(({ kind, blocks, open, after }) => {
    let text: string;
    // a code block of a line for each block, ending the container
    const code = `\`\`\`python\n${blocks.map((b, i) => `x${i} = "${b.slice(0, 12).replace(/[\n"\\]/g, " ")}"`).join("\n")}\n\`\`\``;
    if (kind === "code in a quotation") text = [...blocks, code].join("\n\n").split("\n").map((l) => (l ? `> ${l}` : ">")).join("\n");
    else if (kind === "code in a long item") text = inContainer("1. ", [...blocks, code].join("\n\n"));
    else if (kind === "quotation") text = blocks.join("\n\n").split("\n").map((l) => (l ? `> ${l}` : ">")).join("\n");
    else if (kind === "list in a quotation") text = blocks.map((b) => inContainer("> - ", b)).join("\n>\n");
    else if (kind === "long item") text = inContainer("1. ", blocks.join("\n\n"));
    else if (kind === "long task item") text = inContainer("- ", `[ ] ${blocks.join("\n\n")}`);
    else if (kind === "long item after items") text = `- one\n\n- two\n\n${inContainer("- ", blocks.join("\n\n"))}`;
    else text = blocks.map((b, i) => inContainer("- ", i % 2 ? b : `\`\`\`js\nlet x${i} = 1;\n\`\`\``)).join("\n");
    // the last code block without its closing line
    if (open && text.endsWith("```")) text = text.slice(0, text.lastIndexOf("\n"));
    return text + after;
  });

/** The first element that stands for a settled part of a block (its first item, block or row, or a code block's first text). */
const firstSettled = (container: HTMLElement): Node | null =>
  drawing(container).querySelector("li, blockquote > *, tbody > tr") ?? drawing(container).querySelector("pre code")?.firstChild ?? null;

describe("streaming, drawn", () => {
  it("each frame of a growing quotation, list or code block is the text so far drawn afresh", () => {
    fc.assert(
      fc.property(growing, steps, (text, sizes) => {
        forgetParsed();
        forgetDrawnBlocks();
        const stream = streamIn(text, sizes, (view, part) => {
          const shown = drawing(view.container).innerHTML;
          forgetParsed();
          const fresh = render(wrap(<MessageContent content={part} sources={SOURCES} streaming />));
          same(shown, drawing(fresh.container).innerHTML);
          fresh.unmount();
        });
        stream.rerender(wrap(<MessageContent content={text} sources={SOURCES} />));
        same(drawing(stream.container).innerHTML, oneDocument(text));
        stream.unmount();
      }),
      { numRuns: 15 },
    );
  });

  it("a long quotation, list, table or open code block keeps the elements of its settled part from step to step", () => {
    const answers = {
      quotation: Array.from({ length: 120 }, (_, i) => (i % 3 === 2 ? ">" : `> **Term ${i}**: with \`code\` and a [link](https://example.org/${i}).`)).join("\n"),
      list: Array.from({ length: 80 }, (_, i) => `- **Term ${i}**: with \`code\` and a [link](https://example.org/${i}).`).join("\n"),
      table: `| n | term |\n|---|---|\n${Array.from({ length: 80 }, (_, i) => `| ${i} | **Term ${i}** |`).join("\n")}\n`,
      code: `\`\`\`python\n${Array.from({ length: 300 }, (_, i) => `def term_${i}(x):  # what it means`).join("\n")}\n`,
    };
    for (const [kind, text] of Object.entries(answers)) {
      forgetParsed();
      forgetDrawnBlocks();
      const stream = render(wrap(<MessageContent content="" sources={SOURCES} streaming />));
      let before: Node | null = null;
      let kept = 0;
      let steps = 0;
      for (let at = 40; at < text.length + 40; at += 40) {
        stream.rerender(wrap(<MessageContent content={text.slice(0, at)} sources={SOURCES} streaming />));
        const now = firstSettled(stream.container);
        if (before && now === before) kept += 1;
        before = now;
        steps += 1;
      }
      stream.unmount();
      // drawn again at each step, it would be a new element each time
      expect(kept, kind).toBeGreaterThan(steps - 10);
    }
  });
});

// --- hostile answers ---------------------------------------------------------------------------

/** A block in the quotations and list item a prefix opens: the quotation markers on each line, the item's marker on the first. */
function inContainer(prefix: string, block: string): string {
  const quotes = /^(?:> ?)*/.exec(prefix)![0];
  const item = " ".repeat(prefix.length - quotes.length);
  return block.split("\n").map((l, i) => (i ? quotes + item : prefix) + l).join("\n");
}

const tablePast = fc
  .record({
    kind: fc.constantFrom("columns", "rows", "cells"),
    columns: fc.integer({ min: MAX_TABLE_COLUMNS + 1, max: 1200 }),
    rows: fc.integer({ min: MAX_TABLE_ROWS + 1, max: MAX_TABLE_ROWS + 400 }),
    prefix: fc.constantFrom("", "> ", "- ", "1. ", "> - "),
    cell: fc.constantFrom("1", "*e*", "$x$", "`c`", "word"),
  })
  .map(({ kind, columns, rows, prefix, cell }) => {
    const n = kind === "columns" ? columns : 3;
    const body = kind === "rows" ? rows : kind === "columns" ? Math.max(1, Math.floor(20_000 / columns)) : 3;
    const lines = [`|${Array.from({ length: n }, (_, i) => ` head${i} `).join("|")}|`, `|${"---|".repeat(n)}`];
    for (let r = 0; r < body; r++) lines.push(`|${` ${cell} |`.repeat(n)}`);
    if (kind === "cells") lines.push(`|${` ${cell} |`.repeat(columns)}`);
    return inContainer(prefix, lines.join("\n"));
  });

const lazyPast = fc
  .record({
    first: fc.constantFrom("> ", "> > ", "- ", "1. ", "> - "),
    lines: fc.integer({ min: MAX_LAZY_LINES + 1, max: 4000 }),
    piece: fc.constantFrom("a $x$", "word and word", "*e* b", "c] d", "e&amp; f"),
  })
  .map(({ first, lines, piece }) => `${first}lazy ${piece}\n${`${piece}\n`.repeat(lines).trimEnd()}`);

const longPast = fc
  .record({ lines: fc.integer({ min: MAX_LEAF_LINES + 1, max: 12_000 }), prefix: fc.constantFrom("", "> ") })
  .map(({ lines, prefix }) => `${prefix}long\n${`${prefix}a b\n`.repeat(lines).trimEnd()}`);

/** Shapes that cost the page: each a class, of random size. */
const hostile = fc.oneof(
  fc.record({ depth: fc.integer({ min: 13, max: 300 }), step: fc.constantFrom(2, 3, 4) }).map(({ depth, step }) => Array.from({ length: depth }, (_, i) => `${" ".repeat(i * step)}- level ${i}`).join("\n")),
  fc.integer({ min: 13, max: 300 }).map((depth) => `${"> ".repeat(depth)}quoted`),
  fc.integer({ min: 13, max: 200 }).map((depth) => Array.from({ length: depth }, (_, i) => (i % 2 ? "- " : "> ")).join("") + "mixed"),
  fc.integer({ min: MAX_INLINE_DEPTH + 1, max: 600 }).map((depth) => `${"*a ".repeat(depth)}y${" b*".repeat(depth)}`),
  fc.integer({ min: MAX_INLINE_DEPTH + 1, max: 400 }).map((depth) => `${"[".repeat(depth)}x${"](https://e.org)".repeat(depth)}`),
  fc.record({ columns: fc.integer({ min: 65, max: 400 }), rows: fc.integer({ min: 1, max: 10 }) }).map(({ columns, rows }) =>
    [`|${" h |".repeat(columns)}`, `|${"---|".repeat(columns)}`, ...Array.from({ length: rows }, () => `|${" c |".repeat(columns)}`)].join("\n"),
  ),
  fc.integer({ min: 2, max: 9 }).map((n) => `$$\n\\def\\a{xxxxxxxxxx}\\def\\b{\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a}\\def\\c{\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b}${"\\c".repeat(n)}\n$$`),
  fc.integer({ min: 300, max: 1200 }).map((n) => `$$${"\\sqrt{".repeat(n)}x${"}".repeat(n)}$$`),
  fc.integer({ min: 30, max: 120 }).map((n) => `$$\\begin{matrix}${Array.from({ length: n }, () => Array(n).fill("1").join("&")).join("\\\\")}\\end{matrix}$$`),
  fc.integer({ min: 1001, max: 1600 }).map((n) => Array.from({ length: n }, (_, i) => `$x_{${i}}$`).join(" ")),
  fc.integer({ min: 1, max: 40 }).map((n) => Array.from({ length: n }, () => "a".repeat(20) + " **b** [c](https://e.org) `d`").join("\n\n")),
  // one paragraph, heading, item, quotation or cell of more marks than its parse may cost, of
  // pieces the parser makes a token of each (or looks back from): mixed at random
  fc
    .record({
      pieces: fc.array(fc.constantFrom("*e* ", "a] ", "[b ", "c&amp; ", "d`e` ", "_f ", "g~~ ", "h* ", "$x$ ", "\\* ", "<i> ", "![j] "), { minLength: 1, maxLength: 4 }),
      count: fc.integer({ min: Math.ceil(MAX_LEAF_MARKS / 2), max: 4 * MAX_LEAF_MARKS }),
      where: fc.constantFrom("", "# ", "- ", "> ", "| a | b |\n|---|---|\n| x | "),
      lines: fc.boolean(),
    })
    .map(({ pieces, count, where, lines }) => {
      let body = "";
      for (let i = 0; i < count; i++) body += pieces[i % pieces.length] + (lines && where !== "# " && !where.startsWith("|") && i % 8 === 7 ? "\n" : "");
      return `${where}marked ${body.trimEnd()}${where.startsWith("|") ? " |" : ""}`;
    }),
  // tables past a bound (columns by the delimiter row, rows, cells of a row), on their own or in
  // quotations and list items
  tablePast,
  // a paragraph of a quotation or list item continued lazily past its bound, or one of more lines
  lazyPast,
  longPast,
);

function countDrawn(nodes: RootContent[]): number {
  let n = 0;
  const walk = (node: RootContent) => {
    n += 1;
    if (node.type === "element") node.children.forEach(walk);
  };
  nodes.forEach(walk);
  return n;
}
const classes = (e: HastElement) => (Array.isArray(e.properties.className) ? e.properties.className.map(String) : []);

function checkBounds(text: string, blocks: ParsedBlock[]) {
  const nodes = blocks.flatMap((b) => blockTree(b) as RootContent[]);
  expect(countDrawn(nodes)).toBeLessThanOrEqual(MAX_ANSWER_NODES + FRAME_NODES);
  let formulas = 0;
  const walk = (n: RootContent, lists: number, marks: number) => {
    if (n.type !== "element") return;
    const c = classes(n);
    if (c[0] === "katex") {
      formulas += 1;
      const visible = n.children.find((k): k is HastElement => k.type === "element" && classes(k).includes("katex-html"));
      if (visible) expect(toText(visible).length).toBeLessThanOrEqual(MAX_FORMULA_SYMBOLS);
      return;
    }
    const l = lists + (["ul", "ol", "blockquote"].includes(n.tagName) ? 1 : 0);
    const m = marks + (["em", "strong", "del", "a"].includes(n.tagName) ? 1 : 0);
    expect(l).toBeLessThanOrEqual(MAX_DEPTH);
    expect(m).toBeLessThanOrEqual(MAX_INLINE_DEPTH);
    if (n.tagName === "table") {
      const rows = n.children.flatMap((s) => (s.type === "element" ? s.children : [])).filter((r) => r.type === "element");
      expect(rows.length - 1).toBeLessThanOrEqual(MAX_TABLE_ROWS);
      for (const r of rows) if (r.type === "element") expect(r.children.filter((x) => x.type === "element").length).toBeLessThanOrEqual(MAX_TABLE_COLUMNS);
    }
    n.children.forEach((k) => walk(k, l, m));
  };
  nodes.forEach((n) => walk(n, 0, 0));
  expect(formulas).toBeLessThanOrEqual(MAX_FORMULAS);
  // nothing is lost: every word of the answer is on the page, drawn or as its source
  const shown = nodes.map((n) => toText(n as HastElement, { whitespace: "pre" })).join(" ");
  for (const w of new Set(text.replace(/\]\([^)]*\)/g, "]").match(/[A-Za-z]{4,}/g) ?? [])) if (!/^(?:begin|matrix|sqrt|frac)$/.test(w)) expect(shown).toContain(w);
}

describe("generated hostile answers", () => {
  it("are drawn within every bound, finished and streamed, and lose no text", () => {
    fc.assert(
      fc.property(fc.array(hostile, { minLength: 1, maxLength: 3 }), (parts) => {
        const text = parts.join("\n\nBetween the parts.\n\n");
        checkBounds(text, parseAnswer({ content: text, sources: [], streaming: false }));
        const view = new StreamingView();
        const cut = Math.floor(text.length / 2);
        view.step(text.slice(0, cut), []);
        const streamed = view.step(text, []);
        const nodes = streamed.flatMap((b) => blockTree(b) as RootContent[]);
        expect(countDrawn(nodes)).toBeLessThanOrEqual(MAX_ANSWER_NODES + FRAME_NODES);
      }),
      { numRuns: 40 },
    );
  });

  it("tables past their bounds and paragraphs continued lazily or long past theirs are found before the parse: shown as their source, the rest as usual", () => {
    fc.assert(
      fc.property(fc.oneof(tablePast, lazyPast, longPast), (part) => {
        const text = `Before *it*.\n\n${part}\n\nAfter *it*.`;
        const read = readable(text);
        expect(read.costly).toHaveLength(1);
        // the parser reads a row of at most two cells
        expect(Math.max(...read.text.split("\n").map((l) => l.split("|").length - 1))).toBeLessThanOrEqual(2);
        const [start, end] = read.costly[0];
        const blocks = parseAnswer({ content: text, sources: [], streaming: false });
        checkBounds(text, blocks);
        const nodes = blocks.flatMap((b) => blockTree(b) as RootContent[]);
        // the part is drawn as its source, whole; what stands around it as Markdown
        const plain = (n: RootContent): HastElement[] =>
          n.type !== "element" ? [] : n.properties.dataSlot === "markdown-plain" ? [n] : n.children.flatMap(plain);
        expect(nodes.flatMap(plain).map((n) => toText(n, { whitespace: "pre" })).join("")).toContain(text.slice(start, end));
        const ems = nodes.flatMap(function walk(n: RootContent): string[] {
          return n.type !== "element" ? [] : n.tagName === "em" ? [toText(n)] : n.children.flatMap(walk);
        });
        expect(ems).toEqual(["it", "it"]);
      }),
      { numRuns: 30 },
    );
  });

  it("are drawn a frame's nodes at a time, on a clock the test holds still", async () => {
    const samples = fc.sample(fc.array(hostile, { minLength: 1, maxLength: 2 }), { numRuns: 6, seed: 44 });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    for (const parts of samples) {
      setDrawBudget(8);
      const text = parts.join("\n\nBetween the parts.\n\n");
      const view = render(wrap(<MessageContent content={text} sources={[]} />));
      const count = () => {
        const walker = document.createTreeWalker(drawing(view.container));
        let n = 0;
        while (walker.nextNode()) n += 1;
        return n;
      };
      let before = count();
      // a single unit (a formula, a row) may pass the frame's nodes: never by more than one unit
      for (let frame = 0; frame < 400 && !markdownIdle(); frame++) {
        await act(async () => vi.advanceTimersToNextFrame());
        const now = count();
        expect(now - before).toBeLessThanOrEqual(3 * FRAME_NODES);
        before = now;
      }
      expect(markdownIdle()).toBe(true);
      view.unmount();
      forgetParsed();
      forgetDrawnBlocks();
    }
  });
});

// --- large blocks, read by their parts ---------------------------------------------------------

// A large block of one kind: its units (items, paragraphs, rows) many, or each large.
const cellMarks = (n: number) => Array.from({ length: n }, (_, j) => `*c${j}*`).join(" ");
const largeBlock = fc
  .record({
    kind: fc.constantFrom("tight list", "loose list", "ordered list", "quotation", "quoted list", "item of paragraphs", "table of wide rows"),
    units: fc.integer({ min: 120, max: 260 }),
    marks: fc.integer({ min: 20, max: 40 }),
  })
  .map(({ kind, units, marks }) => {
    const text = (i: number) => `unit ${i} ${Array.from({ length: marks }, (_, j) => `*w${j}*`).join(" ")}`;
    const each = (f: (i: number) => string, between: string) => Array.from({ length: units }, (_, i) => f(i)).join(between);
    switch (kind) {
      case "tight list":
        return each((i) => `- ${text(i)}`, "\n");
      case "loose list":
        return each((i) => `- ${text(i)}`, "\n\n");
      case "ordered list":
        return each((i) => `${i + 1}. ${text(i)}`, "\n");
      case "quotation":
        return each((i) => `> ${text(i)}`, "\n>\n");
      case "quoted list":
        return each((i) => `> - ${text(i)}`, "\n");
      case "item of paragraphs":
        return `- first\n\n${each((i) => `  ${text(i)}`, "\n\n")}`;
      default: {
        // rows of more nodes than a part holds: 48 cells of a dozen marks each
        const columns = 48;
        const head = `|${Array.from({ length: columns }, (_, c) => ` h${c} `).join("|")}|\n|${"---|".repeat(columns)}`;
        return `${head}\n${Array.from({ length: Math.ceil(units / 8) }, () => `|${Array(columns).fill(cellMarks(12)).join("|")}|`).join("\n")}`;
      }
    }
  });

/**
 * Frames run (at most `frames`) until the page is idle: the most JSON any one of them read, the
 * render before the first counted as one (jsonRead counted from before it).
 */
async function mostReadInAFrame(frames: number): Promise<number> {
  let most = jsonRead.chars;
  for (let frame = 0; frame < frames && !markdownIdle(); frame++) {
    jsonRead.chars = 0;
    await act(async () => vi.advanceTimersToNextFrame());
    most = Math.max(most, jsonRead.chars);
  }
  return most;
}

describe("a large block", () => {
  it("is sent in parts the page reads as it draws them, no frame reading the whole, and ends as one document", async () => {
    const samples = fc.sample(largeBlock, { numRuns: 7, seed: 61 });
    // every kind at least once
    const kinds = ["- unit", "1. unit", "> unit", "> - unit", "- first", "| h0 |"];
    for (const k of kinds) if (!samples.some((t) => t.startsWith(k))) samples.push(fc.sample(largeBlock.filter((t) => t.startsWith(k)), { numRuns: 1, seed: 7 })[0]);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    for (const big of samples) {
      const text = `Before.\n\n${big}\n\nAfter.`;
      const blocks = parseAnswer({ content: text, sources: [], streaming: false });
      const block = blocks.reduce((a, b) => (b.nodes > a.nodes ? b : a));
      expect(block.nodes).toBeGreaterThan(4 * BODY_PART_NODES);
      expect(block.body?.json.length ?? 0).toBeGreaterThan(2);
      // streamed, it ends as the same blocks, sent in the same parts
      const stream = new StreamingView();
      for (let at = 0; at < text.length; ) stream.step(text.slice(0, (at = Math.min(text.length, at + Math.ceil(text.length / 7)))), []);
      expect(stream.finish(text, []).blocks).toEqual(blocks);
      const whole = blockChars(block);
      const largestPart = Math.max(...block.body!.json.map((j) => j.length));
      setDrawBudget(8);
      jsonRead.chars = 0;
      const view = render(wrap(<MessageContent content={text} sources={[]} />));
      const most = await mostReadInAFrame(600);
      expect(markdownIdle()).toBe(true);
      // a frame reads the block's frame and a part or two, never the whole block
      expect(most).toBeLessThanOrEqual(block.json.length + 3 * largestPart + 2000);
      expect(most).toBeLessThan(whole / 2);
      // (a table grown over frames keeps its first rows' widths and stands in sections: its rows are the table's)
      const expected = oneDocument(text);
      if (big.startsWith("|")) {
        const rows = (html: string) => [...new DOMParser().parseFromString(html, "text/html").querySelectorAll("tr")].map((tr) => tr.outerHTML);
        expect(rows(drawing(view.container).innerHTML)).toEqual(rows(expected));
        expect(drawing(view.container).textContent).toBe(new DOMParser().parseFromString(expected, "text/html").body.textContent);
      } else same(drawing(view.container).innerHTML, expected);
      view.unmount();
      forgetParsed();
      forgetDrawnBlocks();
    }
  });
});

// --- an answer of many blocks of formulas, mounted a group at a time -----------------------------

// A block that typesets formulas when first drawn, or a plain one between them.
const withFormula = fc.tuple(words(2, 6), formula, words(1, 5));
const formulaBlock = fc.oneof(
  { weight: 4, arbitrary: withFormula.map(([a, f, b]) => `${a} $${f}$ ${b}.`) },
  fc.array(withFormula, { minLength: 2, maxLength: 4 }).map((items) => items.map(([a, f, b]) => `- ${a} $${f}$ ${b}`).join("\n")),
  formula.map((f) => `$$\n${f}\n$$`),
  { weight: 2, arbitrary: words(3, 12) },
);

describe("an answer of hundreds of blocks of formulas", () => {
  it("reads a block's formulas in the frame that draws it, not in the frame that mounts its group", async () => {
    const NODES = 300;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    for (const blocks of fc.sample(fc.array(formulaBlock, { minLength: 450, maxLength: 560 }), { numRuns: 3, seed: 44 })) {
      const text = blocks.join("\n\n");
      const parsed = parseAnswer({ content: text, sources: SOURCES, streaming: false });
      // a frame draws its count of nodes and its first block whatever it holds, and reads at most
      // one block more that it then finds no room for
      const perNode = Math.max(...parsed.map((b) => b.json.length / b.nodes));
      const largest = Math.max(...parsed.map((b) => b.nodes));
      const bound = perNode * (NODES + 2 * largest);
      setDrawBudget(8, NODES);
      jsonRead.chars = 0;
      const view = render(wrap(<MessageContent content={text} sources={SOURCES} />));
      const most = await mostReadInAFrame(2000);
      expect(markdownIdle()).toBe(true);
      expect(most).toBeLessThanOrEqual(bound);
      same(drawing(view.container).innerHTML, oneDocument(text));
      view.unmount();
      forgetParsed();
      forgetDrawnBlocks();
    }
  });
});

// --- a streamed answer's finish ----------------------------------------------------------------

/** Prose the end may change: data removed, a note and a reference waiting for definitions, citations. */
const changedByTheEnd = fc.constantFrom(
  "A chart: ![chart](data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ) as drawn.",
  "A stray [^z] note, and [the late one][late].",
  "As [2] and [3] say.",
);
/** What the last part of an answer may bring: the definitions its prose waits for, or none. */
const lastPart = fc.constantFrom("", "", "[^z]: The late note.", "[late]: https://example.com/late", "[^z]: The late note.\n[late]: https://example.com/late");

/** An answer, and where the definitions at its end begin (its length when it has none). */
const finishing = fc
  .tuple(fc.array(fc.oneof({ weight: 4, arbitrary: block }, changedByTheEnd, growing), { minLength: 2, maxLength: 12 }), lastPart, fc.constantFrom("", "\nAnd a line after them."))
  .map(([blocks, last, after]) => {
    const text = blocks.join("\n\n");
    const tail: string[] = [];
    if (text.includes("[^a]")) tail.push("[^a]: The first note, with **bold**.");
    if (text.includes("[g]")) tail.push('[g]: https://example.com/guide "The guide"');
    if (last) tail.push(last);
    return tail.length ? { text: `${text}\n\n${tail.join("\n")}${after}`, ends: text.length } : { text, ends: text.length };
  });

const finishedOf = (text: string) => parseAnswer({ content: text, sources: SOURCES, streaming: false });

describe("a streamed answer's finish", () => {
  it("is the answer read as one document, whatever its last part changes (a definition or note, sources that come with the end)", () => {
    fc.assert(
      fc.property(finishing, steps, fc.boolean(), fc.boolean(), fc.double({ min: 0, max: 1, noNaN: true }), ({ text, ends }, sizes, atDefinitions, sourced, where) => {
        // streamed up to the definitions at the end, or any place, with the sources or without
        const stop = atDefinitions ? ends : Math.max(1, Math.floor(where * text.length));
        const view = new StreamingView();
        for (let i = 0, at = 0; at < stop; i++) {
          at = Math.min(stop, at + sizes[i % sizes.length]);
          view.step(text.slice(0, at), sourced ? SOURCES : []);
        }
        const { blocks, kept } = view.finish(text, SOURCES);
        expect(blocks).toEqual(finishedOf(text));
        expect(kept).toBeLessThanOrEqual(blocks.length);
      }),
      { numRuns: 150 },
    );
  });

  it("reads the answer's unfinished tail only, keeping the frozen blocks as they are", () => {
    fc.assert(
      fc.property(fc.array(block, { minLength: 20, maxLength: 30 }), fc.integer({ min: 20, max: 60 }), (parts, step) => {
        // (nothing in it waits for a definition)
        const blocks = parts.filter((b) => !/\[\^|\]\[/.test(b));
        fc.pre(blocks.length >= 10);
        const text = blocks.join("\n\n");
        const view = new StreamingView();
        let last: ParsedBlock[] = [];
        for (let at = step; at < text.length + step; at += step) last = view.step(text.slice(0, at), SOURCES);
        const frozen = view.frozenCount;
        const before = parsedChars.count;
        const { blocks: finished, kept } = view.finish(text, SOURCES);
        const largest = Math.max(...blocks.map((b) => b.length));
        // about the two last blocks (twice where formulas are written with brackets), never the answer
        expect(parsedChars.count - before).toBeLessThanOrEqual(2 * (2 * largest + 200));
        expect(finished).toEqual(finishedOf(text));
        // the blocks the page holds from the last step stay: the same trees, under the same keys
        expect(kept).toBeGreaterThan(0);
        expect(finished.slice(0, kept).map((b) => `${b.key} ${b.json}`)).toEqual(last.slice(0, Math.min(kept, frozen)).map((b) => `${b.key} ${b.json}`));
      }),
      { numRuns: 10 },
    );
  });
});
