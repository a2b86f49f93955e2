import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import DOMPurify from "dompurify";
import type { LayoutLoaderDefinition } from "mermaid";
import type { ComponentProps } from "react";
import { drawWholeThisFrame, FRAME_NODES, forgetParsed, markdownIdle, setDrawBudget } from "../../chat/markdown/frames";
import { forgetDrawnBlocks, MessageContent } from "../../chat/markdown/answer";
import { parseAnswer } from "../../chat/markdown/parse";
import { drawingNodes, forgetDrawings, MAX_ANSWER_DIAGRAMS, renderMermaid } from "../../chat/markdown/mermaid";

// A drawing of 50 labelled boxes, 200 px wide and 400 high.
const SVG_BODY = `${"<g><rect></rect><text>n</text></g>".repeat(50)}</svg>`;
const svgOf = (id: string) => `<svg id="${id}" viewBox="0 0 200 400" style="max-width: 200px;">${SVG_BODY}`;
const mermaid = vi.hoisted(() => ({
  initialize: vi.fn(),
  render: vi.fn(async (id: string) => ({ svg: svgOf(id) })),
  registerLayoutLoaders: vi.fn(),
}));
vi.mock("mermaid", () => ({ default: mermaid }));
vi.mock("mermaid-dagre-layout", () => ({ render: vi.fn() }));

// the layout loader the page gave the library
let layoutLoader: LayoutLoaderDefinition | undefined;

// the sources the answer's diagrams are given
const sources = vi.hoisted(() => [] as string[]);
vi.mock("../../chat/markdown/mermaid", async (original) => {
  const module = await original<typeof import("../../chat/markdown/mermaid")>();
  return {
    ...module,
    MermaidDiagram: (props: ComponentProps<typeof module.MermaidDiagram>) => {
      sources.push(props.source);
      return module.MermaidDiagram(props);
    },
  };
});

// the library and the sanitizer loaded before any test clock runs (loading them takes the
// machine's own time)
beforeAll(async () => {
  await renderMermaid("orvik-mmd-loaded", "flowchart TD\n  a --> b");
  mermaid.render.mockClear();
  layoutLoader = (mermaid.registerLayoutLoaders.mock.calls as LayoutLoaderDefinition[][][]).flat(2).find((l) => l.name === "dagre");
  await import("mermaid-dagre-layout");
});

afterEach(() => {
  forgetParsed();
  forgetDrawnBlocks();
  forgetDrawings();
  setDrawBudget(Infinity);
  sources.length = 0;
  mermaid.render.mockClear();
  vi.useRealTimers();
});

const onTestClock = () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  vi.spyOn(performance, "now").mockReturnValue(0);
  setDrawBudget(8);
};

const flowchart = (name: string, edges: number) =>
  `\`\`\`mermaid\nflowchart TD\n${Array.from({ length: edges }, (_, i) => `  ${name}${i} --> ${name}${i + 1}`).join("\n")}\n\`\`\``;

describe("an answer's diagrams", () => {
  it("are laid out one a frame, each once a frame has been drawn after its pause", async () => {
    onTestClock();
    render(<MessageContent content={["a", "b", "c"].map((name) => flowchart(name, 3)).join("\n\n")} sources={[]} />);
    await act(async () => vi.advanceTimersByTimeAsync(160));
    // the pause over, in the middle of a frame's work: none yet
    expect(mermaid.render).not.toHaveBeenCalled();
    const perFrame: number[] = [];
    for (let frame = 0; frame < 20 && mermaid.render.mock.calls.length < 3; frame++) {
      const before = mermaid.render.mock.calls.length;
      await act(async () => vi.advanceTimersToNextFrame());
      // (the frame drawn, then its layout)
      await act(async () => vi.advanceTimersByTimeAsync(0));
      perFrame.push(mermaid.render.mock.calls.length - before);
    }
    expect(mermaid.render).toHaveBeenCalledTimes(3);
    expect(Math.max(...perFrame)).toBe(1);
  });

  it("drawn again are put back a frame's nodes of drawings at a time, their places kept, never their code", async () => {
    onTestClock();
    const text = Array.from({ length: 20 }, (_, i) => `Diagram ${i}:\n\n${flowchart(`d${i}x`, 15)}`).join("\n\n");
    const perDrawing = drawingNodes(svgOf("orvik-mmd-x"));
    expect(20 * perDrawing).toBeGreaterThan(2 * FRAME_NODES);
    const ready = (root: HTMLElement) => root.querySelectorAll('[data-mermaid="ready"] svg').length;
    const first = render(<MessageContent content={text} sources={[]} />);
    for (let step = 0; step < 1000 && ready(first.container) < 20; step++) await act(async () => vi.advanceTimersByTimeAsync(8));
    expect(ready(first.container)).toBe(20);
    expect(mermaid.render).toHaveBeenCalledTimes(20);
    first.unmount();

    // the thread opened again
    drawWholeThisFrame();
    const again = render(<MessageContent content={text} sources={[]} />);
    const places = () => again.container.querySelectorAll('[data-mermaid="ready"]').length;
    const code = () => again.container.querySelectorAll('[data-mermaid="pending"]').length;
    const perFrame = [ready(again.container)];
    expect(perFrame[0]).toBeGreaterThan(0);
    const waiting = again.container.querySelector<HTMLElement>('[data-slot="mermaid-pending"]')!;
    expect(waiting.style.maxWidth).toBe("200px");
    expect(waiting.style.aspectRatio).toBe("200 / 400");
    for (let frame = 0; frame < 100 && ready(again.container) < 20; frame++) {
      expect(places() + code()).toBe(20);
      expect(code()).toBe(0);
      expect(markdownIdle()).toBe(false);
      const before = ready(again.container);
      await act(async () => vi.advanceTimersToNextFrame());
      perFrame.push(ready(again.container) - before);
    }
    expect(ready(again.container)).toBe(20);
    expect(markdownIdle()).toBe(true);
    expect(mermaid.render).toHaveBeenCalledTimes(20);
    expect(perFrame.length).toBeGreaterThan(2);
    for (const n of perFrame) expect(n * perDrawing).toBeLessThanOrEqual(FRAME_NODES);
  });

  it("an answer shows at most its count of drawings, the same diagram's among them, shown again too", async () => {
    onTestClock();
    const text = Array.from({ length: MAX_ANSWER_DIAGRAMS + 5 }, () => flowchart("a", 2)).join("\n\n");
    const answer = (content: string) => <MessageContent content={content} sources={[]} />;
    const counts = async (view: ReturnType<typeof render>) => {
      // long enough on the test clock for every diagram's pause and turn
      for (let step = 0; step < 300; step++) await act(async () => vi.advanceTimersByTimeAsync(8));
      expect(markdownIdle()).toBe(true);
      return [view.container.querySelectorAll('[data-mermaid="ready"] svg').length, view.container.querySelectorAll('[data-mermaid="pending"] code').length];
    };
    const view = render(answer(text));
    expect(await counts(view)).toEqual([MAX_ANSWER_DIAGRAMS, 5]);
    expect(mermaid.render).toHaveBeenCalledTimes(1);
    // its text replaced, then shown again
    view.rerender(answer(""));
    view.rerender(answer(text));
    expect(await counts(view)).toEqual([MAX_ANSWER_DIAGRAMS, 5]);
    view.unmount();
    // its thread opened again
    drawWholeThisFrame();
    expect(await counts(render(answer(text)))).toEqual([MAX_ANSWER_DIAGRAMS, 5]);
    expect(mermaid.render).toHaveBeenCalledTimes(1);
  });

  it("one whose code is too large for a frame is given its whole source, and shows its code whole", async () => {
    onTestClock();
    const text = flowchart("node", 1500);
    const [block] = parseAnswer({ content: text, sources: [], streaming: false });
    expect(block.nodes).toBeGreaterThan(FRAME_NODES);
    const source = text.slice("```mermaid\n".length, -"\n```".length);
    const view = render(<MessageContent content={text} sources={[]} />);
    for (let frame = 0; frame < 200 && !markdownIdle(); frame++) await act(async () => vi.advanceTimersToNextFrame());
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(markdownIdle()).toBe(true);
    expect(sources.length).toBeGreaterThan(1);
    for (const given of sources) expect(given.trim()).toBe(source);
    // past the diagram's bounds: its code, every line of it
    expect(view.container.querySelector('[data-mermaid="pending"] code')!.textContent).toBe(`${source}\n`);
    expect(mermaid.render).not.toHaveBeenCalled();
  });
});

describe("a diagram's drawing", () => {
  it("is laid out at the start of a frame of its own, after its source was read", async () => {
    onTestClock();
    expect(layoutLoader).toBeDefined();
    let loaded = false;
    const layout = layoutLoader!.loader().then((module) => {
      loaded = true;
      return module;
    });
    await vi.dynamicImportSettled();
    // tasks, but no frame drawn: the layout waits
    await vi.advanceTimersByTimeAsync(0);
    expect(loaded).toBe(false);
    // a frame drawn, and the task after it
    await vi.advanceTimersByTimeAsync(40);
    expect(loaded).toBe(true);
    expect(typeof (await layout).render).toBe("function");
  });

  it("is cleaned in a task after the layout's, never in it", async () => {
    onTestClock();
    const sanitize = vi.spyOn(DOMPurify, "sanitize");
    let done = false;
    const drawing = renderMermaid("orvik-mmd-task", "flowchart TD\n  a --> b").then((svg) => {
      done = true;
      return svg;
    });
    // the layout's task and everything it awaits: laid out, not yet cleaned
    for (let i = 0; i < 20; i++) await Promise.resolve();
    expect(mermaid.render).toHaveBeenCalledTimes(1);
    expect(sanitize).not.toHaveBeenCalled();
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(sanitize).toHaveBeenCalledTimes(1);
    expect(await drawing).toContain('id="orvik-mmd-task"');
  });
});
