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
import { base64Run, longTable } from "../hostile-answers.mjs";
import fc from "fast-check";
import { BRACKET_PIECE_CHARS, cutBracketRuns, cutLongInlines, cutText, LINES_SLOT, PIECE_CHARS } from "../../chat/markdown/pieces";
import type { Element, ElementContent, RootContent } from "hast";
import katex from "katex";
import { fromHtml } from "hast-util-from-html";
import { markupOf } from "../../chat/markdown/formula";
import { flattenFormula } from "../../chat/markdown/flat-formula";
import { FORMULA_CONSTRUCTS, randomFormulas, STACKED_FORMULAS } from "../formula-shapes.mjs";
import { katexOptions } from "../../chat/markdown/options";
import { forgetTypeset, parseAnswer } from "../../chat/markdown/parse";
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

  it("a long answer not read yet stands as a few lines kept from readers; a short one as nothing", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    let now = 0;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    setDrawBudget(8);
    const long = Array.from({ length: 400 }, (_, i) => `Paragraph ${i} of the long answer.`).join("\n\n");
    for (const [content, shown] of [
      [long, true],
      ["A short one.", false],
    ] as const) {
      // another answer parsed in this frame, whose time is then used up: the parse waits for the next frame
      const other = render(wrap(<MessageContent content={`Before: ${shown}.`} sources={[]} />));
      now += 100;
      const view = render(wrap(<MessageContent content={content} sources={[]} />));
      const box = view.container.querySelector('[data-slot="message-content"]')!;
      expect(box.getAttribute("data-parse")).toBe("waiting");
      expect(box.getAttribute("aria-busy")).toBe("true");
      const reading = box.querySelector('[data-slot="markdown-reading"]');
      expect(!!reading).toBe(shown);
      if (reading) expect([reading.getAttribute("aria-hidden"), reading.textContent]).toEqual(["true", ""]);
      for (let frame = 0; frame < 20 && box.getAttribute("data-parse") === "waiting"; frame++) {
        await act(async () => vi.advanceTimersToNextFrame());
        now += 100;
      }
      expect(box.getAttribute("data-parse")).toBe("current");
      expect(box.hasAttribute("aria-busy")).toBe(false);
      expect(box.querySelector('[data-slot="markdown-reading"]')).toBeNull();
      view.unmount();
      other.unmount();
    }
  });
});

// The text a tree reads as.
const treeText = (nodes: readonly (RootContent | ElementContent)[]): string =>
  nodes.map((n) => (n.type === "text" ? n.value : n.type === "element" ? treeText(n.children) : "")).join("");

describe("long runs of text are drawn in pieces of a bounded size, reading the same", () => {
  // characters a long run may hold: ASCII, a space now and then, and ones that must stay whole
  // (a surrogate pair, a combining mark, a joined emoji, a flag)
  const unit = fc.constantFrom("a", "/", "=", "x", " ", "\n", "😀", "e\u0301", "👩\u200d💻", "🇫🇷", "中", "👍🏽");
  const run = fc.array(unit, { minLength: 1, maxLength: 400 }).map((units) => units.join(""));

  it("a text is cut into pieces of at most the size that join to it, never inside a character", () => {
    fc.assert(
      fc.property(run, fc.integer({ min: 4, max: 64 }), (text, size) => {
        const pieces = cutText(text, size);
        expect(pieces.join("")).toBe(text);
        for (const piece of pieces) {
          expect(piece.length).toBeGreaterThan(0);
          if (size >= 5) expect(piece.length).toBeLessThanOrEqual(size);
        }
        // (a character longer than the size aside: it stays whole)
        if (size < 5) return;
        for (const piece of pieces.slice(1)) expect(piece).not.toMatch(/^(?:[\udc00-\udfff]|\p{M}|\u200d|\u{1f3fb}|\u{1f3fc}|\u{1f3fd}|\u{1f3fe}|\u{1f3ff})/u);
        for (const piece of pieces.slice(0, -1)) expect(piece).not.toMatch(/(\u200d|\ud83c[\udde6-\uddff])$/u);
      }),
    );
  });

  it("an inline element past the size stands as copies of itself, each within it; the tree reads the same", () => {
    const leaf = run.map((value): ElementContent => ({ type: "text", value }));
    const element = (tags: string[], children: fc.Arbitrary<ElementContent[]>) =>
      fc.record({ type: fc.constant("element" as const), tagName: fc.constantFrom(...tags), properties: fc.constant({}), children }) as fc.Arbitrary<Element>;
    // marks and links within marks and links, in paragraphs, items and code blocks
    const inline: fc.Memo<ElementContent> = fc.memo((depth) =>
      depth <= 0 ? leaf : fc.oneof(leaf, element(["a", "em", "strong", "code", "del"], fc.array(inline(depth - 1), { minLength: 1, maxLength: 4 }))),
    );
    const block = fc.oneof(
      inline(3),
      element(["p", "li"], fc.array(inline(3), { minLength: 1, maxLength: 4 })),
      element(["pre"], fc.array(element(["code"], fc.array(inline(2), { minLength: 1, maxLength: 4 })), { minLength: 1, maxLength: 1 })),
    );
    const tree = () => block;
    fc.assert(
      fc.property(fc.array(tree(), { minLength: 1, maxLength: 3 }), fc.integer({ min: 8, max: 200 }), (children, size) => {
        const roots = children as RootContent[];
        const cut = cutLongInlines(roots, size);
        expect(treeText(cut)).toBe(treeText(roots));
        const check = (node: RootContent | ElementContent, inPre: boolean) => {
          if (node.type === "text") return expect(node.value.length).toBeLessThanOrEqual(size);
          if (node.type !== "element") return;
          // every inline element within the size, but a code block's code, which stays one
          const lines = node.properties.dataSlot === LINES_SLOT;
          if (node.tagName !== "p" && node.tagName !== "li" && node.tagName !== "pre" && node.tagName !== "div" && !(inPre && node.tagName === "code") && !lines)
            expect(treeText(node.children).length).toBeLessThanOrEqual(size);
          // a code's block of lines ends where a line ends, but its last
          if (inPre && node.tagName === "code" && node.children.some((c) => c.type === "element" && c.properties.dataSlot === LINES_SLOT))
            node.children.slice(0, -1).forEach((c) => expect(treeText([c as RootContent]).endsWith("\n")).toBe(true));
          node.children.forEach((c) => check(c, node.tagName === "pre"));
        };
        cut.forEach((c) => check(c, false));
        // a tree within the size is given back as it was
        if (roots.every((r) => treeText([r]).length <= size)) expect(cut).toBe(roots);
      }),
      { numRuns: 200 },
    );
  });

  it("texts holding long runs of brackets or parentheses are drawn as short texts, code as it is; the drawing reads as one document's", () => {
    const nested = (open: string, close: string, depth: number) => `${open.repeat(depth)}x${close.repeat(depth)}`;
    const text = [
      `Nested: ${nested("[", "]", 300)} and ${nested("(", ")", 40)} end.`,
      `- an item ${nested("([", "])", 100)}`,
      `| a |\n|---|\n| ${nested("(", ")", 20)} |`,
      `Ordinary: f(g(h(x))) [see [1]] ${"word ".repeat(40)}`,
      `\`\`\`\n${nested("[", "]", 300)}\n\`\`\``,
      `Inline \`${nested("(", ")", 50)}\` code.`,
    ].join("\n\n");
    const view = render(wrap(<MessageContent content={text} sources={SOURCES} />));
    expect(drawing(view.container).innerHTML).toBe(oneDocument(text));
    const texts = (root: Node) => {
      const out: Text[] = [];
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      while (walker.nextNode()) out.push(walker.currentNode as Text);
      return out;
    };
    const inCode = (t: Text) => !!t.parentElement?.closest("code, pre");
    // each text outside code holding a run of brackets within the size, the runs all there
    const runs = texts(drawing(view.container)).filter((t) => !inCode(t) && /[[\]()]{16}/.test(t.data));
    expect(runs.length).toBeGreaterThan(10);
    for (const t of runs) expect(t.data.length).toBeLessThanOrEqual(BRACKET_PIECE_CHARS);
    // code keeps its text whole; ordinary text is not cut
    expect(texts(drawing(view.container)).some((t) => inCode(t) && t.data.includes(nested("[", "]", 300)))).toBe(true);
    expect(texts(drawing(view.container)).some((t) => t.data.startsWith("Ordinary: f(g(h(x))) [see ") || t.data.includes("word word word"))).toBe(true);
    expect(cutBracketRuns(`f(g(h(x))) [a] ${"(".repeat(15)}`)).toBeNull();
    expect(cutBracketRuns(nested("[", "]", 100))?.join("")).toBe(nested("[", "]", 100));
  });

  const blob = base64Run(3 * PIECE_CHARS + 100);
  it.each([
    ["a paragraph", blob, "p"],
    ["a link", `[${blob}](https://example.org/${blob})`, "a"],
    ["an address written out", `https://example.org/${blob}`, "a"],
    ["emphasis", `*${blob}*`, "em"],
    ["inline code", `\`${blob}\``, "code"],
    ["a list item", `- ${blob}`, "li"],
    ["a heading", `## ${blob}`, "h2"],
    ["a table cell", `| a |\n|---|\n| ${blob} |`, "td"],
    ["a code block", `\`\`\`\n${blob}\n\`\`\``, "pre"],
  ])("%s holding a long run: drawn over frames as at once, the same text, no inline box past the size", async (_what, text, tag) => {
    const expected = oneDocument(text);
    const view = render(wrap(<MessageContent content={text} sources={SOURCES} />));
    expect(drawing(view.container).innerHTML).toBe(expected);
    const root = drawing(view.container);
    expect(root.querySelector(tag)).not.toBeNull();
    expect(root.textContent).toContain(blob);
    for (const inline of root.querySelectorAll("a, em, strong, p code, li code, td code, h2 code"))
      expect(inline.textContent!.length).toBeLessThanOrEqual(PIECE_CHARS);
    view.unmount();
    forgetParsed();
    forgetDrawnBlocks();

    // drawn a frame's nodes at a time, it ends the same
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8, 600);
    const grown = render(wrap(<MessageContent content={text} sources={SOURCES} />));
    for (let frame = 0; frame < 100 && drawing(grown.container).innerHTML !== expected; frame++) await act(async () => vi.advanceTimersToNextFrame());
    expect(drawing(grown.container).innerHTML).toBe(expected);
  });

  it("a long code block holds its code in a block of its own, its lines in blocks of whole lines; a short one as it is", () => {
    const long = render(wrap(<MarkdownContent content={`\`\`\`\nshort\n${blob}\n\`\`\``} sources={[]} />));
    expect(long.container.querySelector("pre code")!.className).toBe("hljs block");
    expect(long.container.querySelector("pre code")!.textContent).toBe(`short\n${blob}\n`);
    long.unmount();
    const lines = Array.from({ length: 2 * PIECE_CHARS }, (_, i) => `line ${i}`).join("\n");
    const many = render(wrap(<MarkdownContent content={`\`\`\`\n${lines}\n\`\`\``} sources={[]} />));
    const code = many.container.querySelector("pre code")!;
    expect(code.className).toBe("hljs block");
    expect(code.textContent).toBe(`${lines}\n`);
    const blocks = [...code.children];
    expect(blocks.length).toBeGreaterThan(2);
    for (const block of blocks) {
      expect(block.getAttribute("data-slot")).toBe(LINES_SLOT);
      expect(block.textContent).toMatch(/^line \d+\n(?:.*\n)*$/);
    }
    many.unmount();
    const short = render(wrap(<MarkdownContent content={"```\nline 1\nline 2\n```"} sources={[]} />));
    expect(short.container.querySelector("pre code")!.className).toBe("hljs");
    expect(short.container.querySelector(`[data-slot="${LINES_SLOT}"]`)).toBeNull();
  });

  it("a long inline code is framed as one: its rounded ends on its first and last piece only", () => {
    const view = render(wrap(<MarkdownContent content={`\`${blob}\``} sources={[]} />));
    const pieces = [...view.container.querySelectorAll("code")];
    expect(pieces.length).toBe(4);
    expect(pieces[0].className).toContain("rounded-r-none");
    expect(pieces[0].className).toContain("px-1");
    expect(pieces[3].className).toContain("rounded-l-none");
    expect(pieces[3].className).toContain("px-1");
    for (const inner of pieces.slice(1, 3)) expect(inner.className).toContain("rounded-none px-0");
    expect(pieces.map((c) => c.textContent).join("")).toBe(blob);
  });

  it("ordinary text, links and code stand as they did: one element each, with no pieces", () => {
    const text = "A [link](https://example.org/a) with `code`, *emphasis* and https://example.org/b.\n\n- an item";
    const view = render(wrap(<MarkdownContent content={text} sources={[]} />));
    const root = drawing(view.container);
    expect(root.querySelectorAll("a")).toHaveLength(2);
    expect(root.querySelectorAll("[data-piece]")).toHaveLength(0);
    expect(root.querySelector("li")!.innerHTML).toBe("an item");
    expect(root.querySelector("code")!.className).toBe("rounded bg-black/[0.06] px-1 py-0.5 font-mono text-[0.875rem] dark:bg-white/10");
  });
});

describe("typeset formulas are drawn from their markup", () => {
  it.each([
    "x^2 + \\frac{a}{b}",
    "\\sqrt{x^2+1} + \\sqrt[3]{y}",
    "\\begin{pmatrix}1 & 2\\\\3 & 4\\end{pmatrix}",
    "\\overrightarrow{AB} \\widehat{xyz} \\underbrace{a+b}_{n}",
    "\\text{a \"quoted\" <b> & text}",
    "\\color{red}{x} \\mathbb{R} \\mathcal{L}",
    "\\bad{x}",
  ])("%s: the same elements on the page as the typesetter's", (source) => {
    for (const displayMode of [false, true]) {
      const html = katex.renderToString(source, { ...katexOptions, displayMode });
      const made = fromHtml(html, { fragment: true }).children as ElementContent[];
      const page = (markup: string) => {
        const box = document.createElement("div");
        box.innerHTML = markup;
        return box;
      };
      expect(page(markupOf(made)).isEqualNode(page(html))).toBe(true);
    }
  });

  // (the boxes themselves are compared in the real engine by the real-app suite)
  it("a formula is drawn by margins: the same elements, only the styles of what the typesetter moves changed", () => {
    const page = (markup: string) => {
      const box = document.createElement("div");
      box.innerHTML = markup;
      return [...box.querySelectorAll<HTMLElement>("*")];
    };
    const declarations = (e: HTMLElement, without: RegExp) =>
      (e.getAttribute("style") ?? "")
        .split(";")
        .map((d) => d.trim())
        .filter((d) => d && !without.test(d));
    // (read from the attribute: the test's document reads margins together)
    const styleOf = (e: HTMLElement) => Object.fromEntries(declarations(e, /^$/).map((d) => d.split(":")));
    // the same random formulas each run; ORVIK_FC_SEED picks others ("random": new ones)
    const seed = process.env.ORVIK_FC_SEED === "random" ? Date.now() % 100_000 : Number(process.env.ORVIK_FC_SEED ?? 4044);
    const formulas = [...STACKED_FORMULAS, ...FORMULA_CONSTRUCTS, ...randomFormulas(seed, 100)];
    for (const [source, displayMode] of formulas) {
      const html = katex.renderToString(source, { ...katexOptions, displayMode });
      const [before, after] = [page(html), page(markupOf(flattenFormula(fromHtml(html, { fragment: true }).children as ElementContent[])))];
      expect(after.length, `${source} (seed ${seed})`).toBe(before.length);
      before.forEach((b, i) => {
        const a = after[i];
        expect([a.tagName, a.className.toString(), a.textContent], source).toEqual([b.tagName, b.className.toString(), b.textContent]);
        // what else the typesetter set stays as it was
        const noOffset = /^(?:bottom|left|right):-?0(?:\.0+)?(?:em)?$/;
        expect(declarations(a, /^(?:position|top|margin-top|margin-bottom|overflow):/).filter((d) => !noOffset.test(d)), source).toEqual(declarations(b, /^(?:position|top):/).filter((d) => !noOffset.test(d)));
        const top = /(?:^|;)top:(-?[\d.]+)em/.exec(b.getAttribute("style") ?? "");
        const style = styleOf(a);
        if (top && style.position === "static") {
          // a stack's part moved up by its top margin, given back by its bottom margin
          expect(Number(top[1]), source).toBeLessThanOrEqual(0);
          if (Number(top[1]) !== 0) expect([style["margin-top"], style["margin-bottom"]], source).toEqual([`${top[1]}em`, `${-Number(top[1])}em`]);
        }
      });
      // a part with a background is painted under the parts of its stack drawn after it, as
      // before: they keep their positions (a part in place is painted before any positioned one)
      for (const painted of after.filter((e) => !e.closest(".katex-mathml") && /background/.test(e.getAttribute("style") ?? ""))) {
        const part = painted.closest(".vlist > span");
        if (part) expect([...part.parentElement!.children].map((p) => /(?:^|;)top:/.test(p.getAttribute("style") ?? "")), source).not.toContain(false);
      }
      if (STACKED_FORMULAS.some(([s]) => s === source)) {
        // stacks alone: nothing the typesetter positions stays positioned, no strut clipped
        const moved = after.filter((e) => !e.closest(".katex-mathml") && (e.matches(".vlist, .vlist > span, .base, .katex-html, .op-symbol, .delimcenter") || /position:relative/.test(e.getAttribute("style") ?? "")) && styleOf(e).position !== "static");
        expect(moved.map((e) => e.className || e.outerHTML.slice(0, 40)), source).toEqual([]);
        expect(after.filter((e) => e.matches(".pstrut") && styleOf(e).overflow !== "visible"), source).toEqual([]);
      }
    }
  });

  it("a formula typeset before and kept is read back as the typesetter made it", () => {
    const text = "A $x^2 + \\frac{a}{b}$, $\\text{a \"quoted\" <b> & text}$ and $x^2 + \\frac{a}{b}$ again.\n\n$$\n\\begin{pmatrix}1 & 2\\\\3 & 4\\end{pmatrix}\n$$";
    forgetTypeset();
    const typeset = parseAnswer({ content: text, sources: [], streaming: false });
    const kept = parseAnswer({ content: text, sources: [], streaming: false });
    expect(kept).toEqual(typeset);
    expect(kept[0].json).toContain('"katex"');
  });

  it("an answer of formulas draws each as one element of the renderer, with the typesetter's elements within", () => {
    const text = "A $x^2$ and $\\sqrt{y}$.\n\n$$\n\\frac{a}{b}\n$$";
    const view = render(wrap(<MessageContent content={text} sources={[]} />));
    const root = drawing(view.container);
    expect(root.querySelectorAll(".katex")).toHaveLength(3);
    expect(root.querySelectorAll(".katex-display")).toHaveLength(1);
    expect(root.querySelectorAll(".katex .katex-mathml math")).toHaveLength(3);
    expect(root.querySelector("orvik-formula")).toBeNull();
    expect(root.innerHTML).toBe(oneDocument(text));
  });
});
