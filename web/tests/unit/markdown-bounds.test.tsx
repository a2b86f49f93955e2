import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render } from "@testing-library/react";
import { Profiler } from "react";
import type { Element as HastElement, RootContent } from "hast";
import { toText } from "hast-util-to-text";
import {
  MAX_DEPTH,
  MAX_FORMULA_CHARS,
  MAX_FORMULA_SYMBOLS,
  MAX_FORMULAS,
  MAX_INLINE_DEPTH,
  MAX_LAZY_LINES,
  MAX_LEAF_LINES,
  MAX_LEAF_MARKS,
  MAX_LIST_ITEMS,
  MAX_MARKDOWN_CHARS,
  MAX_TABLE_COLUMNS,
  MAX_TABLE_ROWS,
} from "../../chat/markdown/bounds";
import { blockTree, FORMULA_WEIGHT, parseAnswer } from "../../chat/markdown/parse";
import { streamingCut } from "../../chat/markdown/stream";
import { marksIn, mayHoldCostlyLeaf, nestingIn, readable } from "../../chat/markdown/leaves";
import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import type { Nodes as MdastNodes, Root as MdastRoot } from "mdast";
import { drawWholeThisFrame, FRAME_NODES, FRAME_TARGET_MS, forgetParsed, markdownIdle, setDrawBudget, SLOW_FRAME_MS } from "../../chat/markdown/frames";
import { DrawingStop, DrawingStopped, forgetDrawnBlocks, MessageContent, MOUNT_PER_FRAME, OPEN_GROUPS } from "../../chat/markdown/answer";
import { PIECE_CHARS } from "../../chat/markdown/pieces";
import { base64Run, manyFormulas, nestedMarks, wideTable } from "../hostile-answers.mjs";
import { framesAtGivenTimes } from "./frame-clock";

// Generated and hostile answers take long on a busy machine: the limit is only for a test that hangs.
vi.setConfig({ testTimeout: 900_000 });

// The blocks' elements made while a test counts them (what a render of the page walks through),
// and of those the Blocks with a state of their own.
const made = vi.hoisted(() => ({ blocks: 0, stateful: 0 }));
vi.mock("react/jsx-dev-runtime", async (original) => {
  const runtime = await original<typeof import("react/jsx-dev-runtime")>();
  return {
    ...runtime,
    jsxDEV: (type: unknown, ...rest: unknown[]) => {
      const stateful = (type as { type?: { name?: string } } | null)?.type?.name === "Block";
      if (stateful || type === runtime.Fragment) made.blocks += 1;
      if (stateful) made.stateful += 1;
      return (runtime.jsxDEV as (...a: unknown[]) => unknown)(type, ...rest);
    },
  };
});

/** The answer's blocks as one tree. */
function tree(text: string): RootContent[] {
  return parseAnswer({ content: text, sources: [], streaming: false }).flatMap((b) => blockTree(b) as RootContent[]);
}
const all = (nodes: RootContent[], test: (e: HastElement) => boolean): HastElement[] => {
  const out: HastElement[] = [];
  const walk = (n: RootContent) => {
    if (n.type !== "element") return;
    if (test(n)) out.push(n);
    n.children.forEach(walk);
  };
  nodes.forEach(walk);
  return out;
};
const classed = (name: string) => (e: HastElement) => Array.isArray(e.properties.className) && e.properties.className.includes(name);
const plainTexts = (nodes: RootContent[]) => all(nodes, (e) => e.properties.dataSlot === "markdown-plain").map((e) => toText(e, { whitespace: "pre" }));
/** How deeply lists and quotations nest in a tree. */
function listDepth(nodes: RootContent[]): number {
  const depth = (n: RootContent): number => {
    if (n.type !== "element") return 0;
    const own = ["ul", "ol", "blockquote"].includes(n.tagName) ? 1 : 0;
    return own + Math.max(0, ...n.children.map(depth));
  };
  return Math.max(0, ...nodes.map(depth));
}

/** A list nested `depth` deep, each level indented `step` columns under the one before. */
const nestedBy = (depth: number, step: number) =>
  Array.from({ length: depth }, (_, i) => `${" ".repeat(i * step)}- level ${i + 1}`).join("\n");

describe("a paragraph, heading or cell of more marks than the parser reads in good time", () => {
  // each reads in time that grows with the square of its marks: 40,000 of them take the parser
  // from seconds to minutes
  const n = 20_000;
  const shapes: [string, string][] = [
    ["emphasis", "*e* ".repeat(n / 2)],
    ["brackets it cannot pair", "a] ".repeat(n)],
    ["entities", "a&amp; ".repeat(n / 2)],
    ["code spans", "a`b` ".repeat(n / 2)],
    ["closers inside a pair", `_x ${"a* ".repeat(n)} y_`],
    ["escapes", "a\\* ".repeat(n / 2)],
    ["formulas on lines of their own", "a $x$\n".repeat(n / 2)],
  ];
  const around = (leaf: string, where: string) => {
    if (where === "a list item") return `# Title\n\n- first *item*\n- ${leaf}\n- last **item**\n\nAfter *it*.`;
    if (where === "a quotation") return `# Title\n\n> ${leaf}\n\nAfter *it*.`;
    if (where === "a table cell") return `# Title\n\n| a | b |\n|---|---|\n| *one* | ${leaf.replace(/\n/g, " ")} |\n\nAfter *it*.`;
    return `# Title\n\n${leaf}\n\nAfter *it*.`;
  };
  it.each(shapes.flatMap(([name, leaf]) => ["a paragraph", "a list item", "a quotation", "a table cell"].map((where) => [name, where, leaf])))(
    "%s in %s: that leaf is its own text, the rest of the answer Markdown",
    (_name, where, leaf) => {
      const nodes = tree(around(leaf, where));
      const text = nodes.map((n) => toText(n as HastElement, { whitespace: "pre" })).join("");
      // the marks of the leaf are all there, as written
      expect(text).toContain(leaf.trim().replace(/\n/g, where === "a table cell" ? " " : "\n").slice(0, 200));
      expect(all(nodes, (e) => e.tagName === "h1")).toHaveLength(1);
      // what stands around it is drawn as usual
      expect(all(nodes, (e) => e.tagName === "em").map((e) => toText(e))).toEqual(expect.arrayContaining(["it"]));
      if (where === "a list item") expect(all(nodes, (e) => e.tagName === "li")).toHaveLength(3);
      if (where === "a table cell") expect(all(nodes, (e) => e.tagName === "td")).toHaveLength(2);
      if (where === "a quotation") expect(all(nodes, (e) => e.tagName === "blockquote")).toHaveLength(1);
    },
  );
  it.each([
    ["plain words", "no marks here", 0],
    ["emphasis and a link", "*a* and [b](c)", 4],
    ["a code span holds no marks", "`a*b_c[d]` then *e*", 4],
    ["a formula holds no marks", "$x_{1}^{*}$ and $$\\frac{a}{b}$$", 4],
    ["an unclosed run counts once", "`a ``b", 2],
    ["a run closed by one as long only", "``a`b``", 2],
    ["an escape is one", "\\* \\` `c`", 4],
  ])("marks counted as the parser reads them: %s", (_name, text, marks) => {
    expect(marksIn(text, 0, text.length)).toBe(marks);
  });
  it("the blocks are read for costly leaves only where one may be: lists and headings end a leaf as a blank line does", () => {
    const item = "- **term**: see [the docs](https://e.org) and `code`";
    const lines = (n: number, line: string) => Array.from({ length: n }, () => line).join("\n");
    for (const [text, may] of [
      [lines(2000, item), false],
      [lines(2000, "1. **a** *b*"), false],
      [lines(3000, "# **a** *b*"), false],
      [lines(2000, "**term** and [docs](https://e.org)"), true],
      // indented four columns, a bullet may be a paragraph's continuation
      [`Text\n${lines(2000, "    - **a** [b](c)")}`, true],
      [`Text\n${lines(2000, "\t- **a** [b](c)")}`, true],
      [lines(2000, "2. **a** *b*"), true],
    ] as const)
      expect(mayHoldCostlyLeaf(text), text.slice(0, 30)).toBe(may);
  });
  it("a leaf of as many marks as allowed is drawn as Markdown; a code block of any count of them stays code", () => {
    const within = tree(`${"*e* ".repeat(MAX_LEAF_MARKS / 2)}\n\nAfter.`);
    expect(all(within, (e) => e.tagName === "em")).toHaveLength(MAX_LEAF_MARKS / 2);
    const code = tree(`\`\`\`\n${"a*b_c[d] ".repeat(MAX_LEAF_MARKS)}\n\`\`\`\n\n*After*.`);
    expect(all(code, (e) => e.tagName === "pre")).toHaveLength(1);
    expect(all(code, (e) => e.tagName === "em")).toHaveLength(1);
    expect(plainTexts(code)).toEqual([]);
  });
});

describe("leaves whose marks nest past their bound, found before the document is read", () => {
  const processor = unified().use(remarkParse).use(remarkGfm).use(remarkMath);
  const parse = (text: string) => processor.parse(text) as MdastRoot;
  const deep = (n: number, mark = "*") => nestedMarks(n, mark);

  it.each([
    ["plain words", "no marks here", 0],
    ["ordinary emphasis", "**a** and *b*, then ***c*** and ~~d~~", 2],
    ["globs that never close", Array.from({ length: 40 }, (_, i) => `*.ext${i}`).join(", "), 0],
    ["words joined by underscores", "snake_case_name and another_one_here ".repeat(20), 0],
    ["emphasis nested 40 deep", deep(40), 40],
    ["strikethrough nested 40 deep", deep(40, "~~"), 40],
  ])("how deeply marks may nest, from their runs: %s", (_name, text, depth) => {
    expect(nestingIn(text, 0, text.length)).toBe(depth);
  });

  it("each leaf nested past the bound, wherever it stands, is out of what the parser reads, and is drawn as its source as before", () => {
    const text = [
      `# ${deep(40)}`,
      deep(MAX_INLINE_DEPTH + 1),
      deep(MAX_INLINE_DEPTH),
      deep(40, "_"),
      deep(40, "~~"),
      `- ${deep(40)}`,
      `> ${deep(40)}\n> and on ${deep(3)}`,
      `[${deep(40)}](https://e.org) and [ref] ${deep(40)}`,
      "[ref]: https://example.org",
      `| a | b |\n|---|---|\n| ${deep(40)} | *x* |`,
      `${deep(40)}\nnext line ${deep(10)}`,
      // emphasis that pairs across a link only where the link is not one
      `${"*a ".repeat(40)}[x][ref]${" b*".repeat(40)}`,
      `${"*a ".repeat(40)}[x][nowhere]${" b*".repeat(40)}`,
      Array.from({ length: 40 }, (_, i) => `**b${i}**`).join(" "),
      "After *it*.",
    ].join("\n\n");
    // what the bound makes plain, read from the document parsed whole: the leaves nested past it
    const past: [number, number][] = [];
    const walk = (node: MdastNodes, depth: number, leaf: boolean) => {
      const inline = ["emphasis", "strong", "delete", "link", "linkReference"].includes(node.type);
      const d = inline ? depth + 1 : depth;
      const isLeaf = ["paragraph", "heading", "tableCell"].includes(node.type);
      if (isLeaf) {
        let deepest = 0;
        const inner = (n: MdastNodes, k: number) => {
          const here = ["emphasis", "strong", "delete", "link", "linkReference"].includes(n.type) ? k + 1 : k;
          deepest = Math.max(deepest, here);
          if ("children" in n) n.children.forEach((c) => inner(c, here));
        };
        inner(node, 0);
        if (deepest > MAX_INLINE_DEPTH) past.push([node.position!.start.offset!, node.position!.end.offset!]);
        return;
      }
      if ("children" in node) node.children.forEach((c) => walk(c, d, leaf));
    };
    walk(parse(text), 0, false);
    expect(past.length).toBeGreaterThanOrEqual(10);
    const read = readable(text, parse);
    expect(read.costly).toEqual(past);
    // the parser never reads their marks
    for (const [start, end] of past) expect(read.text.slice(start, end)).not.toMatch(/[*_~[\]]/);
    // drawn as their source; a cell holds its source as text; the rest stays Markdown
    const nodes = tree(text);
    const sources = past.map(([start, end]) => text.slice(start, end));
    const cell = sources.find((s) => !plainTexts(nodes).includes(s));
    expect(plainTexts(nodes)).toEqual(sources.filter((s) => s !== cell));
    expect(cell).toContain(deep(40));
    expect(all(nodes, (e) => e.tagName === "td").some((e) => toText(e).includes(deep(40)))).toBe(true);
    expect(all(nodes, (e) => e.tagName === "strong").length).toBeGreaterThanOrEqual(40);
    expect(all(nodes, (e) => e.tagName === "em").map((e) => toText(e))).toEqual(expect.arrayContaining(["it", "x"]));
  });
});

// The most cells a row of the text the parser reads holds (what its parse of a table costs).
const widestRead = (text: string) => Math.max(0, ...readable(text).text.split("\n").map((l) => l.split("|").length - 1));
const within = (prefix: string, block: string) => block.split("\n").map((l, i) => (i === 0 ? prefix : " ".repeat(prefix.length)) + l).join("\n");

describe("tables and paragraphs that would cost the parser too much, found before it reads them", () => {
  const tallTable = (rows: number) => ["| a | b |", "|:--|--:|", ...Array.from({ length: rows }, (_, i) => `| ${i} | *${i}* |`)].join("\n");
  const wideRow = (cells: number) => ["| a | b | c |", "|---|---|---|", "| 1 | 2 | 3 |", `|${" x |".repeat(cells)}`].join("\n");
  it.each([
    ["columns by its delimiter row", wideTable(MAX_TABLE_COLUMNS + 1, 3), wideTable(MAX_TABLE_COLUMNS, 3)],
    ["rows", tallTable(MAX_TABLE_ROWS + 1), tallTable(MAX_TABLE_ROWS)],
    ["cells of one row", wideRow(MAX_TABLE_COLUMNS + 1), wideRow(MAX_TABLE_COLUMNS)],
  ])("a table past its bound of %s is its source, read with a cell a row; one at the bound is a table", (_name, past, at) => {
    for (const [prefix, container] of [
      ["", null],
      ["> ", "blockquote"],
      ["- ", "li"],
    ] as const) {
      const text = `Before *it*.\n\n${prefix ? (prefix === "> " ? past.replace(/^/gm, "> ") : within(prefix, past)) : past}\n\nAfter *it*.`;
      expect(widestRead(text), prefix).toBeLessThanOrEqual(2);
      const nodes = tree(text);
      expect(all(nodes, (e) => e.tagName === "table"), prefix).toHaveLength(0);
      expect(plainTexts(nodes).join("\n")).toContain(past.split("\n").at(-1)!.trim());
      expect(all(nodes, (e) => e.tagName === "em").map((e) => toText(e))).toEqual(["it", "it"]);
      if (container) expect(all(nodes, (e) => e.tagName === container), prefix).toHaveLength(1);
    }
    const kept = tree(`${at}\n\nAfter *it*.`);
    expect(readable(at).costly).toEqual([]);
    expect(all(kept, (e) => e.tagName === "table")).toHaveLength(1);
    expect(plainTexts(kept)).toEqual([]);
  });

  it("many tables past their bounds, and one written in code: each past one is its source, the code stays code", () => {
    const wide = wideTable(MAX_TABLE_COLUMNS + 5, 2);
    const text = [wide, "| a | b |\n|---|---|\n| *1* | 2 |", wide, `\`\`\`markdown\n${wide}\n\`\`\``, `- item\n\n  ${wide.replace(/\n/g, "\n  ")}`].join("\n\n");
    const nodes = tree(text);
    expect(plainTexts(nodes)).toHaveLength(3);
    expect(all(nodes, (e) => e.tagName === "table")).toHaveLength(1);
    expect(all(nodes, (e) => e.tagName === "pre").map((e) => toText(e))).toEqual([`${wide}\n`]);
    // a table in a list item ends at a line less indented: the lines after it are no rows of it
    const listed = tree(`- item\n\n  ${tallTable(100).replace(/\n/g, "\n  ")}\n${"line\n".repeat(MAX_TABLE_ROWS)}`);
    expect(all(listed, (e) => e.tagName === "table")).toHaveLength(1);
    expect(plainTexts(listed)).toEqual([]);
  });

  const lazy = (first: string, lines: number) => `${first} $x_0$ and *this*\n${Array.from({ length: lines }, (_, i) => `a $x_{${i + 1}}$ line`).join("\n")}`;
  it.each([
    ["a quotation", "> ", "blockquote"],
    ["a quotation in a quotation", "> >", "blockquote"],
    ["a list item", "-", "li"],
    ["a list item in a quotation", "> -", "li"],
  ])("a paragraph of %s continued lazily past its bound is its own text; at its bound it is Markdown", (_name, first, container) => {
    const past = tree(`${lazy(first, MAX_LAZY_LINES + 1)}\n\nAfter *it*.`);
    expect(plainTexts(past)).toHaveLength(1);
    expect(plainTexts(past)[0]).toContain(`a $x_{${MAX_LAZY_LINES + 1}}$ line`);
    expect(all(past, (e) => e.tagName === container).length).toBeGreaterThan(0);
    expect(all(past, (e) => e.tagName === "em").map((e) => toText(e))).toEqual(["it"]);
    const at = tree(lazy(first, MAX_LAZY_LINES));
    expect(plainTexts(at)).toEqual([]);
    expect(all(at, classed("katex"))).toHaveLength(MAX_LAZY_LINES + 1);
  });

  it("lines written with their prefix are no lazy ones: a long quotation and list item stay Markdown, also after a blank line", () => {
    const n = 3 * MAX_LAZY_LINES;
    const quote = Array.from({ length: n }, (_, i) => `> line $x_{${i}}$`).join("\n");
    const item = `- first\n${Array.from({ length: n }, (_, i) => `  line $x_{${i}}$`).join("\n")}`;
    const afterBlank = `- first\n\n  second\n${Array.from({ length: n }, (_, i) => `  line $x_{${i}}$`).join("\n")}`;
    for (const text of [quote, item, afterBlank]) {
      expect(readable(text).costly).toEqual([]);
      expect(plainTexts(tree(text))).toEqual([]);
    }
    // lazy once the list item's paragraph began after a blank line
    expect(plainTexts(tree(`- first\n\n  second\n${"line\n".repeat(MAX_LAZY_LINES + 1)}`))).toHaveLength(1);
  });

  it("a paragraph of more lines than its bound is its own text, read as one line", () => {
    const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i}${i % 10 ? "" : " of *it*"}`).join("\n");
    const past = tree(`${lines(MAX_LEAF_LINES + 1)}\n\nAfter *it*.`);
    expect(plainTexts(past)).toHaveLength(1);
    expect(all(past, (e) => e.tagName === "em").map((e) => toText(e))).toEqual(["it"]);
    expect(readable(lines(MAX_LEAF_LINES + 1)).text).not.toContain("\n");
    const at = tree(lines(MAX_LEAF_LINES));
    expect(plainTexts(at)).toEqual([]);
    expect(all(at, (e) => e.tagName === "em")).toHaveLength(MAX_LEAF_LINES / 10);
  });
});

describe("bounds read the document's structure", () => {
  it.each([2, 3, 4])("a list nested by %i spaces a level is a list to its bound by structure, whatever its columns", (step) => {
    const within = tree(nestedBy(MAX_DEPTH, step));
    expect(listDepth(within)).toBe(MAX_DEPTH);
    expect(plainTexts(within)).toEqual([]);
    const past = tree(`${nestedBy(MAX_DEPTH + 2, step)}\n\nAfter the list.`);
    expect(listDepth(past)).toBe(MAX_DEPTH);
    // the levels past the bound are their own source, as plain text; what follows is Markdown
    const [plain] = plainTexts(past);
    expect(plain).toContain(`- level ${MAX_DEPTH + 1}`);
    expect(plain).toContain(`- level ${MAX_DEPTH + 2}`);
    expect(all(past, (e) => e.tagName === "p").map((p) => toText(p))).toContain("After the list.");
  });

  it("quotations and lists count together, by structure", () => {
    const text = Array.from({ length: MAX_DEPTH + 1 }, (_, i) => (i % 2 ? "- " : "> ")).join("") + "deep";
    const nodes = tree(text);
    expect(listDepth(nodes)).toBe(MAX_DEPTH);
    expect(plainTexts(nodes).join("")).toContain("deep");
    // embedded data removed elsewhere in the answer leaves the levels past the bound drawn
    const withData = tree(`![chart](data:image/png;base64,iVBORw0KGgo)\n\n${text}`);
    expect(plainTexts(withData).join("")).toContain("deep");
  });

  it("a tight list's items are items: 80 of them with formulas, links and emphasis are all drawn", () => {
    const items = Array.from({ length: 80 }, (_, i) => `- **Rule ${i}**: $a_{${i}} + b$ and $c^{${i}}$, see [the note](https://example.org/${i}).`);
    const nodes = tree(items.join("\n"));
    expect(all(nodes, (e) => e.tagName === "li")).toHaveLength(80);
    expect(all(nodes, classed("katex"))).toHaveLength(160);
    expect(all(nodes, classed("katex-source"))).toHaveLength(0);
    expect(all(nodes, (e) => e.tagName === "strong")).toHaveLength(80);
  });

  it("lists and tables within their bounds are drawn whole; past them, the part past is plain", () => {
    const list = (n: number) => Array.from({ length: n }, (_, i) => `- entry ${i}`).join("\n");
    expect(all(tree(list(MAX_LIST_ITEMS)), (e) => e.tagName === "li")).toHaveLength(MAX_LIST_ITEMS);
    const over = tree(list(MAX_LIST_ITEMS + 3));
    expect(all(over, (e) => e.tagName === "li")).toHaveLength(MAX_LIST_ITEMS);
    expect(plainTexts(over)).toEqual([`- entry ${MAX_LIST_ITEMS}\n- entry ${MAX_LIST_ITEMS + 1}\n- entry ${MAX_LIST_ITEMS + 2}`]);

    const table = (columns: number, rows: number) =>
      [
        `|${Array.from({ length: columns }, (_, i) => ` h${i} `).join("|")}|`,
        `|${"---|".repeat(columns)}`,
        ...Array.from({ length: rows }, (_, r) => `|${Array.from({ length: columns }, () => ` ${r} `).join("|")}|`),
      ].join("\n");
    for (const [columns, rows, drawn] of [
      [MAX_TABLE_COLUMNS, 3, true],
      [MAX_TABLE_COLUMNS + 1, 3, false],
      [3, MAX_TABLE_ROWS, true],
      [3, MAX_TABLE_ROWS + 1, false],
    ] as const) {
      const nodes = tree(table(columns, rows));
      expect(all(nodes, (e) => e.tagName === "table"), `${columns} × ${rows}`).toHaveLength(drawn ? 1 : 0);
      if (!drawn) expect(plainTexts(nodes).join("")).toContain(`h${columns - 1}`);
    }
  });

  it("marks nested past their bound make their paragraph plain; the other paragraphs stay Markdown", () => {
    const deep = `${"*a ".repeat(MAX_INLINE_DEPTH + 1)}x${" b*".repeat(MAX_INLINE_DEPTH + 1)}`;
    const fine = `${"*a ".repeat(MAX_INLINE_DEPTH)}x${" b*".repeat(MAX_INLINE_DEPTH)}`;
    const nodes = tree(`Before **it**.\n\n${deep}\n\n${fine}\n\nAfter **it**.`);
    expect(plainTexts(nodes)).toEqual([deep]);
    expect(all(nodes, (e) => e.tagName === "em")).toHaveLength(MAX_INLINE_DEPTH);
    expect(all(nodes, (e) => e.tagName === "strong")).toHaveLength(2);
  });

  it("formulas are typeset up to their cost: length, typeset symbols, expansion and count", () => {
    const bomb = "\\def\\a{xxxxxxxxxx}\\def\\b{\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a}\\def\\c{\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b}\\c\\c\\c\\c\\c\\c";
    const matrix = (n: number) => `\\begin{matrix}${Array.from({ length: n }, () => Array(n).fill("1").join("&")).join("\\\\")}\\end{matrix}`;
    const sqrt = (n: number) => `${"\\sqrt{".repeat(n)}x${"}".repeat(n)}`;
    for (const [formula, typeset] of [
      ["x^2 + y^2", true],
      [bomb, false],
      [matrix(30), true],
      [matrix(80), false],
      [sqrt(200), true],
      [sqrt(1100), false],
      [`${"x + ".repeat(MAX_FORMULA_CHARS / 4)}1`, false],
    ] as const) {
      const nodes = tree(`$$\n${formula}\n$$`);
      expect(all(nodes, classed("katex")).length, formula.slice(0, 40)).toBe(typeset ? 1 : 0);
      if (!typeset) expect(toText(all(nodes, classed("katex-source"))[0])).toBe(`$$${formula}$$`);
    }
    const many = tree(manyFormulas(MAX_FORMULAS + 5, 10));
    expect(all(many, classed("katex"))).toHaveLength(MAX_FORMULAS);
    expect(all(many, classed("katex-source"))).toHaveLength(5);
    // a typeset formula draws at most its symbols
    expect(MAX_FORMULA_SYMBOLS).toBeGreaterThanOrEqual(1600);
  });

  it("text past the length bound is plain", () => {
    const text = `${"A paragraph with **bold** words.\n\n".repeat(Math.ceil(MAX_MARKDOWN_CHARS / 34) + 10)}The **end**.`;
    const nodes = tree(text);
    expect(plainTexts(nodes).join("\n")).toContain("The **end**.");
  });
});

describe("a streaming answer's end", () => {
  it.each([
    ["plain words", "Hello wor", "Hello wor", null],
    ["open bold", "The **imp", "The", null],
    ["closed bold", "The **important** pa", "The **important** pa", null],
    ["open code", "Run `npm i", "Run", null],
    ["open inline formula", "So $x^", "So", "inline"],
    ["open display formula", "So\n\n$$\nx^", "So", "display"],
    ["open bracket display", "So \\[ x^", "So", "display"],
    ["an open link", "See [the docs](https://exa", "See", null],
    ["a link with parentheses in its target", "A [f](https://x.org/f_(y)) b", "A [f](https://x.org/f_(y)) b", null],
    ["a table row arriving", "| a | b |\n|---|---|\n| 1 | 2 |\n| 3", "| a | b |\n|---|---|\n| 1 | 2 |", null],
    ["a table head waiting for its delimiter", "Intro\n| a | b |\n", "Intro", null],
    ["a definition arriving", "Text [1].\n\n[1]: https://exa", "Text [1].", null],
    ["a price is no formula for long", `It costs $5 ${"and more words ".repeat(12)}`, `It costs $5 ${"and more words ".repeat(12)}`.trimEnd(), null],
    ["a glob is no mark for long", `rm *.tmp ${"then the rest ".repeat(13)}`, `rm *.tmp ${"then the rest ".repeat(13)}`.trimEnd(), null],
    ["a mark open at a line's end is read as parsed", "Run *this\nnow", "Run *this\nnow", null],
    ["half an entity", "A &mda", "A", null],
    ["code shows as it comes", "```js\nconst a = `x", "```js\nconst a = `x", null],
    ["a fence opening", "Intro\n``", "Intro", null],
    ["a list item just begun", "- one\n- ", "- one", null],
    ["snake_case is no mark", "call my_func now", "call my_func now", null],
    ["a multiplication is no mark", "2 * 3 is six", "2 * 3 is six", null],
  ])("%s", (_what, text, shown, formula) => {
    const cut = streamingCut(text);
    expect(cut.text.trimEnd()).toBe(shown);
    expect(cut.formula).toBe(formula);
  });
});

describe("a hostile answer drawn under the frame's budget", () => {
  afterEach(() => {
    forgetParsed();
    forgetDrawnBlocks();
    setDrawBudget(Infinity);
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("1,500 short paragraphs are drawn a frame's share at a time, and all of them in the end", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    // the clock stands still: only the frame's node count limits it
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8, 300);
    const view = render(<MessageContent content={Array.from({ length: 1500 }, (_, i) => `Paragraph ${i}.`).join("\n\n")} sources={[]} />);
    const drawnParagraphs = () => view.container.querySelectorAll('[data-slot="markdown"] > p').length;
    const seen = [drawnParagraphs()];
    for (let frame = 0; frame < 100 && drawnParagraphs() < 1500; frame++) {
      await act(async () => vi.advanceTimersToNextFrame());
      seen.push(drawnParagraphs());
    }
    expect(drawnParagraphs()).toBe(1500);
    expect(view.container.querySelector('[data-slot="markdown-pending"]')).toBeNull();
    // each frame drew at most its nodes' worth (a paragraph is three: itself, its text, a line break)
    for (let i = 1; i < seen.length; i++) expect(3 * (seen[i] - seen[i - 1])).toBeLessThanOrEqual(300 + 3);
    expect(seen.length).toBeGreaterThan(10);
  });

  it("frames draw fewer nodes while the engine lays out what they draw slowly, and their full share again once it keeps pace", async () => {
    // frames come when the test says, at the times it gives: the engine lays out what a frame
    // drew during the next one, so the frame after that comes as late as that took
    const nextFrame = framesAtGivenTimes();
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8, 900, true);
    const count = 3000;
    const view = render(<MessageContent content={Array.from({ length: count }, (_, i) => `Paragraph ${i}.`).join("\n\n")} sources={[]} />);
    const drawn = () => view.container.querySelectorAll('[data-slot="markdown"] p').length;
    let at = 0;
    let before = drawn();
    let layingOut = 0;
    const frames: { took: number; drew: number }[] = [];
    const run = async (msPerParagraph: number, until: () => boolean) => {
      for (let n = 0; n < 400 && !until(); n++) {
        await nextFrame(at);
        const now = drawn();
        const took = 16 + layingOut * msPerParagraph;
        frames.push({ took, drew: now - before });
        layingOut = now - before;
        before = now;
        at += took;
      }
    };
    // slow: a frame's share (150 paragraphs of six nodes) takes the engine a quarter of a second
    await run(1.5, () => drawn() >= count / 2);
    const slow = frames.splice(0);
    const share = slow[0].drew;
    expect(Math.max(...slow.map((f) => f.took))).toBeGreaterThan(SLOW_FRAME_MS);
    // past the first slow frames, each within the pace the frames keep to
    for (const f of slow.slice(4)) expect(f.took).toBeLessThanOrEqual(SLOW_FRAME_MS);
    expect(Math.max(...slow.slice(4).map((f) => f.took))).toBeGreaterThan(FRAME_TARGET_MS / 2);
    // a view shown meanwhile is drawn whole in its first frame, whatever the pace
    const another = <MessageContent content={Array.from({ length: 100 }, (_, i) => `Another ${i}.`).join("\n\n")} sources={[]} />;
    drawWholeThisFrame();
    const other = render(another);
    expect(other.container.querySelectorAll('[data-slot="markdown"] p').length).toBe(100);
    other.unmount();
    // fast again: the frames come back to their whole share
    await run(0.001, () => drawn() >= (count * 3) / 4);
    expect(Math.max(...frames.map((f) => f.drew))).toBe(share);
    expect(frames.findIndex((f) => f.drew === share)).toBeLessThan(12);
    // a page hidden for a while (its frames stopped) draws on at its pace: that time was not the engine's
    frames.length = 0;
    document.dispatchEvent(new Event("visibilitychange"));
    at += 5000;
    await run(0.001, () => drawn() >= count);
    expect(drawn()).toBe(count);
    expect(frames.slice(0, -1).map((f) => f.drew)).toEqual(frames.slice(0, -1).map(() => share));
  });

  it("short code blocks: a frame draws no more elements and texts than its nodes, each block's label and Copy button counted", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8);
    const languages = ["js", "python", "", "sh"];
    const count = 800;
    const text = Array.from({ length: count }, (_, i) => `\`\`\`${languages[i % 4]}\nconst a${i} = f(${i});\n\`\`\``).join("\n\n");
    const view = render(<MessageContent content={text} sources={[]} />);
    const nodes = () => {
      const walker = document.createTreeWalker(view.container);
      let n = 0;
      while (walker.nextNode()) n += 1;
      return n;
    };
    let before = nodes();
    for (let frame = 0; frame < 100 && !markdownIdle(); frame++) {
      await act(async () => vi.advanceTimersToNextFrame());
      const now = nodes();
      expect(now - before).toBeLessThanOrEqual(FRAME_NODES);
      before = now;
    }
    expect(view.container.querySelectorAll('[data-slot="code-block"]')).toHaveLength(count);
  });

  it("the blocks waiting in or near the view are drawn before those above: an answer opened at its end shows its end first", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8, 300);
    // each block 20 px tall, the view at the answer's end
    const count = 1500;
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const parent = this.parentElement;
      const at = parent ? Array.prototype.indexOf.call(parent.children, this) + (parent.dataset.slot === "markdown" ? 0 : OPEN_GROUPS * MOUNT_PER_FRAME) : 0;
      const top = at * 20 - (count * 20 - innerHeight);
      return { top, bottom: top + 20, left: 0, right: 100, width: 100, height: 20, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
    });
    const view = render(<MessageContent content={Array.from({ length: count }, (_, i) => `Paragraph ${i}.`).join("\n\n")} sources={[]} />);
    const drawn = () => [...view.container.querySelectorAll('[data-slot="markdown"] p')].map((p) => p.textContent);
    let frames = 0;
    for (; frames < 100 && !drawn().includes(`Paragraph ${count - 1}.`); frames++) await act(async () => vi.advanceTimersToNextFrame());
    // the last paragraphs came once their group was mounted, before most of those above them
    expect(drawn()).toContain(`Paragraph ${count - 1}.`);
    expect(drawn().length).toBeLessThan(count / 2);
    for (let i = count - 30; i < count; i++) expect(drawn()).toContain(`Paragraph ${i}.`);
    for (; frames < 200 && drawn().length < count; frames++) await act(async () => vi.advanceTimersToNextFrame());
    expect(drawn()).toEqual(Array.from({ length: count }, (_, i) => `Paragraph ${i}.`));
  });

  it("a paragraph of 60 formulas typesets a frame's share of them, placeholders for the rest, and ends as drawn at once", async () => {
    const text = manyFormulas(60, 10);
    const whole = render(<MessageContent content={text} sources={[]} />);
    const drawnAtOnce = whole.container.innerHTML;
    whole.unmount();
    forgetParsed();
    forgetDrawnBlocks();

    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8);
    const view = render(<MessageContent content={text} sources={[]} />);
    const paragraph = () => view.container.querySelector('[data-slot="markdown"] > p')!;
    const typeset = () => paragraph().querySelectorAll(".katex").length;
    // the elements and texts of one typeset formula
    const formulaNodes = (() => {
      const inside = document.createTreeWalker(paragraph().querySelector(".katex")!);
      let n = 1;
      while (inside.nextNode()) n += 1;
      return n;
    })();
    const seen: number[] = [];
    for (let frame = 0; frame < 100; frame++) {
      const shown = typeset();
      seen.push(shown);
      // every formula is typeset or a quiet placeholder, never its source
      expect(paragraph().querySelectorAll('[data-slot="formula-pending"]')).toHaveLength(60 - shown);
      expect(paragraph().textContent).not.toContain("$");
      expect(paragraph().querySelector(".katex-source")).toBeNull();
      if (shown === 60) break;
      await act(async () => vi.advanceTimersToNextFrame());
    }
    expect(seen.at(-1)).toBe(60);
    // drawn in more than one frame
    expect(seen.length).toBeGreaterThan(1);
    expect(seen[0]).toBeLessThan(2_400);
    // each frame's formulas, at their weight, keep to its nodes (its first may pass them by one)
    for (let i = 0; i < seen.length; i++) {
      const added = seen[i] - (seen[i - 1] ?? 0);
      expect(added).toBeGreaterThan(0);
      expect((added - 1) * formulaNodes * FORMULA_WEIGHT).toBeLessThanOrEqual(FRAME_NODES);
    }
    expect(markdownIdle()).toBe(true);
    expect(view.container.innerHTML).toBe(drawnAtOnce);
  });

  it("a paragraph of 2,400 emphases grows over frames, a frame's nodes at a time, and ends as drawn at once", async () => {
    const text = "*e* ".repeat(2_400);
    const whole = render(<MessageContent content={text} sources={[]} />);
    const drawnAtOnce = whole.container.innerHTML;
    whole.unmount();
    forgetParsed();
    forgetDrawnBlocks();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8);
    const view = render(<MessageContent content={text} sources={[]} />);
    const marks = () => view.container.querySelectorAll("em").length;
    const seen = [marks()];
    for (let frame = 0; frame < 200 && marks() < 2_400; frame++) {
      await act(async () => vi.advanceTimersToNextFrame());
      seen.push(marks());
    }
    expect(seen.at(-1)).toBe(2_400);
    // drawn in more than one frame
    expect(seen.length).toBeGreaterThan(1);
    expect(seen[0]).toBeLessThan(2_400);
    // a mark is three nodes (itself, its text, the space after it)
    for (let i = 1; i < seen.length; i++) expect(3 * (seen[i] - seen[i - 1])).toBeLessThanOrEqual(FRAME_NODES + 3);
    expect(view.container.innerHTML).toBe(drawnAtOnce);
  });

  // A long block drawn again (a thread opened again, its answer's parse kept) grows over frames
  // as it did the first time, never whole in one frame, and ends the same; a short block drawn
  // before still shows at once. Each frame puts a frame's share of nodes and of text in the page.
  const longFormula = `${"x^2 + ".repeat(50_000)}1`;
  it.each([
    ["a 99 KB code block", `\`\`\`python\n${Array.from({ length: 2150 }, (_, i) => `value_${i} = compute(${i})  # line ${i}`).join("\n")}\n\`\`\``],
    ["a 60 KB base64 line in a list item", `- ${base64Run(60_000)}`],
    ["a paragraph of 80 formulas", manyFormulas(80, 10)],
    ["a 300 KB display formula shown as its source", `$$\n${longFormula}\n$$`, `$$${longFormula}$$`],
    ["a 300 KB inline formula shown as its source", `So $${longFormula}$ holds.`, `So $${longFormula}$ holds.`],
  ])("%s drawn again grows over frames as it did the first time, and ends the same", async (_what, long, shownText?: string) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    const text = `A short paragraph.\n\n${long}`;
    // the nodes drawn in each frame, from the first render until every block is drawn
    const drawFrames = async () => {
      setDrawBudget(8);
      const view = render(<MessageContent content={text} sources={[]} />);
      const count = () => {
        const walker = document.createTreeWalker(view.container);
        let n = 0;
        while (walker.nextNode()) n += 1;
        return n;
      };
      const short = () => view.container.querySelector('[data-slot="markdown"] > p')?.textContent;
      const chars = () => view.container.textContent!.length;
      const perFrame = [count()];
      const charsPerFrame = [chars()];
      const shortAtOnce = short() === "A short paragraph.";
      for (let frame = 0; frame < 500 && !markdownIdle(); frame++) {
        const before = count();
        const charsBefore = chars();
        await act(async () => vi.advanceTimersToNextFrame());
        perFrame.push(count() - before);
        charsPerFrame.push(chars() - charsBefore);
      }
      expect(markdownIdle()).toBe(true);
      const html = view.container.innerHTML;
      const shown = view.container.querySelector('[data-slot="markdown"]')!.textContent;
      view.unmount();
      return { perFrame, charsPerFrame, html, shortAtOnce, shown };
    };
    const first = await drawFrames();
    const again = await drawFrames();
    expect(first.perFrame.length).toBeGreaterThan(2);
    expect(again.shortAtOnce).toBe(true);
    for (const { perFrame, charsPerFrame } of [first, again]) {
      // a frame's nodes, and one unit (a line, a piece, a formula) past them at most
      for (const n of perFrame) expect(n).toBeLessThanOrEqual(2 * FRAME_NODES);
      // a text counts a node for each few characters: a frame's share of text, one piece past it at most
      for (const n of charsPerFrame) expect(n).toBeLessThanOrEqual(4 * FRAME_NODES + PIECE_CHARS + 100);
    }
    if (shownText) expect(first.shown).toBe(`A short paragraph.\n${shownText}`);
    expect(again.perFrame.length).toBeGreaterThan(2);
    expect(again.html).toBe(first.html);
  });

  // Blocks kept from their first drawing cost the engine their layout again: put back a frame's
  // nodes at a time, the first frame of a view opened again too (it waits on no clock, only on
  // its nodes), and ending as they were.
  it("an answer of many blocks drawn again is put back a frame's nodes at a time, from its first frame on", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    const text = Array.from({ length: 40 }, (_, i) => `Paragraph ${i} ${"word ".repeat(600)}`.trim()).join("\n\n");
    const nodes = Math.max(...parseAnswer({ content: text, sources: [], streaming: false }).map((b) => b.nodes));
    expect(nodes).toBeLessThanOrEqual(FRAME_NODES / 4);
    const drawFrames = async (opened: boolean) => {
      setDrawBudget(8);
      if (opened) drawWholeThisFrame();
      const view = render(<MessageContent content={text} sources={[]} />);
      const shown = () => view.container.querySelectorAll('[data-slot="markdown"] > p').length;
      const perFrame = [shown()];
      for (let frame = 0; frame < 200 && !markdownIdle(); frame++) {
        const before = shown();
        await act(async () => vi.advanceTimersToNextFrame());
        perFrame.push(shown() - before);
      }
      expect(shown()).toBe(40);
      const html = view.container.innerHTML;
      view.unmount();
      return { perFrame, html };
    };
    const first = await drawFrames(false);
    const again = await drawFrames(true);
    expect(again.perFrame[0]).toBeGreaterThan(0);
    for (const { perFrame } of [first, again]) for (const n of perFrame) expect((n - 1) * nodes).toBeLessThanOrEqual(FRAME_NODES);
    expect(again.html).toBe(first.html);
  });

  it("an answer put back in place of an empty one mounts a group a frame again, not every group it had", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    const count = 5 * MOUNT_PER_FRAME;
    const text = Array.from({ length: count }, (_, i) => `Paragraph ${i}.`).join("\n\n");
    const view = render(<MessageContent content={text} sources={[]} />);
    const mounted = () => view.container.querySelectorAll('[data-slot="markdown"] p, [data-slot="markdown-pending"]').length;
    for (let frame = 0; frame < 100 && mounted() < count; frame++) await act(async () => vi.advanceTimersToNextFrame());
    expect(mounted()).toBe(count);
    view.rerender(<MessageContent content="" sources={[]} />);
    expect(mounted()).toBe(0);
    view.rerender(<MessageContent content={text} sources={[]} />);
    expect(mounted()).toBe(MOUNT_PER_FRAME);
    for (let frame = 0; frame < 100 && mounted() < count; frame++) await act(async () => vi.advanceTimersToNextFrame());
    expect(view.container.querySelectorAll('[data-slot="markdown"] p')).toHaveLength(count);
  });

  it.each([
    ["highlighted", "python"],
    ["plain", "cobol"],
  ])("a long %s code block stands as blocks of whole lines, drawn a few a frame; Copy copies all of its code", async (_what, language) => {
    const code = Array.from({ length: 2150 }, (_, i) => `value_${i} = compute(${i}, "text")  # line ${i}`).join("\n");
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8);
    const view = render(<MessageContent content={`\`\`\`${language}\n${code}\n\`\`\``} sources={[]} />);
    const blocks = () => [...view.container.querySelectorAll<HTMLElement>('code > [data-slot="code-lines"]')];
    const seen = [blocks().length];
    for (let frame = 0; frame < 200 && !markdownIdle(); frame++) {
      await act(async () => vi.advanceTimersToNextFrame());
      seen.push(blocks().length);
    }
    expect(markdownIdle()).toBe(true);
    const drawn = blocks();
    expect(view.container.querySelector("code")!.textContent).toBe(`${code}\n`);
    // whole lines of a bounded size each, added a few a frame
    expect(drawn.length).toBeGreaterThan(10);
    for (const [i, block] of drawn.entries()) {
      expect(block.className).toBe("block");
      if (i < drawn.length - 1) expect(block.textContent!.endsWith("\n")).toBe(true);
      expect(block.textContent!.length).toBeLessThanOrEqual(2 * PIECE_CHARS);
    }
    if (language === "python") expect([...drawn.at(-1)!.querySelectorAll(".hljs-comment")].at(-1)?.textContent).toBe("# line 2149");
    for (let i = 1; i < seen.length; i++) expect(seen[i] - seen[i - 1]).toBeLessThanOrEqual(4);
    await act(async () => fireEvent.click(view.getByRole("button", { name: "Copy code" })));
    expect(writeText).toHaveBeenCalledWith(code);
    // pressed while the code is still being drawn, it copies all of it once drawn
    view.unmount();
    writeText.mockClear();
    const again = render(<MessageContent content={`\`\`\`${language}\n${code}\n\`\`\``} sources={[]} />);
    const button = () => again.queryByRole("button", { name: "Copy code" });
    for (let frame = 0; frame < 200 && !button(); frame++) await act(async () => vi.advanceTimersToNextFrame());
    expect(markdownIdle()).toBe(false);
    await act(async () => fireEvent.click(button()!));
    expect(writeText).not.toHaveBeenCalled();
    for (let frame = 0; frame < 200 && !writeText.mock.calls.length; frame++) await act(async () => vi.advanceTimersToNextFrame());
    expect(writeText).toHaveBeenCalledWith(code);
  });

  it("a long code block streamed keeps what it drew at each step: its settled lines stay, the lines that came are added", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8);
    const lines = Array.from({ length: 1300 }, (_, i) => `value_${i} = compute(${i}, "text")  # line ${i}`);
    const text = (n: number) => `\`\`\`python\n${lines.slice(0, n).join("\n")}\n`;
    const view = render(<MessageContent content={text(1000)} sources={[]} streaming />);
    const settle = async () => {
      for (let frame = 0; frame < 200 && !markdownIdle(); frame++) await act(async () => vi.advanceTimersToNextFrame());
      expect(markdownIdle()).toBe(true);
    };
    await settle();
    const code = () => view.container.querySelector("code")!;
    const blocks = () => [...code().querySelectorAll('[data-slot="code-lines"]')];
    for (const n of [1100, 1200, 1300]) {
      const drawn = code().textContent!;
      const settled = blocks().slice(0, -1);
      view.rerender(<MessageContent content={text(n)} sources={[]} streaming />);
      await act(async () => vi.advanceTimersToNextFrame());
      // nothing drawn before is gone, and the blocks of settled lines are the same elements
      expect(code().textContent!.startsWith(drawn)).toBe(true);
      expect(blocks().slice(0, settled.length)).toEqual(settled);
      for (const [i, block] of settled.entries()) expect(blocks()[i]).toBe(block);
      await settle();
      expect(code().textContent).toBe(`${lines.slice(0, n).join("\n")}\n`);
    }
    // (an open code block streams without colours: closed, it is drawn as the finished one)
    view.rerender(<MessageContent content={`${text(1300)}\`\`\`\n`} sources={[]} streaming />);
    await settle();
    const streamed = view.container.innerHTML;
    view.rerender(<MessageContent content={`${text(1300)}\`\`\`\n`} sources={[]} />);
    await settle();
    expect(view.container.innerHTML).toBe(streamed);
  });

  it("a frame that mounts a group of blocks leaves the blocks mounted before untouched", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    const count = 12 * MOUNT_PER_FRAME;
    const view = render(<MessageContent content={Array.from({ length: count }, (_, i) => `Paragraph ${i}.`).join("\n\n")} sources={[]} />);
    const mounted = () => view.container.querySelectorAll('[data-slot="markdown"] p').length;
    const perFrame: number[] = [];
    made.stateful = 0;
    for (let frame = 0; frame < 100 && mounted() < count; frame++) {
      made.blocks = 0;
      await act(async () => vi.advanceTimersToNextFrame());
      perFrame.push(made.blocks);
    }
    expect(mounted()).toBe(count);
    expect(perFrame.length).toBeGreaterThanOrEqual(9);
    // however many are mounted, a frame makes the elements of its own group only
    for (const blocks of perFrame) expect(blocks).toBeLessThanOrEqual(MOUNT_PER_FRAME);
    // each paragraph, drawn in the frame that mounts it, is its element alone, with no state kept
    expect(made.stateful).toBe(0);
    // the first groups are the container's own children; each later one stands apart, laid out
    // as drawn (none only near the view: that would lay out a whole group in one scrolled frame);
    // the text reads in order
    const container = view.container.querySelector('[data-slot="markdown"]')!;
    expect(container.querySelectorAll(":scope > p")).toHaveLength(OPEN_GROUPS * MOUNT_PER_FRAME);
    const apart = [...container.querySelectorAll<HTMLElement>(':scope > [data-slot="markdown-group"]')];
    expect(apart).toHaveLength(12 - OPEN_GROUPS);
    for (const box of apart) {
      expect(box.style.contentVisibility).toBe("");
      expect(box.style.contain).toBe("layout style");
      expect(box.querySelectorAll(":scope > p")).toHaveLength(MOUNT_PER_FRAME);
    }
    expect([...container.querySelectorAll("p")].map((p) => p.textContent)).toEqual(
      Array.from({ length: count }, (_, i) => `Paragraph ${i}.`),
    );
  });

  it("an answer left stops drawing: what is still drawing stops where it is, and an answer drawn whole renders nothing again", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8, 300);
    // groups of paragraphs and of formulas (each a Block of its own when it waits for a frame)
    const text = Array.from({ length: 3 * MOUNT_PER_FRAME }, (_, i) => (i % 3 ? `Paragraph ${i}.` : `Formula $x_{${i}}$ here.`)).join("\n\n");
    const drawnWhole = new DrawingStop();
    const drawing = new DrawingStop();
    let renders = 0;
    const answer = (stop: DrawingStop, id: string) => (
      <DrawingStopped.Provider value={stop}>
        <Profiler id={id} onRender={() => (renders += 1)}>
          <div data-answer={id}>
            <MessageContent content={text} sources={[]} />
          </div>
        </Profiler>
      </DrawingStopped.Provider>
    );
    const whole = render(answer(drawnWhole, "whole"));
    for (let frame = 0; frame < 400 && !markdownIdle(); frame++) await act(async () => vi.advanceTimersToNextFrame());
    expect(markdownIdle()).toBe(true);
    expect(whole.container.querySelector('[data-slot="markdown-pending"]')).toBeNull();
    renders = 0;
    made.blocks = 0;
    act(() => drawnWhole.stop());
    expect(renders).toBe(0);
    expect(made.blocks).toBe(0);
    whole.unmount();
    forgetParsed();
    forgetDrawnBlocks();

    // stopped halfway: it draws no more, and counts as drawn
    const half = render(answer(drawing, "half"));
    for (let frame = 0; frame < 3; frame++) await act(async () => vi.advanceTimersToNextFrame());
    expect(markdownIdle()).toBe(false);
    const drawnBefore = half.container.innerHTML;
    act(() => drawing.stop());
    expect(markdownIdle()).toBe(true);
    for (let frame = 0; frame < 20; frame++) await act(async () => vi.advanceTimersToNextFrame());
    expect(half.container.innerHTML).toBe(drawnBefore);
    expect(half.container.querySelector('[data-slot="markdown-pending"]')).not.toBeNull();
    half.unmount();
  });

  it("each group set apart begins with a block of no top margin of its own, and ends with one that keeps its bottom margin", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    // after the open groups' paragraphs, headings and paragraphs (a group of a frame's blocks would begin with a heading)
    const later = Array.from({ length: 2800 }, (_, i) => (i % 3 === 0 ? `## Part ${i}` : `Paragraph ${i}: *some* words.`));
    const open = Array.from({ length: OPEN_GROUPS * MOUNT_PER_FRAME }, (_, i) => `Paragraph ${i}.`);
    const view = render(<MessageContent content={[...open, ...later].join("\n\n")} sources={[]} />);
    const container = view.container.querySelector('[data-slot="markdown"]')!;
    const drawnBlocks = () => container.querySelectorAll("p, h2").length;
    let frames = 0;
    for (; frames < 100 && drawnBlocks() < open.length + later.length; frames++) {
      made.blocks = 0;
      await act(async () => vi.advanceTimersToNextFrame());
      expect(made.blocks).toBeLessThanOrEqual(MOUNT_PER_FRAME);
    }
    expect(drawnBlocks()).toBe(open.length + later.length);
    const apart = [...container.querySelectorAll<HTMLElement>(':scope > [data-slot="markdown-group"]')];
    expect(apart.length).toBeGreaterThanOrEqual(OPEN_GROUPS + 1);
    apart.forEach((box, i) => {
      expect(box.firstElementChild!.tagName).toBe("P");
      // its last block is not the answer's: it keeps its bottom margin
      expect(box.lastElementChild!.matches("span[hidden]")).toBe(i < apart.length - 1);
    });
    expect([...container.querySelectorAll("p, h2")].map((p) => p.textContent!.slice(0, 14))).toEqual([...open, ...later].map((t) => t.replace(/^## /, "").replace(/\*/g, "").slice(0, 14)));
  });

  it("a streaming answer of thousands of blocks draws again only its last group as it grows", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    const paragraphs = Array.from({ length: 3 * MOUNT_PER_FRAME }, (_, i) => `Paragraph ${i}.`);
    const text = (n: number) => paragraphs.slice(0, n).join("\n\n") + "\n\n";
    const view = render(<MessageContent content={text(2.5 * MOUNT_PER_FRAME)} sources={[]} streaming />);
    const mounted = () => view.container.querySelectorAll('[data-slot="markdown"] p').length;
    for (let frame = 0; frame < 100 && mounted() < 2.5 * MOUNT_PER_FRAME; frame++) await act(async () => vi.advanceTimersToNextFrame());
    expect(mounted()).toBe(2.5 * MOUNT_PER_FRAME);
    for (const n of [2.5 * MOUNT_PER_FRAME + 1, 2.5 * MOUNT_PER_FRAME + 2]) {
      made.blocks = 0;
      view.rerender(<MessageContent content={text(n)} sources={[]} streaming />);
      await act(async () => vi.advanceTimersToNextFrame());
      expect(mounted()).toBe(n);
      // the groups before the last one are the same objects: their blocks are not made again
      expect(made.blocks).toBeLessThanOrEqual(MOUNT_PER_FRAME);
    }
  });

  it("the page is idle only once every block of a long answer is mounted and drawn", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    let now = 0;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    setDrawBudget(8, Infinity);
    // a first answer uses the frame's time up: the long one is parsed in a coming frame
    const first = render(<MessageContent content="First." sources={[]} />);
    now = 100;
    const view = render(<MessageContent content={Array.from({ length: 1500 }, (_, i) => `Paragraph ${i}.`).join("\n\n")} sources={[]} />);
    expect(view.container.querySelector('[data-parse="waiting"]')).not.toBeNull();
    for (let frame = 0; frame < 100 && !markdownIdle(); frame++) {
      await act(async () => vi.advanceTimersToNextFrame());
      now += 100;
    }
    expect(markdownIdle()).toBe(true);
    expect(view.container.querySelectorAll('[data-slot="markdown"] > p')).toHaveLength(1500);
    first.unmount();
  });
});

describe("the Markdown worker", () => {
  /** What a fake worker was asked. */
  interface Asked {
    id: number;
    costly?: string[];
    ahead?: unknown[];
    request?: { content: string };
  }
  interface FakeWorker {
    asked: Asked[];
    terminated: boolean;
    reply(data: unknown): void;
    fail(): void;
  }
  /** Workers the page makes from now on are fakes, listed in the array returned. */
  function fakeWorkers(): FakeWorker[] {
    const made: FakeWorker[] = [];
    class Fake implements FakeWorker {
      onmessage: ((e: { data: unknown }) => void) | null = null;
      onerror: ((e: { preventDefault(): void }) => void) | null = null;
      terminated = false;
      asked: Asked[] = [];
      constructor() {
        made.push(this);
      }
      postMessage(m: Asked) {
        this.asked.push(m);
      }
      reply(data: unknown) {
        this.onmessage?.({ data });
      }
      fail() {
        this.onerror?.({ preventDefault() {} });
      }
      terminate() {
        this.terminated = true;
      }
    }
    vi.stubGlobal("Worker", Fake);
    vi.resetModules();
    return made;
  }
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it("a worker over its time is ended: the formula it was typesetting shows its source, the rest is parsed again", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const made = fakeWorkers();
    const frames = await import("../../chat/markdown/frames");
    const done = vi.fn();
    const slot = new frames.ParseSlot(done);
    const content = `Before.\n\n$$\n${"\\sqrt{".repeat(30)}x${"}".repeat(30)}\n$$\n\n${"x ".repeat(3000)}`;
    slot.ask({ content, sources: [], streaming: false }, frames.requestKey({ content, sources: [], streaming: false }));
    const first = made[0];
    // a long answer has more time: a formula begun starts the count again
    vi.advanceTimersByTime(frames.workerBudget(content) - 100);
    first.reply({ typesetting: "Dthe formula" });
    // the worker says nothing more: within its time nothing happens, past it it is ended
    vi.advanceTimersByTime(frames.workerBudget(content) - 1);
    expect(first.terminated).toBe(false);
    vi.advanceTimersByTime(1);
    expect(first.terminated).toBe(true);
    const second = made[1];
    expect(second.asked[0].costly).toEqual(["Dthe formula"]);
    second.reply({ id: second.asked[0].id, base: 0, blocks: [{ key: "k", json: "[]", nodes: 1 }] });
    expect(done).toHaveBeenCalledTimes(1);

    // a short answer is parsed on the page's thread, unless its formulas define macros
    expect(frames.parseNow({ content: "Short $x^2$.", sources: [], streaming: false }, "short")).toBeDefined();
    expect(frames.parseNow({ content: "Short $\\def\\a{x}\\a$.", sources: [], streaming: false }, "macros")).toBeUndefined();

    // a worker ended over an answer's own parse (no formula on its way): that answer is shown as
    // plain text at once, and one asked after it, still waiting its turn, is asked again
    const another = "Another answer. ".repeat(300);
    const third = new frames.ParseSlot(done);
    slot.ask({ content: another, sources: [], streaming: false }, "another");
    third.ask({ content: `${another} And more.`, sources: [], streaming: false }, "third");
    const busy = made[made.length - 1];
    expect(busy.asked.slice(-2)).toHaveLength(2);
    vi.advanceTimersByTime(frames.workerBudget(`${another} And more.`));
    expect(busy.terminated).toBe(true);
    expect(done).toHaveBeenCalledTimes(2);
    const blocks = done.mock.calls[1][1] as { json: string }[];
    expect(done.mock.calls[1][0]).toBe("another");
    expect(blocks.map((b) => b.json).join("")).toContain("markdown-plain");
    const fresh = made[made.length - 1];
    expect(fresh).not.toBe(busy);
    expect(fresh.asked).toHaveLength(1);
    expect(fresh.asked[0].request?.content).toBe(`${another} And more.`);
    vi.useRealTimers();
  });

  it("a worker that built a very large tree is ended once it has nothing else to do, and started again when asked", async () => {
    const made = fakeWorkers();
    const frames = await import("../../chat/markdown/frames");
    const done = vi.fn();
    const ask = (slot: InstanceType<typeof frames.ParseSlot>, content: string, streaming = false) =>
      slot.ask({ content, sources: [], streaming }, frames.requestKey({ content, sources: [], streaming }));
    const long = (word: string) => `${word} `.repeat(2000);
    const [a, b, streamed] = [new frames.ParseSlot(done), new frames.ParseSlot(done), new frames.ParseSlot(done)];
    // the worker's answer to its `at`th request (a streaming view's close is no request)
    const reply = (w: FakeWorker, at: number, nodes: number) =>
      w.reply({ id: w.asked.filter((m) => m.id !== undefined)[at].id, base: 0, blocks: [{ key: `k${at}`, json: "[]", nodes }] });
    ask(a, long("a"));
    ask(b, long("b"));
    const first = made[0];
    // a large tree, while another request waits: the worker goes on
    reply(first, 0, frames.WORKER_GROWN_NODES);
    expect(first.terminated).toBe(false);
    // a small one, with a streaming answer's view in the worker: it goes on
    ask(streamed, long("s"), true);
    reply(first, 1, 10);
    expect(first.terminated).toBe(false);
    reply(first, 2, 10);
    expect(first.terminated).toBe(false);
    // the streaming answer finished: its view in the worker that read its steps gives the
    // finished answer, and the grown worker is ended once it has answered
    ask(streamed, long("s") + "end.");
    expect(first.terminated).toBe(false);
    expect(first.asked[first.asked.length - 1]).toMatchObject({ slot: streamed.id, content: long("s") + "end.", finish: true });
    reply(first, 3, 10);
    expect(first.terminated).toBe(true);
    expect(done).toHaveBeenCalledTimes(4);
    expect(frames.markdownIdle()).toBe(true);
    // which small trees leave running, a streaming answer's finish too
    ask(a, long("c"));
    expect(made).toHaveLength(2);
    reply(made[1], 0, frames.WORKER_GROWN_NODES - 100);
    ask(streamed, long("t"), true);
    reply(made[1], 1, 10);
    ask(streamed, long("t") + "end.");
    expect(made[1].terminated).toBe(false);
    expect(made).toHaveLength(2);
    reply(made[1], 2, 10);
    expect(made[1].terminated).toBe(false);
    expect(done).toHaveBeenCalledTimes(7);
  });

  it("a streamed answer's finish keeps the blocks the page has from its last step, drawn as any block is", async () => {
    const made = fakeWorkers();
    const frames = await import("../../chat/markdown/frames");
    const done = vi.fn();
    const slot = new frames.ParseSlot(done);
    const ask = (content: string, streaming: boolean) => slot.ask({ content, sources: [], streaming }, frames.requestKey({ content, sources: [], streaming }));
    const text = `${"word ".repeat(2000)}\n\n- a\n- b`;
    ask(text, true);
    const w = made[0];
    const growing = { key: "k1", json: "[1]", nodes: 1, settled: { id: "p", parts: [] } };
    w.reply({ id: w.asked[0].id, base: 0, blocks: [growing, { key: "k2", json: "[2]", nodes: 1 }] });
    // the finished text goes to the view that read the steps, which answers what the end changed
    ask(`${text}\n- c`, false);
    expect(w.asked[1]).toMatchObject({ slot: slot.id, content: `${text}\n- c`, finish: true });
    w.reply({ id: w.asked[1].id, base: 1, blocks: [{ key: "k3", json: "[3]", nodes: 1 }] });
    expect(done.mock.lastCall![1]).toEqual([
      { key: "k1", json: "[1]", nodes: 1 },
      { key: "k3", json: "[3]", nodes: 1 },
    ]);
    expect(frames.markdownIdle()).toBe(true);
  });

  it("a streaming reply leaving out a settled part the page does not have is asked for again with the text whole", async () => {
    const made = fakeWorkers();
    const frames = await import("../../chat/markdown/frames");
    const done = vi.fn();
    const slot = new frames.ParseSlot(done);
    const ask = (content: string) => slot.ask({ content, sources: [], streaming: true }, frames.requestKey({ content, sources: [], streaming: true }));
    const w = () => made[0];
    const last = () => w().asked[w().asked.length - 1] as Asked & { content?: string; append?: string };
    const part = '{"type":"text","value":"a"}';
    const open = '[{"type":"element","tagName":"ul","properties":{},"children":[';
    const block = (held: boolean) => ({
      key: "k",
      json: `${open}${held ? "" : part}]}]`,
      nodes: 3,
      settled: { id: "p", parts: [{ key: "p", from: open.length, to: open.length + (held ? 0 : part.length), nodes: 1, ...(held ? { held: true } : {}) }] },
    });
    // (long enough to be parsed in the worker)
    const text = `${"word ".repeat(2000)}\n\n- a\n- b`;
    ask(text);
    w().reply({ id: last().id, base: 0, blocks: [block(false)] });
    // the part held from the reply before is put back
    ask(`${text}\n- c`);
    expect(last().append).toBe("\n- c");
    w().reply({ id: last().id, base: 0, blocks: [block(true)] });
    expect(done.mock.lastCall![1][0].json).toBe(block(false).json);
    // a slot whose page lost the part (a fresh one) sends its text whole
    const other = new frames.ParseSlot(done);
    other.ask({ content: `${text}\n- x`, sources: [], streaming: true }, "x");
    const asked = last();
    w().reply({ id: asked.id, base: 0, blocks: [block(true)] });
    expect(last()).toMatchObject({ content: `${text}\n- x` });
    expect(last().id).not.toBe(asked.id);
    expect(done).toHaveBeenCalledTimes(2);
  });

  it("a table's cells give the worker more time, up to what the largest table drawn as one holds", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const made = fakeWorkers();
    const frames = await import("../../chat/markdown/frames");
    const row = (cells: number) => `|${" a |".repeat(cells)}`;
    const table = [row(64), `|${" - |".repeat(64)}`, ...Array.from({ length: 300 }, () => row(64))].join("\n");
    const prose = "a".repeat(table.length);
    const byLength = frames.workerBudget(prose);
    // every bar of the table counts, beside the same time for its length
    expect(frames.workerBudget(table) - byLength).toBe(Math.ceil(302 * 65 * frames.WORKER_MS_PER_CELL));
    // a text of bars alone has no more than the largest table's cells
    const bars = "|".repeat(400_000);
    expect(frames.workerBudget(bars) - frames.workerBudget("a".repeat(400_000))).toBe(Math.ceil(64 * 2002 * frames.WORKER_MS_PER_CELL));

    const done = vi.fn();
    new frames.ParseSlot(done).ask({ content: table, sources: [], streaming: false }, "table");
    vi.advanceTimersByTime(byLength);
    expect(made[0].terminated).toBe(false);
    vi.advanceTimersByTime(frames.workerBudget(table) - byLength);
    expect(made[0].terminated).toBe(true);
  });

  it("answers parsed ahead in the worker are drawn from what it sent, never parsed again; a batch over its time is dropped", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const made = fakeWorkers();
    const frames = await import("../../chat/markdown/frames");
    const parse = await import("../../chat/markdown/parse");
    const answers = Array.from({ length: 50 }, (_, i) => ({ content: `Answer ${i} with **marks**.`, sources: [], streaming: false }));
    frames.parseAhead(answers);
    const worker = made[0];
    const first = worker.asked[0];
    expect(first.ahead).toHaveLength(40);
    worker.reply({ id: first.id, ahead: answers.slice(0, 40).map((a) => parse.parseAnswer(a)) });
    // the next batch follows the first
    expect(worker.asked[1].ahead).toHaveLength(10);
    const before = parse.parsedChars.count;
    const done = vi.fn();
    const slot = new frames.ParseSlot(done);
    slot.ask(answers[3], frames.requestKey(answers[3]));
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toHaveBeenCalledTimes(1);
    expect(parse.parsedChars.count).toBe(before);
    expect(worker.asked).toHaveLength(2);
    // the second batch never answers: the worker is ended and nothing of it is asked again
    vi.advanceTimersByTime(frames.WORKER_BUDGET_MS + 1000);
    expect(worker.terminated).toBe(true);
    expect(made).toHaveLength(1);
    expect(frames.keptResult(frames.requestKey(answers[45]))).toBeUndefined();
    vi.useRealTimers();
  });

  it("a parse that fails in the worker shows the answer as plain text, never read again on the page's thread", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    const made = fakeWorkers();
    const frames = await import("../../chat/markdown/frames");
    const parse = await import("../../chat/markdown/parse");
    const done = vi.fn();
    const slot = new frames.ParseSlot(done);
    const content = `**Bold** and *more*. ${"Words to read. ".repeat(400)}`;
    const request = { content, sources: [], streaming: false };
    slot.ask(request, frames.requestKey(request));
    const worker = made[0];
    worker.reply({ ready: true });
    const before = parse.parsedChars.count;
    worker.reply({ id: worker.asked[0].id, error: "RangeError: Maximum call stack size exceeded" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(parse.parsedChars.count).toBe(before);
    expect(done).toHaveBeenCalledTimes(1);
    const json = (done.mock.calls[0][1] as { json: string }[]).map((b) => b.json).join("");
    expect(json).toContain("markdown-plain");
    expect(json).toContain("**Bold**");

    // a started worker that fails outright is ended as one over its time: the answer it was
    // reading is plain text, the one after it is asked again
    const next = "Next answer. ".repeat(300);
    const after = new frames.ParseSlot(done);
    slot.ask({ content: next, sources: [], streaming: false }, "next");
    after.ask({ content: `${next} After.`, sources: [], streaming: false }, "after");
    worker.fail();
    expect(worker.terminated).toBe(true);
    expect(done.mock.calls[1][0]).toBe("next");
    expect((done.mock.calls[1][1] as { json: string }[]).map((b) => b.json).join("")).toContain("markdown-plain");
    expect(made).toHaveLength(2);
    expect(made[1].asked).toHaveLength(1);
    vi.useRealTimers();
  });
});
