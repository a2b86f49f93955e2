import { afterEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import type { ComponentProps } from "react";
import { FRAME_NODES, forgetParsed, markdownIdle, setDrawBudget } from "../../chat/markdown/frames";
import { forgetDrawnBlocks, MessageContent } from "../../chat/markdown/answer";
import { parseAnswer } from "../../chat/markdown/parse";
import { forgetDrawings } from "../../chat/markdown/mermaid";

const mermaid = vi.hoisted(() => ({
  initialize: vi.fn(),
  parse: vi.fn(async () => true),
  render: vi.fn(async (id: string) => ({ svg: `<svg id="${id}"></svg>` })),
}));
vi.mock("mermaid", () => ({ default: mermaid }));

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
