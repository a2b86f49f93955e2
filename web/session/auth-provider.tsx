import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { readStorage } from "../shell/storage";
import { setLongTimeout, type CancelTimer } from "../shell/timers";
import {
  authBiometricUnlock,
  authChangePassword,
  authDebugSnapshot,
  authEnrolmentComplete,
  authEnrolmentPeek,
  authEnsureFresh,
  authIsLocked,
  authLogout,
  authLogoutAll,
  authPasswordLogin,
  authRequestOtp,
  authTotpVerify,
  authVerifyOtp,
  type EnrolmentPreview,
  type LoginOutcome,
  type SessionGrant,
  type UserInfo,
} from "./api";

export const MIN_REFRESH_DELAY_MS = 30_000;
export const RETRY_DELAY_MS = 5_000;
export const WATCHDOG_INTERVAL_MS = 30_000;
export const SUSPENSION_THRESHOLD_MS = 90_000;
export const RESUME_SPACING_MS = 5_000;
export const DEFAULT_SKEW_SECONDS = 460;

export const PASSWORD_CHANGED_NOTICE =
  "Password changed. You have been signed out on every device - sign in with your new password.";

/** Milliseconds until the refresh of a session that expires in `expiresIn` seconds. */
export function refreshDelayMs(expiresIn: number, skew: number): number {
  return Math.max((expiresIn - skew) * 1000, MIN_REFRESH_DELAY_MS);
}

/** Console line of the session provider, only when "orvik:auth-debug" is "1". */
export function authDebugLog(message: string, details?: Record<string, unknown>): void {
  if (readStorage("orvik:auth-debug") !== "1") return;
  const line = `[auth ${new Date().toISOString()}] ${message}`;
  if (details !== undefined) console.info(line, details);
  else console.info(line);
}

export interface AuthContextValue {
  user: UserInfo | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  isLocked: boolean;
  mustSetPassword: boolean;
  requestOtp: (email: string) => Promise<void>;
  verifyOtp: (email: string, code: string) => Promise<LoginOutcome>;
  passwordLogin: (email: string, password: string) => Promise<LoginOutcome>;
  noteLogin: (outcome: LoginOutcome) => LoginOutcome;
  enrolmentPeek: (code: string) => Promise<EnrolmentPreview>;
  enrolmentComplete: (code: string, password: string) => Promise<void>;
  changePassword: (currentPassword: string, newPassword: string) => Promise<void>;
  authNotice: string | null;
  clearAuthNotice: () => void;
  totpVerify: (preAuthToken: string, code: string | null, recoveryCode: string | null) => Promise<void>;
  biometricUnlock: () => Promise<void>;
  logout: () => Promise<void>;
  logoutAll: () => Promise<void>;
  refreshSession: () => Promise<void>;
}

export const AuthContext = createContext<AuthContextValue | null>(null);

export function AuthProvider({ children }: { children: ReactNode }) {
  const [user, setUser] = useState<UserInfo | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  const [isLocked, setIsLocked] = useState(false);
  const [mustSetPassword, setMustSetPassword] = useState(false);
  const [authNotice, setAuthNotice] = useState<string | null>(null);

  const refreshTimer = useRef<CancelTimer | null>(null);
  const retryTimer = useRef<CancelTimer | null>(null);
  const dueAt = useRef<number | null>(null);
  const lastResume = useRef(0);
  const skew = useRef(DEFAULT_SKEW_SECONDS);
  const mounted = useRef(true);

  const clearRefreshTimers = useCallback(() => {
    refreshTimer.current?.();
    retryTimer.current?.();
    refreshTimer.current = null;
    retryTimer.current = null;
    dueAt.current = null;
  }, []);

  const reset = useCallback(() => {
    setUser(null);
    setIsLocked(false);
    setMustSetPassword(false);
  }, []);

  // runRefresh and scheduleRefresh call each other through this ref.
  const runRefreshRef = useRef<(isRetry: boolean, trigger?: string) => Promise<void>>(async () => undefined);

  const armRefresh = useCallback((delay: number) => {
    dueAt.current = Date.now() + delay;
    refreshTimer.current = setLongTimeout(() => {
      refreshTimer.current = null;
      void runRefreshRef.current(false);
    }, delay);
  }, []);

  const scheduleRefresh = useCallback(
    (expiresIn: number) => {
      clearRefreshTimers();
      const delay = refreshDelayMs(expiresIn, skew.current);
      authDebugLog("refresh scheduled", { expiresIn, inSeconds: Math.round(delay / 1000) });
      armRefresh(delay);
    },
    [armRefresh, clearRefreshTimers],
  );

  const acceptGrant = useCallback(
    (grant: SessionGrant) => {
      setUser(grant.user);
      setMustSetPassword(Boolean(grant.must_set_password));
      setIsLocked(false);
      scheduleRefresh(grant.expires_in);
    },
    [scheduleRefresh],
  );

  const runRefresh = useCallback(
    async (isRetry: boolean, trigger: string = "timer") => {
      clearRefreshTimers();
      authDebugLog("refresh start", { trigger, isRetry });
      const armRetry = () => {
        retryTimer.current = setLongTimeout(() => {
          retryTimer.current = null;
          void runRefreshRef.current(true, trigger);
        }, RETRY_DELAY_MS);
      };
      try {
        const grant = await authEnsureFresh();
        if (!mounted.current) return;
        if (grant) {
          setUser(grant.user);
          setMustSetPassword(Boolean(grant.must_set_password));
          setIsLocked(false);
          const delay = refreshDelayMs(grant.expires_in, skew.current);
          authDebugLog("refresh ok", {
            trigger,
            expiresIn: grant.expires_in,
            nextInSeconds: Math.round(delay / 1000),
          });
          armRefresh(delay);
        } else if (!isRetry) {
          authDebugLog("refresh returned no session; retrying in 5s", { trigger });
          armRetry();
        } else {
          const locked = await authIsLocked();
          if (!mounted.current) return;
          authDebugLog("refresh failed twice - signing out", { trigger, locked });
          setIsLocked(locked);
          setUser(null);
          setMustSetPassword(false);
        }
      } catch (err) {
        if (!mounted.current) return;
        if (isRetry) {
          authDebugLog("refresh threw twice - signing out", { trigger, err: String(err) });
          reset();
        } else {
          authDebugLog("refresh threw; retrying in 5s", { trigger, err: String(err) });
          armRetry();
        }
      }
    },
    [armRefresh, clearRefreshTimers, reset],
  );
  runRefreshRef.current = runRefresh;

  const runOverdueRefresh = useCallback((trigger: string) => {
    const due = dueAt.current;
    if (due === null) return;
    const now = Date.now();
    if (now < due) return;
    authDebugLog("scheduled refresh is overdue - running it now", {
      trigger,
      overdueSeconds: Math.round((now - due) / 1000),
    });
    void runRefreshRef.current(false, trigger);
  }, []);

  // Diagnostics: the native skew decides how early refreshes run.
  useEffect(() => {
    mounted.current = true;
    let alive = true;
    void authDebugSnapshot().then((snapshot) => {
      if (!snapshot || !alive) return;
      if (typeof snapshot.refresh_skew_seconds === "number" && Number.isFinite(snapshot.refresh_skew_seconds)) {
        skew.current = snapshot.refresh_skew_seconds + 10;
      }
      authDebugLog("session diagnostics", { ...snapshot });
    });
    return () => {
      alive = false;
    };
  }, []);

  // Resume signals and the suspension watchdog.
  useEffect(() => {
    const resume = (trigger: string) => {
      const now = Date.now();
      if (now - lastResume.current < RESUME_SPACING_MS) return;
      lastResume.current = now;
      authDebugLog("resume signal", { trigger });
      runOverdueRefresh(trigger);
    };
    const onVisibility = () => {
      if (document.visibilityState === "visible") resume("visibilitychange");
    };
    const onFocus = () => resume("focus");
    const onOnline = () => resume("online");
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("focus", onFocus);
    window.addEventListener("online", onOnline);

    let lastTick = Date.now();
    const watchdog = setInterval(() => {
      const now = Date.now();
      const gap = now - lastTick;
      lastTick = now;
      if (gap > SUSPENSION_THRESHOLD_MS) {
        authDebugLog("detected suspension: watchdog gap far exceeded its interval", {
          gapSeconds: Math.round(gap / 1000),
          intervalSeconds: WATCHDOG_INTERVAL_MS / 1000,
        });
      }
      runOverdueRefresh("watchdog");
    }, WATCHDOG_INTERVAL_MS);

    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("online", onOnline);
      clearInterval(watchdog);
    };
  }, [runOverdueRefresh]);

  // Start-up check.
  useEffect(() => {
    mounted.current = true;
    let alive = true;
    void (async () => {
      try {
        const grant = await authEnsureFresh();
        if (!alive) return;
        if (grant) {
          acceptGrant(grant);
        } else {
          authIsLocked().then(
            (locked) => {
              if (!alive) return;
              setIsLocked(locked);
              setUser(null);
              setMustSetPassword(false);
            },
            () => {
              if (alive) reset();
            },
          );
        }
      } catch {
        if (alive) reset();
      }
      if (alive) setIsLoading(false);
    })();
    return () => {
      alive = false;
      mounted.current = false;
      clearRefreshTimers();
    };
  }, [acceptGrant, clearRefreshTimers, reset]);

  const noteLogin = useCallback(
    (outcome: LoginOutcome) => {
      if (outcome.kind === "session") acceptGrant(outcome);
      return outcome;
    },
    [acceptGrant],
  );

  const requestOtp = useCallback(async (email: string) => {
    await authRequestOtp(email);
  }, []);

  const verifyOtp = useCallback(
    async (email: string, code: string) => {
      const outcome = await authVerifyOtp(email, code);
      if (outcome.kind === "session") acceptGrant(outcome);
      return outcome;
    },
    [acceptGrant],
  );

  const passwordLogin = useCallback(
    async (email: string, password: string) => noteLogin(await authPasswordLogin(email, password)),
    [noteLogin],
  );

  const enrolmentPeek = useCallback((code: string) => authEnrolmentPeek(code), []);

  const enrolmentComplete = useCallback(
    async (code: string, password: string) => {
      const grant = await authEnrolmentComplete(code, password);
      setUser(grant.user);
      setMustSetPassword(false);
      setIsLocked(false);
      scheduleRefresh(grant.expires_in);
    },
    [scheduleRefresh],
  );

  const changePassword = useCallback(
    async (currentPassword: string, newPassword: string) => {
      await authChangePassword(currentPassword, newPassword);
      clearRefreshTimers();
      reset();
      setAuthNotice(PASSWORD_CHANGED_NOTICE);
    },
    [clearRefreshTimers, reset],
  );

  const clearAuthNotice = useCallback(() => setAuthNotice(null), []);

  const totpVerify = useCallback(
    async (preAuthToken: string, code: string | null, recoveryCode: string | null) => {
      acceptGrant(await authTotpVerify(preAuthToken, code, recoveryCode));
    },
    [acceptGrant],
  );

  const biometricUnlock = useCallback(async () => {
    acceptGrant(await authBiometricUnlock());
  }, [acceptGrant]);

  const logout = useCallback(async () => {
    await authLogout();
    clearRefreshTimers();
    reset();
  }, [clearRefreshTimers, reset]);

  const logoutAll = useCallback(async () => {
    await authLogoutAll();
    clearRefreshTimers();
    reset();
  }, [clearRefreshTimers, reset]);

  const refreshSession = useCallback(async () => {
    try {
      const grant = await authEnsureFresh();
      if (grant) {
        acceptGrant(grant);
        return;
      }
      const locked = await authIsLocked();
      setIsLocked(locked);
      setUser(null);
      setMustSetPassword(false);
    } catch {
      reset();
    }
  }, [acceptGrant, reset]);

  // The operations keep their identity for the provider's life (callbacks over refs and
  // state setters only), so the value changes with the state alone.
  const value = useMemo<AuthContextValue>(
    () => ({
      user,
      isAuthenticated: user !== null,
      isLoading,
      isLocked,
      mustSetPassword,
      requestOtp,
      verifyOtp,
      passwordLogin,
      noteLogin,
      enrolmentPeek,
      enrolmentComplete,
      changePassword,
      authNotice,
      clearAuthNotice,
      totpVerify,
      biometricUnlock,
      logout,
      logoutAll,
      refreshSession,
    }),
    [user, isLoading, isLocked, mustSetPassword, authNotice],
  );

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("useAuth must be used within an AuthProvider");
  return value;
}
