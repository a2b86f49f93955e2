import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import {
  AuthProvider,
  authDebugLog,
  refreshDelayMs,
  useAuth,
  type AuthContextValue,
} from "../../session/auth-provider";
import { authCapabilities, authDebugSnapshot, authEnsureFresh, authIsLocked } from "../../session/api";
import { getBoxMetaVersion } from "../../box/api";
import { callsOf, installFakeIpc, type Handler } from "./fake-ipc";

const user = { id: "u1", email: "a@b.c", name: "Ann" };
const grant = (expires_in = 3600, must_set_password = false) => ({ user, expires_in, must_set_password });

describe("refreshDelayMs", () => {
  it.each([
    [3600, 460, 3_140_000], // 52 min 20 s with the default skew
    [3600, 450 + 10, 3_140_000],
    [3600, 120 + 10, 3_470_000], // 57 min 50 s
    [300, 460, 30_000], // below the skew: the minimum
    [490, 460, 30_000],
    [491, 460, 31_000],
  ])("expires_in %i, skew %i -> %i ms", (expiresIn, skew, ms) => {
    expect(refreshDelayMs(expiresIn, skew)).toBe(ms);
  });
});

describe("authDebugLog", () => {
  it.each([
    ["1", 1],
    ["true", 0],
    ["yes", 0],
    [null, 0],
  ])("orvik:auth-debug=%j writes %i line", (value, lines) => {
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    if (value !== null) localStorage.setItem("orvik:auth-debug", value);
    authDebugLog("refresh start", { trigger: "timer" });
    expect(info).toHaveBeenCalledTimes(lines);
    if (lines) {
      expect(info.mock.calls[0][0]).toMatch(/^\[auth \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] refresh start$/);
      expect(info.mock.calls[0][1]).toEqual({ trigger: "timer" });
    }
  });
});

describe("quiet wrappers", () => {
  it("fall back instead of throwing; auth_is_locked throws", async () => {
    const fail: Handler = () => {
      throw { code: "network_error", message: "down" };
    };
    installFakeIpc({
      auth_capabilities: fail,
      auth_ensure_fresh: fail,
      auth_debug_snapshot: fail,
      auth_is_locked: fail,
      box_meta_version: fail,
    });
    await expect(authCapabilities()).resolves.toEqual({ password: true, otp: false, totp: false });
    await expect(authEnsureFresh()).resolves.toBeNull();
    await expect(authDebugSnapshot()).resolves.toBeNull();
    await expect(getBoxMetaVersion()).resolves.toBeNull();
    await expect(authIsLocked()).rejects.toEqual({ code: "network_error", message: "down" });
  });
});

function mount() {
  const ref: { current: AuthContextValue | null } = { current: null };
  function Probe() {
    ref.current = useAuth();
    return null;
  }
  render(
    <AuthProvider>
      <Probe />
    </AuthProvider>,
  );
  return ref;
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await act(async () => undefined);
};

describe("AuthProvider", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("useAuth outside the provider throws", () => {
    function Bad() {
      useAuth();
      return null;
    }
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Bad />)).toThrow("useAuth must be used within an AuthProvider");
  });

  it("accepts a start-up grant and refreshes at the diagnostics' skew", async () => {
    const ipc = installFakeIpc({
      auth_debug_snapshot: () => ({ refresh_skew_seconds: 120 }),
      auth_ensure_fresh: () => grant(3600),
    });
    const auth = mount();
    await flush();
    expect(auth.current!.isLoading).toBe(false);
    expect(auth.current!.user).toEqual(user);
    const before = callsOf(ipc, "auth_ensure_fresh").length;
    // snapshot answered first, so the skew is 130 s: 3470 s
    await act(async () => vi.advanceTimersByTime(3_470_000 - 1));
    expect(callsOf(ipc, "auth_ensure_fresh").length).toBe(before);
    await act(async () => vi.advanceTimersByTime(1));
    await flush();
    expect(callsOf(ipc, "auth_ensure_fresh").length).toBe(before + 1);
  });

  it("a 30-day session schedules one refresh, not a loop", async () => {
    const THIRTY_DAYS = 2_592_000;
    const ipc = installFakeIpc({ auth_ensure_fresh: () => grant(THIRTY_DAYS) });
    const auth = mount();
    await flush();
    expect(auth.current!.isAuthenticated).toBe(true);
    expect(callsOf(ipc, "auth_ensure_fresh")).toHaveLength(1); // the start-up check
    for (let i = 0; i < 10; i++) {
      await act(async () => vi.advanceTimersByTime(1_000));
      await flush();
    }
    expect(callsOf(ipc, "auth_ensure_fresh")).toHaveLength(1);
    // The refresh itself still runs at expires_in minus the skew (460 s).
    await act(async () => vi.advanceTimersByTime((THIRTY_DAYS - 460) * 1000 - 10_001));
    expect(callsOf(ipc, "auth_ensure_fresh")).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    await flush();
    expect(callsOf(ipc, "auth_ensure_fresh")).toHaveLength(2);
  });

  it("a locked session: loading ends before isLocked turns true", async () => {
    let answerLocked!: (v: unknown) => void;
    const ipc = installFakeIpc({
      auth_ensure_fresh: () => null,
      auth_is_locked: () => new Promise((r) => (answerLocked = r)),
    });
    const auth = mount();
    await flush();
    expect(auth.current!.isLoading).toBe(false);
    expect(auth.current!.isLocked).toBe(false);
    expect(callsOf(ipc, "auth_is_locked")).toHaveLength(1);
    await act(async () => answerLocked(true));
    await flush();
    expect(auth.current!.isLocked).toBe(true);
    expect(auth.current!.isAuthenticated).toBe(false);
  });

  it.each([
    ["locked", () => true, true],
    ["lock query fails", () => {
      throw { code: "internal_error", message: "x" };
    }, false],
  ])("refresh answering null twice: %s", async (_name, lockedHandler, lockedAfter) => {
    let fresh: unknown = grant(300);
    installFakeIpc({
      auth_ensure_fresh: () => fresh,
      auth_is_locked: lockedHandler as Handler,
    });
    const auth = mount();
    await flush();
    expect(auth.current!.isAuthenticated).toBe(true);
    fresh = null;
    await act(async () => vi.advanceTimersByTime(30_000)); // minimum delay
    await flush();
    expect(auth.current!.isAuthenticated).toBe(true); // one retry pending
    await act(async () => vi.advanceTimersByTime(5_000));
    await flush();
    expect(auth.current!.isAuthenticated).toBe(false);
    expect(auth.current!.isLocked).toBe(lockedAfter);
  });

  it("logout that fails throws and keeps the user signed in with the timer armed", async () => {
    const ipc = installFakeIpc({
      auth_ensure_fresh: () => grant(300),
      auth_logout: () => {
        throw { code: "network_error", message: "down" };
      },
    });
    const auth = mount();
    await flush();
    await expect(act(() => auth.current!.logout())).rejects.toEqual({ code: "network_error", message: "down" });
    expect(auth.current!.isAuthenticated).toBe(true);
    const before = callsOf(ipc, "auth_ensure_fresh").length;
    await act(async () => vi.advanceTimersByTime(30_000));
    await flush();
    expect(callsOf(ipc, "auth_ensure_fresh").length).toBe(before + 1);
  });

  it("changePassword signs out, sets the notice and stops refreshing", async () => {
    const ipc = installFakeIpc({ auth_ensure_fresh: () => grant(300), auth_change_password: () => null });
    const auth = mount();
    await flush();
    await act(() => auth.current!.changePassword("old", "new"));
    expect(callsOf(ipc, "auth_change_password")[0].args).toEqual({ currentPassword: "old", newPassword: "new" });
    expect(auth.current!.user).toBeNull();
    expect(auth.current!.authNotice).toBe(
      "Password changed. You have been signed out on every device - sign in with your new password.",
    );
    const before = callsOf(ipc, "auth_ensure_fresh").length;
    await act(async () => vi.advanceTimersByTime(120_000));
    expect(callsOf(ipc, "auth_ensure_fresh").length).toBe(before);
  });

  it("enrolmentComplete never forces a password change; totpVerify takes it from the grant", async () => {
    installFakeIpc({
      auth_ensure_fresh: () => null,
      auth_is_locked: () => false,
      auth_enrolment_complete: () => grant(3600, true),
      auth_totp_verify: () => grant(3600, true),
    });
    const auth = mount();
    await flush();
    await act(() => auth.current!.enrolmentComplete("code", "pw"));
    expect(auth.current!.mustSetPassword).toBe(false);
    await act(() => auth.current!.totpVerify("pre", "123456", null));
    expect(auth.current!.mustSetPassword).toBe(true);
  });

  const focus = () => window.dispatchEvent(new Event("focus"));
  const hidden = () => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
  };
  it.each([
    ["three focus events within 5 s, refresh overdue", grant(300), [focus, focus, focus], 1, 1],
    ["visibilitychange to hidden", grant(300), [hidden], 0, 0],
    ["focus and watchdog ticks while signed out", null, [focus], 1, 0],
  ] as const)("resume: %s", async (_name, startGrant, signals, resumeLines, refreshes) => {
    localStorage.setItem("orvik:auth-debug", "1");
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    const ipc = installFakeIpc({ auth_ensure_fresh: () => startGrant, auth_is_locked: () => false });
    mount();
    await flush();
    // Make a refresh overdue without firing its timer: move the clock only.
    vi.setSystemTime(Date.now() + 31_000);
    const before = callsOf(ipc, "auth_ensure_fresh").length;
    try {
      await act(async () => signals.forEach((signal) => signal()));
      await flush();
      if (!startGrant) {
        await act(async () => vi.advanceTimersByTime(90_000));
        await flush();
      }
    } finally {
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
    const resumes = info.mock.calls.filter((c) => String(c[0]).endsWith("resume signal"));
    expect(resumes).toHaveLength(resumeLines);
    expect(callsOf(ipc, "auth_ensure_fresh").length).toBe(before + refreshes);
  });

  it("keeps the context's fields in order and its operations across state changes", async () => {
    installFakeIpc({ auth_ensure_fresh: () => null, auth_is_locked: () => false, auth_totp_verify: () => grant() });
    const auth = mount();
    await flush();
    const first = auth.current!;
    await act(() => first.totpVerify("pre", "123456", null));
    const second = auth.current!;
    expect(second).not.toBe(first);
    expect(Object.keys(second)).toEqual([
      "user",
      "isAuthenticated",
      "isLoading",
      "isLocked",
      "mustSetPassword",
      "requestOtp",
      "verifyOtp",
      "passwordLogin",
      "noteLogin",
      "enrolmentPeek",
      "enrolmentComplete",
      "changePassword",
      "authNotice",
      "clearAuthNotice",
      "totpVerify",
      "biometricUnlock",
      "logout",
      "logoutAll",
      "refreshSession",
    ]);
    for (const [key, value] of Object.entries(first)) {
      if (typeof value === "function") expect(second[key as keyof AuthContextValue], key).toBe(value);
    }
  });

  it("the watchdog reports a gap over 90 s and runs the overdue refresh", async () => {
    localStorage.setItem("orvik:auth-debug", "1");
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    const ipc = installFakeIpc({ auth_ensure_fresh: () => grant(3600) });
    mount();
    await flush();
    const lines = () => info.mock.calls.map((c) => String(c[0]));
    // a tick after exactly 90 s of silence writes nothing
    vi.setSystemTime(Date.now() + 60_000);
    await act(async () => vi.advanceTimersByTime(30_000));
    expect(lines().some((l) => l.includes("detected suspension"))).toBe(false);
    // the machine sleeps past the refresh's due time
    vi.setSystemTime(Date.now() + 3_200_000);
    const before = callsOf(ipc, "auth_ensure_fresh").length;
    await act(async () => vi.advanceTimersByTime(30_000));
    await flush();
    expect(lines().some((l) => l.includes("detected suspension"))).toBe(true);
    expect(lines().some((l) => l.includes("scheduled refresh is overdue - running it now"))).toBe(true);
    expect(callsOf(ipc, "auth_ensure_fresh").length).toBe(before + 1);
  });
});
