import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import {
  backoffDelayMs,
  mayCheck,
  readAutoInstall,
  readUpdateCheckState,
  UpdateProvider,
  useAppUpdateState,
  UPDATE_CHECK_STATE_KEY,
} from "../../shell/update";
import { UpdateListener, UpdatePill } from "../../app/update-pill";
import { Toaster } from "../../shell/ui";
import { callsOf, installFakeIpc, type Handler } from "./fake-ipc";

const HOUR = 3_600_000;
const NOW = Date.UTC(2025, 0, 15, 12, 0, 0);
const UPDATE = { version: "0.6.0", currentVersion: "0.5.0", date: null, body: "Fixes.\nFaster start.", rawJson: {} };
const never = () => new Promise(() => undefined);

afterEach(() => {
  vi.useRealTimers();
});

describe("back-off record", () => {
  it.each([
    [null, { lastFailureAt: null, consecutiveFailures: 0 }],
    ["not json", { lastFailureAt: null, consecutiveFailures: 0 }],
    ['{"lastFailureAt":5,"consecutiveFailures":"many"}', { lastFailureAt: 5, consecutiveFailures: 0 }],
    ['{"lastFailureAt":-1,"consecutiveFailures":-2}', { lastFailureAt: null, consecutiveFailures: 0 }],
    ['{"lastFailureAt":"12","consecutiveFailures":3}', { lastFailureAt: 12, consecutiveFailures: 3 }],
    ["[1,2]", { lastFailureAt: null, consecutiveFailures: 0 }],
    ["null", { lastFailureAt: null, consecutiveFailures: 0 }],
  ])("stored %j reads as %j", (stored, expected) => {
    if (stored !== null) localStorage.setItem(UPDATE_CHECK_STATE_KEY, stored);
    expect(readUpdateCheckState()).toEqual(expected);
  });

  it("waits longer after each failure, at most a day", () => {
    expect([0, 1, 2, 3, 4, 10].map(backoffDelayMs)).toEqual([0, 900_000, HOUR, 6 * HOUR, 24 * HOUR, 24 * HOUR]);
    const three = { lastFailureAt: NOW - 5 * HOUR, consecutiveFailures: 3 };
    expect(mayCheck(three, NOW)).toBe(false);
    expect(mayCheck(three, NOW + HOUR)).toBe(true);
    expect(mayCheck({ lastFailureAt: NOW + HOUR, consecutiveFailures: 10 }, NOW)).toBe(true); // clock set back
    expect(mayCheck({ lastFailureAt: NOW - 23 * HOUR, consecutiveFailures: 10 }, NOW)).toBe(false);
  });

  it("auto-install is on unless stored exactly false", () => {
    expect(readAutoInstall()).toBe(true);
    localStorage.setItem("orvik.update.autoInstall", "False");
    expect(readAutoInstall()).toBe(true);
    localStorage.setItem("orvik.update.autoInstall", "false");
    expect(readAutoInstall()).toBe(false);
  });
});

function hook(handlers: Record<string, Handler>) {
  const ipc = installFakeIpc(handlers);
  const rendered = renderHook(() => useAppUpdateState());
  return { ipc, ...rendered };
}

describe("update checks", () => {
  it("three stored failures five hours ago skip the background check; six hours allow it", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(NOW);
    localStorage.setItem(UPDATE_CHECK_STATE_KEY, JSON.stringify({ lastFailureAt: NOW - 5 * HOUR, consecutiveFailures: 3 }));
    const first = hook({ "plugin:updater|check": () => null });
    await act(async () => undefined);
    expect(callsOf(first.ipc, "plugin:updater|check")).toHaveLength(0);
    expect(first.result.current.skippedByBackoff).toBe(true);
    expect(first.result.current.status).toBe("idle");
    first.unmount();

    vi.setSystemTime(NOW + HOUR);
    const second = hook({ "plugin:updater|check": () => null });
    await waitFor(() => expect(second.result.current.status).toBe("current"));
    expect(second.result.current.skippedByBackoff).toBe(false);
    expect(localStorage.getItem(UPDATE_CHECK_STATE_KEY)).toBe('{"lastFailureAt":null,"consecutiveFailures":0}');
  });

  it("a failed background check stays quiet, counts the failure and keeps what it found", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(NOW);
    const debug = vi.spyOn(console, "debug").mockImplementation(() => undefined);
    const { result } = hook({
      "plugin:updater|check": () => {
        throw "connection refused";
      },
    });
    await waitFor(() => expect(localStorage.getItem(UPDATE_CHECK_STATE_KEY)).not.toBeNull());
    expect(localStorage.getItem(UPDATE_CHECK_STATE_KEY)).toBe(`{"lastFailureAt":${NOW},"consecutiveFailures":1}`);
    await waitFor(() => expect(result.current.status).toBe("error"));
    expect(result.current.error).toBe("connection refused");
    expect(debug).toHaveBeenCalledWith("Background update check failed:", "connection refused");
  });

  it.each([
    ["Update checks are not available in this build (endpoints: https://releases.orvik.invalid/stable/latest.json)", "unconfigured", null],
    ["fetch failed: https://RELEASES.ORVIK.INVALID/stable/latest.json", "unconfigured", null],
    ["update server unreachable", "error", "update server unreachable"],
  ])("a manual check failing with %j reads %s, and counts the failure despite the back-off", async (text, status, error) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(NOW);
    localStorage.setItem(UPDATE_CHECK_STATE_KEY, JSON.stringify({ lastFailureAt: NOW - HOUR, consecutiveFailures: 3 }));
    const { ipc, result } = hook({
      "plugin:updater|check": () => {
        throw text;
      },
    });
    await act(async () => undefined);
    expect(result.current.skippedByBackoff).toBe(true);
    await act(() => result.current.checkNow());
    expect(callsOf(ipc, "plugin:updater|check")).toHaveLength(1);
    expect(result.current.status).toBe(status);
    expect(result.current.error).toBe(error);
    expect(readUpdateCheckState()).toEqual({ lastFailureAt: NOW, consecutiveFailures: 4 });
  });

  it("a check asked for while one runs is dropped", async () => {
    const { ipc, result } = hook({ "plugin:updater|check": never });
    await act(async () => undefined);
    await act(async () => void result.current.checkNow());
    expect(result.current.status).toBe("checking");
    expect(callsOf(ipc, "plugin:updater|check")).toHaveLength(1);
  });
});

describe("installing", () => {
  // A download whose events are pushed by the test on the channel the call carries.
  function downloading(events: unknown[], fail?: string): Handler {
    return async (_args, message) => {
      const channel = message.channel as number;
      for (const m of events) window.__ORVIK_IPC__!.deliver(JSON.stringify([{ c: channel, m }]));
      if (fail) throw fail;
      return null;
    };
  }

  it.each([
    [
      "progress by share, capped at 100",
      [
        { event: "Started", data: { contentLength: 1000 } },
        { event: "Progress", data: { chunkLength: 333 } },
        { event: "Progress", data: { chunkLength: 900 } },
      ],
      [0, 33, 100],
    ],
    [
      "no length keeps progress unknown until finished",
      [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 10 } }, { event: "Finished" }],
      [null, null, 100],
    ],
  ])("%s", async (_what, events, seen) => {
    localStorage.setItem("orvik.update.autoInstall", "false");
    let channel = 0;
    let finish!: () => void;
    const { ipc, result } = hook({
      "plugin:updater|check": () => UPDATE,
      "plugin:updater|download_and_install": (_args, message) => {
        channel = message.channel as number;
        return new Promise((resolve) => (finish = () => resolve(null)));
      },
    });
    await waitFor(() => expect(result.current.status).toBe("available"));
    let done!: Promise<void>;
    await act(async () => {
      done = result.current.install({ relaunchAfter: false });
    });
    const progress: Array<number | null> = [];
    for (const m of events) {
      await act(async () => window.__ORVIK_IPC__!.deliver(JSON.stringify([{ c: channel, m }])));
      progress.push(result.current.progress);
    }
    await act(async () => {
      finish();
      await done;
    });
    expect(progress).toEqual(seen);
    expect(result.current.status).toBe("ready");
    expect(result.current.progress).toBe(100);
    expect(callsOf(ipc, "plugin:process|restart")).toHaveLength(0);
  });

  it("a check while an installation runs does nothing: no second installation, no failure beside it", async () => {
    let finish!: () => void;
    const { ipc, result } = hook({
      "plugin:updater|check": () => UPDATE,
      "plugin:updater|download_and_install": () => new Promise((resolve) => (finish = () => resolve(null))),
    });
    await waitFor(() => expect(result.current.status).toBe("installing"));
    await act(async () => {
      await result.current.checkNow();
      await result.current.install({ relaunchAfter: false });
    });
    expect(result.current.status).toBe("installing");
    expect(callsOf(ipc, "plugin:updater|check")).toHaveLength(1);
    await act(async () => finish());
    await waitFor(() => expect(result.current.status).toBe("ready"));
    expect(result.current.error).toBeNull();
    expect(callsOf(ipc, "plugin:updater|download_and_install")).toHaveLength(1);
  });

  it.each([true, false])(
    "a check after the update is installed keeps it waiting for the restart (auto-install %s)",
    async (auto) => {
      localStorage.setItem("orvik.update.autoInstall", String(auto));
      const { ipc, result } = hook({
        "plugin:updater|check": () => UPDATE,
        "plugin:updater|download_and_install": downloading([{ event: "Finished" }]),
      });
      if (!auto) {
        await waitFor(() => expect(result.current.status).toBe("available"));
        await act(() => result.current.install({ relaunchAfter: false }));
      }
      await waitFor(() => expect(result.current.status).toBe("ready"));
      await act(() => result.current.checkNow());
      await act(async () => undefined);
      expect(result.current.status).toBe("ready");
      expect(result.current.update?.version).toBe("0.6.0");
      expect(callsOf(ipc, "plugin:updater|download_and_install")).toHaveLength(1);
      expect(callsOf(ipc, "plugin:updater|check")).toHaveLength(1);
    },
  );

  it("with auto-install on, an available update installs without a restart", async () => {
    const { ipc, result } = hook({
      "plugin:updater|check": () => UPDATE,
      "plugin:updater|download_and_install": downloading([{ event: "Finished" }]),
    });
    await waitFor(() => expect(result.current.status).toBe("ready"));
    expect(callsOf(ipc, "plugin:updater|download_and_install")).toHaveLength(1);
    expect(callsOf(ipc, "plugin:process|restart")).toHaveLength(0);
  });

  it("a failed installation keeps the update and says why; install and restart restarts", async () => {
    localStorage.setItem("orvik.update.autoInstall", "false");
    let fail = true;
    const { ipc, result } = hook({
      "plugin:updater|check": () => UPDATE,
      "plugin:updater|download_and_install": (a, m) => downloading([], fail ? "signature mismatch" : undefined)(a, m),
    });
    await waitFor(() => expect(result.current.status).toBe("available"));
    await act(() => result.current.install({ relaunchAfter: true }));
    expect(result.current.status).toBe("error");
    expect(result.current.error).toBe("signature mismatch");
    expect(result.current.update?.version).toBe("0.6.0");
    expect(callsOf(ipc, "plugin:process|restart")).toHaveLength(0);
    fail = false;
    await act(() => result.current.install({ relaunchAfter: true }));
    expect(result.current.status).toBe("ready");
    expect(callsOf(ipc, "plugin:process|restart")).toHaveLength(1);
  });

  it("switching auto-install on while an update is available starts it at once and is stored", async () => {
    localStorage.setItem("orvik.update.autoInstall", "false");
    const { ipc, result } = hook({
      "plugin:updater|check": () => UPDATE,
      "plugin:updater|download_and_install": never,
    });
    await waitFor(() => expect(result.current.status).toBe("available"));
    expect(callsOf(ipc, "plugin:updater|download_and_install")).toHaveLength(0);
    act(() => result.current.setAutoInstall(true));
    await waitFor(() => expect(result.current.status).toBe("installing"));
    expect(localStorage.getItem("orvik.update.autoInstall")).toBe("true");
  });
});

function renderPill(handlers: Record<string, Handler>, openWhenAvailable = false) {
  const ipc = installFakeIpc(handlers);
  render(
    <UpdateProvider>
      <UpdatePill openWhenAvailable={openWhenAvailable} />
    </UpdateProvider>,
  );
  return ipc;
}
const pill = () => document.querySelector<HTMLButtonElement>("[data-update-pill]");
const pillLabel = () => document.querySelector("[data-update-pill-label]")?.textContent;

describe("UpdatePill", () => {
  it("shows nothing without an update; after auto-install it reads ready - restart to finish", async () => {
    const ipc = renderPill({ "plugin:updater|check": () => UPDATE, "plugin:updater|download_and_install": () => null });
    await waitFor(() => expect(pillLabel()).toBe("ready - restart to finish"));
    expect(pill()!.title).toBe("Restart to finish updating to 0.6.0");
    await act(async () => fireEvent.click(pill()!));
    expect(callsOf(ipc, "plugin:process|restart")).toHaveLength(1);
  });

  it("reads downloading… while the size is unknown and is disabled", async () => {
    renderPill({ "plugin:updater|check": () => UPDATE, "plugin:updater|download_and_install": never });
    await waitFor(() => expect(pillLabel()).toBe("downloading…"));
    expect(pill()!.disabled).toBe(true);
  });

  it("on a gate screen the dialog opens by itself; Later dismisses it and the pill", async () => {
    localStorage.setItem("orvik.update.autoInstall", "false");
    renderPill({ "plugin:updater|check": () => UPDATE }, true);
    await screen.findByText("Update available");
    expect(screen.getByText("A new version of Orvik is available.")).toBeTruthy();
    expect(document.querySelector("[data-release-notes]")!.textContent).toBe("Fixes.\nFaster start.");
    expect(pill()!.title).toBe("Version 0.6.0 is available");
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    await waitFor(() => expect(screen.queryByText("Update available")).toBeNull());
    expect(pill()).toBeNull();
  });

  it("without notes says so; a failure offers the retries and says the app is safe", async () => {
    localStorage.setItem("orvik.update.autoInstall", "false");
    renderPill({
      "plugin:updater|check": () => ({ ...UPDATE, body: "" }),
      "plugin:updater|download_and_install": () => {
        throw "download failed: HTTP 404";
      },
    });
    await waitFor(() => expect(pill()).not.toBeNull());
    fireEvent.click(pill()!);
    await screen.findByText("No release notes were published for this version.");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Install on next restart" })));
    await screen.findByText("download failed: HTTP 404");
    expect(screen.getByText("Orvik is still running 0.5.0 and is safe to keep using.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Retry on next restart" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Retry now" })).toBeTruthy();
  });
});

describe("UpdateListener", () => {
  it.each([
    ["current", (): Promise<unknown> => Promise.resolve(null), "Orvik is up to date"],
    ["unconfigured", (): Promise<unknown> => Promise.reject("no service at https://releases.orvik.invalid/x"), "Updates are not configured for this build"],
    ["error", (): Promise<unknown> => Promise.reject("HTTP 503"), "HTTP 503"],
  ] as const)("the menu's check reports %s in a toast", async (_status, check, text) => {
    let calls = 0;
    installFakeIpc({
      "plugin:event|listen": () => 1,
      // The background check at start finds nothing; the menu's check answers as the case says.
      "plugin:updater|check": (): Promise<unknown> => (++calls === 1 ? Promise.resolve(null) : check()),
    });
    render(
      <UpdateProvider>
        <UpdateListener showManager={false} />
        <Toaster />
      </UpdateProvider>,
    );
    await act(async () => undefined);
    await act(async () => window.__ORVIK_IPC__!.deliver(JSON.stringify([{ e: "check-for-updates", p: null }])));
    await screen.findByText(text);
  });
});
