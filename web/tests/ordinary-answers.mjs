// Answers of the kinds a model writes every day, each drawn by the chat exactly as one Markdown
// document would be: shared by the unit tests and the page's screens.
import { longTable } from "./hostile-answers.mjs";

const sentence = (i) => `Sentence ${i} of the argument carries on with a few more words to read`;

/** A paragraph of `lines` lines with emphasis that runs across a line break. */
function longParagraph(lines, prefix = "") {
  const out = [];
  for (let i = 0; i < lines; i++) {
    let line = sentence(i);
    if (i === Math.floor(lines / 2)) line += " and *this emphasis";
    if (i === Math.floor(lines / 2) + 1) line = `runs across the line* while ${line}`;
    out.push(prefix + line);
  }
  return out.join("\n");
}

const PROOF =
  "Proof. Let $\\varepsilon > 0$ and pick $N$ with $1/N < \\varepsilon$. For $n \\ge N$ we have $|a_n - L| \\le 1/n \\le 1/N < \\varepsilon$, " +
  "so $a_n \\to L$. Since $f$ is continuous at $L$, there is $\\delta > 0$ with $|x - L| < \\delta \\Rightarrow |f(x) - f(L)| < \\varepsilon$; " +
  "take $M \\ge N$ with $|a_n - L| < \\delta$ for $n \\ge M$. Then $|f(a_n) - f(L)| < \\varepsilon$ for all $n \\ge M$, hence $f(a_n) \\to f(L)$. " +
  "In particular $g = f \\circ a$ converges, $\\lim g = f(L)$, and with $h(x) = x^2$ also $h(a_n) \\to L^2$; $\\sum 2^{-k} = 1$ and $e^{i\\pi} = -1$ close it. $\\blacksquare$ Done: $x$, $y$, $z$.";

const formulaTable = () => {
  const lines = ["| $n$ | square | root |", "|---|---|---|"];
  for (let n = 1; n <= 10; n++) lines.push(`| ${n} | $${n}^2 = ${n * n}$ | $\\sqrt{${n}}$ |`);
  return lines.join("\n");
};

export const ORDINARY_ANSWERS = {
  "a table right after a heading": "## Prices\n| item | price |\n|---|---|\n| tea | 2 |\n| cake | 4 |\n\nThat is all.",
  "a table right after a sentence": "Here are the figures:\n| a | b |\n|:--|--:|\n| 1 | 2 |\n| 3 | 4 |\nNo blank line after it either.",
  "a long table": `A long one:\n\n${longTable(120)}\n\nAfter the table.`,
  "a table with two formulas a row": formulaTable(),
  "notes defined in a list's item and in a quotation":
    "- A claim made in a list.[^a]\n  - A deeper one.[^c]\n\n    [^c]: The deeper item's note.\n\n  [^a]: Its note, written in the item.\n\n> A quoted claim.[^b]\n>\n> [^b]: Its note, written in the quotation.\n\nAfter them, the first again.[^a]",
  footnotes:
    "Claim one.[^a] Claim two.[^b]\n\nMore text in between, with a [link](https://example.org/x).\n\n[^a]: First note.\n[^b]: Second note with **bold**.\n\nFinal paragraph after the notes.",
  "a source list of definitions":
    "See [the guide][1] and [the manual][2], or [3].\n\nSources:\n\n[1]: https://example.com/guide — The guide\n[2]: https://example.org/manual \"The manual\"\n[3]: https://example.net/three",
  "definition-shaped lines in code":
    "The log said [ERROR] twice, and [1] stays as written.\n\n```\n[ERROR]: disk full\n[ERROR]: retrying\n[1]: https://example.com/not-a-definition\n```\n\nAfter the log.",
  "a four-backtick fence around a three-backtick one":
    "How to write a block:\n\n````markdown\n```python\nprint(\"hi\")\n```\n````\n\nAnd the prose goes on.\n\n```js\nconst x = 1;\n```",
  "indented code with a blank line": "Code:\n\n    first line\n\n    third line\n        indented more\n\nEnd.",
  "a long paragraph with emphasis across its lines": longParagraph(60),
  "a long quotation": longParagraph(50, "> "),
  poem: "Roses grow  \nby the wall,\\\nthe wall is old.\n\nSecond stanza\nsoft and *slow*,\n\n  third, indented.",
  "a proof paragraph with 25 formulas": PROOF,
  "a loose list written 1. for every item": "1. First item.\n\n1. Second item.\n\n1. Third item, with a second paragraph:\n\n   still the third.\n\n1. Fourth.",
  headings: "# One\n## Two\n### Three\ntext under three\n#### Four\nSetext\n======\nalso\n---\n\n---\n\nafter a rule",
  quotations: "> outer\n> > inner **bold**\n> back out\n\n> a second quote\nlazily continued",
  "task lists": "- [x] done\n- [ ] to do\n  - [ ] nested\n* other bullet\n+ third kind",
  "display formulas with blank lines": "Before:\n\n$$\na = b\n\nc = d\n$$\n\nand \\[ x^2 \\] and \\(y\\) inline.",
  "HTML comments": "Before\n\n<!-- a comment -->\n\nAfter <!-- inline --> text and <b>bold?</b>",
  citations: "Otters hold hands [1], sea otters too [2]; [9] is unknown.\n\n```\nkept [1]\n```",
  "diagrams and code": "```mermaid\ngraph LR\n  A --> B\n```\n\n```python\ndef f(x):\n    return x  # [1]\n```\n\n```nosuchlanguage\nplain\n```",
  "links, images and files":
    "A [link](https://example.org), <https://example.com/auto>, www.example.net, ![alt](https://example.org/i.png), " +
    "a [script](javascript:alert(1)) and /v1/chat/uploads/0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b.",
  "nested lists with code": "- one\n  1. inner\n  2. inner two\n\n     ```sh\n     echo hi\n     ```\n- two\n\n  more of two",
  "a mixed answer":
    "# Summary\n\nThe **key** point, with `code` and ~~struck~~ text.\n\n| k | v |\n|---|---|\n| a | $x$ |\n\n> Note: see [^n].\n\n[^n]: The note.\n\n---\n\nDone.",
};

export const SOURCES = [
  { url: "https://www.example.org/otters", title: "Otters", index: 1 },
  { url: "https://news.example.co.uk/sea-otters", title: "Sea otters", index: 2 },
];
