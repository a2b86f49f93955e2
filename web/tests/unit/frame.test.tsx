import { useState } from "react";
import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { AppLayout, mainAreaClass } from "../../app/layout";
import { SettingsDialog, securityText, updateStatusRow } from "../../app/settings";
import { ThemeProvider, useTheme } from "../../shell/theme";
import type { BoxSummary } from "../../box/api";
import type { Update } from "../../shell/bridge";
import { invokeCommand } from "../../shell/command";
import { callsOf } from "./fake-ipc";
import { renderFrame } from "./frame-harness";

const BOX: BoxSummary = {
  name: "Home box",
  host: "box.local",
  port: 443,
  scheme: "https",
  pinned: true,
  lan_host: null,
  public_host: null,
};

const pill = () => document.querySelector("[data-connection-pill]")!;
const connectionRows = () =>
  [...document.querySelectorAll("[data-connection-rows] [data-info-row]")].map(
    (r) => `${r.getAttribute("data-info-row")}=${r.lastElementChild!.textContent}`,
  );

describe("AppLayout", () => {
  it("reads Not connected while the box is loading, then Connected; the pill opens the Connection tab", async () => {
    let answer!: (b: BoxSummary) => void;
    const box = new Promise<BoxSummary>((r) => (answer = r));
    await renderFrame(<AppLayout />, { handlers: { box_current: () => box } });
    expect(pill().textContent).toBe("Not connected");
    await act(async () => answer(BOX));
    await waitFor(() => expect(pill().textContent).toBe("Connected"));
    await act(async () => fireEvent.click(pill()));
    await waitFor(() => expect(document.querySelector("[data-settings-dialog]")).toBeTruthy());
    expect(document.querySelector('[data-settings-tab="connection"]')!.getAttribute("data-state")).toBe("active");
    expect(connectionRows()).toEqual(["Name=Home box", "Host=box.local", "Scheme=HTTPS", "Security=Locked to this Dizad Ado"]);
  });

  it("shows the lost-connection banner after the box query fails, and hides it when a retry succeeds", async () => {
    let fail = true;
    const frame = await renderFrame(<AppLayout />, {
      handlers: {
        box_current: () => {
          if (fail) throw { code: "internal_error", message: "disk" };
          return BOX;
        },
      },
    });
    await waitFor(() => expect(document.querySelector("[data-connection-lost]")).toBeTruthy());
    expect(screen.getByText("Connection lost - reconnecting…")).toBeTruthy();
    fail = false;
    const before = callsOf(frame.ipc, "box_current").length;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Retry" })));
    await waitFor(() => expect(document.querySelector("[data-connection-lost]")).toBeNull());
    expect(callsOf(frame.ipc, "box_current").length).toBe(before + 1);
    expect(pill().textContent).toBe("Connected");
  });

  it("names the host when the box was known before the failure", async () => {
    let calls = 0;
    const frame = await renderFrame(<AppLayout />, {
      handlers: {
        box_current: () => {
          if (++calls === 1) return BOX;
          throw { code: "internal_error", message: "disk" };
        },
      },
    });
    await waitFor(() => expect(pill().textContent).toBe("Connected"));
    await act(async () => {
      await frame.client.refetchQueries({ queryKey: ["box", "reachable"] }).catch(() => undefined);
    });
    await waitFor(() => expect(screen.getByText("Connection to box.local lost - reconnecting…")).toBeTruthy());
  });

  describe("while the box stops answering", () => {
    const gone = () => {
      throw { code: "network_error", message: "Request failed: Couldn't connect to server" };
    };
    const banner = () => document.querySelector("[data-connection-lost]");
    const long = { timeout: 10_000 };

    it("a command's network error makes the pill say Not connected and shows the banner; Retry brings it back", async () => {
      let answering = true;
      await renderFrame(<AppLayout />, {
        handlers: {
          box_current: () => BOX,
          box_meta_version: () => (answering ? { enforcement: "none" } : gone()),
          auth_ensure_fresh: gone,
        },
      });
      await waitFor(() => expect(pill().textContent).toBe("Connected"), long);
      answering = false;
      await act(async () => {
        await invokeCommand("auth_ensure_fresh").catch(() => undefined);
      });
      await waitFor(() => expect(banner()?.textContent).toContain("Connection to box.local lost - reconnecting…"), long);
      expect(pill().textContent).toBe("Not connected");
      answering = true;
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Retry" })));
      await waitFor(() => expect(banner()).toBeNull(), long);
      expect(pill().textContent).toBe("Connected");
    });

    it("a box that answers with another certificate says so and leads to Box settings, with no reconnecting", async () => {
      localStorage.setItem("orvik.reachabilityIntervalMs", "100");
      let reply: () => unknown = () => ({ enforcement: "none" });
      const frame = await renderFrame(<AppLayout />, {
        handlers: { box_current: () => BOX, box_meta_version: () => reply() },
      });
      await waitFor(() => expect(pill().textContent).toBe("Connected"), long);
      reply = () => {
        throw { code: "network_error", message: "Request failed: invalid peer certificate: pinned cert mismatch" };
      };
      await waitFor(() => expect(banner()?.getAttribute("data-connection-lost")).toBe("certificate"), long);
      expect(banner()!.textContent).toContain(
        "The certificate of box.local has changed - trust it again in Box settings to reconnect",
      );
      expect(banner()!.textContent).not.toContain("reconnecting…");
      expect(pill().textContent).toBe("Not connected");
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Box settings" })));
      await waitFor(() => expect(frame.router.state.location.pathname).toBe("/settings/box"));
      // Trusted again (or the old certificate back): the banner goes by itself.
      reply = () => ({ enforcement: "none" });
      await waitFor(() => expect(banner()).toBeNull(), long);
    });

    it("the regular check finds the box gone and back again; an error status still counts as answering", async () => {
      localStorage.setItem("orvik.reachabilityIntervalMs", "100");
      let reply: () => unknown = () => {
        throw { code: "http_error", message: "HTTP 503" };
      };
      await renderFrame(<AppLayout />, {
        handlers: { box_current: () => BOX, box_meta_version: () => reply() },
      });
      await waitFor(() => expect(pill().textContent).toBe("Connected"), long);
      reply = gone;
      await waitFor(() => expect(banner()?.textContent).toContain("Connection to box.local lost - reconnecting…"), long);
      expect(pill().textContent).toBe("Not connected");
      reply = () => ({ enforcement: "none" });
      await waitFor(() => expect(banner()).toBeNull(), long);
      expect(pill().textContent).toBe("Connected");
    });
  });

  it.each([true, false])("the top bar keeps no gap for window buttons (full screen: %s)", async (full) => {
    await renderFrame(<AppLayout />, {
      handlers: { box_current: () => BOX, "plugin:window|is_fullscreen": () => full },
    });
    await act(async () => undefined);
    const bar = document.querySelector("[data-top-bar]")!;
    expect(bar.className).toContain("pl-4");
    expect(bar.className).not.toContain("pl-[86px]");
  });

  it("the menu's check-for-updates opens the About tab", async () => {
    await renderFrame(<AppLayout />, { handlers: { box_current: () => BOX } });
    await act(async () => window.__ORVIK_IPC__!.deliver(JSON.stringify([{ e: "check-for-updates", p: null }])));
    await waitFor(() => expect(document.querySelector("[data-settings-dialog]")).toBeTruthy());
    expect(document.querySelector('[data-settings-tab="about"]')!.getAttribute("data-state")).toBe("active");
  });

  it.each([
    ["/chat", "overflow-hidden"],
    ["/chat/t1", "overflow-hidden"],
    ["/files", "overflow-hidden p-6"],
    ["/me/api-keys/new", "overflow-hidden p-6"],
    ["/settings/box", "overflow-hidden p-6"],
    ["/dashboard", "overflow-y-auto p-6"],
    ["/chatter", "overflow-y-auto p-6"],
  ])("the main area on %s is %s", (path, cls) => {
    expect(mainAreaClass(path)).toBe(cls);
  });
});

describe("the Connection tab", () => {
  it.each([
    ["a pinned box on 443", BOX, ["Name=Home box", "Host=box.local", "Scheme=HTTPS", "Security=Locked to this Dizad Ado"]],
    [
      "a plain-HTTP box on 3000",
      { ...BOX, name: "", scheme: "http", port: 3000, pinned: false },
      ["Host=box.local", "Port=3000", "Scheme=HTTP", "Security=Not encrypted (HTTP)"],
    ],
    [
      "an unpinned HTTPS box on 80",
      { ...BOX, name: null, port: 80, pinned: false },
      ["Host=box.local", "Scheme=HTTPS", "Security=Standard HTTPS"],
    ],
  ])("%s", async (_what, box, rows) => {
    await renderFrame(<SettingsDialog open onOpenChange={() => undefined} initialTab="connection" />, {
      handlers: { box_current: () => box },
    });
    await waitFor(() => expect(connectionRows()).toEqual(rows));
  });

  it("without a box, and when it cannot be read", async () => {
    await renderFrame(<SettingsDialog open onOpenChange={() => undefined} initialTab="connection" />, {
      handlers: { box_current: () => null },
    });
    await screen.findByText("No Dizad Ado connected");
    expect(securityText({ pinned: true, scheme: "http" })).toBe("Locked to this Dizad Ado");
  });
});

describe("the settings dialog", () => {
  it("each opening starts on the initial tab", async () => {
    function Harness({ open, tab }: { open: boolean; tab: "appearance" | "about" }) {
      return <SettingsDialog open={open} onOpenChange={() => undefined} initialTab={tab} />;
    }
    const active = () => document.querySelector('[data-settings-tab][data-state="active"]')?.getAttribute("data-settings-tab");
    await renderFrame(<Harness open tab="about" />);
    expect(active()).toBe("about");
    await act(async () => fireEvent.mouseDown(document.querySelector('[data-settings-tab="appearance"]')!));
    expect(active()).toBe("appearance");
    expect(screen.getByText("Theme")).toBeTruthy();
  });

  it.each([
    ["connection", "Switch or unpair Dizad Ado", "/settings/box"],
    ["account", "Profile and sessions", "/me/profile"],
  ] as const)("the %s tab leads to its page and closes the dialog", async (tab, label, path) => {
    function Harness() {
      const [open, setOpen] = useState(true);
      return <SettingsDialog open={open} onOpenChange={setOpen} initialTab={tab} />;
    }
    const frame = await renderFrame(<Harness />, { handlers: { box_current: () => BOX } });
    await act(async () => fireEvent.click(await screen.findByRole("button", { name: label })));
    await waitFor(() => expect(frame.router.state.location.pathname).toBe(path));
    await waitFor(() => expect(document.querySelector("[data-settings-dialog]")).toBeNull());
  });

  it("Account: a name equal to the e-mail shows the e-mail row only; no user shows the empty text", async () => {
    await renderFrame(<SettingsDialog open onOpenChange={() => undefined} initialTab="account" />, {
      auth: { user: { id: "u", email: "ann@example.com", name: " ann@example.com " } },
    });
    expect([...document.querySelectorAll("[data-info-row]")].map((r) => r.getAttribute("data-info-row"))).toEqual(["Email"]);
  });

  it("Account: signing out clears the box; a failure leaves the button usable", async () => {
    let fail = true;
    const frame = await renderFrame(<SettingsDialog open onOpenChange={() => undefined} initialTab="account" />, {
      auth: {
        user: null,
        logout: async () => {
          if (fail) throw new Error("offline");
        },
      },
      handlers: { box_clear: () => null },
    });
    expect(screen.getByText("No account information available.")).toBeTruthy();
    const button = screen.getByRole("button", { name: "Sign out" });
    await act(async () => fireEvent.click(button));
    expect(callsOf(frame.ipc, "box_clear")).toHaveLength(0);
    expect((screen.getByRole("button", { name: "Sign out" }) as HTMLButtonElement).disabled).toBe(false);
    fail = false;
    frame.client.setQueryData(["box", "current"], BOX);
    await act(async () => fireEvent.click(button));
    expect(callsOf(frame.ipc, "box_clear")).toHaveLength(1);
    expect(frame.client.getQueryData(["box", "current"])).toBeNull();
    expect(screen.getByRole("button", { name: "Signing out…" })).toBeTruthy();
  });

  it("About: an unconfigured build says so after the background check, with neither the switch nor the Check button", async () => {
    const frame = await renderFrame(<SettingsDialog open onOpenChange={() => undefined} initialTab="about" />, {
      handlers: {
        "plugin:updater|check": () => {
          throw "Update checks are not available in this build (endpoints: https://releases.orvik.invalid/x)";
        },
      },
    });
    expect(screen.getByText("Version 0.5.0")).toBeTruthy();
    // Nothing was clicked: what the check at start found is shown.
    await screen.findByText("Updates are not configured for this build");
    expect(callsOf(frame.ipc, "plugin:updater|check")).toHaveLength(1);
    expect(screen.queryByText("Not checked yet")).toBeNull();
    expect(screen.queryByRole("switch")).toBeNull();
    expect(screen.queryByRole("button", { name: "Check" })).toBeNull();
  });

  it("About: with auto-install off an update offers both install buttons and its notes", async () => {
    localStorage.setItem("orvik.update.autoInstall", "false");
    await renderFrame(<SettingsDialog open onOpenChange={() => undefined} initialTab="about" />, {
      handlers: {
        "plugin:app|version": () => {
          throw "no version";
        },
        "plugin:updater|check": () => ({ version: "0.6.0", currentVersion: "0.5.0", body: "Notes", rawJson: {} }),
      },
    });
    await screen.findByText("Version 0.6.0 available");
    expect(screen.getByText("Version unavailable")).toBeTruthy();
    expect(screen.getByText("What's new in 0.6.0")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Install on next restart" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Install and restart" })).toBeTruthy();
    expect((screen.getByRole("switch") as HTMLButtonElement).getAttribute("aria-checked")).toBe("false");
  });

  it.each([
    [{ status: "installing", progress: null }, "Downloading…", null],
    [{ status: "installing", progress: 42 }, "Downloading… 42%", null],
    [{ status: "ready", update: true }, "Version 0.6.0 installed", "Takes effect after the next restart."],
    [{ status: "error", update: true }, "Update failed", "Orvik is still running 0.5.0 and is safe to keep using."],
    [{ status: "error", error: "HTTP 500" }, "Could not check for updates", "HTTP 500"],
    [{ status: "available", update: true, autoInstall: true }, "Version 0.6.0 available", "This will install automatically."],
    [{ status: "current" }, "Up to date", null],
    [{ status: "idle", skippedByBackoff: true }, "Not checked recently", null],
    [{ status: "idle" }, "Not checked yet", null],
  ])("About status %j reads %s", (state, text, detail) => {
    const update = { version: "0.6.0", currentVersion: "0.5.0" } as Update;
    const base = { status: "idle" };
    const row = updateStatusRow({
      ...base,
      progress: null,
      error: null,
      autoInstall: false,
      skippedByBackoff: false,
      ...state,
      update: (state as { update?: boolean }).update ? update : null,
    } as Parameters<typeof updateStatusRow>[0]);
    expect([row.text, row.detail]).toEqual([text, detail]);
  });
});

describe("theme", () => {
  function Show() {
    const { theme, setTheme } = useTheme();
    return (
      <button data-theme-now={theme} onClick={() => setTheme("light")}>
        {theme}
      </button>
    );
  }

  it("a stored dark survives a restart; a bad stored value reads as system and is replaced", () => {
    localStorage.setItem("theme", "dark");
    const first = render(
      <ThemeProvider>
        <Show />
      </ThemeProvider>,
    );
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    first.unmount();
    render(
      <ThemeProvider>
        <Show />
      </ThemeProvider>,
    ).unmount();
    expect(localStorage.getItem("theme")).toBe("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);

    localStorage.setItem("theme", "purple");
    render(
      <ThemeProvider>
        <Show />
      </ThemeProvider>,
    );
    expect(document.querySelector("[data-theme-now]")!.textContent).toBe("system");
    expect(localStorage.getItem("theme")).toBe("system");
    expect(document.documentElement.className).toBe("light");
    fireEvent.click(document.querySelector("[data-theme-now]")!);
    expect(localStorage.getItem("theme")).toBe("light");
  });

  it("the chooser marks the chosen theme and sets another", async () => {
    await renderFrame(<SettingsDialog open onOpenChange={() => undefined} />);
    const option = (v: string) => document.querySelector(`[data-theme-option="${v}"]`)!;
    expect(option("system").getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(option("dark"));
    expect(option("dark").getAttribute("aria-pressed")).toBe("true");
    expect(localStorage.getItem("theme")).toBe("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
  });
});
