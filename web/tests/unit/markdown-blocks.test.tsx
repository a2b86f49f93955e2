import { afterEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import {
  FRAME_FORMULAS,
  HARD_PIECE_CHARS,
  MAX_DEPTH,
  MAX_LINE_FORMULAS,
  MAX_MARKDOWN_CHARS,
  MAX_PIECE_FORMULAS,
  MAX_PIECE_LINES,
  markdownPieces,
  nestingDepth,
  setPieceBudget,
  type MarkdownPiece,
} from "../../chat/markdown-blocks";
import { forgetParsedPieces, MessageContent } from "../../chat/message-content";
import { HOSTILE_ANSWERS, longTable, manyFormulas, nestedList } from "../hostile-answers.mjs";

const texts = (pieces: MarkdownPiece[]) => pieces.map((p) => (p.plain ? `plain:${p.text}` : p.text));
const words = (s: string) => s.split(/\s+/).filter(Boolean);

describe("markdownPieces", () => {
  it.each([
    ["blank lines part pieces", "one\n\ntwo\n\n\nthree", ["one", "two", "three"]],
    ["code keeps its blank lines", "para\n\n```js\nlet a = 1;\n\nlet b = 2;\n```\n\nafter", ["para", "```js\nlet a = 1;\n\nlet b = 2;\n```", "after"]],
    ["a fence closes only with its own kind", "~~~\nx\n\n```\ny\n~~~\n\nz", ["~~~\nx\n\n```\ny\n~~~", "z"]],
    ["display mathematics keeps its blank lines", "$$\na\n\nb\n$$\n\nc", ["$$\na\n\nb\n$$", "c"]],
    ["one-line display mathematics", "$$ x $$\n\ny", ["$$ x $$", "y"]],
    ["an open fence runs to the end", "```\nstill open\n\nat the end", ["```\nstill open\n\nat the end"]],
    ["an indented line continues a list's piece", "- a\n\n  more of a\n\n      code\n\nnext", ["- a\n\n  more of a\n\n      code", "next"]],
    ["and a footnote's", "[^1]: a\n\n    more of it\n\nnext", ["[^1]: a\n\n    more of it", "next"]],
    // streamed tokens often begin with a space: each paragraph is still a piece of its own
    ["elsewhere it starts a piece", "One.\n\n Two.\n\n  Three.\n\n    code", ["One.", " Two.", "  Three.", "    code"]],
  ])("%s", (_what, text, pieces) => {
    expect(texts(markdownPieces(text))).toEqual(pieces);
  });

  it.each([
    ["- a", 1],
    ["  - b", 2],
    ["> > - c", 3],
    ["- - - d", 3],
    ["      - e", 4],
    ["plain text", 0],
    ["1. one\t", 1],
  ])("nestingDepth(%j) = %d", (line, depth) => {
    expect(nestingDepth(line)).toBe(depth);
  });

  // The bounds every hostile answer is held to: each piece parsed is of bounded work, and
  // nothing of the answer is lost (what is not parsed is shown as it is).
  it.each(Object.entries(HOSTILE_ANSWERS))("%s: every parsed piece is bounded, no text is lost", (_what, make) => {
    const text = make();
    const pieces = markdownPieces(text);
    for (const p of pieces.filter((p) => !p.plain)) {
      const lines = p.text.split("\n");
      expect(lines.length).toBeLessThanOrEqual(MAX_PIECE_LINES + 2);
      expect(p.text.length).toBeLessThanOrEqual(HARD_PIECE_CHARS + 200);
      for (const line of lines) expect(nestingDepth(line)).toBeLessThanOrEqual(MAX_DEPTH);
      const dollars = (p.text.match(/\$/g) ?? []).length;
      expect(dollars / 2).toBeLessThanOrEqual(MAX_PIECE_FORMULAS + MAX_LINE_FORMULAS);
    }
    const shown = pieces.map((p) => (p.tableRest ? p.text.split("\n").slice(2).join("\n") : p.text)).join("\n");
    expect(words(shown)).toEqual(words(text));
  });

  it("a deep list is Markdown to its bound and plain text past it; the next piece is Markdown again", () => {
    const pieces = markdownPieces(`${nestedList(40)}\n\nAfter the list.`);
    expect(pieces[0].plain).toBeFalsy();
    expect(pieces[0].text.split("\n")).toHaveLength(MAX_DEPTH);
    expect(pieces[1].plain).toBe(true);
    expect(pieces[1].text.startsWith(`${"  ".repeat(MAX_DEPTH)}- item ${MAX_DEPTH} `)).toBe(true);
    expect(pieces.at(-1)).toEqual({ text: "After the list." });
  });

  it("a long paragraph of lines that begin with a space is cut between them, never before indented code", () => {
    const para = Array.from({ length: 3 * MAX_PIECE_LINES }, (_, i) => ` line ${i}`);
    const pieces = markdownPieces(para.join("\n"));
    expect(pieces.length).toBeGreaterThanOrEqual(3);
    expect(pieces.every((p) => !p.plain && p.text.split("\n").length <= MAX_PIECE_LINES)).toBe(true);
    const lazy = Array.from({ length: 2 * MAX_PIECE_LINES }, (_, i) => `    lazy ${i}`);
    expect(markdownPieces(["Para.", ...lazy].join("\n"))).toHaveLength(1);
  });

  it("a long table is cut between rows, each later part under the table's head", () => {
    const pieces = markdownPieces(longTable(100));
    expect(pieces.length).toBeGreaterThan(3);
    expect(pieces[0].tableRest).toBeUndefined();
    for (const p of pieces.slice(1)) {
      expect(p.tableRest).toBe(true);
      expect(p.text.split("\n").slice(0, 2)).toEqual(["| # | name | value |", "|---|---|---|"]);
    }
  });

  it("a line of too many formulas is plain text; formulas a few to a line are cut into pieces", () => {
    expect(markdownPieces(`Before.\n\n${manyFormulas(MAX_LINE_FORMULAS + 1)}`)).toEqual([
      { text: "Before." },
      { text: manyFormulas(MAX_LINE_FORMULAS + 1), plain: true },
    ]);
    expect(markdownPieces(manyFormulas(MAX_LINE_FORMULAS)).every((p) => !p.plain)).toBe(true);
    expect(markdownPieces(manyFormulas(200, 4)).length).toBeGreaterThan(10);
  });

  it("code is never cut; a long block loses its highlighting", () => {
    const short = "```python\nprint(1)\n```";
    expect(markdownPieces(short)).toEqual([{ text: short }]);
    const lines = Array.from({ length: 2000 }, (_, i) => `x_${i} = ${i}`);
    const pieces = markdownPieces(["```python", ...lines, "```"].join("\n"));
    expect(pieces).toHaveLength(1);
    expect(pieces[0].text.startsWith("```\nx_0 = 0\n")).toBe(true);
  });

  it("text past the size bound is plain", () => {
    const para = "Some words in a paragraph.\n\n";
    const text = para.repeat(Math.ceil((MAX_MARKDOWN_CHARS * 1.2) / para.length));
    const pieces = markdownPieces(text);
    const parsed = pieces.filter((p) => !p.plain).reduce((n, p) => n + p.text.length + 2, 0);
    expect(parsed).toBeLessThanOrEqual(MAX_MARKDOWN_CHARS);
    expect(pieces.at(-1)?.plain).toBe(true);
  });
});

describe("the frame budget", () => {
  afterEach(() => {
    setPieceBudget(Infinity);
    forgetParsedPieces();
    vi.useRealTimers();
  });

  it("parses one piece a frame when each piece takes longer than the budget, the rest shown as text meanwhile", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    // every reading of the clock is 20 ms after the last: each parse overruns the 8 ms budget
    let now = 0;
    vi.spyOn(performance, "now").mockImplementation(() => (now += 20));
    setPieceBudget(8);
    forgetParsedPieces();
    const text = longTable(4 * MAX_PIECE_LINES);
    const total = markdownPieces(text).length;
    expect(total).toBeGreaterThanOrEqual(4);

    const view = render(<MessageContent content={text} sources={[]} />);
    const parsed = () => view.container.querySelectorAll('[data-slot="markdown"]').length;
    const pending = () => view.container.querySelectorAll('[data-slot="markdown-pending"]').length;
    expect([parsed(), pending()]).toEqual([1, total - 1]);
    expect(view.container.textContent).toContain("row 127");
    for (let frame = 2; frame <= total; frame++) {
      await act(async () => vi.advanceTimersToNextFrame());
      expect([parsed(), pending()]).toEqual([frame, total - frame]);
    }
    expect(view.container.querySelectorAll("tbody tr")).toHaveLength(4 * MAX_PIECE_LINES);
    // the parts after the first hide their repeated head
    expect(view.container.querySelectorAll("thead")).toHaveLength(total);
  });

  it("formulas parsed within the time still wait for the next frame once the frame has drawn its share", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    // the clock stands still: every parse fits the time budget, only the formulas count
    vi.spyOn(performance, "now").mockReturnValue(0);
    setPieceBudget(8);
    forgetParsedPieces();
    const text = manyFormulas(4 * FRAME_FORMULAS, FRAME_FORMULAS).split("\n").join("\n\n");
    expect(markdownPieces(text)).toHaveLength(4);

    const view = render(<MessageContent content={text} sources={[]} />);
    const parsed = () => view.container.querySelectorAll('[data-slot="markdown"]').length;
    expect(parsed()).toBe(1);
    // a later task of the same frame shares its budget
    act(() => vi.advanceTimersByTime(1));
    view.rerender(<MessageContent content={text} sources={[]} />);
    expect(parsed()).toBe(1);
    for (let frame = 2; frame <= 4; frame++) {
      await act(async () => vi.advanceTimersToNextFrame());
      expect(parsed()).toBe(frame);
    }
    expect(view.container.querySelectorAll(".katex")).toHaveLength(4 * FRAME_FORMULAS);
  });

  it("a finished answer is drawn from the pieces parsed while it streamed", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    let now = 0;
    vi.spyOn(performance, "now").mockImplementation(() => (now += 20));
    setPieceBudget(8);
    forgetParsedPieces();
    const pieces = ["# One", "Two **bold**", "- three", "Four"];
    const view = render(<MessageContent content={pieces[0]} sources={[]} streaming />);
    for (let n = 2; n <= pieces.length; n++) {
      act(() => vi.advanceTimersByTime(1)); // a new task
      view.rerender(<MessageContent content={pieces.slice(0, n).join("\n\n")} sources={[]} streaming />);
    }
    act(() => vi.advanceTimersByTime(1));
    view.rerender(<MessageContent content={pieces.join("\n\n")} sources={[]} />);
    // nothing is parsed again: every piece was parsed once, as the growing one, and kept
    expect(view.container.querySelectorAll('[data-slot="markdown-pending"]')).toHaveLength(0);
    expect(view.container.querySelector("h1")?.textContent).toBe("One");
    expect(view.container.querySelector("strong")?.textContent).toBe("bold");
  });
});
