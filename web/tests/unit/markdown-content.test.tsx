import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { Toaster } from "sonner";
import { createQueryClient } from "../../shell/command";
import { CitationContext, citationMap, MarkdownContent } from "../../chat/markdown/content";
import { forgetDrawings, MermaidDiagram, renderMermaid } from "../../chat/markdown/mermaid";
import { callsOf, installFakeIpc, type Handler } from "./fake-ipc";

const mermaid = vi.hoisted(() => ({
  initialize: vi.fn(),
  // errors thrown, never drawn (as the library is set up)
  render: vi.fn(async (id: string, source: string) => {
    if (source.includes("oops")) throw new Error("Parse error");
    return { svg: `<svg id="${id}"><text>${source.length}</text></svg>` };
  }),
}));
vi.mock("mermaid", () => ({ default: mermaid }));

const ID = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
const UPLOADS = {
  data: [
    { id: ID, filename: "q3-report.pdf", mime: "application/pdf", size_bytes: 10, created_at: "2026-01-01T10:00:00Z", extraction_status: "ok", source: "export" },
    { id: "11111111-2222-4333-8444-555555555555", filename: "notes.txt", mime: "text/plain", size_bytes: 5, created_at: "2026-01-01T10:00:00Z", extraction_status: "ok", source: null },
  ],
  quota: null,
};

function show(content: string, handlers: Record<string, Handler> = {}, sources: Parameters<typeof citationMap>[0] = []) {
  const ipc = installFakeIpc({ chat_uploads_list: () => UPLOADS, ...handlers });
  const view = render(
    <QueryClientProvider client={createQueryClient()}>
      <CitationContext.Provider value={citationMap(sources)}>
        <MarkdownContent content={content} sources={sources} className="extra" />
      </CitationContext.Provider>
      <Toaster />
    </QueryClientProvider>,
  );
  return { ipc, root: view.container.querySelector('[data-slot="markdown"]')! };
}

describe("MarkdownContent", () => {
  it("renders GFM, display and inline mathematics", () => {
    const { root } = show("| a | b |\n|---|---|\n| 1 | ~~2~~ |\n\n\\[x^2\\] and \\(y\\) but `\\(z\\)`");
    expect(root.className).toContain("chat-markdown");
    expect(root.className).toContain("extra");
    expect(root.querySelector("table td del")?.textContent).toBe("2");
    expect(root.querySelectorAll(".katex-display")).toHaveLength(1);
    expect(root.querySelectorAll(".katex")).toHaveLength(2);
    expect(root.querySelector("p code")?.textContent).toBe("\\(z\\)");
  });

  it("shows an invalid formula as its source, not an error", () => {
    const { root } = show("$$\\frac{1}{$$");
    expect(root.textContent).toContain("\\frac{1}{");
  });

  it("highlights code of a known language and labels blocks", () => {
    const { root } = show("```json\n{\"a\": 1}\n```\n\n```\nplain\n```\n\n```cobol\nDISPLAY 'X'.\n```");
    const blocks = root.querySelectorAll('[data-slot="code-block"]');
    expect([...blocks].map((b) => b.querySelector('[data-slot="code-language"]')!.textContent)).toEqual(["Json", "Text", "Cobol"]);
    expect(blocks[0].querySelector("code")!.className).toBe("language-json hljs");
    expect(blocks[0].querySelector(".hljs-attr")?.textContent).toBe('"a"');
    expect(blocks[1].querySelector("code")!.className).toBe("hljs");
    expect(blocks[2].querySelector("[class^='hljs-']")).toBeNull();
  });

  it("copies a block without its trailing line break and shows the check mark for 1.5 s", async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    vi.useFakeTimers();
    try {
      show("```python\nprint(1)\n\n```");
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy code" })));
      expect(writeText).toHaveBeenCalledWith("print(1)\n");
      expect(document.querySelector("[data-copied]")).not.toBeNull();
      act(() => vi.advanceTimersByTime(1499));
      expect(document.querySelector("[data-copied]")).not.toBeNull();
      act(() => vi.advanceTimersByTime(1));
      expect(document.querySelector("[data-copied]")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["[site](https://example.com/a)", "https://example.com/a"],
    ["[mail](mailto:a@example.com)", null],
    ["[bad](javascript:alert(1))", null],
    ["[rel](/chat)", null],
    [`[cite](orvik-cite:${encodeURIComponent("javascript:alert(1)")})`, null],
    ["[broken](orvik-cite:%E0%A4%A)", null],
  ])("link %s has the address %j", (text, href) => {
    const { root } = show(text);
    const anchors = root.querySelectorAll("a");
    expect(anchors.length).toBe(href ? 1 : 0);
    if (href) {
      expect(anchors[0].getAttribute("href")).toBe(href);
      expect(anchors[0].getAttribute("target")).toBe("_blank");
      expect(anchors[0].getAttribute("rel")).toBe("noopener noreferrer");
    }
    expect(root.textContent).toBe(text.slice(1, text.indexOf("]")));
  });

  it("draws citation markers as chips with a card on hover that a scroll closes", () => {
    const source = { url: "https://en.example.org/wiki/Pi", title: "Pi – Encyclopedia", index: 1 };
    const { root } = show("Pi is irrational [1]; see `[1]`.", {}, [source]);
    const chip = root.querySelector('[data-slot="citation-chip"]')!;
    expect(chip.textContent).toBe("example");
    expect(chip.getAttribute("href")).toBe(source.url);
    expect(chip.getAttribute("aria-label")).toBe("Pi – Encyclopedia - en.example.org");
    expect(root.querySelector("code")!.textContent).toBe("[1]");
    fireEvent.mouseEnter(chip);
    const card = screen.getByRole("tooltip");
    expect(card.parentElement).toBe(document.body);
    expect(card.textContent).toContain("example");
    expect(card.textContent).toContain("Pi – Encyclopedia");
    expect(card.textContent).toContain(source.url);
    fireEvent.scroll(window);
    expect(screen.queryByRole("tooltip")).toBeNull();
    fireEvent.focus(chip);
    expect(screen.getByRole("tooltip")).toBeTruthy();
    fireEvent.blur(chip);
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("a citation of a non-web address is a chip without an address", () => {
    const source = { url: "javascript:alert(1)", title: "Trap" };
    const { root } = show("See [1].", {}, [source]);
    const chip = root.querySelector('[data-slot="citation-chip"]')!;
    expect(chip.tagName).toBe("SPAN");
    expect(chip.hasAttribute("href")).toBe(false);
    expect(root.querySelector("a")).toBeNull();
  });

  it("removes embedded data with the notice, an image's mark with it", () => {
    const { root } = show("Chart: ![c](data:image/png;base64,AAAA)");
    expect([...root.querySelectorAll("p")].map((p) => p.textContent)).toEqual(["Chart: ", "The file was not saved. Ask for it again."]);
    expect(root.querySelector("img")).toBeNull();
  });

  it.each([
    ["![chart](https://host.example/c.png?leak=secret)", "chart", "https://host.example/c.png?leak=secret"],
    ["![](http://10.0.0.1/x.png)", "", "http://10.0.0.1/x.png"],
    ["![pixel](javascript:alert(1))", "pixel", null],
    ["![rel](/assets/logo.png)", "rel", null],
  ])("never loads an image: %s shows its description and address", (markdown, label, address) => {
    const { root } = show(`See ${markdown} here.`);
    expect(root.querySelector("img")).toBeNull();
    const image = root.querySelector('[data-slot="markdown-image"]')!;
    expect(image.querySelector("span")?.textContent ?? "").toBe(label);
    const link = image.querySelector("a");
    expect(link?.getAttribute("href") ?? null).toBe(address);
    if (link) {
      expect(link.textContent).toBe(address);
      expect(link.getAttribute("target")).toBe("_blank");
    }
  });

  it("makes links to files on the box save buttons named after the stored file", async () => {
    const { root } = show(
      `Here: https://box.local/v1/chat/uploads/${ID} and [report.pdf](/v1/chat/uploads/99999999-9999-4999-8999-999999999999) and [notes.txt](/v1/chat/uploads/aaaaaaaa-9999-4999-8999-999999999999) and /v1/chat/uploads/aaaaaaaa-9999-4999-8999-999999999999`,
    );
    await waitFor(() => expect(root.textContent).toContain("q3-report.pdf"));
    const buttons = [...root.querySelectorAll('[data-slot="upload-link"]')].map((b) => b.textContent);
    expect(buttons).toEqual(["q3-report.pdf", "report.pdf", "notes.txt", "Download"]);
  });

  it("saves the resolved file and shows the box's error in words", async () => {
    const save = vi.fn((args: Record<string, unknown>) => {
      if (args.id === ID) return "/home/ann/Downloads/q3-report.pdf";
      throw { code: "not_found", message: '{"error":{"message":"upload not found"}}' };
    });
    const { ipc, root } = show(
      `[x](/v1/chat/uploads/${ID}) [notes.txt](/v1/chat/uploads/aaaaaaaa-9999-4999-8999-999999999999) [gone](/v1/chat/uploads/bbbbbbbb-9999-4999-8999-999999999999)`,
      { chat_uploads_save: save, reveal_path: () => null },
    );
    await waitFor(() => expect(root.textContent).toContain("q3-report.pdf"));
    const [first, second, third] = root.querySelectorAll<HTMLButtonElement>('[data-slot="upload-link"]');
    fireEvent.click(first);
    await screen.findByText("Saved to Downloads");
    fireEvent.click(second);
    fireEvent.click(third);
    await screen.findByText("That file is no longer on this Dizad Ado.");
    await waitFor(() => expect(callsOf(ipc, "chat_uploads_save")).toHaveLength(3));
    expect(callsOf(ipc, "chat_uploads_save").map((c) => (c.args as { id: string }).id)).toEqual([
      ID,
      "11111111-2222-4333-8444-555555555555",
      "bbbbbbbb-9999-4999-8999-999999999999",
    ]);
  });
});

describe("Mermaid diagrams", () => {
  const fallback = <pre data-testid="code">code</pre>;

  it("draws once the source has been still for 160 ms; a change restarts the pause", async () => {
    mermaid.render.mockClear();
    vi.useFakeTimers();
    try {
      const view = render(<MermaidDiagram source={"graph TD; A-->B\n"} fallback={fallback} />);
      expect(view.container.querySelector('[data-mermaid="pending"] [data-testid="code"]')).not.toBeNull();
      await act(async () => vi.advanceTimersByTime(100));
      view.rerender(<MermaidDiagram source={"graph TD; A-->C\n"} fallback={fallback} />);
      await act(async () => vi.advanceTimersByTime(159));
      expect(mermaid.render).not.toHaveBeenCalled();
      await act(async () => vi.advanceTimersByTimeAsync(1));
      await act(async () => vi.runAllTimersAsync());
      expect(mermaid.render).toHaveBeenCalledTimes(1);
      const [id, source] = mermaid.render.mock.calls[0];
      expect(id).toMatch(/^orvik-mmd-[^:]+-[0-9a-z]+$/);
      expect(source).toBe("graph TD; A-->C");
      expect(mermaid.initialize).toHaveBeenLastCalledWith({ startOnLoad: false, securityLevel: "strict", theme: "neutral", suppressErrorRendering: true });
      vi.useRealTimers();
      await waitFor(() => expect(view.container.querySelector('[data-mermaid="ready"] svg')).not.toBeNull());
    } finally {
      vi.useRealTimers();
    }
  });

  it("an invalid diagram keeps its code; an empty one renders nothing new", async () => {
    mermaid.render.mockClear();
    const bad = render(<MermaidDiagram source="graph oops" fallback={fallback} />);
    const empty = render(<MermaidDiagram source={"\n"} fallback={fallback} />);
    await new Promise((r) => setTimeout(r, 300));
    expect(bad.container.querySelector('[data-mermaid="pending"] [data-testid="code"]')).not.toBeNull();
    expect(empty.container.querySelector('[data-mermaid="pending"] [data-testid="code"]')).not.toBeNull();
    // the invalid one tried once, the empty one never
    expect(mermaid.render.mock.calls.map(([, source]) => source)).toEqual(["graph oops"]);
    expect(document.querySelector('[id^="orvik-mmd-"]')).toBeNull();
  });

  it("a fenced mermaid block is a diagram with its code block as fallback", async () => {
    const { root } = show("```mermaid\ngraph TD; A-->B\n```");
    expect(root.querySelector('[data-mermaid="pending"] [data-slot="code-language"]')?.textContent).toBe("Mermaid");
    await waitFor(() => expect(root.querySelector('[data-mermaid="ready"] svg')).not.toBeNull());
  });

  it("initialises again only when the theme changed", async () => {
    mermaid.initialize.mockClear();
    await renderMermaid("orvik-mmd-a", "graph TD; A");
    await renderMermaid("orvik-mmd-b", "graph TD; B");
    expect(mermaid.initialize).not.toHaveBeenCalled();
    document.documentElement.classList.add("dark");
    try {
      await renderMermaid("orvik-mmd-c", "graph TD; C");
      await renderMermaid("orvik-mmd-d", "graph TD; D");
      expect(mermaid.initialize).toHaveBeenCalledTimes(1);
      expect(mermaid.initialize).toHaveBeenCalledWith({ startOnLoad: false, securityLevel: "strict", theme: "dark", suppressErrorRendering: true });
    } finally {
      document.documentElement.classList.remove("dark");
    }
  });

  it("a drawn diagram is drawn again in the new colours when the theme changes", async () => {
    mermaid.render.mockClear();
    forgetDrawings();
    const view = render(<MermaidDiagram source="graph TD; A-->B" fallback={fallback} />);
    await waitFor(() => expect(view.container.querySelector('[data-mermaid-theme="light"] svg')).not.toBeNull());
    expect(mermaid.render).toHaveBeenCalledTimes(1);
    document.documentElement.classList.add("dark");
    try {
      // the old drawing stays while the new one is made
      expect(view.container.querySelector('[data-mermaid="ready"] svg')).not.toBeNull();
      await waitFor(() => expect(view.container.querySelector('[data-mermaid-theme="dark"] svg')).not.toBeNull());
      expect(mermaid.render).toHaveBeenCalledTimes(2);
      expect(mermaid.initialize).toHaveBeenLastCalledWith({ startOnLoad: false, securityLevel: "strict", theme: "dark", suppressErrorRendering: true });
    } finally {
      view.unmount();
      document.documentElement.classList.remove("dark");
    }
  });
});

describe("Mermaid diagrams, bounded", () => {
  it("a diagram over its bounds stays code and is never drawn", async () => {
    const edges = Array.from({ length: 499 }, (_, i) => `  n${i} --> n${i + 1}`).join("\n");
    const oneLine = `graph LR; ${Array.from({ length: 200 }, (_, i) => `a${i}-->a${i + 1}`).join("; ")}`;
    for (const source of [`flowchart TD\n${edges}`, oneLine]) {
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      mermaid.render.mockClear();
      const view = render(<MermaidDiagram source={source} fallback={<pre data-testid="code">{source}</pre>} />);
      act(() => vi.advanceTimersByTime(1000));
      vi.useRealTimers();
      expect(view.container.querySelector('[data-mermaid="pending"] [data-testid="code"]')).not.toBeNull();
      expect(mermaid.render).not.toHaveBeenCalled();
      view.unmount();
    }
  });

  it("a remote image in a label is dropped; a diagram drawn once shows at once when drawn again", async () => {
    const source = 'graph TD; A["<img src=\'http://127.0.0.1:9/x.png\'> label"]-->B';
    mermaid.render.mockImplementationOnce(async (id: string) => ({
      svg: `<svg id="${id}"><foreignObject><div><img src="http://127.0.0.1:9/x.png"> label</div></foreignObject><image href="http://127.0.0.1:9/y.png"/></svg>`,
    }));
    const first = render(<MermaidDiagram source={source} fallback={<pre>code</pre>} />);
    await waitFor(() => expect(first.container.querySelector('[data-mermaid="ready"] svg')).not.toBeNull());
    const drawn = first.container.querySelector('[data-mermaid="ready"]')!;
    expect(drawn.querySelectorAll("img, image")).toHaveLength(0);
    expect(drawn.textContent).toContain("label");
    first.unmount();
    const again = render(<MermaidDiagram source={source} fallback={<pre>code</pre>} />);
    expect(again.container.querySelector('[data-mermaid="ready"] svg')).not.toBeNull();
  });
});
