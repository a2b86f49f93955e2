// A long code block streamed on the page, drawn a frame's budget at a time on a clock the test
// holds still: a step makes the elements of its new lines only, however long the block so far
// (also when a frame has no room for it), and the block closing (its colours come) is drawn over
// frames, each within the frame's nodes and reading only the blocks of lines it draws; each step
// draws what the text so far drawn afresh draws, and the end what the one document draws.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import fc from "fast-check";
import type { ReactNode } from "react";
import { createQueryClient } from "../../shell/command";
import { CitationContext, citationMap, MarkdownContent } from "../../chat/markdown/content";
import { forgetDrawnBlocks, jsonRead, MessageContent } from "../../chat/markdown/answer";
import { FRAME_NODES, forgetParsed, markdownIdle, setDrawBudget } from "../../chat/markdown/frames";
import { parseAnswer } from "../../chat/markdown/parse";
import { installFakeIpc } from "./fake-ipc";

vi.setConfig({ testTimeout: 900_000 });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  vi.spyOn(performance, "now").mockReturnValue(0);
  setDrawBudget(8);
});

afterEach(() => {
  forgetParsed();
  forgetDrawnBlocks();
  setDrawBudget(Infinity);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function wrap(node: ReactNode) {
  installFakeIpc({ chat_uploads_list: () => ({ data: [], quota: null }) });
  return (
    <QueryClientProvider client={createQueryClient()}>
      <CitationContext.Provider value={citationMap([])}>{node}</CitationContext.Provider>
    </QueryClientProvider>
  );
}

const drawing = (container: HTMLElement) => container.querySelector('[data-slot="markdown"]')!;
const codeText = (container: HTMLElement) => [...drawing(container).querySelectorAll("pre code")].map((c) => c.textContent).join("\n");

const nextFrame = () => act(async () => vi.advanceTimersToNextFrame());

/** Frames until everything is drawn; how many it took. */
async function settle(): Promise<number> {
  let frames = 0;
  for (; frames < 500 && !markdownIdle(); frames++) await nextFrame();
  expect(markdownIdle()).toBe(true);
  return frames;
}

/** The nodes the page added (with all they hold) and the texts it changed since the last call. */
function changes(observer: MutationObserver): number {
  let n = 0;
  const count = (node: Node) => {
    n += 1;
    node.childNodes.forEach(count);
  };
  for (const record of observer.takeRecords()) {
    if (record.type === "characterData") n += 1;
    record.addedNodes.forEach(count);
  }
  return n;
}

function watch(container: HTMLElement): MutationObserver {
  const observer = new MutationObserver(() => {});
  observer.observe(container, { subtree: true, childList: true, characterData: true });
  return observer;
}

async function oneDocument(text: string): Promise<string> {
  const view = render(wrap(<MarkdownContent content={text} sources={[]} />));
  const html = drawing(view.container).innerHTML;
  view.unmount();
  return html;
}

const line = (i: number) => `value_${i} = compute(${i}, "text")  # line ${i}`;
/** Code of these lines at the top, in a list's item after its text, and in a quotation after its text. */
const PLACES: Record<string, (lines: string[]) => string> = {
  code: (lines) => `\`\`\`python\n${lines.join("\n")}\n\`\`\`\n`,
  "code in a list": (lines) => `- The code:\n\n  \`\`\`python\n${lines.map((l) => (l ? `  ${l}` : "")).join("\n")}\n  \`\`\`\n`,
  "code in a quotation": (lines) => `> The code:\n>\n> \`\`\`python\n${lines.map((l) => (l ? `> ${l}` : ">")).join("\n")}\n> \`\`\`\n`,
};

describe("a long code block streamed", () => {
  it.each(Object.keys(PLACES))("%s: a step makes the elements of its new lines only; closing, it is drawn over frames within their nodes", async (place) => {
    const lines = Array.from({ length: 1200 }, (_, i) => line(i));
    const text = PLACES[place](lines);
    const finished = await oneDocument(text);
    const view = render(wrap(<MessageContent content="" sources={[]} streaming />));
    const observer = watch(view.container);
    const steps = Math.ceil(text.length / 1000);
    const made: number[] = [];
    for (let step = 1; step < steps; step++) {
      view.rerender(wrap(<MessageContent content={text.slice(0, Math.round((text.length * step) / steps))} sources={[]} streaming />));
      // every third step comes in the frame of the one before: the frame has no room left for it
      if (step % 3 !== 1) await settle();
      made.push(changes(observer));
    }
    // some 20 lines a step, as texts and the block of lines they go into, never the block so far
    expect(Math.max(...made.slice(1))).toBeLessThan(60);
    // the closing line: the highlighted block is drawn a frame's nodes at a time (in a list's
    // item or a quotation too, after the text before it), its lines growing to the whole code;
    // each frame reads the block's own JSON at most and the blocks of lines it draws, a frame's
    // nodes of them (one at the least), each once
    const { json, lines: parts } = parseAnswer({ content: text, sources: [], streaming: false }).find((b) => b.lines)!;
    const readIn = () => {
      const read = { ...jsonRead };
      jsonRead.chars = jsonRead.lineBlocks = 0;
      return read;
    };
    readIn();
    view.rerender(wrap(<MessageContent content={text} sources={[]} streaming />));
    const code = `${lines.join("\n")}\n`;
    const frames: number[] = [changes(observer)];
    const reads = [readIn()];
    let shown = codeText(view.container).length;
    for (let frame = 0; frame < 100 && !markdownIdle(); frame++) {
      await nextFrame();
      frames.push(changes(observer));
      reads.push(readIn());
      expect(code.startsWith(codeText(view.container))).toBe(true);
      expect(codeText(view.container).length).toBeGreaterThanOrEqual(shown);
      shown = codeText(view.container).length;
    }
    expect(markdownIdle()).toBe(true);
    expect(codeText(view.container)).toBe(code);
    expect(frames.length).toBeGreaterThan(3);
    expect(Math.max(...frames)).toBeLessThan(2 * FRAME_NODES);
    const sum = (list: number[]) => list.reduce((n, x) => n + x, 0);
    let at = 0;
    for (const { chars, lineBlocks } of reads) {
      const drawn = { nodes: sum(parts!.nodes.slice(at, at + lineBlocks)), chars: sum(parts!.json.slice(at, at + lineBlocks).map((j) => j.length)) };
      if (lineBlocks > 1) expect(drawn.nodes).toBeLessThanOrEqual(FRAME_NODES);
      expect(chars).toBeLessThanOrEqual(json.length + drawn.chars + 2 * lineBlocks);
      at += lineBlocks;
    }
    expect(at).toBe(parts!.json.length);
    expect(Math.max(...reads.map((r) => r.lineBlocks))).toBeLessThan(parts!.json.length / 4);
    // drawn whole, it is the finished answer: finishing changes nothing, and reads no line again
    expect(drawing(view.container).innerHTML).toBe(finished);
    view.rerender(wrap(<MessageContent content={text} sources={[]} />));
    await settle();
    expect(changes(observer)).toBe(0);
    expect(readIn().lineBlocks).toBe(0);
    expect(drawing(view.container).innerHTML).toBe(finished);
    observer.disconnect();
    view.unmount();
  });
});

// Lines of code as an answer has them: Markdown's syntax, fences of another kind, blank lines.
const codeLine = fc.oneof(
  { weight: 4, arbitrary: fc.integer({ min: 0, max: 9999 }).map(line) },
  fc.constantFrom("", "    indented", "**not bold**", "- not an item", "> not quoted", "~~~", "``not a close", "def f(x):", "  return [^a] $y$", "| a | b |"),
);
const longCode = fc.record({
  place: fc.constantFrom(...Object.keys(PLACES)),
  lines: fc.array(codeLine, { minLength: 600, maxLength: 1000 }),
  open: fc.boolean(),
});

describe("a long code block streamed, generated", () => {
  it("each step of code at the top, in a list's item or a quotation draws the text so far drawn afresh; the end, the one document", async () => {
    const samples = fc.sample(fc.tuple(longCode, fc.array(fc.integer({ min: 200, max: 2500 }), { minLength: 40, maxLength: 40 })), { numRuns: 6 });
    for (const [{ place, lines, open }, sizes] of samples) {
      let text = PLACES[place](lines);
      // the last code block without its closing line
      if (open) text = text.slice(0, text.trimEnd().lastIndexOf("\n"));
      const view = render(wrap(<MessageContent content="" sources={[]} streaming />));
      for (let i = 0, at = 0; at < text.length; i++) {
        at = Math.min(text.length, at + sizes[i % sizes.length]);
        const part = text.slice(0, at);
        view.rerender(wrap(<MessageContent content={part} sources={[]} streaming />));
        if (i % 4 === 3) continue;
        await settle();
        const shown = drawing(view.container).innerHTML;
        forgetParsed();
        const fresh = render(wrap(<MessageContent content={part} sources={[]} streaming />));
        await settle();
        expect(shown, `${place}, after ${at}`).toBe(drawing(fresh.container).innerHTML);
        fresh.unmount();
      }
      view.rerender(wrap(<MessageContent content={text} sources={[]} />));
      await settle();
      expect(drawing(view.container).innerHTML, place).toBe(await oneDocument(text));
      view.unmount();
      forgetParsed();
      forgetDrawnBlocks();
    }
  });
});
