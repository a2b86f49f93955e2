import { afterEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import type { Element as HastElement, RootContent } from "hast";
import { toText } from "hast-util-to-text";
import {
  boundText,
  MARK,
  MAX_DEPTH,
  MAX_INLINE_FORMULAS,
  MAX_INLINE_LINKS,
  MAX_INLINE_MARKS,
  MAX_MARKDOWN_CHARS,
  nestingDepth,
  PLAIN_BLOCK_CHARS,
  streamingCut,
} from "../../chat/markdown/bounds";
import { FORMULA_WEIGHT, MAX_CONTAINER_FORMULAS, parseAnswer, prepareMarkdown } from "../../chat/markdown/parse";
import { FRAME_NODES, forgetParsed, markdownIdle, setDrawBudget } from "../../chat/markdown/frames";
import { forgetDrawnBlocks, MessageContent, MOUNT_PER_FRAME, OPEN_GROUPS } from "../../chat/markdown/answer";
import { HOSTILE_ANSWERS, manyFormulas, nestedList, nestedMarks } from "../hostile-answers.mjs";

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

// The answers the parser itself takes long over on a busy machine are left to the bounds test.
const PARSED = Object.entries(HOSTILE_ANSWERS).filter(([, make]) => make().length <= 100_000);

/** The bounded text with each marker paragraph given back its region. */
function restored(text: string): string {
  const { text: bounded, plain } = boundText(text);
  let out = "";
  let last = 0;
  for (const [at, region] of [...plain.entries()].sort((a, b) => a[0] - b[0])) {
    expect(bounded.slice(at, at + MARK.length)).toBe(MARK);
    out += bounded.slice(last, at) + region;
    last = at + MARK.length;
  }
  return out + bounded.slice(last);
}

describe("the bounds of a hostile answer", () => {
  it.each([
    ["- a", 1],
    ["  - b", 2],
    ["> > - c", 3],
    ["- - - d", 3],
    ["      - e", 4],
    ["plain text", 0],
    ["        indented code, no marker", 0],
    ["1. one\t", 1],
  ])("nestingDepth(%j) = %d", (line, depth) => {
    expect(nestingDepth(line)).toBe(depth);
  });

  // Every hostile answer: nothing of it is lost (each region set apart comes back whole), and
  // what is left to the parser keeps within every bound.
  it.each(Object.entries(HOSTILE_ANSWERS))("%s: cut within its bounds, no text lost", (_what, make) => {
    const text = prepareMarkdown(make());
    const { text: bounded, plain } = boundText(text);
    expect(restored(text).replace(/\s+/g, "")).toBe(text.replace(/\s+/g, ""));
    for (const region of plain.values()) expect(region.length).toBeLessThanOrEqual(PLAIN_BLOCK_CHARS);
    expect(bounded.length).toBeLessThanOrEqual(MAX_MARKDOWN_CHARS + 4 * plain.size);
    let marks = 0;
    let links = 0;
    let dollars = 0;
    let fence = false;
    for (const line of bounded.split("\n")) {
      if (/^\s*```/.test(line)) fence = !fence;
      if (fence) continue;
      if (line.trim() === "" || /^\|/.test(line)) marks = links = dollars = 0;
      marks += (line.match(/([*_~])\1*/g) ?? []).length;
      links += (line.match(/\[/g) ?? []).length;
      dollars += (line.match(/\$/g) ?? []).length;
      expect(nestingDepth(line)).toBeLessThanOrEqual(MAX_DEPTH);
      expect(marks).toBeLessThanOrEqual(MAX_INLINE_MARKS);
      expect(links).toBeLessThanOrEqual(MAX_INLINE_LINKS);
      expect(dollars).toBeLessThanOrEqual(2 * MAX_INLINE_FORMULAS);
    }
  });

  it.each(PARSED)("%s: parsed as blocks of bounded work, every region shown", (_what, make) => {
    const text = make();
    const blocks = parseAnswer({ content: text, sources: [], streaming: false });
    const { plain } = boundText(prepareMarkdown(text));
    const trees = blocks.map((b) => JSON.parse(b.json) as RootContent[]);
    const plainBlocks = trees.flat().filter((n): n is HastElement => n.type === "element" && n.properties.dataSlot === "markdown-plain");
    expect(plainBlocks.map((n) => (n.children[0] as { value: string }).value)).toEqual([...plain.values()]);
    blocks.forEach((b, i) => {
      const top = trees[i][0];
      const grows = top.type === "element" && ["table", "ul", "ol"].includes(top.tagName);
      if (!grows) expect(b.nodes).toBeLessThanOrEqual(4 * FRAME_NODES);
    });
    // formulas typeset per paragraph, row or item are bounded; the rest show their source
    const typeset = (node: RootContent): number =>
      node.type !== "element" ? 0 : (node.properties.className as string[] | undefined)?.includes("katex") ? 1 : node.children.reduce((n, c) => n + typeset(c), 0);
    for (const tree of trees) for (const node of tree) expect(typeset(node)).toBeLessThanOrEqual(10 * MAX_CONTAINER_FORMULAS);
  });

  it("a deep list is Markdown to its bound and plain text past it; what follows is Markdown again", () => {
    const blocks = parseAnswer({ content: `${nestedList(40)}\n\nAfter the **list**.`, sources: [], streaming: false });
    const trees = blocks.map((b) => (JSON.parse(b.json) as HastElement[])[0]);
    expect(trees.map((t) => t.tagName)).toEqual(["ul", "div", "p"]);
    expect((trees[1].children[0] as { value: string }).value).toMatch(new RegExp(`^ {${2 * MAX_DEPTH}}- item ${MAX_DEPTH} `));
    expect(toText(trees[0])).toContain(`item ${MAX_DEPTH - 1} `);
    expect(blocks[2].json).toContain('"strong"');
  });

  it("emphasis past its bound is plain from that line on; the lines before it stay Markdown", () => {
    const text = `**bold** first line\n${nestedMarks(MAX_INLINE_MARKS)}\nlast line\n\nNext *paragraph*.`;
    const { text: bounded, plain } = boundText(text);
    expect(bounded.startsWith("**bold** first line\n")).toBe(true);
    expect([...plain.values()]).toEqual([`${nestedMarks(MAX_INLINE_MARKS)}\nlast line`]);
    expect(bounded.endsWith("Next *paragraph*.")).toBe(true);
  });

  it("text past the length bound is plain", () => {
    const para = "Some words in a paragraph.\n\n";
    const text = para.repeat(Math.ceil((MAX_MARKDOWN_CHARS * 1.2) / para.length));
    const { text: bounded, plain } = boundText(text);
    expect(bounded.split(MARK)[0].length).toBeLessThanOrEqual(MAX_MARKDOWN_CHARS);
    expect([...plain.values()].join("").replace(/\s/g, "").length).toBeGreaterThan(0.15 * MAX_MARKDOWN_CHARS);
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
    ["a footnote reference before its note", "Claim.[^1] More", "Claim. More", null],
    ["a footnote reference with its note", "Claim.[^1]\n\n[^1]: Note\n", "Claim.[^1]\n\n[^1]: Note", null],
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
    expect(seen.length).toBeGreaterThan(2);
    // each frame's formulas, at their weight, keep to its nodes (its first may pass them by one)
    for (let i = 0; i < seen.length; i++) {
      const added = seen[i] - (seen[i - 1] ?? 0);
      expect(added).toBeGreaterThan(0);
      expect((added - 1) * formulaNodes * FORMULA_WEIGHT).toBeLessThanOrEqual(FRAME_NODES);
    }
    expect(markdownIdle()).toBe(true);
    expect(view.container.innerHTML).toBe(drawnAtOnce);
  });

  it("plain blocks of the same text are drawn a frame's share at a time, not all with the first", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8);
    const text = "*e* ".repeat(30_000);
    const view = render(<MessageContent content={text} sources={[]} />);
    const plain = () => [...view.container.querySelectorAll('[data-slot="markdown-plain"]')];
    const seen = [plain().length];
    for (let frame = 0; frame < 100 && view.container.querySelector('[data-slot="markdown-pending"]'); frame++) {
      await act(async () => vi.advanceTimersToNextFrame());
      seen.push(plain().length);
    }
    // each part is the same text: one frame's nodes hold one of them
    const parts = Math.ceil(text.length / PLAIN_BLOCK_CHARS);
    expect(seen).toEqual(Array.from({ length: parts }, (_, i) => i + 1));
    expect(plain().map((p) => p.textContent).join("")).toBe(text);
  });

  it("a frame that mounts a group of blocks leaves the blocks mounted before untouched", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    const count = 10 * MOUNT_PER_FRAME;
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
    // only near the view; the text reads in order
    const container = view.container.querySelector('[data-slot="markdown"]')!;
    expect(container.querySelectorAll(":scope > p")).toHaveLength(OPEN_GROUPS * MOUNT_PER_FRAME);
    const apart = [...container.querySelectorAll<HTMLElement>(':scope > [data-slot="markdown-group"]')];
    expect(apart).toHaveLength(10 - OPEN_GROUPS);
    for (const box of apart) {
      expect(box.style.contentVisibility).toBe("auto");
      expect(box.querySelectorAll(":scope > p")).toHaveLength(MOUNT_PER_FRAME);
    }
    expect([...container.querySelectorAll("p")].map((p) => p.textContent)).toEqual(
      Array.from({ length: count }, (_, i) => `Paragraph ${i}.`),
    );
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
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it("ends once it has parsed a long answer and has nothing else to do; a shorter answer keeps it", async () => {
    const made: { terminated: boolean }[] = [];
    class FakeWorker {
      onmessage: ((e: { data: unknown }) => void) | null = null;
      onerror = null;
      terminated = false;
      constructor() {
        made.push(this);
      }
      postMessage(m: { id: number }) {
        queueMicrotask(() => this.onmessage?.({ data: { id: m.id, blocks: [] } }));
      }
      terminate() {
        this.terminated = true;
      }
    }
    vi.stubGlobal("Worker", FakeWorker);
    vi.resetModules();
    const frames = await import("../../chat/markdown/frames");
    const done = vi.fn();
    const slot = new frames.ParseSlot(done);
    slot.ask({ content: "x ".repeat(frames.WORKER_RESTART_CHARS), sources: [], streaming: false }, "long");
    await vi.waitFor(() => expect(done).toHaveBeenCalledTimes(1));
    expect(made.map((w) => w.terminated)).toEqual([true]);
    slot.ask({ content: "y ".repeat(5000), sources: [], streaming: false }, "shorter");
    await vi.waitFor(() => expect(done).toHaveBeenCalledTimes(2));
    expect(made.map((w) => w.terminated)).toEqual([true, false]);
  });
});
