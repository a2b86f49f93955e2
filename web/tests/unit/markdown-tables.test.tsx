// Large tables: their plain rows read as one cell each and built from their source give the tree
// the parser gives (generated documents of tables among other blocks), and a table drawn over
// frames, its body sent in parts, is the table drawn at once.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import fc from "fast-check";
import { createQueryClient } from "../../shell/command";
import { CitationContext, citationMap, MarkdownContent } from "../../chat/markdown/content";
import { forgetDrawnBlocks, MessageContent } from "../../chat/markdown/answer";
import { FRAME_NODES, forgetParsed, markdownIdle, setDrawBudget, TABLE_NODE_COST } from "../../chat/markdown/frames";
import { blockTree, parseAnswer } from "../../chat/markdown/parse";
import { base64Run, wideTable } from "../hostile-answers.mjs";
import { SOURCES } from "../ordinary-answers.mjs";
import { installFakeIpc } from "./fake-ipc";
import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { VFile } from "vfile";
import { parseMarkdown } from "../../chat/markdown/parse";
import { buildQuickRows, isPlainRow, quickTables } from "../../chat/markdown/tables";

// Generated documents take long on a busy machine: the limit is only for a test that hangs.
vi.setConfig({ testTimeout: 900_000 });


afterEach(() => {
  forgetParsed();
  forgetDrawnBlocks();
  setDrawBudget(Infinity);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function wrap(node: ReactNode) {
  installFakeIpc({ chat_uploads_list: () => ({ data: [], quota: null }) });
  return (
    <QueryClientProvider client={createQueryClient()}>
      <CitationContext.Provider value={citationMap(SOURCES)}>{node}</CitationContext.Provider>
    </QueryClientProvider>
  );
}

// The rows of the tables drawn in `container`, as markup, and the head's.
const rowsOf = (container: Element) => [...container.querySelectorAll("tr")].map((tr) => tr.outerHTML);

const parser = unified().use(remarkParse).use(remarkGfm).use(remarkMath);
const parsed = (text: string) => parser.parse(new VFile(text));

// The tree of `text` with every table of at least `least` cells read by its plain rows.
function quickTree(text: string, least: number) {
  const read = quickTables(text, least);
  const tree = parsed(read.text);
  return { tree, read, ok: buildQuickRows(tree, text, read) };
}

const cellText = fc.oneof(
  fc.constantFrom("", " ", "1", "42", "3.14", "-7", "a b", "row 12", "x=y+1", "(note)", "50%", "#", "a/b", "é", "www.x.org", "**b**", "`c`", "$x$", "a\\|b", "<i>", "[l](u)", "http://x.y", "a@b.c", "~s~", "&amp;"),
  fc.stringMatching(/^[ a-z0-9.,;%#()+=\-'"?{}^/]{0,8}$/),
);
const row = (cells: string[], open = true, close = true) => `${open ? "|" : ""}${cells.join("|")}${close ? "|" : ""}`;
const table = fc
  .record({
    columns: fc.integer({ min: 1, max: 5 }),
    align: fc.array(fc.constantFrom("---", ":--", "--:", ":-:", " - ", " :---: "), { minLength: 5, maxLength: 5 }),
    rows: fc.array(fc.record({ cells: fc.array(cellText, { minLength: 0, maxLength: 7 }), open: fc.boolean(), close: fc.boolean(), lead: fc.constantFrom("", "", "", " ", "  ") }), { minLength: 1, maxLength: 8 }),
    head: fc.array(cellText, { minLength: 5, maxLength: 5 }),
  })
  .map(({ columns, align, rows, head }) =>
    [
      row(head.slice(0, columns)),
      row(align.slice(0, columns)),
      ...rows.map((r, i) => (i % 3 === 2 ? r.lead : "") + row(r.cells.length ? r.cells : [""], r.open || i % 2 === 0, r.close || i % 2 === 0)),
    ].join("\n"),
  );
const block = fc.oneof(
  table,
  table,
  fc.constantFrom("A paragraph.", "# A heading", "- an item\n- another", "> a quotation", "```\n| a | b |\n|---|---|\n| 1 | 2 |\n```", "text | with | pipes", "    | indented | code |", "---", "", "$$\nx\n$$"),
  table.map((t) => t.split("\n").map((l) => `> ${l}`).join("\n")),
  table.map((t) => `- ${t.split("\n").join("\n  ")}`),
);
const documents = fc.array(block, { minLength: 1, maxLength: 5 }).chain((blocks) => fc.array(fc.constantFrom("\n", "\n\n", "\n\n\n"), { minLength: blocks.length, maxLength: blocks.length }).map((seps) => blocks.map((b, i) => b + seps[i]).join("").replace(/\n+$/, "")));

describe("large tables read by their rows", () => {
  it("give the parser's own tree for any document, the plain rows built from their source", () => {
    let built = 0;
    fc.assert(
      fc.property(documents, (text) => {
        const { tree, read, ok } = quickTree(text, 1);
        if (ok) {
          built += read.tables.length;
          expect(tree).toEqual(parsed(text));
        }
        // what the answers' parse gives, whatever the tables' size
        expect(parseMarkdown(text)).toEqual(parsed(text));
      }),
      { numRuns: 1500 },
    );
    // the generator makes tables the quick read takes, not only ones it leaves to the parser
    expect(built).toBeGreaterThan(300);
  });

  it("a table at the bounds is read by its rows: the text the parser reads holds one cell a row", () => {
    const columns = 64;
    const lines = [row(Array.from({ length: columns }, (_, i) => ` h${i} `)), row(Array(columns).fill("---")), ...Array.from({ length: 50 }, (_, r) => row(Array.from({ length: columns }, (_, i) => ` ${(r * columns + i) % 10} `)))];
    const text = lines.join("\n");
    const read = quickTables(text);
    expect(read.tables).toHaveLength(1);
    expect(read.text.split("\n").slice(2).every((l) => l.split("|").length === 2)).toBe(true);
    expect(parseMarkdown(text)).toEqual(parsed(text));
  });

  it("a row is plain only between pipes and without what an inline construct needs", () => {
    const cases: [string, boolean][] = [
      ["| 1 | two | 3.5 |", true],
      ["|a|", true],
      ["| 1 | 2", false],
      ["1 | 2 |", false],
      [" | 1 |", false],
      ["| *a* |", false],
      ["| a_b |", false],
      ["| www.example.com |", false],
      ["| http://x |", false],
      ["| a@b |", false],
      ["| a\\|b |", false],
      ["| é |", false],
      ["| a\tb |", false],
    ];
    for (const [line, plain] of cases) expect([line, isPlainRow(line, 0, line.length)]).toEqual([line, plain]);
  });

  it("a table the lines show but the parser does not is read again as it is", () => {
    // a paragraph's line can be a head only if it has as many cells as the delimiter row
    const text = ["| a | b |", "|---|---|", "| 1 | 2 |", "| 3 | 4 |"].join("\n");
    const read = quickTables(text, 1);
    expect(read.tables).toHaveLength(1);
    // the tree of another text: the table is not where the lines put it
    expect(buildQuickRows(parsed(`x\n\n${read.text}`), text, read)).toBe(false);
  });
});

// A table of plain and marked cells, aligned, with a row short of cells and one past them.
function mixedTable(rows: number) {
  const lines = ["| # | name | value | note |", "|---|:--|--:|:-:|"];
  for (let i = 0; i < rows; i++) {
    if (i === 7) lines.push("| 7 | short |");
    else if (i === 11) lines.push("| 11 | a | b | c | d |");
    else lines.push(i % 5 === 0 ? `| ${i} | **row ${i}** | \`${i * 3}\` | [link](https://example.org/${i}) |` : `| ${i} | row ${i} | ${(i * 7919) % 1000} | plain words |`);
  }
  return lines.join("\n");
}

describe("a large table drawn over frames", () => {
  // each frame's tree nodes, the frame's clock held still
  async function drawOverFrames(text: string) {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8);
    const view = render(wrap(<MessageContent content={`Before.\n\n${text}\n\nAfter.`} sources={SOURCES} />));
    const nodes = () => {
      const walker = document.createTreeWalker(view.container.querySelector("table") ?? view.container);
      let n = 0;
      while (walker.nextNode()) n += 1;
      return n;
    };
    const seen = [nodes()];
    for (let frames = 0; frames < 3000 && (frames < 2 || !markdownIdle()); frames++) {
      await act(async () => vi.advanceTimersToNextFrame());
      seen.push(nodes());
    }
    return { view, seen };
  }

  it("sends its body in parts and ends as the same table drawn at once, a frame's nodes at a time", async () => {
    const text = mixedTable(1500);
    const [block] = parseAnswer({ content: text, sources: [], streaming: false });
    expect(block.body?.json.length).toBeGreaterThan(4);
    expect(JSON.parse(block.json)).not.toEqual(blockTree(block));
    const { view, seen } = await drawOverFrames(text);
    const table = view.container.querySelector("table")!;
    expect(rowsOf(table)).toEqual(rowsOf(render(wrap(<MarkdownContent content={text} sources={SOURCES} />)).container.querySelector("table")!));
    expect(seen.length).toBeGreaterThan(4);
    for (let i = 1; i < seen.length; i++) expect(seen[i] - seen[i - 1]).toBeLessThanOrEqual(FRAME_NODES * 2);
    // drawn over frames: its columns keep the widths of its first rows, its body in sections
    expect(table.style.tableLayout).toBe("fixed");
    // its borders kept by each cell (collapsed, each row added would count every cell's again)
    expect([table.style.borderCollapse, table.style.borderSpacing]).toEqual(["separate", "0px"]);
    expect(table.querySelectorAll("colgroup col")).toHaveLength(4);
    expect(table.tBodies.length).toBe(block.body!.json.length * 2);
    expect(view.container.textContent).toContain("After.");
  });

  it("at its bounds, 64 columns by 2,000 rows, is a table of every row", async () => {
    const text = wideTable(64, 2000);
    const { view } = await drawOverFrames(text);
    const table = view.container.querySelector("table")!;
    expect(table.querySelectorAll("tbody tr")).toHaveLength(2000);
    expect(table.querySelectorAll("tbody tr:last-child td")[63].textContent).toBe(String((1999 * 64 + 63) % 10));
  });

  it("of plain cells, is drawn from its rows' markup: aligned, escaped and short rows end as the table drawn at once", async () => {
    const cell = (r: number, c: number) => ["", `${r}`, "1 < 2 > 0", "a &amp; b", "\u00a0x\u00a0", `"q" 'r' #${c}`][(r + c) % 6];
    const lines = ["| a | b | c | d | e | f | g | h |", "|:--|:-:|--:|---|:--|:-:|--:|---|"];
    for (let r = 0; r < 600; r++) lines.push(r % 97 === 5 ? `| ${r} | short |` : `|${Array.from({ length: 8 }, (_, c) => ` ${cell(r, c)} `).join("|")}|`);
    const text = lines.join("\n");
    const { view } = await drawOverFrames(text);
    const table = view.container.querySelector("table")!;
    expect(table.tBodies.length).toBeGreaterThan(4);
    expect(rowsOf(table)).toEqual(rowsOf(render(wrap(<MarkdownContent content={text} sources={SOURCES} />)).container.querySelector("table")!));
    // no component is kept for any of its cells
    const cells = [...table.querySelectorAll("tbody td")];
    expect(cells).toHaveLength(600 * 8);
    expect(cells.some((td) => Object.keys(td).some((k) => k.startsWith("__react")))).toBe(false);
  });

  it("of cells of text and formulas in the line, is drawn from its rows' markup and ends as the table drawn at once", async () => {
    const cell = (r: number, c: number) => [`$x_{${r}}$`, `a $\\frac{${c}}{2}$ < b`, "", `$y$ and $z^{${r}}$`, "1 & 2"][(r + c) % 5];
    const lines = ["| a | b | c | d | e | f |", "|:--|:-:|--:|---|---|---|"];
    for (let r = 0; r < 200; r++) lines.push(`|${Array.from({ length: 6 }, (_, c) => ` ${cell(r, c)} `).join("|")}|`);
    const text = lines.join("\n");
    const { view } = await drawOverFrames(text);
    const table = view.container.querySelector("table")!;
    expect(table.tBodies.length).toBeGreaterThan(4);
    expect(table.querySelectorAll("tbody .katex")).toHaveLength(200 * 6 * 0.8);
    expect(rowsOf(table)).toEqual(rowsOf(render(wrap(<MarkdownContent content={text} sources={SOURCES} />)).container.querySelector("table")!));
    // no component is kept for any of its cells or formulas
    expect([...table.querySelectorAll("tbody td, tbody .katex")].some((e) => Object.keys(e).some((k) => k.startsWith("__react")))).toBe(false);
  });

  it("drawn again, grows over frames as when first drawn and ends with every row", async () => {
    const text = mixedTable(1500);
    const first = await drawOverFrames(text);
    const html = first.view.container.querySelector("table")!.outerHTML;
    first.view.unmount();
    const { view, seen } = await drawOverFrames(text);
    const table = view.container.querySelector("table")!;
    expect(seen[0]).toBeLessThan(seen[seen.length - 1]);
    expect(table.querySelectorAll("tbody tr")).toHaveLength(1500);
    expect(table.outerHTML).toBe(html);
  });

  it("adds a table's rows at a part of a frame's nodes, drawn again too; taken out, lets its rows go", async () => {
    const text = wideTable(64, 300);
    const most = FRAME_NODES / TABLE_NODE_COST;
    for (const pass of ["first", "again"]) {
      const { view, seen } = await drawOverFrames(text);
      const table = view.container.querySelector("table")!;
      const head = 1 + [...table.tHead!.querySelectorAll("*")].reduce((n, e) => n + 1 + e.childNodes.length, 0);
      expect(table.querySelectorAll("tbody tr")).toHaveLength(300);
      expect(seen[0] - head).toBeLessThanOrEqual(most);
      for (let i = 1; i < seen.length; i++) expect([pass, i, seen[i] - seen[i - 1] <= most]).toEqual([pass, i, true]);
      const bodies = [...table.tBodies];
      expect(bodies.length).toBeGreaterThan(4);
      view.unmount();
      // the sections made from markup hold no rows once their table is gone
      expect(bodies.map((b) => b.rows.length)).toEqual(bodies.map(() => 0));
    }
  });

  it("of rows a part each, draws no empty section and ends as the table drawn at once", async () => {
    const lines = ["| # | a | b |", "|---|---|---|", ...Array.from({ length: 12 }, (_, r) => `| ${r} | ${"a *b* ".repeat(200)} | ${"c **d** ".repeat(150)} |`)];
    const text = lines.join("\n");
    expect(parseAnswer({ content: text, sources: [], streaming: false })[0].body?.json.length).toBe(12);
    const { view } = await drawOverFrames(text);
    const table = view.container.querySelector("table")!;
    expect([...table.tBodies].map((b) => b.rows.length)).toEqual(Array(12).fill(1));
    expect(table.querySelectorAll("tbody em")).toHaveLength(12 * 200);
    expect(rowsOf(table)).toEqual(rowsOf(render(wrap(<MarkdownContent content={text} sources={SOURCES} />)).container.querySelector("table")!));
  });

  it("a cell of a long line grows by its pieces, and ends with the whole line", async () => {
    const run = base64Run(120_000);
    const text = `| name | value |\n|---|---|\n| key | ${run} |\n| other | 1 |`;
    const { view, seen } = await drawOverFrames(text);
    const cells = view.container.querySelectorAll("tbody td");
    expect(cells[1].textContent).toBe(run);
    expect(cells[3].textContent).toBe("1");
    expect(seen.length).toBeGreaterThan(4);
    for (let i = 1; i < seen.length; i++) expect(seen[i] - seen[i - 1]).toBeLessThanOrEqual(FRAME_NODES * 2);
  });
});
