// Answers a model can be led to write that cost the page the most to draw: lists nested
// hundreds deep, tables of thousands of rows, thousands of formulas, emphasis and links nested
// thousands deep, long runs of what the rewrites look for, huge formulas and diagrams. Shared by
// the unit tests and the real-app script.

/** A list nested `depth` deep, each item one level under the last (400 deep is about 162 KB). */
export function nestedList(depth) {
  const lines = [];
  for (let i = 0; i < depth; i++) lines.push(`${"  ".repeat(i)}- item ${i} with a few words of text to read`);
  return lines.join("\n");
}

/** A table of `rows` rows under a head of three columns. */
export function longTable(rows) {
  const lines = ["| # | name | value |", "|---|---|---|"];
  for (let i = 0; i < rows; i++) lines.push(`| ${i} | row ${i} | ${(i * 7919) % 1000} |`);
  return lines.join("\n");
}

/** `count` inline formulas, `perLine` to a line. */
export function manyFormulas(count, perLine = count) {
  const lines = [];
  for (let i = 0; i < count; i += perLine) {
    const parts = [];
    for (let j = i; j < Math.min(count, i + perLine); j++) parts.push(`$x_{${j}}^2 + \\frac{${j}}{2}$`);
    lines.push(parts.join(" and "));
  }
  return lines.join("\n");
}

/** Emphasis (or another mark) nested `depth` deep around one word. */
export const nestedMarks = (depth, mark = "*") => `${`${mark}x `.repeat(depth)}y${` x${mark}`.repeat(depth)}`;

/** A flowchart of `edges` edges. */
export function flowchart(edges) {
  const lines = ["```mermaid", "flowchart TD"];
  for (let i = 0; i < edges; i++) lines.push(`  n${i} --> n${i + 1}`);
  lines.push("```");
  return lines.join("\n");
}

/** `count` sequence diagrams of `participants` participants each. */
export function sequenceDiagrams(count, participants) {
  const one = ["```mermaid", "sequenceDiagram"];
  for (let i = 0; i < participants; i++) one.push(`  P${i}->>P${i + 1}: step ${i}`);
  one.push("```");
  return Array.from({ length: count }, () => one.join("\n")).join("\n\n");
}

/** A table of `columns` columns and `rows` rows. */
export function wideTable(columns, rows) {
  const row = (cell) => `|${Array.from({ length: columns }, (_, i) => cell(i)).join("|")}|`;
  return [row((i) => `h${i}`), `|${"-|".repeat(columns)}`, ...Array.from({ length: rows }, (_, r) => row((i) => (r * columns + i) % 10))].join("\n");
}

/** `length` characters of base64 without a break (the same for the same length). */
export function base64Run(length) {
  const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  let x = 7;
  let s = "";
  for (let i = 0; i < length; i++) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    s += digits[x % 64];
  }
  return s;
}

export const HOSTILE_ANSWERS = {
  "nested list 400 deep": () => nestedList(400),
  "table of 2,000 rows": () => longTable(2000),
  "3,000 formulas on one line": () => manyFormulas(3000),
  "3,000 formulas, 10 to a line": () => manyFormulas(3000, 10),
  "emphasis nested 2,000 deep": () => nestedMarks(2000),
  "emphasis nested 5,000 deep": () => nestedMarks(5000),
  "strikethrough nested 3,000 deep": () => nestedMarks(3000, "~~"),
  "a 390 KB line of emphasis": () => "*e* ".repeat(97_500),
  "a 390 KB line of links": () => "[a](https://example.org/) ".repeat(15_000),
  "40,000 footnote references on one line": () => `${"[^1]".repeat(40_000)}\n\n[^1]: The note.`,
  "http:// 40,000 times": () => "http://".repeat(40_000),
  "a 280 KB base64 line in a list item": () => `- ${base64Run(280_000)}`,
  "a 280 KB base64 line in inline code": () => `\`${base64Run(280_000)}\``,
  "a 280 KB line in a code block": () => `\`\`\`\n${base64Run(280_000)}\n\`\`\``,
  "\\[ 40,000 times": () => "\\[".repeat(40_000),
  "a 320 KB answer of definitions": () =>
    Array.from(
      { length: 2700 },
      (_, i) => `Paragraph ${i} cites [source ${i}][s${i}] with a few more words to read.\n\n[s${i}]: https://example.org/${i} "Source ${i}"`,
    ).join("\n\n"),
  "5,000 short paragraphs": () => Array.from({ length: 5000 }, (_, i) => `Paragraph ${i}.`).join("\n\n"),
  "100,000 short paragraphs": () => Array.from({ length: 100_000 }, (_, i) => `Paragraph ${i}.`).join("\n\n"),
  "a 300 KB display formula": () => `$$\n${"x^2 + ".repeat(50_000)}1\n$$`,
  "a 499-edge flowchart": () => flowchart(499),
  "a 146-byte formula of nested \\def macros": () =>
    "$$\\def\\a{xxxxxxxxxx}\\def\\b{\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a}\\def\\c{\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b}\\c\\c\\c\\c\\c\\c\\c\\c\\c$$",
  "a table of 1,000 columns and 150 rows": () => wideTable(1000, 150),
  "a table of 64 columns and 2,000 rows": () => wideTable(64, 2000),
  "a quotation continued lazily on 9,999 lines": () => `> a $x$\n${"a $x$\n".repeat(9999).trimEnd()}`,
  "3,000 paragraphs of ten formulas": () => Array.from({ length: 3000 }, () => Array(10).fill("$x$").join(" ")).join("\n\n"),
  "20 flowcharts of 15 edges": () => Array.from({ length: 20 }, () => flowchart(15)).join("\n\n"),
  "20 flowcharts of 100 edges": () => Array.from({ length: 20 }, () => flowchart(100)).join("\n\n"),
  "10 sequence diagrams of 119 participants": () => sequenceDiagrams(10, 119),
  "a formula of 1,100 nested roots": () => `$$${"\\sqrt{".repeat(1100)}x${"}".repeat(1100)}$$`,
  "a 60 × 60 matrix": () => `$$\\begin{pmatrix}${Array.from({ length: 60 }, (_, r) => Array.from({ length: 60 }, (_, c) => (r * 60 + c) % 10).join("&")).join("\\\\")}\\end{pmatrix}$$`,
  "a 99 KB code block": () => `\`\`\`python\n${Array.from({ length: 2150 }, (_, i) => `value_${i} = compute(${i}, "text")  # line ${i}`).join("\n")}\n\`\`\``,
  "300 paragraphs of marks nested 199 deep": () => Array.from({ length: 300 }, () => nestedMarks(199)).join("\n\n"),
  "8,000 one-line quotations": () => Array.from({ length: 8000 }, (_, i) => `> Quoted line ${i}.`).join("\n\n"),
  "2,000 list items with a sub-list each": () => Array.from({ length: 2000 }, (_, i) => `- Item ${i}\n  - detail ${i}`).join("\n"),
};

/** Answers of the tables' own, drawn by the real app only (a long line in a cell: the table once measured it again each frame). */
export const TABLE_ANSWERS = {
  "a 280 KB base64 line in a table cell": () => `| name | value |\n|---|---|\n| key | ${base64Run(280_000)} |\n| other | 1 |`,
};
