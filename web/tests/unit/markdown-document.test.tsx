import { afterEach, describe, expect, it, vi } from "vitest";
import { prose } from "./markdown-prose";
import { act, render } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { createQueryClient } from "../../shell/command";
import { CitationContext, citationMap, MarkdownContent } from "../../chat/markdown/content";
import { MessageContent, forgetDrawnBlocks } from "../../chat/markdown/answer";
import { FRAME_NODES, forgetParsed, setDrawBudget } from "../../chat/markdown/frames";
import { ORDINARY_ANSWERS, SOURCES } from "../ordinary-answers.mjs";
import { longTable } from "../hostile-answers.mjs";
import { installFakeIpc } from "./fake-ipc";

vi.mock("mermaid", () => ({
  default: { initialize: vi.fn(), parse: vi.fn(async () => true), render: vi.fn(async (id: string) => ({ svg: `<svg id="${id}"></svg>` })) },
}));

function wrap(node: ReactNode) {
  installFakeIpc({ chat_uploads_list: () => ({ data: [], quota: null }) });
  return (
    <QueryClientProvider client={createQueryClient()}>
      <CitationContext.Provider value={citationMap(SOURCES)}>{node}</CitationContext.Provider>
    </QueryClientProvider>
  );
}

/** The answer as one document: the renderer given the whole text at once. */
function oneDocument(text: string): string {
  const view = render(wrap(<MarkdownContent content={text} sources={SOURCES} />));
  const html = view.container.querySelector('[data-slot="markdown"]')!.innerHTML;
  view.unmount();
  return html;
}

const drawing = (container: HTMLElement) => container.querySelector('[data-slot="markdown"]')!;


// Markdown syntax that must never show while an answer streams, unless the finished answer
// shows it as text too.
const SYNTAX = [/\*\*/, /__/, /~~/, /^\s*\|/m, /\|\s*-{3}/, /\[\^/, /\]:/, /\]\(/, /\$/, /\\[[(]/, /```/, /^#{1,6} /m, /<!--/];

afterEach(() => {
  forgetParsed();
  forgetDrawnBlocks();
  setDrawBudget(Infinity);
  vi.useRealTimers();
});

describe("an answer is drawn as one Markdown document", () => {
  it.each(Object.entries(ORDINARY_ANSWERS))("%s: finished, as one document; streamed, never its syntax, ending the same", (_what, text) => {
    const expected = oneDocument(text);

    const view = render(wrap(<MessageContent content={text} sources={SOURCES} />));
    expect(drawing(view.container).innerHTML).toBe(expected);
    view.unmount();
    forgetParsed();
    forgetDrawnBlocks();

    // streamed in small steps
    const finalProse = prose(new DOMParser().parseFromString(`<div>${expected}</div>`, "text/html").body);
    const forbidden = SYNTAX.filter((s) => !s.test(finalProse));
    const step = Math.max(3, Math.floor(text.length / 120));
    const stream = render(wrap(<MessageContent content="" sources={SOURCES} streaming />));
    let previous = 0;
    for (let n = step; n < text.length + step; n += step) {
      const part = text.slice(0, n);
      stream.rerender(wrap(<MessageContent content={part} sources={SOURCES} streaming />));
      const shown = prose(drawing(stream.container));
      for (const s of forbidden) expect(shown, `after ${n} characters: ${JSON.stringify(part.slice(-40))}`).not.toMatch(s);
      // nothing copied: what shows is never longer than what arrived or the whole answer shows
      expect(shown.length).toBeLessThanOrEqual(Math.max(part.length, finalProse.length));
      previous = shown.length;
    }
    expect(previous).toBeGreaterThan(0);
    const before = [...drawing(stream.container).children].map((e) => [e, e.outerHTML] as const);
    stream.rerender(wrap(<MessageContent content={text} sources={SOURCES} />));
    expect(drawing(stream.container).innerHTML).toBe(expected);
    // the finished drawing is the streamed one: every block that did not change is the same element
    const after = [...drawing(stream.container).children];
    before.forEach(([element, html], i) => {
      if (after[i]?.outerHTML === html) expect(after[i]).toBe(element);
    });
  });

  it("a formula on its way shows a quiet placeholder, never its source", () => {
    for (const part of ["So \\[ e^{i\\pi} + ", "So $$\ne^{i\\pi}", "with $x^", "with \\(x^"]) {
      const view = render(wrap(<MessageContent content={part} sources={[]} streaming />));
      expect(view.container.querySelector('[data-slot="formula-pending"]'), part).not.toBeNull();
      expect(view.container.textContent).not.toMatch(/[\\$^]/);
      view.unmount();
    }
  });

  it("a half-arrived table row or definition line is held back", () => {
    const cases: [string, string][] = [
      ["Figures:\n| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | ", "2"],
      ["Figures:\n| a | b |", "Figures:"],
      ["Figures:\n| a | b |\n|--", "Figures:"],
      ["Text [1].\n\n[1]: https://exam", "Text [1]."],
      ["Text.\n\n- ", "Text."],
    ];
    for (const [part, last] of cases) {
      const view = render(wrap(<MessageContent content={part} sources={[]} streaming />));
      const text = drawing(view.container).textContent!.trim();
      expect(text.endsWith(last), `${JSON.stringify(part)} shows ${JSON.stringify(text)}`).toBe(true);
      expect(text).not.toContain("|");
      view.unmount();
    }
  });
});

describe("drawing keeps to the frame's budget", () => {
  it("a table too large for a frame grows by rows, one frame's nodes at a time, and ends whole", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8);
    const rows = 1000;
    const view = render(wrap(<MessageContent content={`Before.\n\n${longTable(rows)}\n\nAfter.`} sources={[]} />));
    const count = () => view.container.querySelectorAll("tbody tr").length;
    // the elements and texts of the rows drawn so far
    const nodes = () => {
      const walker = document.createTreeWalker(view.container.querySelector("tbody")!);
      let n = 0;
      while (walker.nextNode()) n += 1;
      return n;
    };
    const seen: number[] = [nodes()];
    while (count() < rows && seen.length < 200) {
      await act(async () => vi.advanceTimersToNextFrame());
      seen.push(nodes());
    }
    expect(count()).toBe(rows);
    expect(seen.length).toBeGreaterThan(3);
    for (let i = 1; i < seen.length; i++) expect(seen[i] - seen[i - 1]).toBeLessThanOrEqual(FRAME_NODES);
    expect(view.container.textContent).toContain("After.");
  });

  it("blocks past the frame's time wait for later frames with their place kept, never their source", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    let now = 0;
    vi.spyOn(performance, "now").mockImplementation(() => (now += 20));
    setDrawBudget(8);
    const text = Array.from({ length: 6 }, (_, i) => `Paragraph **${i}**.`).join("\n\n");
    const view = render(wrap(<MessageContent content={text} sources={[]} />));
    const pending = () => view.container.querySelectorAll('[data-slot="markdown-pending"]').length;
    expect(pending()).toBe(5);
    expect(view.container.textContent).not.toContain("**");
    for (let left = 4; left >= 0; left--) {
      await act(async () => vi.advanceTimersToNextFrame());
      expect(pending()).toBe(left);
    }
    expect(view.container.querySelectorAll("strong")).toHaveLength(6);
  });

  it("an answer whose parse waits for a later frame shows the last one drawn until it comes", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    let now = 0;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    setDrawBudget(8);
    const answer = (content: string) => wrap(<MessageContent content={content} sources={[]} />);
    const view = render(answer("One."));
    // parsed and drawn in the same frame
    view.rerender(answer("One. Two."));
    expect(view.container.textContent).toBe("One. Two.");
    // the frame's time is used up: this parse waits for the next frame
    now = 100;
    view.rerender(answer("One. Two. Three."));
    expect(view.container.querySelector('[data-parse="waiting"]')).not.toBeNull();
    expect(view.container.textContent).toBe("One. Two.");
    for (let frame = 0; frame < 10 && view.container.querySelector('[data-parse="waiting"]'); frame++) {
      await act(async () => vi.advanceTimersToNextFrame());
      now += 100;
    }
    expect(view.container.textContent).toBe("One. Two. Three.");
  });
});
