// Answers a model can be led to write that cost the page the most to draw: lists nested
// hundreds deep, tables of thousands of rows, thousands of formulas. Shared by the unit tests
// and the real-app script.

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

export const HOSTILE_ANSWERS = {
  "nested list 400 deep": () => nestedList(400),
  "table of 2,000 rows": () => longTable(2000),
  "3,000 formulas on one line": () => manyFormulas(3000),
  "3,000 formulas, 10 to a line": () => manyFormulas(3000, 10),
};
