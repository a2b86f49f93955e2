import { describe, expect, it, onTestFinished, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { MessageBubble, WaitingText } from "../../chat/message-bubble";
import { forgetDrawnBlocks, keptDrawnNodes, MessageContent } from "../../chat/markdown/answer";
import { forgetParsed, FRAME_BUDGET_MS, markdownIdle, setDrawBudget, SLOW_FRAME_MS } from "../../chat/markdown/frames";
import { estimateRow, MessageList, TAKE_DOWN_NODES } from "../../chat/message-list";
import { wideTable } from "../hostile-answers.mjs";
import type { ChatMessage, ToolCall } from "../../chat/messages";
import { SourcesPanel, ToolActivity } from "../../chat/tool-activity";
import { createQueryClient } from "../../shell/command";
import { installChatBox, settle } from "./chat-fake-box";
import { framesAtGivenTimes } from "./frame-clock";

const slot = (name: string, root: ParentNode = document) => root.querySelector(`[data-slot="${name}"]`) as HTMLElement | null;
const slots = (name: string) => [...document.querySelectorAll(`[data-slot="${name}"]`)] as HTMLElement[];
const wrap = (node: ReactNode) => render(<QueryClientProvider client={createQueryClient()}>{node}</QueryClientProvider>);

const userMsg = (content: string, more: Partial<ChatMessage> = {}): ChatMessage => ({
  id: `u-${content}`,
  role: "user",
  content,
  isStreaming: false,
  ...more,
});
const answer = (content: string, more: Partial<ChatMessage> = {}): ChatMessage => ({
  id: `a-${content}`,
  role: "assistant",
  content,
  isStreaming: false,
  ...more,
});

describe("MessageList and MessageBubble", () => {
  it("an empty list asks to start; the new-chat button only with its handler", () => {
    const { rerender } = wrap(<MessageList messages={[]} activeThreadId={null} />);
    expect(document.body.textContent).toContain("Start a conversation");
    expect(document.body.textContent).toContain("Type a message below to begin, or start a fresh thread.");
    expect(screen.queryByText("New chat")).toBeNull();
    const onNewChat = vi.fn();
    rerender(
      <QueryClientProvider client={createQueryClient()}>
        <MessageList messages={[]} activeThreadId={null} onNewChat={onNewChat} />
      </QueryClientProvider>,
    );
    fireEvent.click(screen.getByText("New chat"));
    expect(onNewChat).toHaveBeenCalled();
  });

  it("a files-only user message shows only its chips; an unknown upload is named by its id", async () => {
    installChatBox({
      chat_uploads_list: () => ({ data: [{ id: "f1", filename: "report.pdf" }], quota: null }),
    });
    wrap(
      <>
        <MessageBubble message={userMsg("(attached files)", { attachmentIds: ["f1", "0123456789abcdef"] })} />
        <MessageBubble message={userMsg("(attached files)", { id: "plain" })} />
        <MessageBubble message={userMsg("Read these", { id: "named", attachmentNames: ["a.txt"] })} />
      </>,
    );
    await settle();
    expect(slots("upload-chip").map((c) => c.textContent)).toEqual(["report.pdf", "attachment-01234567"]);
    const [chipsOnly, plain, named] = slots("message-bubble");
    expect(slot("message-text", chipsOnly)).toBeNull();
    expect(slot("message-text", plain)?.textContent).toBe("(attached files)");
    expect(slot("local-file-chip", named)?.textContent).toBe("a.txt");
    expect(slot("message-text", named)?.textContent).toBe("Read these");
  });

  it("a streaming answer with nothing yet waits; reasoning replaces the waiting text", () => {
    const { rerender } = wrap(<MessageBubble message={answer("", { isStreaming: true })} />);
    expect(slot("waiting-text")?.textContent).toBe("Processing your request...");
    expect(slot("assistant-avatar")?.className).toContain("animate-pulse");
    rerender(
      <QueryClientProvider client={createQueryClient()}>
        <MessageBubble message={answer("", { isStreaming: true, reasoningContent: "Hmm" })} />
      </QueryClientProvider>,
    );
    expect(slot("waiting-text")).toBeNull();
    expect(screen.getByText("Thinking…")).toBeTruthy();
    expect(slot("reasoning-text")).toBeNull();
    fireEvent.click(screen.getByText("Thinking…"));
    expect(slot("reasoning-text")?.textContent).toBe("Hmm");
  });

  it("the waiting text changes every 2.2 s with a fade", () => {
    vi.useFakeTimers();
    try {
      render(<WaitingText />);
      const text = () => slot("waiting-text")!;
      act(() => vi.advanceTimersByTime(2200));
      expect(text().className).toContain("opacity-0");
      act(() => vi.advanceTimersByTime(300));
      expect([text().textContent, text().className.includes("opacity-100")]).toEqual(["Analysing your question...", true]);
      act(() => vi.advanceTimersByTime(2500 * 2));
      expect(text().textContent).toBe("Processing your request...");
    } finally {
      vi.useRealTimers();
    }
  });

  it("a finished answer can be copied and regenerated", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    const onRegenerate = vi.fn();
    wrap(
      <MessageList
        messages={[userMsg("q"), answer("The answer.")]}
        activeThreadId="t1"
        onRegenerate={onRegenerate}
      />,
    );
    fireEvent.click(screen.getByLabelText("Copy message"));
    await settle();
    expect(writeText).toHaveBeenCalledWith("The answer.");
    fireEvent.click(screen.getByLabelText("Regenerate"));
    expect(onRegenerate).toHaveBeenCalledWith("a-The answer.");
    expect(screen.getAllByLabelText("Regenerate")).toHaveLength(1); // user messages get none
  });

  // A streaming answer in a list 500 px high over `view.height` px of content (2000), scrolled
  // to `view.top`; `grow` streams more of the answer.
  function streamingList() {
    const messages = [userMsg("q"), answer("first", { isStreaming: true })];
    const { rerender, unmount } = wrap(<MessageList messages={messages} activeThreadId="t1" isStreaming />);
    const list = slot("message-list")!;
    const view = { top: 0, height: 2000 };
    Object.defineProperty(list, "scrollHeight", { configurable: true, get: () => view.height });
    Object.defineProperty(list, "clientHeight", { configurable: true, get: () => 500 });
    Object.defineProperty(list, "scrollTop", {
      configurable: true,
      get: () => view.top,
      set: (v: number) => (view.top = Math.max(0, Math.min(v, view.height - 500))),
    });
    const grow = (content: string) =>
      rerender(
        <QueryClientProvider client={createQueryClient()}>
          <MessageList messages={[messages[0], answer(content, { id: "a-first", isStreaming: true })]} activeThreadId="t1" isStreaming />
        </QueryClientProvider>,
      );
    return { list, view, grow, unmount };
  }

  it("keeps to the bottom until the user scrolls up, and again once back near the bottom", () => {
    const { list, view, grow } = streamingList();
    grow("first and more");
    expect(view.top).toBe(1500);
    fireEvent.wheel(list, { deltaY: -100 });
    view.top = 900;
    fireEvent.scroll(list);
    grow("first and more and more");
    expect(view.top).toBe(900);
    view.top = 1450; // back within 80 px of the bottom
    fireEvent.scroll(list);
    grow("first and more and more and more");
    expect(view.top).toBe(1500);
  });

  it("a scroll up is the user's only with a press or a key in the list: the browser's own keeps following", () => {
    type Move = (list: HTMLElement, to: (top: number) => void, short: (on: boolean) => void) => void;
    const cases: [string, Move, boolean][] = [
      // a row drawn smaller than its guess shortens the list, the view is kept within it, and
      // another row drawn larger lengthens it again before the scroll is reported
      ["the list shorter for a moment", (_list, to, short) => (short(true), to(1100), short(false)), true],
      ["the scroll bar dragged", (list, to) => (fireEvent.pointerDown(list), to(900)), false],
      ["a selection dragged past the top", (list, to) => (fireEvent.pointerDown(list.querySelector("p") ?? list), to(900)), false],
      ["an arrow key in the list", (list, to) => (fireEvent.keyDown(list, { key: "ArrowUp" }), to(900)), false],
      ["a key in a field elsewhere", (_list, to) => (fireEvent.keyDown(document.body.appendChild(document.createElement("input")), { key: "ArrowUp" }), to(900)), true],
    ];
    for (const [what, move, follows] of cases) {
      const { list, view, grow, unmount } = streamingList();
      grow("first and more");
      expect(view.top).toBe(1500);
      move(
        list,
        (to) => (view.top = to),
        (on) => (view.height = on ? 1600 : 2000),
      );
      fireEvent.scroll(list);
      fireEvent.pointerUp(window);
      grow("first and more and more");
      expect([what, view.top, list.dataset.following]).toEqual([what, follows ? 1500 : 900, String(follows)]);
      unmount();
      document.body.innerHTML = "";
    }
  });
});

describe("what the page keeps of a thread left", () => {
  const thread = (id: string, n: number) =>
    Array.from({ length: n }, (_, i) => [
      userMsg(`${id} question ${i}`),
      answer(`## ${id} answer ${i}\n\n- **one** and \`two\`\n- [three](https://example.org/${i})\n\n| a | b |\n|---|---|\n| ${i} | ${id} |`),
    ]).flat();
  const list = (id: string | null, messages: ChatMessage[]) => (
    <QueryClientProvider client={createQueryClient()}>
      <MessageList messages={messages} activeThreadId={id} />
    </QueryClientProvider>
  );

  it("the drawings of a thread's answers go when another thread opens or the list closes; those of the thread shown stay", () => {
    setDrawBudget(Infinity);
    onTestFinished(() => setDrawBudget(FRAME_BUDGET_MS));
    forgetParsed();
    forgetDrawnBlocks();
    const small = thread("t-b", 2);
    // what the second thread's answers keep, opened alone
    const alone = render(list("t-b", small));
    expect(slots("markdown").length).toBe(2);
    const ofSmall = keptDrawnNodes();
    expect(ofSmall).toBeGreaterThan(0);
    alone.unmount();
    expect(keptDrawnNodes()).toBe(0);

    const { rerender, unmount } = render(list("t-a", thread("t-a", 20)));
    expect(shownAnswers().length).toBe(20);
    expect(keptDrawnNodes()).toBeGreaterThan(5 * ofSmall);
    rerender(list("t-b", small));
    expect(shownAnswers().length).toBe(2);
    expect(keptDrawnNodes()).toBe(ofSmall);
    // an empty chat in its place
    rerender(list(null, []));
    expect(keptDrawnNodes()).toBe(0);
    unmount();
  });

  // the answers in view, not those of a list left and still being taken down
  const shownAnswers = () => slots("markdown").filter((el) => !el.closest('[data-slot="message-list-left"]'));
  // Frames and timers run when the test says, at a still clock with a small frame budget; nothing
  // kept from an earlier test. Gives the step to the next frame.
  const onHeldClock = () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8);
    onTestFinished(() => {
      vi.useRealTimers();
      vi.restoreAllMocks();
      setDrawBudget(FRAME_BUDGET_MS);
    });
    forgetParsed();
    forgetDrawnBlocks();
    return () => act(async () => vi.advanceTimersToNextFrame());
  };
  const nodesIn = (root: Node | null) => {
    if (!root) return 0;
    const walker = document.createTreeWalker(root);
    let n = 1;
    while (walker.nextNode()) n += 1;
    return n;
  };

  // one answer, one row of its list, holding far more than a frame's share of nodes
  // (past the answer's typeset formulas, the rest are shown as their source)
  const formulaTable = [`|${"x|".repeat(64)}`, `|${"-|".repeat(64)}`, ...Array.from({ length: 60 }, () => `|${Array.from({ length: 64 }, () => "$x$").join("|")}|`)].join("\n");
  const formulas = Array.from({ length: 12 }, (_, p) => Array.from({ length: 10 }, (_, i) => `$x_{${p}} + \\frac{${i}}{y}$`).join(" and ")).join("\n\n");
  it.each([
    { what: "a large table", text: wideTable(64, 200), drawn: () => expect(document.querySelectorAll("tbody tr")).toHaveLength(200) },
    { what: "an answer of 120 formulas", text: formulas, drawn: () => expect(document.querySelectorAll(".katex")).toHaveLength(120) },
    { what: "a large table of formulas", text: formulaTable, drawn: () => expect(document.querySelectorAll("tbody .katex")).toHaveLength(1000) },
  ])("$what left is taken down unseen over frames, each within the frame's share of nodes; the next thread or an empty chat shows at once", async ({ text, drawn }) => {
    const frame = onHeldClock();
    const table = [userMsg("the table"), answer(text)];
    const { rerender, unmount } = render(list("t-table", table));
    for (let i = 0; i < 500 && !markdownIdle(); i++) await frame();
    drawn();

    for (const next of [{ id: "t-b", messages: thread("t-b", 1) }, { id: null, messages: [] }]) {
      rerender(list("t-table", table));
      for (let i = 0; i < 500 && !markdownIdle(); i++) await frame();
      rerender(list(next.id, next.messages));
      // the next list is there at once, the one left out of sight until it goes
      expect(shownAnswers().length).toBe(next.messages.length / 2);
      expect(!!slot("message-list-empty")).toBe(next.id === null);
      const left = slot("message-list-left")!;
      expect(left.getAttribute("aria-hidden")).toBe("true");
      expect([left.style.position, left.style.transform, left.style.clipPath]).toEqual(["absolute", "scale(0)", "inset(50%)"]);
      expect(markdownIdle()).toBe(false);
      const seen = [nodesIn(left)];
      expect(seen[0]).toBeGreaterThan(TAKE_DOWN_NODES);
      for (let i = 0; i < 100 && slot("message-list-left"); i++) {
        await frame();
        seen.push(nodesIn(slot("message-list-left")));
      }
      expect(seen.at(-1)).toBe(0);
      expect(seen.length).toBeGreaterThan(2);
      for (let i = 1; i < seen.length; i++) expect([i, seen[i - 1] - seen[i] <= TAKE_DOWN_NODES]).toEqual([i, true]);
      expect(markdownIdle()).toBe(true);
      expect(shownAnswers().length).toBe(next.messages.length / 2);
    }
    unmount();
  });

  it("a list left is taken down at the pace the engine keeps: fewer nodes a frame while taking them out takes it long", async () => {
    // frames come when the test says, each as late as the engine took over what the frame
    // before took out (its time in proportion to those nodes)
    const nextFrame = framesAtGivenTimes();
    vi.spyOn(performance, "now").mockReturnValue(0);
    setDrawBudget(8, TAKE_DOWN_NODES, true);
    onTestFinished(() => {
      vi.unstubAllGlobals();
      vi.restoreAllMocks();
      setDrawBudget(FRAME_BUDGET_MS);
    });
    forgetParsed();
    forgetDrawnBlocks();
    let at = 0;
    let taking = 0;
    const took: number[] = [];
    const frame = async (msPerNode = 0) => {
      await nextFrame(at);
      const t = 16 + taking * msPerNode;
      took.push(t);
      at += t;
    };
    const table = [userMsg("the table"), answer(wideTable(64, 200))];
    const { rerender, unmount } = render(list("t-table", table));
    for (let i = 0; i < 500 && !markdownIdle(); i++) await frame();
    took.length = 0;
    rerender(list(null, []));
    let before = nodesIn(slot("message-list-left"));
    expect(before).toBeGreaterThan(5 * TAKE_DOWN_NODES);
    // a frame's share of nodes takes the engine 400 ms to take out
    for (let i = 0; i < 500 && slot("message-list-left"); i++) {
      await frame(0.1);
      const now = nodesIn(slot("message-list-left"));
      taking = before - now;
      before = now;
    }
    expect(slot("message-list-left")).toBeNull();
    expect(Math.max(...took)).toBeGreaterThan(SLOW_FRAME_MS);
    for (const t of took.slice(4)) expect(t).toBeLessThanOrEqual(SLOW_FRAME_MS);
    expect(markdownIdle()).toBe(true);
    unmount();
  });

  it("a table left while it still grows grows no more: its list is taken down from the rows it had, and the page is idle once it is gone", async () => {
    const frame = onHeldClock();
    const { rerender, unmount } = render(list("t-table", [userMsg("the table"), answer(wideTable(64, 400))]));
    for (let i = 0; i < 200 && document.querySelectorAll("tbody tr").length < 40; i++) await frame();
    const drawn = document.querySelectorAll("tbody tr").length;
    expect(drawn).toBeGreaterThanOrEqual(40);
    expect(drawn).toBeLessThan(400);
    expect(markdownIdle()).toBe(false);

    rerender(list("t-b", [userMsg("another"), answer("Another thread's answer.")]));
    const left = slot("message-list-left")!;
    expect(left.querySelectorAll("tbody tr")).toHaveLength(drawn);
    // every row added to the list left from now on
    let added = 0;
    const observer = new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes) if (n instanceof Element) added += (n.tagName === "TR" ? 1 : 0) + n.getElementsByTagName("tr").length;
    });
    observer.observe(left, { childList: true, subtree: true });
    const rows = [drawn];
    for (let i = 0; i < 200 && slot("message-list-left"); i++) {
      await frame();
      rows.push(slot("message-list-left")?.querySelectorAll("tbody tr").length ?? 0);
    }
    observer.disconnect();
    expect(added).toBe(0);
    expect(rows.at(-1)).toBe(0);
    for (let i = 1; i < rows.length; i++) expect([i, rows[i] <= rows[i - 1]]).toEqual([i, true]);
    expect(markdownIdle()).toBe(true);
    expect(slot("message-content")?.textContent).toBe("Another thread's answer.");
    unmount();
  });
});

describe("a long thread", () => {
  // A list 700 px high at the top of the window whose rows are 100 px high, 24 px apart, below
  // 24 px of padding; scrolled where the test says. Frames run when the test says.
  const ROW = 100;
  const GAP = 24;
  /** A stand-in ResizeObserver: what each one watches, and a way to report a row's new size. */
  function watchedSizes() {
    const observers: { cb: ResizeObserverCallback; targets: Set<Element> }[] = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        entry: { cb: ResizeObserverCallback; targets: Set<Element> };
        constructor(cb: ResizeObserverCallback) {
          this.entry = { cb, targets: new Set() };
          observers.push(this.entry);
        }
        observe(el: Element) {
          this.entry.targets.add(el);
        }
        unobserve(el: Element) {
          this.entry.targets.delete(el);
        }
        disconnect() {
          this.entry.targets.clear();
        }
      },
    );
    /** Reports through the observer that watches `row` (one for all rows). */
    const reporter = (row: Element) => {
      const observer = observers.find((o) => o.targets.has(row))!;
      return (i: number, height: number) =>
        act(() => observer.cb([{ target: rows()[i], borderBoxSize: [{ blockSize: height, inlineSize: 800 }] } as unknown as ResizeObserverEntry], {} as ResizeObserver));
    };
    return Object.assign(observers, { reporter });
  }

  /**
   * `heights`: a row with a height of its own (a waiting row, or one drawn that stands at it)
   * is laid out at that height, and a drawn row's bubble at the row's drawn height.
   */
  function laidOut(run: (scroll: { top: number }, frame: () => void, sizes: Map<number, number>) => void, { heights = false } = {}) {
    const proto = HTMLElement.prototype;
    const keys = ["clientHeight", "scrollHeight", "scrollTop", "getBoundingClientRect"] as const;
    const saved = keys.map((k) => [k, Object.getOwnPropertyDescriptor(proto, k)] as const);
    const scroll = { top: 0 };
    const isList = (el: HTMLElement) => el.getAttribute("data-slot") === "message-list";
    const isRow = (el: HTMLElement) => el.getAttribute("data-slot") === "message-row";
    const isBubble = (el: HTMLElement) => el.getAttribute("data-slot") === "message-bubble";
    const rect = (top: number, height: number) => ({ top, bottom: top + height, height, left: 0, right: 800, width: 800, x: 0, y: top }) as DOMRect;
    // a row's height: ROW, unless the test gave it another for when it is drawn
    const sizes = new Map<number, number>();
    const rows = () => [...document.querySelectorAll('[data-slot="message-row"]')] as HTMLElement[];
    const drawnHeight = (i: number) => sizes.get(i) ?? ROW;
    const height = (i: number, row = rows()[i]) => {
      if (heights && row?.style.height) return parseFloat(row.style.height);
      return row?.dataset.drawn === "true" ? drawnHeight(i) : ROW;
    };
    const rowTop = (i: number) => {
      if (heights) {
        const all = rows();
        let top = GAP;
        for (let j = 0; j < i; j++) top += height(j, all[j]) + GAP;
        return top;
      }
      let top = GAP + i * (ROW + GAP);
      const all = sizes.size ? rows() : [];
      for (const j of sizes.keys()) if (j < i) top += height(j, all[j]) - ROW;
      return top;
    };
    const total = () => rowTop(rows().length) + 16 + GAP;
    Object.defineProperty(proto, "clientHeight", { configurable: true, get() { return isList(this) ? 700 : 0; } });
    Object.defineProperty(proto, "scrollHeight", { configurable: true, get() { return isList(this) ? total() : 0; } });
    Object.defineProperty(proto, "scrollTop", {
      configurable: true,
      get() { return isList(this) ? scroll.top : 0; },
      set(v: number) {
        if (isList(this)) scroll.top = Math.max(0, Math.min(v, total() - 700));
      },
    });
    Object.defineProperty(proto, "getBoundingClientRect", {
      configurable: true,
      value(this: HTMLElement) {
        if (isList(this)) return rect(0, 700);
        if (isRow(this)) {
          const i = Number(this.dataset.messageId!.split(" ")[1]);
          return rect(rowTop(i) - scroll.top, height(i, this));
        }
        const row = isBubble(this) ? this.closest<HTMLElement>('[data-slot="message-row"]') : null;
        if (heights && row) {
          const i = Number(row.dataset.messageId!.split(" ")[1]);
          return rect(rowTop(i) - scroll.top, drawnHeight(i));
        }
        return rect(0, 0);
      },
    });
    // The test's clock: a frame is 16 ms later than the one before, and no time passes inside
    // one, so what a frame draws depends on its budgets of rows and nodes, not on the machine.
    let now = performance.now();
    vi.spyOn(performance, "now").mockImplementation(() => now);
    const frames = new Map<number, FrameRequestCallback>();
    let nextFrame = 1;
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => {
      frames.set(nextFrame, cb);
      return nextFrame++;
    });
    vi.spyOn(window, "cancelAnimationFrame").mockImplementation((id) => void frames.delete(id));
    const frame = () =>
      act(() => {
        now += 16;
        const due = [...frames.values()];
        frames.clear();
        for (const cb of due) cb(now);
      });
    try {
      run(scroll, frame, sizes);
    } finally {
      for (const [k, d] of saved) {
        if (d) Object.defineProperty(proto, k, d);
        else delete (proto as unknown as Record<string, unknown>)[k];
      }
    }
  }
  const many = Array.from({ length: 1000 }, (_, i) =>
    i % 2 ? answer(`reply ${i}`, { reasoningContent: `thought ${i}` }) : userMsg(`question ${i}`),
  );
  const rows = () => slots("message-row");
  const drawn = () => rows().flatMap((r, i) => (r.dataset.drawn === "true" ? [i] : []));
  /** The drawn rows are one run of rows. */
  const oneRun = (xs: number[]) => xs.every((x, i) => i === 0 || x === xs[i - 1] + 1);

  it("mounts every row; draws the rows in view before the first paint, which draws no more, and the rest from the view outward, a frame at a time", () => {
    laidOut((scroll, frame) => {
      wrap(<MessageList messages={many.slice(0, 200)} activeThreadId="t-long" />);
      const list = slot("message-list")!;
      expect(rows()).toHaveLength(200);
      expect(scroll.top).toBe(list.scrollHeight - 700);
      // the last six rows are in view (700 px of 124 px rows): they are drawn; the others wait,
      // empty, and the next frames draw those nearest first
      expect(drawn()).toEqual([194, 195, 196, 197, 198, 199]);
      expect(slot("message-bubble", rows()[100])).toBeNull();
      expect(rows()[199].textContent).toContain("reply 199");
      // the first frame paints them and draws no more; the frames after it draw around them
      frame();
      expect(drawn()).toEqual([194, 195, 196, 197, 198, 199]);
      frame();
      frame();
      const near = drawn();
      expect(near.length).toBeGreaterThan(6);
      expect(oneRun(near) && near.at(-1) === 199 && near[0] <= 189).toBe(true);

      // dragged to the top by the scroll bar while rows still wait: the next frame draws there
      act(() => {
        fireEvent.pointerDown(list);
        list.scrollTop = 0;
        fireEvent.scroll(list);
        fireEvent.pointerUp(window);
      });
      frame();
      expect(drawn().slice(0, 6)).toEqual([0, 1, 2, 3, 4, 5]);
      for (let i = 0; i < 200 && list.dataset.waiting !== "0"; i++) frame();
      expect(drawn()).toHaveLength(200);
      expect(rows()[0].textContent).toContain("question 0");
      expect(scroll.top).toBe(0);
    });
  });

  it("a thread opened shows the answers in view whole in its first frame, however little time a frame gives; later frames keep to it", () => {
    setDrawBudget(0);
    try {
      laidOut((_scroll, frame) => {
        const texts = Array.from({ length: 200 }, (_, i) => (i % 2 ? answer(`**reply** ${i}\n\n- one\n- two\n\n| a |\n|---|\n| ${i} |`) : userMsg(`question ${i}`)));
        wrap(<MessageList messages={texts} activeThreadId="t-whole" />);
        const inView = rows().slice(194);
        expect(inView.every((r) => r.dataset.drawn === "true" && !r.querySelector('[data-slot="markdown-pending"]'))).toBe(true);
        expect(inView.at(-1)!.querySelector("table td")?.textContent).toBe("199");
        // rows drawn in the frames after wait for the frame's time like any answer
        frame();
        frame();
        expect(slots("markdown-pending").length).toBeGreaterThan(0);
      });
    } finally {
      setDrawBudget(FRAME_BUDGET_MS);
    }
  });

  /** A copy of the whole page, as select all and copy make it: what the browser does before it reads the text. */
  const copyAll = () =>
    act(() => {
      getSelection()!.selectAllChildren(document.body);
      document.dispatchEvent(new Event("copy", { bubbles: true }));
    });

  it("a copy before every row is drawn whole takes every message: such rows hold their text unseen until their answers are drawn whole", () => {
    forgetParsed();
    setDrawBudget(0); // every answer drawn after the first frame waits a frame for each block
    onTestFinished(() => setDrawBudget(FRAME_BUDGET_MS));
    laidOut((_scroll, frame) => {
      const texts = Array.from({ length: 90 }, (_, i) => (i % 2 ? answer(`**reply** ${i}\n\n- one\n- two`) : userMsg(`question ${i}`)));
      wrap(<MessageList messages={texts} activeThreadId="t-held" />);
      const held = (row: HTMLElement) => slot("row-text", row)?.textContent ?? null;
      const shows = (row: HTMLElement) => slot("message-bubble", row)?.textContent ?? null;
      const holding = () => rows().flatMap((r, i) => (held(r) !== null ? [i] : []));
      // no row holds anything before a copy: the first frame lays out the rows in view alone
      expect(holding()).toEqual([]);
      frame();
      frame();
      copyAll();
      // the rows in view show their answers whole, and nothing else; every other row holds its text
      expect(rows().slice(84).map(held)).toEqual(Array(6).fill(null));
      expect(shows(rows()[89])).toContain("reply 89");
      // every row has its text: held, or shown whole
      const whole = (r: HTMLElement, i: number) => r.dataset.drawn === "true" && !r.querySelector('[data-slot="markdown-pending"]') && !!shows(r)?.includes(`${i % 2 ? "reply" : "question"} ${i}`);
      expect(rows().every((r, i) => held(r) === texts[i].content || (held(r) === null && whole(r, i)))).toBe(true);
      const waiting = rows().filter((r) => r.dataset.drawn === "false");
      expect(waiting.length).toBeGreaterThan(30);
      expect(waiting.every((r) => r.dataset.holding === "true" && !slot("message-bubble", r))).toBe(true);
      // rows drawn while their answers still draw: still holding, what is drawn of them out of a selection
      let drawing = 0;
      for (let i = 0; i < 2000 && holding().length; i++) {
        frame();
        if (i > 20) continue;
        for (const [j, r] of rows().entries()) {
          if (r.dataset.drawn === "true" && !r.querySelector('[data-slot="markdown-pending"]')) continue;
          drawing += r.dataset.drawn === "true" ? 1 : 0;
          expect([j, held(r), r.dataset.holding]).toEqual([j, texts[j].content, "true"]);
        }
      }
      expect(drawing).toBeGreaterThan(0);
      expect(holding()).toEqual([]);
      expect(rows().every((r, i) => r.dataset.holding === undefined && shows(r)?.includes(`${i % 2 ? "reply" : "question"} ${i}`))).toBe(true);
    });
  });

  it("an answer that still streams in a thread opened holds no text of its own: it is selectable as it grows", () => {
    forgetParsed();
    setDrawBudget(0, 10); // its blocks drawn over frames, even in the first
    onTestFinished(() => setDrawBudget(FRAME_BUDGET_MS));
    laidOut(() => {
      const long = "A long answer that goes on.\n\n".repeat(50);
      const texts = [...many.slice(0, 59), answer(long, { id: "a-live", isStreaming: true })];
      wrap(<MessageList messages={texts} activeThreadId="t-live" isStreaming />);
      copyAll();
      const last = rows()[59];
      expect(last.querySelector('[data-slot="markdown-pending"]')).not.toBeNull();
      expect([last.dataset.drawn, slot("row-text", last), last.dataset.holding]).toEqual(["true", null, undefined]);
      expect(slot("row-text", rows()[10])?.textContent).toBe("question 10");
    });
  });

  it("a row keeps what it holds while the view moves away and back: an opened section stays open", () => {
    laidOut((scroll, frame) => {
      wrap(<MessageList messages={many.slice(0, 200)} activeThreadId="t-long" />);
      const list = slot("message-list")!;
      const last = rows()[199];
      fireEvent.click(screen.getByText("Thinking", { selector: `[data-message-id="a-reply 199"] button` }));
      expect(slot("reasoning-text", last)?.textContent).toBe("thought 199");
      fireEvent.wheel(list, { deltaY: -100 });
      act(() => {
        list.scrollTop = 0;
        fireEvent.scroll(list);
      });
      for (let i = 0; i < 200 && list.dataset.waiting !== "0"; i++) frame();
      expect(list.dataset.waiting).toBe("0");
      act(() => {
        list.scrollTop = list.scrollHeight;
        fireEvent.scroll(list);
      });
      expect(rows()[199]).toBe(last);
      expect(slot("reasoning-text", last)?.textContent).toBe("thought 199");
      expect(scroll.top).toBe(list.scrollHeight - 700);
    });
  });

  it("while the user reads, the view holds the row at its top line where it is: only rows above that change size move the view", () => {
    const observers = watchedSizes();
    laidOut((scroll, _frame, sizes) => {
      wrap(<MessageList messages={many.slice(0, 30)} activeThreadId="t-some" />);
      const list = slot("message-list")!;
      // the column's size changed: what its observer reports
      const relaid = () => act(() => observers.forEach((o) => o.cb([], {} as ResizeObserver)));
      fireEvent.wheel(list, { deltaY: -100 });
      act(() => {
        list.scrollTop = 1300; // row 10 (1264 to 1364) crosses the view's top line
        fireEvent.scroll(list);
      });
      const steps: [string, number, number, number][] = [
        ["a row above grows", 3, ROW + 200, 1500],
        ["the row at the top line grows at its end", 10, ROW + 300, 1500],
        ["a row in view grows", 12, ROW + 300, 1500],
        ["the row above shrinks back", 3, ROW, 1300],
        ["the row at the top line shrinks", 10, ROW + 40, 1300],
      ];
      for (const [what, row, height, top] of steps) {
        sizes.set(row, height);
        relaid();
        expect([what, scroll.top]).toEqual([what, top]);
      }
      act(() => {
        list.scrollTop = list.scrollHeight;
        fireEvent.scroll(list);
      });
      expect(list.dataset.following).toBe("true");
      sizes.set(3, ROW + 500); // following the bottom: the bottom stays in view
      relaid();
      expect(scroll.top).toBe(list.scrollHeight - 700);
    });
    vi.unstubAllGlobals();
  });

  it("a row drawn in a later frame above the view, larger than it stood in, moves the view by what it grew; rows drawn below it do not", () => {
    // the answers draw whole: the rows alone are drawn over frames
    setDrawBudget(Infinity);
    onTestFinished(() => setDrawBudget(FRAME_BUDGET_MS));
    laidOut((scroll, frame, sizes) => {
      wrap(<MessageList messages={many.slice(0, 60)} activeThreadId="t-late" />);
      const list = slot("message-list")!;
      fireEvent.wheel(list, { deltaY: -100 });
      act(() => {
        list.scrollTop = 1300; // rows 10 to 15 in view
        fireEvent.scroll(list);
      });
      for (let i = 2; i < 30; i++) if (i < 10 || i > 15) sizes.set(i, ROW + 10);
      frame();
      frame();
      expect([10, 11, 12, 13, 14, 15].map((i) => rows()[i].dataset.drawn)).toEqual(Array(6).fill("true"));
      for (let i = 0; i < 200 && list.dataset.waiting !== "0"; i++) frame();
      expect(list.dataset.waiting).toBe("0");
      // the eight rows drawn above the one at the top line are 10 px taller each
      expect(scroll.top).toBe(1380);
    });
  });

  it("rows drawn out of view above the reader move nothing in the view: the rows still waiting above them take what they grew or shrank by", () => {
    // the answers draw whole: the rows alone are drawn over frames
    setDrawBudget(Infinity);
    onTestFinished(() => setDrawBudget(FRAME_BUDGET_MS));
    const cases: [string, (i: number) => number, boolean][] = [
      ["taller than they stood in, following the bottom", (i) => estimateRow(many[i]) + 30, true],
      ["shorter than they stood in, the reader up in the thread", () => 30, false],
    ];
    for (const [what, drawnAt, following] of cases) {
      laidOut(
        (scroll, frame, sizes) => {
          for (let i = 0; i < 200; i++) sizes.set(i, drawnAt(i));
          const { unmount } = wrap(<MessageList messages={many.slice(0, 200)} activeThreadId={`t-${what}`} />);
          const list = slot("message-list")!;
          if (!following) {
            fireEvent.wheel(list, { deltaY: -100 });
            act(() => {
              list.scrollTop = list.scrollHeight - 700 - 3000;
              fireEvent.scroll(list);
            });
          }
          // the rows in view drawn
          frame();
          frame();
          const watched = rows().find((r) => r.getBoundingClientRect().bottom > 0)!;
          const at = () => [scroll.top, watched.getBoundingClientRect().top];
          const still = at();
          // while half the rows above the view still wait (they have the height to give)
          const waitingAbove = () => rows().filter((r) => r.dataset.drawn === "false" && r.getBoundingClientRect().bottom <= 0).length;
          const half = waitingAbove() / 2;
          let frames = 0;
          for (; frames < 200 && waitingAbove() > half; frames++) {
            frame();
            expect([what, frames, at()]).toEqual([what, frames, still]);
          }
          expect(frames).toBeGreaterThan(1);
          for (let i = 0; i < 200 && list.dataset.waiting !== "0"; i++) frame();
          expect(list.dataset.waiting).toBe("0");
          // drawn whole, the rows in view stand where they stood (following: at the bottom)
          expect([what, watched.getBoundingClientRect().top]).toEqual([what, still[1]]);
          if (following) expect(scroll.top).toBe(list.scrollHeight - 700);
          unmount();
        },
        { heights: true },
      );
    }
  });

  it("Home, End, Page Up and Page Down move the list at once once the reader pressed in it; not from a field", () => {
    laidOut((scroll) => {
      wrap(
        <>
          <input data-testid="field" />
          <MessageList messages={many.slice(0, 30)} activeThreadId="t-some" />
        </>,
      );
      const list = slot("message-list")!;
      const end = list.scrollHeight - 700;
      const key = (k: string, target: Element = document.body) => act(() => void fireEvent.keyDown(target, { key: k }));
      key("Home"); // the reader has not pressed in the list yet
      expect(scroll.top).toBe(end);
      fireEvent.pointerDown(rows()[29]);
      const steps: [string, number][] = [
        ["Home", 0],
        ["PageDown", 700 * 0.875],
        ["PageDown", 2 * 700 * 0.875],
        ["PageUp", 700 * 0.875],
        ["End", end],
        ["PageUp", end - 700 * 0.875],
      ];
      for (const [k, top] of steps) {
        key(k);
        expect([k, scroll.top]).toEqual([k, top]);
      }
      key("Home", screen.getByTestId("field"));
      expect(scroll.top).toBe(end - 700 * 0.875);
    });
  });

  it("keeps following the bottom as the last answer grows, and stays put once the user scrolls up", () => {
    laidOut((scroll) => {
      const grow = (content: string) => [...many.slice(0, 999), answer(content, { id: "a-live", isStreaming: true })];
      const { rerender } = wrap(<MessageList messages={grow("a")} activeThreadId="t-long" isStreaming />);
      const list = slot("message-list")!;
      const again = (content: string) =>
        rerender(
          <QueryClientProvider client={createQueryClient()}>
            <MessageList messages={grow(content)} activeThreadId="t-long" isStreaming />
          </QueryClientProvider>,
        );
      again("a b");
      expect(scroll.top).toBe(list.scrollHeight - 700);
      expect(rows()[999].textContent).toContain("a b");
      fireEvent.wheel(list, { deltaY: -100 });
      act(() => {
        list.scrollTop = 50_000;
        fireEvent.scroll(list);
      });
      again("a b c");
      expect(scroll.top).toBe(50_000);
    });
  });
});

const call = (callId: string, name: string, more: Partial<ToolCall> = {}): ToolCall => ({ callId, name, ...more });

describe("ToolActivity and SourcesPanel", () => {
  it("while streaming: the current step, and the finished ones behind a toggle", () => {
    render(
      <ToolActivity
        messageStreaming
        tools={[
          call("1", "search_web", { durationSeconds: 1.2, detail: "otters" }),
          call("2", "github__create_issue", { durationSeconds: 0.3 }),
          call("3", "read_webpages"),
        ]}
      />,
    );
    const toggle = screen.getByLabelText("Show 2 finished steps");
    expect(slot("tool-row-label")?.textContent).toBe("Reading a web page");
    expect(document.body.textContent).toContain("2 done");
    expect(document.body.textContent).toContain("1 external");
    fireEvent.click(toggle);
    expect(screen.getByLabelText("Hide finished steps")).toBeTruthy();
    expect(slots("tool-row-label").map((r) => r.textContent)).toEqual([
      "Reading a web page",
      "Searched the web for “otters”",
      "create_issue via github",
    ]);
    expect(slots("tool-row-time").map((r) => r.textContent)).toEqual(["", "1.2s", "300ms"]);
    expect(document.body.textContent).toContain("sent to github");
  });

  it("finished: a summary line, rows with blocked and unfinished calls", () => {
    render(
      <ToolActivity
        tools={[
          call("1", "search_web", { durationSeconds: 0.5 }),
          call("2", "search_web", { durationSeconds: 1 }),
          call("3", "read_webpages"),
          call("4", "read_webpages", { blocked: true }),
        ]}
      />,
    );
    const label = slot("tool-activity-label")!;
    expect(label.textContent).toBe("Ran 2 searches, read a page, 1 call blocked");
    fireEvent.click(slot("tool-activity-toggle")!);
    expect(slots("tool-row-time").map((r) => r.textContent)).toEqual(["500ms", "1.0s", "didn’t finish", "blocked"]);
  });

  it("one finished call with a detail shows its headline", () => {
    render(<ToolActivity tools={[call("1", "read_skill", { durationSeconds: 1, detail: "Budget" })]} />);
    expect(slot("tool-activity-label")?.textContent).toBe("Loaded skill Budget");
  });

  it("sources: numbered, each address once, linked only for http(s)", () => {
    render(
      <SourcesPanel
        tools={[
          call("1", "search_web", {
            sources: [
              { url: "https://www.example.org/a", title: "Otters", index: 4 },
              { url: "javascript:alert(1)", title: "Trap" },
            ],
          }),
          call("2", "search_web", { sources: [{ url: "https://www.example.org/a", title: "Again" }, { url: "http://x.test:8080/", title: "" }] }),
        ]}
      />,
    );
    expect(slot("sources-toggle")?.textContent).toBe("3 sources");
    fireEvent.click(slot("sources-toggle")!);
    const items = slots("source-item");
    expect(items.map((i) => i.textContent)).toEqual([
      "4.Ottersexample.org",
      "2.Trap", // no host to name
      "3.http://x.test:8080/x.test:8080",
    ]);
    const links = [...document.querySelectorAll("a")];
    expect(links.map((a) => [a.getAttribute("href"), a.target, a.rel])).toEqual([
      ["https://www.example.org/a", "_blank", "noopener noreferrer"],
      ["http://x.test:8080/", "_blank", "noopener noreferrer"],
    ]);
  });
});

describe("an answer's text", () => {
  it("is one Markdown document with its citations linked, streaming or not", () => {
    const sources = [{ url: "https://www.example.org/otters", title: "Otters", index: 1 }];
    const text = "Otters hold hands [1].\n\n- one\n- two";
    const { rerender } = render(<MessageContent content={text} sources={sources} streaming />);
    expect(document.querySelectorAll('[data-slot="markdown"]')).toHaveLength(1);
    expect(document.querySelector('[data-slot="citation-chip"]')?.textContent).toBe("example");
    rerender(<MessageContent content={text} sources={sources} />);
    expect(document.querySelectorAll('[data-slot="markdown"] > p, [data-slot="markdown"] > ul')).toHaveLength(2);
    expect(document.querySelectorAll("li")).toHaveLength(2);
  });
});
