import { describe, expect, it, vi } from "vitest";
import fc from "fast-check";
import { StreamingView } from "../../chat/markdown/stream";
import { parsedChars } from "../../chat/markdown/parse";
import { drawn } from "./stream-steps";

// Generated documents take long on a busy machine: the limit is only for a test that hangs.
vi.setConfig({ testTimeout: 900_000 });

// A streamed list is frozen inside its open item too: the blocks and items of the lists it holds,
// at any depth, settle as the next begins. Each step must draw what the text so far draws read as
// one document, and read only the part still arriving.

const words = fc.array(fc.constantFrom("otter", "river", "`code`", "**bold**", "$x^2$", "[a link](https://example.org/a)", "[the guide][g]", "[^a]", "a*b"), { minLength: 1, maxLength: 4 }).map((w) => w.join(" "));

type Block = string | { list: Item[]; marker: string; gap: string };
interface Item {
  text: string;
  task: string;
  blocks: [Block, string][];
}

const code = fc.tuple(fc.constantFrom("```", "~~~"), fc.array(fc.constantFrom("x = 1", "", "- not an item", "    deeper"), { maxLength: 6 }), fc.boolean()).map(([mark, lines, close]) => [mark, ...lines, ...(close ? [mark] : [])].join("\n"));
const leaf = fc.oneof(words, code, fc.constantFrom("> quoted", "# A heading", "$$\nx^2\n$$"));

const items = (depth: number): fc.Arbitrary<Item[]> =>
  fc.array(
    fc.record({
      text: words,
      task: fc.constantFrom("", "", "[ ] ", "[x] "),
      blocks: fc.array(fc.tuple(depth > 0 ? fc.oneof({ weight: 1, arbitrary: leaf }, { weight: 2, arbitrary: list(depth - 1) }) : leaf, fc.constantFrom("\n", "\n", "\n\n")), { maxLength: 2 }),
    }),
    { minLength: 1, maxLength: 4 },
  );
const list = (depth: number): fc.Arbitrary<Block> => fc.record({ list: items(depth), marker: fc.constantFrom("-", "*", "1.", "2)"), gap: fc.constantFrom("\n", "\n", "\n\n") });

// A block's lines, each after the first indented to the column of the item it is in.
function linesOf(block: Block): string {
  if (typeof block === "string") return block;
  const ordered = /\d/.test(block.marker);
  return block.list
    .map((item, i) => {
      const marker = ordered ? `${Number.parseInt(block.marker, 10) + i}${block.marker.slice(-1)}` : block.marker;
      const pad = " ".repeat(marker.length + 1);
      const inner = `${item.task}${item.text}${item.blocks.map(([b, gap]) => gap + linesOf(b)).join("")}`;
      return `${marker} ${inner.split("\n").map((l, k) => (k && l ? pad + l : l)).join("\n")}`;
    })
    .join(block.gap);
}

const nested = fc
  .record({
    top: list(2),
    before: fc.constantFrom("", "Intro.\n\n", "See [the guide][g].\n\n"),
    after: fc.constantFrom("", "\n\nAfter the list.", "\n\n[^a]: The note.\n[g]: https://example.com/g", "\nlazy"),
  })
  .map(({ top, before, after }) => `${before}${linesOf(top)}${after}`);


// The text so far read as one document, as a view that has seen nothing before it draws it.
const asOne = (part: string) => drawn(new StreamingView({ wholeBlocks: true }), part);

const steps = fc.array(fc.integer({ min: 1, max: 25 }), { minLength: 40, maxLength: 40 });

function streamedAsOne(answers: fc.Arbitrary<string>, numRuns: number) {
  fc.assert(
    fc.property(answers, steps, (answer, sizes) => {
      const view = new StreamingView();
      let at = 0;
      for (let i = 0; at < answer.length; i++) {
        at = Math.min(answer.length, at + sizes[i % sizes.length]);
        const part = answer.slice(0, at);
        expect(drawn(view, part), `after ${at}: ${JSON.stringify(part)}`).toBe(asOne(part));
      }
    }),
    { numRuns },
  );
}

describe("a streamed list frozen inside its open item", () => {
  it("draws at every step what the text so far draws as one document (nested lists, code and tasks in items)", () => streamedAsOne(nested, 40));

  it("draws each step of hand-picked nestings as the text so far read as one document", () => {
    for (const answer of [
      "1) [x] otter\n   - sub 0\n   - sub 1\n   - sub 2",
      "- top\n  - a\n  - b\n\n  para\n- next",
      "- top\n  - a\n\n  - b\n  - c",
      "- top\n  ```\n  x\n  ```\n  more\n\n  after",
      "- - a\n  - b\n  - - c\n    - d",
      "- top\n   - a\n   - b\n  - c",
      // (an item's line that ends in a note's mark still waiting for its note: a text that is just a line break)
      "- `c`\n  [^a]\n  ```\n  x",
      "- top\n  1. `c`\n     [^a]\n     ```\n   ",
      // (code cut while it arrived, closed by its fence: its settled lines and the rest's, one block)
      "1. [x] code\n   ~~~\n   a\n\n   b\n   ~~~~\n   after\n2. two",
      "- ```\n  a\n  b\n  ```\n\n  para\n\n- b",
      // (a display formula opening an item's first line, however many items that line opens)
      "- - $$\n    x^2\n    $$\n  - b",
      "1. > - $$ y $$ and text\n2. two",
      "- item\n\n  - [^a] and [the guide][g]\n\n    text\n\n    # A heading\n\n    $$ y $$ and text",
    ]) {
      const view = new StreamingView();
      for (let at = 1; at <= answer.length; at++) {
        const part = answer.slice(0, at);
        expect(drawn(view, part), JSON.stringify(part)).toBe(asOne(part));
      }
    }
  });

  it("reads the part of the open item still arriving, each step, however deep the lists it holds", () => {
    const term = (i: number) => `**Term ${i}**: what it means, with \`code\` and a [link](https://example.org/${i}).`;
    const line = (i: number) => `def term_${i}(x):  # what it means`;
    const answers = {
      "a list in an item": `- The terms:\n${Array.from({ length: 300 }, (_, i) => `  - ${term(i)}`).join("\n")}\n`,
      "a list two deep, tasks among it": `1. Part one\n   - Section\n${Array.from({ length: 300 }, (_, i) => `     - ${i % 3 ? "" : "[x] "}${term(i)}`).join("\n")}\n`,
      "an inner item's blocks": `- Steps:\n  1. First\n\n     ${Array.from({ length: 150 }, (_, i) => term(i)).join("\n\n     ")}\n`,
      // (the code closed, and items after it: the block is its settled lines and the rest's, not read again)
      "code after an item's text": `- The code:\n  \`\`\`python\n${Array.from({ length: 400 }, (_, i) => `  ${line(i)}`).join("\n")}\n  \`\`\`\n- Then ${term(0)}\n- ${term(1)}\n`,
      "items after code in an inner item": `* Part\n  - Intro\n    \`\`\`\n    x = 1\n    \`\`\`\n${Array.from({ length: 300 }, (_, i) => `  - ${term(i)}`).join("\n")}\n`,
    };
    for (const [kind, answer] of Object.entries(answers)) {
      const view = new StreamingView();
      let read = 0;
      for (let at = 60, k = 0; at < answer.length + 60; at += 60, k++) {
        const part = answer.slice(0, at);
        parsedChars.count = 0;
        const got = drawn(view, part);
        read = Math.max(read, parsedChars.count);
        // (every tenth step against the text read whole: each of those reads all of it)
        if (k % 10 === 0 || at >= answer.length) expect(got, `${kind} after ${at}`).toBe(asOne(part));
      }
      // a step reads the lines still arriving, as arrived and as shown, not the item so far
      expect(read, kind).toBeLessThan(1_500);
      expect(view.generation, kind).toBe(0);
    }
  });
});
