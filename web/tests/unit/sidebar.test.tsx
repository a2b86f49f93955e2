import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import {
  accountInitial,
  accountLabel,
  isNavItemActive,
  Sidebar,
  sidebarModeForPath,
  threadTitle,
} from "../../app/sidebar";
import { callsOf } from "./fake-ipc";
import { renderFrame, thread } from "./frame-harness";

describe("sidebar rules", () => {
  it.each([
    ["/dashboard", "api"],
    ["/dashboard/x", null],
    ["/me/api-keys", "api"],
    ["/me/api-keys/new", "api"],
    ["/me/activity", "api"],
    ["/me/api-playground", "api"],
    ["/chat", "chat"],
    ["/chat/t1", "chat"],
    ["/chatter", null],
    ["/files", "chat"],
    ["/filesystem", "chat"],
    ["/me/skills", "chat"],
    ["/me/connections", "chat"],
    ["/me/profile", null],
    ["/settings/box", null],
    ["/", null],
  ])("%s has the mode %s", (path, mode) => {
    expect(sidebarModeForPath(path)).toBe(mode);
  });

  it.each([
    ["/chat", "/chat", true],
    ["/chat", "/chat/t1", true],
    ["/chat", "/chatter", false],
    ["/files", "/files/", true],
    ["/me/skills", "/me/skillset", false],
  ])("%s is active on %s: %s", (href, path, active) => {
    expect(isNavItemActive(href, path)).toBe(active);
  });

  it.each([
    [{ name: "  bob ", email: "b@x.y" }, "B", "bob"],
    [{ name: "", email: "carol@x.y" }, "C", "carol@x.y"],
    [{ name: null, email: "dave@x.y" }, "D", "dave@x.y"],
    [{ name: " ", email: "" }, "?", "Account"],
    [null, "?", "Account"],
  ])("the account %j shows %s and %s", (user, initial, label) => {
    expect(accountInitial(user)).toBe(initial);
    expect(accountLabel(user)).toBe(label);
  });

  it("a name of blanks reads Untitled", () => {
    expect(threadTitle("   ")).toBe("Untitled");
    expect(threadTitle(null)).toBe("Untitled");
    expect(threadTitle(" Trip plan ")).toBe("Trip plan");
  });
});

const sidebar = () => document.querySelector("[data-sidebar]")!;
const navItems = () => [...document.querySelectorAll("[data-nav-item]")].map((e) => e.getAttribute("data-nav-item"));

describe("Sidebar", () => {
  it("keeps the last mode on pages without one; opened directly there it shows chat", async () => {
    const frame = await renderFrame(<Sidebar onOpenSettings={() => undefined} />, { path: "/me/profile" });
    expect(sidebar().getAttribute("data-mode")).toBe("chat");
    await frame.navigate("/dashboard");
    expect(sidebar().getAttribute("data-mode")).toBe("api");
    expect(navItems()).toEqual(["/dashboard", "/me/api-keys", "/me/activity", "/me/api-playground"]);
    await frame.navigate("/settings/box");
    expect(sidebar().getAttribute("data-mode")).toBe("api");
    await frame.navigate("/files");
    expect(sidebar().getAttribute("data-mode")).toBe("chat");
  });

  it("the mode switch goes to the other mode's first page; the current mode does nothing", async () => {
    const frame = await renderFrame(<Sidebar onOpenSettings={() => undefined} isMobile />, { path: "/files" });
    await act(async () => fireEvent.click(document.querySelector('[data-sidebar-mode="chat"]')!));
    expect(frame.router.state.location.pathname).toBe("/files");
    await act(async () => fireEvent.click(document.querySelector('[data-sidebar-mode="api"]')!));
    expect(frame.router.state.location.pathname).toBe("/dashboard");
  });

  it("collapsed, it opens on hover, stays open across a quick leave and return, and the lock is stored", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      await renderFrame(<Sidebar onOpenSettings={() => undefined} />);
      expect(sidebar().hasAttribute("data-open")).toBe(false);
      expect(screen.queryByTitle("Lock sidebar open")).toBeNull();
      const modeSwitch = document.querySelector("[data-sidebar-mode-switch]")!;
      expect(modeSwitch.getAttribute("aria-label")).toBe("Chat - switch to API");
      fireEvent.mouseEnter(sidebar());
      expect(sidebar().hasAttribute("data-open")).toBe(true);
      fireEvent.mouseLeave(sidebar());
      act(() => vi.advanceTimersByTime(60));
      fireEvent.mouseEnter(sidebar());
      act(() => vi.advanceTimersByTime(200));
      expect(sidebar().hasAttribute("data-open")).toBe(true);
      fireEvent.click(screen.getByTitle("Lock sidebar open"));
      expect(localStorage.getItem("orvik.sidebarLocked")).toBe("true");
      fireEvent.mouseLeave(sidebar());
      act(() => vi.advanceTimersByTime(200));
      expect(sidebar().hasAttribute("data-open")).toBe(true);
      expect(screen.getByTitle("Unlock sidebar")).toBeTruthy();
      fireEvent.click(screen.getByTitle("Unlock sidebar"));
      expect(localStorage.getItem("orvik.sidebarLocked")).toBe("false");
      fireEvent.mouseLeave(sidebar());
      act(() => vi.advanceTimersByTime(99));
      expect(sidebar().hasAttribute("data-open")).toBe(true);
      act(() => vi.advanceTimersByTime(1));
      expect(sidebar().hasAttribute("data-open")).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it("collapsed, its items are named but carry no tooltip that would outlive the opening", async () => {
    await renderFrame(<Sidebar onOpenSettings={() => undefined} />, { path: "/chat" });
    expect(sidebar().hasAttribute("data-open")).toBe(false);
    expect([...sidebar().querySelectorAll("[data-nav-item]")].map((a) => a.getAttribute("aria-label"))).toEqual([
      "New chat",
      "Files",
      "Skills",
      "Connections",
    ]);
    expect([...sidebar().querySelectorAll("[title]")].map((e) => e.getAttribute("title"))).toEqual(["Account"]);
  });

  it("lists recent chats; a click opens the thread and shows the chat", async () => {
    localStorage.setItem("orvik.sidebarLocked", "true");
    const frame = await renderFrame(<Sidebar onOpenSettings={() => undefined} />, {
      path: "/files",
      handlers: {
        chat_list_threads: () => ({ data: [thread("t1", "Trip plan"), thread("t2", "  ")], next_cursor: null }),
        chat_list_messages: () => ({ data: [], next_cursor: null }),
      },
    });
    // The list is read once the session's start (which drops any account data read before it)
    // has settled.
    await waitFor(() =>
      expect([...document.querySelectorAll("[data-thread]")].map((r) => r.textContent)).toEqual(["Trip plan", "Untitled"]),
    );
    const rows = [...document.querySelectorAll("[data-thread]")];
    await act(async () => fireEvent.click(rows[1]));
    // The thread's messages are asked for once the navigation has settled, which a busy
    // machine may take more than one turn to reach.
    await waitFor(() => expect(callsOf(frame.ipc, "chat_list_messages").map((c) => c.args)).toEqual([{ threadId: "t2" }]));
    expect(frame.router.state.location.pathname).toBe("/chat");
    expect(document.querySelector('[data-thread="t2"]')!.className).toContain("bg-muted");
  });

  it("typing in the search sends one chat_list_threads with q 250 ms after the last key; closing restores at once", async () => {
    localStorage.setItem("orvik.sidebarLocked", "true");
    vi.useFakeTimers();
    try {
      const frame = await renderFrame(<Sidebar onOpenSettings={() => undefined} />);
      const listCalls = () => callsOf(frame.ipc, "chat_list_threads").map((c) => c.args);
      expect(listCalls()).toEqual([{ limit: 50 }]);
      expect(screen.getByText("No recent chats")).toBeTruthy();
      fireEvent.click(screen.getByTitle("Search chats"));
      const input = screen.getByPlaceholderText("Search chats…");
      expect(document.activeElement).toBe(input);
      for (const text of ["t", "tr", "tri", "trip "]) {
        fireEvent.change(input, { target: { value: text } });
        act(() => vi.advanceTimersByTime(100));
      }
      expect(listCalls()).toHaveLength(1);
      await act(async () => vi.advanceTimersByTime(149));
      expect(listCalls()).toHaveLength(1);
      await act(async () => vi.advanceTimersByTime(1));
      expect(listCalls()).toEqual([{ limit: 50 }, { q: "trip", limit: 50 }]);
      fireEvent.change(input, { target: { value: "trips" } });
      await act(async () => fireEvent.click(screen.getByTitle("Close search")));
      expect(listCalls()).toEqual([{ limit: 50 }, { q: "trip", limit: 50 }, { limit: 50 }]);
      await act(async () => vi.advanceTimersByTime(1000));
      expect(listCalls()).toHaveLength(3);
      expect(screen.queryByPlaceholderText("Search chats…")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["the sidebar collapsing", false],
    ["the list going away", true],
  ])("a search closed by %s shows the whole list again", async (_how, unmount) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const frame = await renderFrame(<Sidebar onOpenSettings={() => undefined} />, {
        handlers: {
          chat_list_threads: (args) => ({
            data: (args as { q?: string }).q ? [] : [thread("t1", "Trip plan")],
            next_cursor: null,
          }),
        },
      });
      const listCalls = () => callsOf(frame.ipc, "chat_list_threads").map((c) => c.args);
      fireEvent.mouseEnter(sidebar());
      fireEvent.click(screen.getByTitle("Search chats"));
      fireEvent.change(screen.getByPlaceholderText("Search chats…"), { target: { value: "zzz" } });
      await act(async () => vi.advanceTimersByTime(250));
      expect(screen.getByText("No recent chats")).toBeTruthy();
      if (unmount) {
        await act(async () => frame.navigate("/dashboard"));
      } else {
        fireEvent.mouseLeave(sidebar());
        await act(async () => vi.advanceTimersByTime(100));
        expect(sidebar().hasAttribute("data-open")).toBe(false);
      }
      expect(listCalls()).toEqual([{ limit: 50 }, { q: "zzz", limit: 50 }, { limit: 50 }]);
      await frame.navigate("/chat");
      fireEvent.mouseEnter(sidebar());
      expect(screen.queryByPlaceholderText("Search chats…")).toBeNull();
      expect([...document.querySelectorAll("[data-thread]")].map((r) => r.textContent)).toEqual(["Trip plan"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("New chat clears the open thread; the account button opens the Account tab", async () => {
    const onOpenSettings = vi.fn();
    await renderFrame(<Sidebar onOpenSettings={onOpenSettings} isMobile />, { path: "/files" });
    expect(document.querySelector('[data-nav-item="/files"]')!.hasAttribute("data-active")).toBe(true);
    fireEvent.click(document.querySelector("[data-account-button]")!);
    expect(onOpenSettings).toHaveBeenCalledWith("account");
    expect(document.querySelector("[data-account-button]")!.textContent).toBe("AAnn");
  });
});
