import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../../shell/command";
import { UpdateProvider } from "../../shell/update";
import { AuthProvider } from "../../session/auth-provider";
import { RootGateContainer } from "../../app/gate";
import {
  compareVersions,
  isVersionOlder,
  OutOfDatePage,
  parseVersion,
  versionVerdict,
  type VersionVerdict,
} from "../../app/version-gate";
import { callsOf, installFakeIpc, type Handler } from "./fake-ipc";

describe("versions", () => {
  it.each([
    ["1.2.3", "1.2.4", -1],
    ["1.2.3", "1.2.3-beta", 1],
    ["1.2.3-alpha.1", "1.2.3-alpha.beta", -1],
    ["1.2.3-2", "1.2.3-10", -1],
    ["v1.2.3+build.7", "1.2.3", 0],
    ["1.2.3-alpha", "1.2.3-alpha.1", -1],
    ["1.2.3-beta", "1.2.3-alpha", 1],
    ["2.0.0", "10.0.0", -1],
    ["  0.6.0 ", "0.6.0", 0],
  ] as const)("%s against %s is %d", (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
    expect(compareVersions(b, a)).toBe(-expected || 0);
  });

  it("refuses what is not a version", () => {
    expect(parseVersion("1.2")).toBeNull();
    expect(parseVersion(123)).toBeNull();
    expect(parseVersion("latest")).toBeNull();
    expect(parseVersion("1.2.3-")).toBeNull();
    expect(parseVersion("1.2.3-rc..1")).toEqual({ major: 1, minor: 2, patch: 3, prerelease: ["rc", 1] });
    expect(() => compareVersions("1.2", "1.2.3")).toThrow("cannot compare versions: 1.2 / 1.2.3");
    expect(isVersionOlder("1.2", "9.9.9")).toBe(false);
  });

  it.each([
    ["block with spaces", { min_app_version: " 0.6.0 ", enforcement: "block", backend_version: "2.1.0" }, "block"],
    ["warn", { min_app_version: "0.6.0", enforcement: "warn" }, "warn"],
    ["capital Block", { min_app_version: "0.6.0", enforcement: "Block" }, "ok"],
    ["no enforcement", { min_app_version: "0.6.0", enforcement: "" }, "ok"],
    ["latest", { min_app_version: "latest", enforcement: "block" }, "ok"],
    ["blank minimum", { min_app_version: "  ", enforcement: "block" }, "ok"],
    ["null minimum", { min_app_version: null, enforcement: "block" }, "ok"],
    ["same version", { min_app_version: "0.5.0", enforcement: "block" }, "ok"],
    ["older minimum", { min_app_version: "0.4.9", enforcement: "block" }, "ok"],
  ])("a box record with %s gives %s", (_what, record, action) => {
    const v = versionVerdict("0.5.0", record);
    expect(v.action).toBe(action);
    if (v.action !== "ok") {
      expect(v.appVersion).toBe("0.5.0");
      expect(v.minVersion).toBe("0.6.0");
    }
  });

  it("a missing record or an unreadable app version lets everything through", () => {
    expect(versionVerdict("0.5.0", null)).toEqual({ action: "ok" });
    expect(versionVerdict("dev", { min_app_version: "9.0.0", enforcement: "block" })).toEqual({ action: "ok" });
  });
});

const BLOCK: VersionVerdict = { action: "block", appVersion: "0.5.0", minVersion: "0.6.0", backendVersion: "2.1.0" };

function renderPage(handlers: Record<string, Handler>, verdict: VersionVerdict = BLOCK, withSignOut = true) {
  const ipc = installFakeIpc(handlers);
  const onSignOutBox = async () => undefined;
  render(
    <UpdateProvider>
      <OutOfDatePage verdict={verdict} onSignOutBox={withSignOut ? onSignOutBox : undefined} />
    </UpdateProvider>,
  );
  return ipc;
}

const rowText = () => [...document.querySelectorAll("[data-version-row]")].map((r) => r.textContent);

describe("OutOfDatePage", () => {
  it("shows the versions and, with no update offered, the administrator note", async () => {
    renderPage({ "plugin:updater|check": () => null });
    expect(screen.getByText("This app is out of date")).toBeTruthy();
    expect(
      screen.getByText("Your Dizad Ado requires a newer version of the desktop app before it can be used."),
    ).toBeTruthy();
    expect(rowText()).toEqual(["This app0.5.0", "Required0.6.0", "Your Dizad Ado2.1.0"]);
    await screen.findByText(
      "No update is available yet from this app's update service. Ask whoever administers your Dizad Ado - they can lower the required version, or point you at a newer build.",
    );
    expect(screen.getByRole("button", { name: "Check for updates" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Connect to a different Dizad Ado" })).toBeTruthy();
  });

  it("without a box version the row is left out; without onSignOutBox so is the button", () => {
    renderPage({ "plugin:updater|check": () => new Promise(() => undefined) }, { ...BLOCK, backendVersion: null }, false);
    expect(rowText()).toEqual(["This app0.5.0", "Required0.6.0"]);
    expect(screen.queryByRole("button", { name: "Connect to a different Dizad Ado" })).toBeNull();
  });

  it("offers the update; a failed install shows the error with the administrator hint", async () => {
    localStorage.setItem("orvik.update.autoInstall", "false");
    renderPage({
      "plugin:updater|check": () => ({ version: "0.6.1", currentVersion: "0.5.0", body: "", rawJson: {} }),
      "plugin:updater|download_and_install": () => {
        throw "signature does not verify";
      },
    });
    const button = await screen.findByRole("button", { name: "Update to 0.6.1 and restart" });
    await act(async () => fireEvent.click(button));
    await screen.findByText("Update failed");
    expect(screen.getByText("signature does not verify")).toBeTruthy();
    expect(
      screen.getByText(
        "If this keeps failing, ask whoever administers your Dizad Ado - they can lower or lift the version requirement.",
      ),
    ).toBeTruthy();
  });

  it("on a build without an update service, Check for updates says so", async () => {
    renderPage({ "plugin:updater|check": () => Promise.reject("no service at https://releases.orvik.invalid/x") });
    const check = await screen.findByRole("button", { name: "Check for updates" }); // the quiet check at start is over
    await act(async () => fireEvent.click(check));
    await screen.findByText("Updates are not configured for this build");
  });

  it("after the update installed it offers the restart", async () => {
    const ipc = renderPage({
      "plugin:updater|check": () => ({ version: "0.6.1", currentVersion: "0.5.0", body: "", rawJson: {} }),
      "plugin:updater|download_and_install": () => null,
    });
    await screen.findByText("Update installed");
    expect(screen.getByText("Restart to finish updating and get back in.")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Restart now" })));
    expect(callsOf(ipc, "plugin:process|restart")).toHaveLength(1);
  });
});

describe("the gate with a box that requires a newer app", () => {
  const box = { name: "Box", host: "box.local", port: 443, scheme: "https", pinned: true, lan_host: null, public_host: null };
  const blocking = { data: { enforcement: "block", min_app_version: "9.0.0" } };

  function renderGate(handlers: Record<string, Handler>) {
    let paired: typeof box | null = box;
    const ipc = installFakeIpc({
      "plugin:app|version": () => "0.5.0",
      "plugin:updater|check": () => null,
      box_current: () => paired,
      box_clear: () => {
        paired = null;
        return null;
      },
      box_meta_version: () => blocking.data,
      auth_ensure_fresh: () => null,
      auth_is_locked: () => true,
      ...handlers,
    });
    render(
      <QueryClientProvider client={createQueryClient()}>
        <AuthProvider>
          <RootGateContainer>
            <div data-stage="app" />
          </RootGateContainer>
        </AuthProvider>
      </QueryClientProvider>,
    );
    return ipc;
  }

  it("the verdict is the current box's: another box without a requirement is let in", async () => {
    const other = { ...box, name: "Other", host: "other.local" };
    let paired: typeof box | null = box;
    const ipc = renderGate({
      box_current: () => paired,
      box_clear: () => {
        paired = null;
        return null;
      },
      box_meta_version: () =>
        paired?.host === "box.local" ? blocking.data : { enforcement: "none", min_app_version: null },
      box_recents: () => [other],
      box_probe_recents: () => [{ host: "other.local", port: 443, reachable: true }],
      mdns_browse: () => [],
      box_reconnect: () => {
        paired = other;
        return other;
      },
      auth_is_locked: () => false,
      auth_capabilities: () => ({ password: true, otp: false, totp: false }),
    });
    const long = { timeout: 10_000 };
    await waitFor(() => expect(document.querySelector('[data-stage="outOfDate"]')).toBeTruthy(), long);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Connect to a different Dizad Ado" })));
    const row = (await screen.findByText("Other", {}, long)).closest("li")!;
    await waitFor(() => expect(row.querySelector("button")!.disabled).toBe(false), long);
    await act(async () => fireEvent.click(row.querySelector("button")!));
    await waitFor(() => expect(callsOf(ipc, "box_reconnect")).toHaveLength(1), long);
    await waitFor(() => expect(document.querySelector('[data-stage="signIn"]')).toBeTruthy(), long);
    expect(document.querySelector('[data-stage="outOfDate"]')).toBeNull();
  });

  it("shows the out-of-date page before sign-in, and leaving clears the box even when signing out fails", async () => {
    const ipc = renderGate({
      auth_logout: () => {
        throw { code: "network_error", message: "the box did not answer" };
      },
    });
    await waitFor(() => expect(document.querySelector('[data-stage="outOfDate"]')).toBeTruthy());
    expect(rowText()).toEqual(["This app0.5.0", "Required9.0.0"]);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Connect to a different Dizad Ado" })));
    await waitFor(() => expect(callsOf(ipc, "box_clear")).toHaveLength(1));
    expect(callsOf(ipc, "auth_logout")).toHaveLength(1);
    await waitFor(() => expect(document.querySelector('[data-stage="outOfDate"]')).toBeNull());
  });
});
