// After the settings page unpairs or switches boxes, the gate follows: the page's box query
// takes the new box and the session is read again.
import { describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../../shell/command";
import { RootGateContainer } from "../../app/gate";
import { BoxSettingsPage } from "../../app/pages";
import { AuthProvider } from "../../session/auth-provider";
import type { BoxSummary } from "../../box/api";
import { callsOf, installFakeIpc, type Handler } from "./fake-ipc";

const HOME: BoxSummary = { name: "Home", host: "home.local", port: 443, scheme: "https", pinned: true, lan_host: null, public_host: null };
const OTHER: BoxSummary = { ...HOME, name: "Other", host: "other.local", port: 8443, pinned: false };
const GRANT = { user: { id: "u1", email: "a@b.co", name: null }, expires_in: 3600, must_set_password: false };

function renderApp(handlers: Record<string, Handler>) {
  const ipc = installFakeIpc({
    auth_is_locked: () => false,
    totp_enroll: () => Promise.reject({ code: "bad_request", message: "on" }),
    box_recents: () => [],
    mdns_browse: () => [],
    box_probe_recents: () => [],
    ...handlers,
  });
  const client = createQueryClient();
  render(
    <QueryClientProvider client={client}>
      <AuthProvider>
        <RootGateContainer>
          <BoxSettingsPage />
        </RootGateContainer>
      </AuthProvider>
    </QueryClientProvider>,
  );
  return { ipc, client };
}

const stage = () => document.querySelector("[data-stage]")?.getAttribute("data-stage") ?? null;

describe("box settings and the gate", () => {
  it("unpairing shows the box connection, not the old box signed in", async () => {
    let box: BoxSummary | null = HOME;
    let session: unknown = GRANT;
    const { ipc, client } = renderApp({
      box_current: () => box,
      auth_ensure_fresh: () => session,
      box_clear: () => {
        box = null;
        session = null;
        return null;
      },
    });
    await screen.findByText("Unpair");
    fireEvent.click(screen.getByText("Unpair"));
    await waitFor(() => expect(stage()).toBe("connectBox"));
    expect(client.getQueryData(["box", "current"])).toBeNull();
    expect(callsOf(ipc, "auth_ensure_fresh").length).toBeGreaterThan(1);
  });

  it("a changed certificate trusted again reads Connected at once, without waiting for the next check", async () => {
    // The regular check comes far later than any wait here.
    localStorage.setItem("orvik.reachabilityIntervalMs", String(3_600_000));
    let pinned = false;
    renderApp({
      box_current: () => HOME,
      auth_ensure_fresh: () => GRANT,
      box_meta_version: () =>
        pinned ? { data: null } : Promise.reject({ code: "network_error", message: "pinned cert mismatch (home.local:443)" }),
      box_fetch_cert: () => ({ sha256_hex: "ab".repeat(32), subject: "CN=home", issuer: "CN=home", not_after: "Jan  5 09:03:07 2027 +00:00" }),
      box_enrol: () => {
        pinned = true;
        return HOME;
      },
    });
    fireEvent.click(await screen.findByText("Check certificate"));
    fireEvent.click(await screen.findByText("Trust & connect"));
    await waitFor(() => expect(screen.getByTestId("box-status").textContent).toContain("Connected ·"));
    expect(screen.queryByText("Check certificate")).toBeNull();
  });

  it("switching to another box leads to its sign-in", async () => {
    let session: unknown = GRANT;
    const { client } = renderApp({
      box_current: () => HOME,
      auth_ensure_fresh: () => session,
      box_reconnect: () => {
        session = null; // the native side signs out when the box is not the same
        return OTHER;
      },
      box_recents: () => [OTHER],
    });
    const row = (await screen.findByText("Other")).closest("li")!;
    await waitFor(() => expect(row.querySelector("button")!.disabled).toBe(false));
    fireEvent.click(row.querySelector("button")!);
    await waitFor(() => expect(stage()).toBe("signIn"));
    expect(client.getQueryData(["box", "current"])).toEqual(OTHER);
    await screen.findByText("Connected to other.local");
  });
});
