import { describe, expect, it, vi } from "vitest";
import fc from "fast-check";
import { StreamingView } from "../../chat/markdown/stream";
import { blockTree, HeldParts, parsedChars } from "../../chat/markdown/parse";
import { ParseSlot } from "../../chat/markdown/frames";
import { MAX_LIST_ITEMS, MAX_TABLE_ROWS } from "../../chat/markdown/bounds";
import type { RootContent } from "hast";
import { drawn } from "./stream-steps";

// Generated documents take long on a busy machine: the limit is only for a test that hangs.
vi.setConfig({ testTimeout: 900_000 });

// A streamed list or table is frozen item by item (its open item block by block), row by row, a
// quotation block by block and an open code block line by line, inside its block: what each step draws must be exactly what
// reading the block whole at that step draws, whatever arrives later (a blank line making a list
// loose, a task item, a note's definition, a row of more or fewer cells, a fence closing, the
// block ending or turning into another).

const word = fc.constantFrom("otter", "river", "stone", "`code`", "**bold**", "$x^2$", "$$y$$", "[a link](https://example.org/a)", "[^a]", "[the guide][g]", "&mdash;", "a*b", "- -");
const text = fc.array(word, { minLength: 1, maxLength: 5 }).map((w) => w.join(" "));

const item = fc.record({
  text,
  task: fc.constantFrom(null, "[ ] ", "[x] "),
  // what the item holds after its first line
  more: fc.constantFrom("", "lazy line", "sub", "para", "fence", "quote"),
  // what stands between it and the next item
  gap: fc.constantFrom("\n", "\n", "\n", "\n\n"),
});

const list = fc
  .record({
    items: fc.array(item, { minLength: 2, maxLength: 30 }),
    marker: fc.constantFrom("-", "*", "1.", "1)", "3."),
    counted: fc.boolean(),
    before: fc.constantFrom("", "Intro:\n", "Intro.\n\n", "# Heading\n"),
    after: fc.constantFrom("", "\n\nAfter the list.", "\n* another list", "\n\n---", "\n\n[^a]: The note.\n[g]: https://example.com/g"),
  })
  .map(({ items, marker, counted, before, after }) => {
    const ordered = /\d/.test(marker);
    const lines = items.map((it, i) => {
      const m = ordered && counted ? `${Number.parseInt(marker, 10) + i}${marker.slice(-1)}` : marker;
      const pad = " ".repeat(m.length + 1);
      let out = `${m} ${it.task ?? ""}${it.text}`;
      if (it.more === "lazy line") out += "\ngoes on here";
      if (it.more === "sub") out += `\n${pad}- sub ${i}\n${pad}- sub two`;
      if (it.more === "para") out += `\n\n${pad}A second paragraph.`;
      if (it.more === "fence") out += `\n${pad}\`\`\`\n${pad}code [^a]\n${pad}\`\`\``;
      if (it.more === "quote") out += `\n${pad}> quoted`;
      return out + (i < items.length - 1 ? it.gap : "");
    });
    return `${before}${lines.join("")}${after}`;
  });

const cell = fc.constantFrom("otter", "**bold**", "`a | b`", "$x^2$", "\\|", "[a link](https://example.org/a)", "[^a]", "", "  wide  ");
const table = fc
  .record({
    columns: fc.integer({ min: 1, max: 5 }),
    align: fc.constantFrom("---", ":--", ":-:", "--:"),
    rows: fc.array(fc.array(cell, { minLength: 0, maxLength: 7 }), { minLength: 2, maxLength: 30 }),
    pipes: fc.boolean(),
    before: fc.constantFrom("", "Intro:\n\n", "# Heading\n"),
    after: fc.constantFrom("", "\n\nAfter the table.", "\nnot a row", "\n# A heading", "\n> quoted", "\n\n[^a]: The note."),
  })
  .map(({ columns, align, rows, pipes, before, after }) => {
    const line = (cells: string[]) => (pipes ? `| ${cells.join(" | ")} |` : cells.join(" | ") || "x |");
    const head = line(Array.from({ length: columns }, (_, i) => `h${i}`));
    const delimiter = line(Array.from({ length: columns }, () => align));
    return `${before}${[head, delimiter, ...rows.map(line)].join("\n")}${after}`;
  });

const codeLine = fc.constantFrom("x = 1", "", "    indented", "``", "```not a close", "~~~", "[^a] and [g]", "def f():", "  return $y$");
const fence = fc
  .record({
    indent: fc.constantFrom("", " ", "   "),
    mark: fc.constantFrom("```", "~~~", "````"),
    lang: fc.constantFrom("", "python", "mermaid", "math"),
    lines: fc.array(codeLine, { minLength: 0, maxLength: 40 }),
    close: fc.constantFrom("", "```", "~~~", "````", "`````"),
    after: fc.constantFrom("", "\n", "\nAfter the code.", "\n\n- a list"),
  })
  .map(({ indent, mark, lang, lines, close, after }) => `${indent}${mark}${lang}\n${lines.map((l) => `${indent}${l}\n`).join("")}${close ? indent + close : ""}${after}`);

/** A code block, open or closed, in a list's item (after blocks of its own or not) or a quotation. */
const fenceIn = fc
  .record({
    container: fc.constantFrom("- ", "1. ", "> ", "> > ", "- Intro.\n\n", "- one\n- ", "> Intro.\n>\n> ", "10. Intro.\n\n"),
    mark: fc.constantFrom("```", "~~~"),
    lang: fc.constantFrom("", "python", "mermaid"),
    lines: fc.array(fc.constantFrom(...["x = 1", "", "    indented", "``", "```not a close", "~~~", "> quoted", "- item", "[^a] and [g]", "  return $y$"]), { minLength: 0, maxLength: 40 }),
    close: fc.boolean(),
    after: fc.constantFrom("", "\n", "\nAfter the code.", "\n\n- a list", "\n- next item"),
  })
  .map(({ container, mark, lang, lines, close, after }) => {
    // each line of the block in the container: a quotation's marks, or the item's indentation
    const quote = /^(?:> )+/.exec(container.slice(container.lastIndexOf("\n") + 1))?.[0] ?? "";
    const marker = /^(?:[-*]|\d+\.) /.exec(container)?.[0] ?? "";
    const pad = quote || " ".repeat(marker.length);
    const own = container.endsWith("\n");
    const body = [`${mark}${lang}`, ...lines, ...(close ? [mark] : [])].map((l, i) => (i || own ? (l || quote ? pad + l : l) : l));
    return `${container}${body.join("\n")}${after}`;
  });

/** A quotation of paragraphs, lists, code and headings, set apart by blank lines or not. */
const quoted = fc.constantFrom("otter **bold** river", "a [link](https://example.org/q) and `code`", "[^a] and [the guide][g]", "$x^2$ and \\(y\\)", "# A heading", "- one\n- two", "1. one\n\n2. two", "```\ncode [^a]\n```", "~~~js\nlet a;", "> nested", "    indented code", "<div>raw</div>", "lazy\nline", "---", "[g]: https://example.com/g");
const quotation = fc
  .record({
    children: fc.array(fc.tuple(quoted, fc.constantFrom("\n>\n", "\n>\n", "\n", "\n> \n")), { minLength: 2, maxLength: 25 }),
    before: fc.constantFrom("", "Intro.\n\n", "- item\n\n"),
    after: fc.constantFrom("", "\n\nAfter the quotation.", "\nlazy continuation", "\n\n> another", "\n\n[^a]: The note.\n[g]: https://example.com/g"),
  })
  .map(({ children, before, after }) => {
    const body = children.map(([c, gap], i) => c.split("\n").map((l) => `> ${l}`).join("\n") + (i < children.length - 1 ? gap : "")).join("");
    return `${before}${body}${after}`;
  });

/** A list in a quotation, after blocks of the quotation's own or not, its items tight or loose, some of many lines. */
const quotedList = fc
  .record({
    items: fc.array(fc.tuple(text, fc.constantFrom("", "", "[ ] ", "[x] "), fc.constantFrom("", "", "\n  lazy line", "\n  - sub", "\n\n  para", "\n  $$\n  x^2\n  $$")), { minLength: 2, maxLength: 25 }),
    marker: fc.constantFrom("-", "*", "1.", "3)"),
    gap: fc.constantFrom("\n", "\n", "\n\n"),
    before: fc.constantFrom("", "Intro.\n\n", "> Quoted.\n>\n"),
    after: fc.constantFrom("", "\n>\n> After the list.", "\nlazy continuation", "\n\nAfter the quotation.", "\n\n[^a]: The note.\n[g]: https://example.com/g"),
  })
  .map(({ items, marker, gap, before, after }) => {
    const ordered = /\d/.test(marker);
    const lines = items.map(([t, box, more], i) => `${ordered ? `${Number.parseInt(marker, 10) + i}${marker.slice(-1)}` : marker} ${box}${t}${more}`);
    const body = lines.join(gap).split("\n").map((l) => (l ? `> ${l}` : ">")).join("\n");
    return `${before}${body}${after}`;
  });

/** Lists whose items hold many blocks, the last item open: set apart by blank lines or not, some read otherwise after a marker. */
const itemBlock = fc.constantFrom(
  "otter **bold** river",
  "a [link](https://example.org/q) and `code`",
  "[^a] and [the guide][g]",
  "$x^2$ and \\(y\\)",
  "# A heading",
  "- one\n- two",
  "1. one\n\n2. two",
  "```\ncode [^a]\n```",
  "~~~js\nlet a;\n~~~",
  "> nested",
  "    indented code",
  "<div>raw</div>",
  "lazy\nline",
  "---",
  "* * *",
  "[ ] not a box",
  " one space in",
  "$$\nx^2\n$$",
  "$$ y $$ and text",
  "[g]: https://example.com/g\n$x^2$ after a definition",
);
const itemGap = fc.constantFrom("\n\n", "\n\n", "\n\n", "\n", "\n\n\n");
const longItems = fc
  .record({
    items: fc.array(fc.record({ task: fc.constantFrom("", "", "[ ] ", "[x] "), blocks: fc.array(fc.tuple(itemBlock, itemGap), { minLength: 1, maxLength: 12 }) }), { minLength: 1, maxLength: 3 }),
    marker: fc.constantFrom("-", "*", "1.", "3)", "  -", "10."),
    gap: fc.constantFrom("\n", "\n\n"),
    before: fc.constantFrom("", "Intro.\n\n", "- item\n\n"),
    after: fc.constantFrom("", "\n\nAfter the list.", "\nlazy continuation", "\n\n[^a]: The note.\n[g]: https://example.com/g", "\n\n   ```\n   open code"),
  })
  .map(({ items, marker, gap, before, after }) => {
    const pad = " ".repeat(marker.length + 1);
    const body = items.map(({ task, blocks }) => {
      const inner = blocks.map(([b, g], i) => b + (i < blocks.length - 1 ? g : "")).join("");
      return `${marker} ${task}${inner.split("\n").map((l, i) => (i && l ? pad + l : l)).join("\n")}`;
    });
    return `${before}${body.join(gap)}${after}`;
  });

const steps = fc.array(fc.integer({ min: 1, max: 30 }), { minLength: 50, maxLength: 50 });


// Streams `answer` in steps of `step` characters up to `end`, each step drawn as reading its
// blocks whole draws it; the most characters one step handed to the parser.
function mostReadPerStep(answer: string, step: number, end: number): number {
  const cut = new StreamingView();
  const whole = new StreamingView({ wholeBlocks: true });
  let read = 0;
  for (let at = step; at < end; at += step) {
    parsedChars.count = 0;
    const got = drawn(cut, answer.slice(0, at));
    read = Math.max(read, parsedChars.count);
    expect(got).toBe(drawn(whole, answer.slice(0, at)));
  }
  expect(cut.generation).toBe(0);
  return read;
}

// Answers streamed in random steps, each step drawn as reading its blocks whole draws it.
function sameAsWhole(answers: fc.Arbitrary<string>, numRuns = 120) {
  fc.assert(
    fc.property(answers, steps, (answer, sizes) => {
      const cut = new StreamingView();
      const whole = new StreamingView({ wholeBlocks: true });
      let at = 0;
      for (let i = 0; at < answer.length; i++) {
        at = Math.min(answer.length, at + sizes[i % sizes.length]);
        const part = answer.slice(0, at);
        expect(drawn(cut, part), `after ${at}: ${JSON.stringify(part.slice(-50))}`).toBe(drawn(whole, part));
      }
    }),
    { numRuns },
  );
}

// Streams `answer` a character at a time: each step drawn as reading its blocks whole draws it.
function eachStepSameAsWhole(answer: string) {
  const cut = new StreamingView();
  const whole = new StreamingView({ wholeBlocks: true });
  for (let at = 1; at <= answer.length; at++) {
    const part = answer.slice(0, at);
    expect(drawn(cut, part), JSON.stringify(part)).toBe(drawn(whole, part));
  }
}

// The text a step draws, each formula on its way a "□".
function shownText(blocks: ReturnType<StreamingView["step"]>): string {
  const walk = (n: RootContent): string =>
    n.type === "text" ? n.value : n.type !== "element" ? "" : n.properties.dataSlot === "formula-pending" ? "□" : n.children.map(walk).join("");
  return blocks.flatMap((b) => blockTree(b) as RootContent[]).map(walk).join("");
}

describe("a formula arriving", () => {
  it("after a definition, in a line of its own, leaves the definition one and stands on that line", () => {
    const cases = [
      "See [the guide][g].\n\n[g]: https://example.com/g\n$x^2$ and more.",
      "See [the guide][g].\n\n[g]: https://example.com/g\n\\(x^2\\) and more.",
      "> See [the guide][g].\n>\n> [g]: https://example.com/g\n> $x^2$ and more.",
      "- See [the guide][g].\n\n  [g]: https://example.com/g\n  $x^2$ and more.",
    ];
    for (const answer of cases) {
      const view = new StreamingView();
      const definedAt = answer.indexOf("/g\n") + 3;
      for (let at = definedAt; at <= answer.length; at++) {
        const part = answer.slice(0, at);
        const blocks = view.step(part, []);
        const shown = shownText(blocks);
        expect(shown, JSON.stringify(part)).not.toContain("]:");
        // the reference is a link at every step, the formula on its way on a line of its own
        expect(JSON.stringify(blocks.map((b) => blockTree(b))), JSON.stringify(part)).toContain('"href":"https://example.com/g"');
        if (shown.includes("□")) expect(shown, JSON.stringify(part)).toMatch(/(?:^|\n)\s*□\s*$/);
      }
      expect(view.generation, answer).toBe(0);
    }
    // a title that comes on the next line draws the prose frozen before it again
    const titled = "See [the guide][g].\n\n[g]: https://example.com/g\n\"The guide\"\n\nMore.";
    const view = new StreamingView();
    for (let at = 1; at <= titled.length; at++) expect(drawn(view, titled.slice(0, at))).toBe(drawn(new StreamingView(), titled.slice(0, at)));
    expect(drawn(view, titled)).toContain('"title":"The guide"');
  });

  it("at the start of a paragraph stands in that paragraph, never in the one before", () => {
    for (const answer of ["Intro.\n\n$x^2$ and more.", "Intro.\n\n\\(x^2\\) and more.", "- Intro.\n\n  $x^2$ and more."]) {
      const part = answer.slice(0, answer.indexOf("^"));
      const tree = JSON.stringify(new StreamingView().step(part, []).map((b) => blockTree(b)));
      // the paragraph "Intro." as it is, and a paragraph of the placeholder after it
      expect(tree, answer).toContain('{"type":"element","tagName":"p","properties":{},"children":[{"type":"text","value":"Intro."}]}');
      expect(tree, answer).toMatch(/"tagName":"p","properties":\{\},"children":\[\{"type":"element","tagName":"span","properties":\{"dataSlot":"formula-pending"/);
    }
  });
});

describe("a streamed list frozen item by item", () => {
  it("draws at every step what reading it whole draws", () => sameAsWhole(list));

  it("a table draws at every step what reading it whole draws", () => sameAsWhole(table));

  it("a quotation draws at every step what reading it whole draws", () => sameAsWhole(quotation));

  it("a code block, open or closed, draws at every step what reading it whole draws", () => sameAsWhole(fence));

  it("a list item of many blocks draws at every step what reading it whole draws", () => sameAsWhole(longItems, 50));

  it("a code block in a list's item or a quotation draws at every step what reading it whole draws", () => sameAsWhole(fenceIn));

  it("a list in a quotation draws at every step what reading it whole draws", () => sameAsWhole(quotedList));

  it("a task item holding display math, or an item after raw markup, is drawn as read whole at every step", () => {
    // the closing line of a formula that turns out not to close it takes the item's blank line
    // back for a step: the list is tight again
    for (const answer of [
      "- one\n- [ ] $$\n\n  $$\n  x^2\n  $$ $ and more\n- two",
      "- [x] one\n- [ ] $$\n  x^2\n  $$\n\n  text\n- two",
      "- one\n- <div>x</div>\n\n  $$\n  x^2\n  $$ $ and more\n- two",
      "1. [ ] one\n\n   para\n\n   $$\n   x^2\n   $$ $\n2. [x] two",
    ])
      eachStepSameAsWhole(answer);
  });

  it("a list whose deeper items read as indented code is drawn at every step as the text read afresh", () => {
    // an item four columns in, past the list's own, is indented code after a blank line: no step
    // reads the text from that code on as if it started there
    for (const answer of ["   - otter\n\n    - otter\n\n1. otter", "   - [ ] otter\n\n    1. otter\n2. [x] otter\n\nSee [g].\n\n[g]: https://example.com/g"]) {
      const cut = new StreamingView();
      for (let at = 1; at <= answer.length; at++) {
        const part = answer.slice(0, at);
        expect(drawn(cut, part), JSON.stringify(part)).toBe(drawn(new StreamingView(), part));
      }
      eachStepSameAsWhole(answer);
    }
  });

  it("reads a long list item's last block only, each step", () => {
    const paragraph = (i: number) => `**Point ${i}**: what it means, with \`code\` and a [link](https://example.org/${i}), said again.`;
    const answers = [
      `1. ${Array.from({ length: 150 }, (_, i) => paragraph(i)).join("\n\n   ")}\n`,
      // after items of their own (loose from the start: a list turning loose is read again), with
      // lists and code among its blocks
      `- first\n\n- second\n\n- ${Array.from({ length: 150 }, (_, i) => (i % 5 === 4 ? "```\n  code\n  ```" : i % 5 === 2 ? "- one\n  - two" : paragraph(i))).join("\n\n  ")}\n`,
    ];
    // a task item's box stays with its first block
    answers.push(`- [ ] ${Array.from({ length: 150 }, (_, i) => paragraph(i)).join("\n\n  ")}\n`);
    for (const answer of answers) {
      // a step reads the blocks still arriving (the last whose line has not ended, and the one
      // before it, as arrived and as shown), not the item so far
      expect(mostReadPerStep(answer, 60, answer.length + 60)).toBeLessThan(1_500);
    }
  });

  it("reads a long quotation's or open code block's last block or line only, each step (code in a list's item or a quotation, a list in a quotation too)", () => {
    const quote = Array.from({ length: 200 }, (_, i) => (i % 4 === 3 ? ">" : `> **Term ${i}**: with \`code\` and a [link](https://example.org/${i}).`)).join("\n");
    const code = `\`\`\`python\n${Array.from({ length: 400 }, (_, i) => `def term_${i}(x):  # what it means`).join("\n")}\n\`\`\`\n`;
    // code in a list's item after a block of its own, and in a quotation
    const inItem = `1. The code:\n\n   \`\`\`python\n${Array.from({ length: 400 }, (_, i) => `   def term_${i}(x):  # what it means`).join("\n")}\n   \`\`\`\n`;
    const inQuote = `> The code:\n>\n> \`\`\`python\n${Array.from({ length: 400 }, (_, i) => `> def term_${i}(x):  # what it means`).join("\n")}\n> \`\`\`\n`;
    // a list in a quotation, after a block of the quotation's own
    const listInQuote = `> The terms:\n>\n${Array.from({ length: 200 }, (_, i) => `> ${i + 1}. **Term ${i}**: with \`code\` and a [link](https://example.org/${i}).`).join("\n")}\n`;
    // (each code block closes, and a block follows: it is its settled lines and the rest's, not read again)
    const after = "\n\nThe **end**, with `code`.\n";
    for (const answer of [quote, code + after, inItem + after, `${inQuote}>\n> After it.\n`, listInQuote]) {
      // a step reads the block or line still arriving (three lines of the quotation, as arrived and as shown), not the block so far
      expect(mostReadPerStep(answer, 50, answer.length + 50)).toBeLessThan(1_000);
    }
  });

  it("sends each settled part or line from the worker once: a step sends what it settled and its rest, not the block so far", () => {
    const paragraph = (i: number) => `**Point ${i}**: what it means, with \`code\` and a [link](https://example.org/${i}), said again.`;
    const line = (i: number) => `value_${i} = compute(${i}, "text")  # line ${i}`;
    const answers = {
      code: `\`\`\`python\n${Array.from({ length: 1500 }, (_, i) => line(i)).join("\n")}\n`,
      "list item": `1. ${Array.from({ length: 200 }, (_, i) => paragraph(i)).join("\n\n   ")}\n`,
      "code in a list": `- The code:\n\n  \`\`\`python\n${Array.from({ length: 1500 }, (_, i) => `  ${line(i)}`).join("\n")}\n`,
      list: Array.from({ length: 300 }, (_, i) => `- ${paragraph(i)}`).join("\n"),
    };
    for (const [kind, answer] of Object.entries(answers)) {
      const view = new StreamingView();
      const held = new HeldParts();
      const page = new ParseSlot();
      const sent: number[] = [];
      let last: string[] = [];
      for (let at = 500; at < answer.length + 500; at += 500) {
        const blocks = view.step(answer.slice(0, at), []);
        const reply = held.send(blocks, 0);
        sent.push(JSON.stringify(reply).length);
        // the page has every block as the worker made it
        last = page.compose(0, reply)!.map((b) => `${b.key} ${b.json}`);
        expect(last, kind).toEqual(blocks.map((b) => `${b.key} ${b.json}`));
      }
      // a step sends the 500 characters that came (as elements) and what they settled, whatever
      // the block's size by then (and a few dozen characters naming each part settled before)
      expect(last.join("").length, kind).toBeGreaterThan(70_000);
      expect(Math.max(...sent.slice(5)), kind).toBeLessThan(12_000);
      expect(view.generation, kind).toBe(0);
    }
  });

  it("blocks of every kind in turn draw at every step what reading them whole draws", () =>
    sameAsWhole(
      fc.array(fc.oneof(list, table, fence, quotation, fc.constantFrom("A paragraph [^a] and [the guide][g].", "[g]: https://example.com/g", "# A heading")), { minLength: 2, maxLength: 5 }).map((b) => b.join("\n\n")),
      40,
    ));

  it("reads the section still arriving where code blocks are cut while they arrive and then close, the blocks before them staying frozen", () => {
    const section = (i: number) => `## Part ${i}\n\nThe *log* of run ${i}.\n\n| a | b |\n|---|---|\n| ${i} | x |\n\n\`\`\`python\ndef check_${i}(v):\n    return v * ${i} + 1\n\`\`\`\n\n$$\nx_${i}\n$$`;
    const answer = Array.from({ length: 80 }, (_, i) => section(i)).join("\n\n");
    const view = new StreamingView();
    const held = new HeldParts();
    let read = 0;
    let sent = 0;
    let frozen = 0;
    let cuts = 0;
    // steps of 29 characters end inside many of the code blocks, after their first line
    for (let at = 29; at < answer.length + 29; at += 29) {
      const part = answer.slice(0, at);
      if (/```python\ndef [^\n]*\n[^`]*$/.test(part)) cuts++;
      parsedChars.count = 0;
      const blocks = view.step(part, []);
      read = Math.max(read, parsedChars.count);
      // what the worker sends: the blocks past those the page keeps
      sent = Math.max(sent, JSON.stringify(held.send(blocks, Math.min(frozen, view.frozenCount))).length);
      frozen = view.frozenCount;
    }
    expect(cuts).toBeGreaterThan(40);
    expect(view.generation).toBe(0);
    // a step reads and sends the section still arriving, not the answer so far (12,000 characters)
    expect(read).toBeLessThan(600);
    expect(sent).toBeLessThan(6_000);
  });

  it("a table past its rows' bound is its source, the rows drawn before it too", () => {
    const answer = `| a | b |\n|---|---|\n${Array.from({ length: MAX_TABLE_ROWS + 5 }, (_, i) => `| ${i} | x |`).join("\n")}`;
    const cut = new StreamingView();
    const whole = new StreamingView({ wholeBlocks: true });
    for (let at = 4000; at < answer.length + 4000; at += 4000) {
      const part = answer.slice(0, at);
      expect(drawn(cut, part)).toBe(drawn(whole, part));
    }
    expect(drawn(cut, answer)).toContain("markdown-plain");
  });

  it("reads each step's tail only, and the same keys as reading it whole", () => {
    const answer = Array.from({ length: 120 }, (_, i) => `- **Term ${i}**: what it means, with \`code\` and a [link](https://example.org/${i}).`).join("\n");
    const cut = new StreamingView();
    const whole = new StreamingView({ wholeBlocks: true });
    let read = 0;
    for (let at = 50; at < answer.length + 50; at += 50) {
      parsedChars.count = 0;
      const blocks = cut.step(answer.slice(0, at), []);
      read = Math.max(read, parsedChars.count);
      expect(blocks.map((b) => b.key)).toEqual(whole.step(answer.slice(0, at), []).map((b) => b.key));
    }
    // a step reads the items still arriving, a few lines, not the list so far
    expect(read).toBeLessThan(600);
    expect(cut.generation).toBe(0);
  });

  it("keeps the bound on a list's items across its frozen part", () => {
    const answer = Array.from({ length: MAX_LIST_ITEMS + 20 }, (_, i) => `- item ${i}`).join("\n");
    const cut = new StreamingView();
    const whole = new StreamingView({ wholeBlocks: true });
    for (let at = 3000; at < answer.length + 3000; at += 3000) {
      const part = answer.slice(0, at);
      expect(drawn(cut, part)).toBe(drawn(whole, part));
    }
    expect(drawn(cut, answer)).toContain("markdown-plain");
  });
});
