// What one signed-in session leaves behind for the next (the query cache, the page shown), and a
// session the box no longer accepts.
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider, useQuery } from "@tanstack/react-query";
import {
  createMemoryHistory,
  createRootRoute,
  createRoute,
  createRouter,
  Outlet,
  redirect,
  RouterProvider,
} from "@tanstack/react-router";
import { createQueryClient, invokeCommand } from "../../shell/command";
import {
  AuthProvider,
  REFUSED_AFTER_RENEWAL,
  SESSION_ENDED_NOTICE,
  useAuth,
  type AuthContextValue,
} from "../../session/auth-provider";
import { ApiKeysPage } from "../../console/api-keys-page";
import { meQueryOptions, sessionKeys } from "../../session/api";
import { boxKeys, type BoxSummary } from "../../box/api";
import { RootGateContainer } from "../../app/gate";
import { callsOf, installFakeIpc, type Handler } from "./fake-ipc";

const BOX: BoxSummary = {
  name: "Home box",
  host: "box.local",
  port: 443,
  scheme: "https",
  pinned: true,
  lan_host: null,
  public_host: null,
};
const ann = { id: "u-ann", email: "ann@example.com", name: "Ann" };
const otto = { id: "u-otto", email: "otto@example.com", name: "Otto" };
const grantOf = (user: typeof ann) => ({ user, expires_in: 3600, must_set_password: false });
const refused = (code: string, message = "x") => () => {
  throw { code, message };
};

/** The application behind the gate: a profile line and the page shown, under a memory router. */
function renderApp(handlers: Record<string, Handler>, path = "/chat", pages: Record<string, () => ReactNode> = {}) {
  const ipc = installFakeIpc({
    box_current: () => BOX,
    auth_is_locked: () => false,
    auth_capabilities: () => ({ password: true, otp: false, totp: false }),
    totp_enroll: refused("forbidden"),
    auth_logout: () => null,
    ...handlers,
  });
  const client = createQueryClient();
  const auth: { current: AuthContextValue | null } = { current: null };
  function Capture() {
    auth.current = useAuth();
    return null;
  }
  function Profile() {
    const me = useQuery(meQueryOptions());
    return <p data-testid="me">{me.data ? (me.data as { email: string }).email : "…"}</p>;
  }
  const rootRoute = createRootRoute({
    component: () => (
      <AuthProvider>
        <Capture />
        <RootGateContainer>
          <Profile />
          <Outlet />
        </RootGateContainer>
      </AuthProvider>
    ),
  });
  const page = (p: string) =>
    createRoute({ getParentRoute: () => rootRoute, path: p, component: pages[p] ?? (() => <div data-page={p} />) });
  const home = createRoute({
    getParentRoute: () => rootRoute,
    path: "/",
    beforeLoad: () => {
      throw redirect({ to: "/chat" });
    },
  });
  const router = createRouter({
    routeTree: rootRoute.addChildren([home, page("/chat"), page("/settings/box"), page("/me/api-keys")]),
    history: createMemoryHistory({ initialEntries: [path] }),
  });
  render(
    <QueryClientProvider client={client}>
      <RouterProvider router={router} />
    </QueryClientProvider>,
  );
  return { ipc, client, auth, router };
}

const stage = () => document.querySelector("[data-stage]")?.getAttribute("data-stage");
const shownPage = () => document.querySelector("[data-page]")?.getAttribute("data-page");

describe("a change of signed-in account", () => {
  it("drops the last account's data and starts the next one at the first page", async () => {
    let account = ann;
    const { ipc, client, auth, router } = renderApp(
      {
        auth_ensure_fresh: () => grantOf(ann),
        account_get_me: () => ({ email: account.email }),
        auth_password_login: () => ({ kind: "session", ...grantOf(otto) }),
      },
      "/settings/box",
    );
    await waitFor(() => expect(screen.getByTestId("me").textContent).toBe("ann@example.com"));
    expect(shownPage()).toBe("/settings/box");
    client.setQueryData(["api-keys"], [{ name: "Ann's key" }]);
    client.setQueryData(["chat-capabilities"], { tools: ["ann"] });
    client.setQueryData(sessionKeys.capabilities, { password: true, otp: true, totp: false });

    await act(() => auth.current!.logout());
    await waitFor(() => expect(stage()).toBe("signIn"));
    // The box's own queries stay; the account's are gone.
    expect(client.getQueryData(["api-keys"])).toBeUndefined();
    expect(client.getQueryData(["chat-capabilities"])).toBeUndefined();
    expect(client.getQueryData(sessionKeys.me)).toBeUndefined();
    expect(client.getQueryData(boxKeys.current)).toEqual(BOX);
    expect(client.getQueryData(sessionKeys.capabilities)).toEqual({ password: true, otp: true, totp: false });

    account = otto;
    await act(async () => {
      await auth.current!.passwordLogin("otto@example.com", "pw");
    });
    await waitFor(() => expect(screen.getByTestId("me").textContent).toBe("otto@example.com"));
    expect(callsOf(ipc, "account_get_me")).toHaveLength(2);
    expect(router.state.location.pathname).toBe("/chat");
  });

  it("a renewed session of the same account keeps the cache", async () => {
    const { ipc, client, auth } = renderApp({
      auth_ensure_fresh: () => grantOf(ann),
      account_get_me: () => ({ email: ann.email }),
    });
    await waitFor(() => expect(screen.getByTestId("me").textContent).toBe("ann@example.com"));
    await act(() => auth.current!.refreshSession());
    expect(client.getQueryData(sessionKeys.me)).toEqual({ email: ann.email });
    expect(callsOf(ipc, "account_get_me")).toHaveLength(1);
  });
});

describe("a session the box refuses", () => {
  // The box answers "unauthorized" to a signed-in request; what the refresh then answers decides.
  it.each([
    ["refresh refused", refused("invalid_refresh", "Invalid or expired refresh token."), "signIn", 1],
    ["no session left natively", refused("not_authenticated", "Not authenticated."), "signIn", 1],
    ["refresh accepted", () => ({ kind: "session", ...grantOf(ann) }), "app", 0],
    ["box out of reach", refused("network_error", "Request failed: down"), "app", 0],
  ] as const)("%s", async (_name, refresh, after, logouts) => {
    const { ipc, auth } = renderApp({
      auth_ensure_fresh: () => grantOf(ann),
      account_get_me: () => ({ email: ann.email }),
      auth_refresh: refresh as Handler,
      chat_list_threads: refused("unauthorized", "Authentication required"),
    });
    await waitFor(() => expect(stage()).toBe(undefined)); // the application (no stage mark)
    // Two refusals at once: one check.
    await act(async () => {
      await Promise.allSettled([invokeCommand("chat_list_threads", {}), invokeCommand("chat_list_threads", {})]);
    });
    await waitFor(() => expect(callsOf(ipc, "auth_refresh")).toHaveLength(1));
    if (after === "signIn") {
      await waitFor(() => expect(stage()).toBe("signIn"));
      expect(auth.current!.authNotice).toBe(SESSION_ENDED_NOTICE);
      expect(document.body.textContent).toContain(SESSION_ENDED_NOTICE);
    } else {
      await act(async () => undefined);
      expect(auth.current!.isAuthenticated).toBe(true);
      expect(auth.current!.authNotice).toBeNull();
    }
    expect(callsOf(ipc, "auth_logout")).toHaveLength(logouts);
  });

  it("an unlocked session the box has forgotten ends at the two-factor probe", async () => {
    let locked = true;
    const { ipc, auth } = renderApp({
      auth_ensure_fresh: () => null,
      auth_is_locked: () => locked,
      auth_biometric_unlock: () => {
        locked = false;
        return grantOf(ann);
      },
      totp_enroll: refused("unauthorized", "Authentication required"),
      auth_refresh: refused("invalid_refresh", "Invalid or expired refresh token."),
    });
    await waitFor(() => expect(auth.current!.isLocked).toBe(true));
    await act(() => auth.current!.biometricUnlock());
    await waitFor(() => expect(auth.current!.authNotice).toBe(SESSION_ENDED_NOTICE));
    expect(stage()).toBe("signIn");
    expect(auth.current!.isLocked).toBe(false);
    expect(callsOf(ipc, "auth_logout")).toHaveLength(1);
  });

  it("refusals of sign-in commands and refusals while signed out start no check", async () => {
    const { ipc, auth } = renderApp({
      auth_ensure_fresh: () => grantOf(ann),
      account_get_me: () => ({ email: ann.email }),
      auth_change_password: refused("unauthorized"),
      chat_list_threads: refused("unauthorized"),
    });
    await waitFor(() => expect(auth.current!.isAuthenticated).toBe(true));
    await act(async () => {
      await Promise.allSettled([invokeCommand("auth_change_password", { currentPassword: "a", newPassword: "b" })]);
    });
    await act(() => auth.current!.logout());
    await act(async () => {
      await Promise.allSettled([invokeCommand("chat_list_threads", {})]);
    });
    expect(callsOf(ipc, "auth_refresh")).toHaveLength(0);
    expect(auth.current!.authNotice).toBeNull();
  });
});

// A request refused only because its token ran out, while the session renews itself: the request
// is sent again, and the session-ended sentence is kept for a session that has ended.
describe("a refusal of one request while the session goes on", () => {
  const ENROLMENT = { secret: "JBSWY3DPEHPK3PXP", otpauth_uri: "otpauth://totp/Orvik:ann?secret=JBSWY3DPEHPK3PXP" };
  const renewed = () => ({ kind: "session", ...grantOf(ann) });
  const unauthorized = () => Promise.reject({ code: "unauthorized", message: "HTTP 401" });
  // Each call of a command answers the next of `replies`, the last one repeated.
  const inTurn = (replies: Handler[]): Handler => {
    let n = 0;
    return (args, m) => replies[Math.min(n++, replies.length - 1)](args, m);
  };

  it.each([
    ["renewed: sent again, the recovery codes shown", renewed, [unauthorized, () => ({ recovery_codes: ["aaaa-1111"] })], 2, null],
    ["renewed, refused again: asked to try again", renewed, [unauthorized], 2, REFUSED_AFTER_RENEWAL],
    ["refresh refused: the session has ended", refused("invalid_refresh", "Invalid or expired refresh token."), [unauthorized], 1, SESSION_ENDED_NOTICE],
  ] as const)("two-factor confirmation, %s", async (_name, refresh, confirms, sent, notice) => {
    const { ipc } = renderApp({
      auth_ensure_fresh: () => grantOf(ann),
      account_get_me: () => ({ email: ann.email }),
      totp_enroll: () => ENROLMENT,
      totp_confirm: inTurn([...confirms]),
      auth_refresh: refresh as Handler,
    });
    await waitFor(() => expect(document.getElementById("totp-code")).not.toBeNull());
    fireEvent.change(document.getElementById("totp-code")!, { target: { value: "123456" } });
    fireEvent.click(screen.getByRole("button", { name: /Verify/ }));
    // Each refusal asks the session to renew itself.
    await waitFor(() => expect(callsOf(ipc, "totp_confirm")).toHaveLength(sent));
    await waitFor(() => expect(callsOf(ipc, "auth_refresh")).toHaveLength(notice === null ? 1 : sent));
    if (notice === null) {
      await waitFor(() => expect(screen.getByTestId("recovery-codes").textContent).toBe("aaaa-1111"));
    } else if (notice === SESSION_ENDED_NOTICE) {
      await waitFor(() => expect(stage()).toBe("signIn"));
    } else {
      await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(notice));
      expect(document.getElementById("totp-code")).not.toBeNull();
    }
    if (notice !== SESSION_ENDED_NOTICE) expect(document.body.textContent).not.toContain(SESSION_ENDED_NOTICE);
    expect(callsOf(ipc, "totp_confirm")).toHaveLength(sent);
  });

  it("a key created after the box refused the first try and the session was renewed", async () => {
    const key = {
      id: "k1",
      name: "Nightly",
      prefix: "ovk_k1",
      created_at: "2026-03-10T06:00:00Z",
      last_used_at: null,
      expires_at: null,
      status: "active",
      full_api_key: "ovk_k1_secret",
    };
    const { ipc } = renderApp(
      {
        auth_ensure_fresh: () => grantOf(ann),
        account_get_me: () => ({ email: ann.email }),
        account_list_api_keys: () => [],
        chat_list_models: () => ({ data: [] }),
        account_create_api_key: inTurn([unauthorized, () => key]),
        auth_refresh: renewed,
      },
      "/me/api-keys",
      { "/me/api-keys": () => <ApiKeysPage /> },
    );
    fireEvent.click((await screen.findAllByRole("button", { name: "Create API key" }))[0]);
    fireEvent.change(await screen.findByPlaceholderText("Enter a name for this key"), { target: { value: "Nightly" } });
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    await waitFor(() => expect(screen.getByRole("dialog").textContent).toContain("API key created"));
    expect(callsOf(ipc, "account_create_api_key")).toHaveLength(2);
    expect(callsOf(ipc, "auth_refresh")).toHaveLength(1);
    expect(document.body.textContent).not.toContain(SESSION_ENDED_NOTICE);
  });
});
