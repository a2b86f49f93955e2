import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider, useQuery } from "@tanstack/react-query";
import { createQueryClient } from "../../shell/command";
import { RootGateContainer } from "../../app/gate";
import { AuthProvider, useAuth, type AuthContextValue } from "../../session/auth-provider";
import { sessionKeys, capabilitiesQueryOptions } from "../../session/api";
import { boxKeys } from "../../box/api";
import type { VersionVerdict } from "../../app/version-gate";
import type { BoxSummary } from "../../box/api";
import { callsOf, installFakeIpc, type Handler } from "./fake-ipc";

const verdict = vi.hoisted(() => ({ current: { action: "ok" } as VersionVerdict }));
vi.mock("../../app/version-gate", async (original) => ({
  ...(await original<typeof import("../../app/version-gate")>()),
  useVersionGate: () => verdict.current,
}));

const BOX: BoxSummary = {
  name: "Home box",
  host: "box.local",
  port: 443,
  scheme: "https",
  pinned: true,
  lan_host: null,
  public_host: null,
};
vi.mock("../../box/connect-step", () => ({
  BoxConnectStep: ({ onConnected }: { onConnected: (box: BoxSummary) => Promise<void> }) => (
    <button data-stage="connectBox" onClick={() => void onConnected(BOX)}>
      connect
    </button>
  ),
}));

const user = { id: "u1", email: "a@b.c", name: "Ann" };
const grant = (must_set_password = false) => ({ user, expires_in: 3600, must_set_password });
const session = (must_set_password = false) => ({ kind: "session", ...grant(must_set_password) });
const refused = () => {
  throw { code: "bad_request", message: "Two-factor is already on" };
};

function renderGate(handlers: Record<string, Handler>) {
  const ipc = installFakeIpc({ auth_is_locked: () => false, totp_enroll: refused, ...handlers });
  const client = createQueryClient();
  const auth: { current: AuthContextValue | null } = { current: null };
  function Capture() {
    auth.current = useAuth();
    useQuery(capabilitiesQueryOptions()); // as the sign-in screen does
    return null;
  }
  render(
    <QueryClientProvider client={client}>
      <AuthProvider>
        <Capture />
        <RootGateContainer>
          <div data-stage="app">application</div>
        </RootGateContainer>
      </AuthProvider>
    </QueryClientProvider>,
  );
  return { ipc, client, auth };
}

const stage = () =>
  [...document.querySelectorAll("[data-stage]")].map((e) => e.getAttribute("data-stage")).join(",");
const waitForStage = (name: string) => waitFor(() => expect(stage()).toBe(name));

describe("RootGate", () => {
  const WARN =
    "This app (0.5.0) is older than the version your Dizad Ado expects (0.6.0). " +
    "Some features may not work correctly until you update.";
  it.each([
    ["ok", { action: "ok" }, "app", null],
    ["warn", { action: "warn", appVersion: "0.5.0", minVersion: "0.6.0" }, "app", WARN],
    ["block", { action: "block", appVersion: "0.5.0", minVersion: "0.6.0" }, "outOfDate", null],
  ] as const)("a signed-in user with the verdict %s", async (_name, v, shown, strip) => {
    verdict.current = v as VersionVerdict;
    try {
      renderGate({ box_current: () => BOX, auth_ensure_fresh: () => grant() });
      await waitForStage(shown);
      const warning = document.querySelector(".bg-amber-500\\/10");
      expect(warning?.textContent ?? null).toBe(strip);
    } finally {
      verdict.current = { action: "ok" };
    }
  });

  it.each([
    ["a session", () => grant(), "app"],
    ["no session", () => null, "signIn"],
  ])("connecting a box writes it, invalidates the capabilities and refreshes: %s", async (_name, fresh, after) => {
    let box: BoxSummary | null = null;
    let answer: unknown = null;
    let capabilities: unknown = { password: true, otp: false, totp: false };
    const { ipc, client } = renderGate({
      box_current: () => box,
      auth_ensure_fresh: () => answer,
      auth_capabilities: () => capabilities,
    });
    await waitForStage("connectBox");
    await waitFor(() => expect(client.getQueryData(sessionKeys.capabilities)).toBeTruthy());
    capabilities = new Promise(() => undefined); // the new box is slow to answer: the refresh does not wait
    box = BOX;
    answer = fresh();
    const before = callsOf(ipc, "auth_ensure_fresh").length;
    fireEvent.click(screen.getByText("connect"));
    await waitForStage(after);
    expect(client.getQueryData(boxKeys.current)).toEqual(BOX);
    expect(callsOf(ipc, "auth_capabilities")).toHaveLength(2);
    expect(callsOf(ipc, "auth_ensure_fresh").length).toBe(before + 1);
  });

  it("the probe waits for a forced password change and runs again after every sign-in", async () => {
    let handOut!: (enrolment: unknown) => void;
    const probes = [refused, () => new Promise((r) => (handOut = r))];
    const { ipc, auth } = renderGate({
      box_current: () => BOX,
      auth_ensure_fresh: () => grant(true),
      auth_change_password: () => null,
      auth_password_login: () => session(),
      auth_logout: () => null,
      totp_enroll: () => probes[callsOf(ipc, "totp_enroll").length - 1](),
    });
    await waitForStage("forcedPasswordChange");
    await act(() => auth.current!.changePassword("old", "new"));
    await waitForStage("signIn");
    expect(callsOf(ipc, "totp_enroll")).toHaveLength(0);
    await act(() => auth.current!.passwordLogin("a@b.c", "new"));
    await waitForStage("app");
    expect(callsOf(ipc, "totp_enroll")).toHaveLength(1);
    await act(() => auth.current!.logout());
    await waitForStage("signIn");
    // signed in again: the spinner until the new probe answers, then the set-up step
    await act(() => auth.current!.passwordLogin("a@b.c", "new"));
    await waitForStage("loading");
    expect(callsOf(ipc, "totp_enroll")).toHaveLength(2);
    await act(async () => handOut({ secret: "S" }));
    await waitForStage("twoFactorSetup");
  });
});
