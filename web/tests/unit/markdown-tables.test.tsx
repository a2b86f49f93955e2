// Large tables: their plain rows read as one cell each and built from their source give the tree
// the parser gives (generated documents of tables among other blocks), and a table drawn over
// frames is the table drawn at once.
import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { VFile } from "vfile";
import { parseMarkdown } from "../../chat/markdown/parse";
import { buildQuickRows, isPlainRow, quickTables } from "../../chat/markdown/tables";

fc.configureGlobal({ seed: Number(process.env.ORVIK_FC_SEED ?? 4044), endOnFailure: true });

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
