import { createContext, useCallback, useContext, useEffect, useMemo, useReducer, useRef, type ReactNode } from "react";
import { QueryClientContext } from "@tanstack/react-query";
import { onUnauthorized, setSessionCheck, toCommandError } from "../shell/command";
import {
  authBiometricUnlock,
  authChangePassword,
  authEnrolmentComplete,
  authEnrolmentPeek,
  authEnsureFresh,
  authIsLocked,
  authLogout,
  authLogoutAll,
  authPasswordLogin,
  authRefresh,
  authRequestOtp,
  authTotpVerify,
  authVerifyOtp,
  dropAccountQueries,
  type EnrolmentPreview,
  type LoginOutcome,
  type SessionGrant,
  type UserInfo,
} from "./api";
import { initialSessionState, sessionReducer, type SessionAction } from "./session-state";
import { useSessionTimers } from "./use-session-timers";

export {
  DEFAULT_SKEW_SECONDS,
  MIN_REFRESH_DELAY_MS,
  RESUME_SPACING_MS,
  RETRY_DELAY_MS,
  SUSPENSION_THRESHOLD_MS,
  WATCHDOG_INTERVAL_MS,
  authDebugLog,
  refreshDelayMs,
} from "./use-session-timers";

export const PASSWORD_CHANGED_NOTICE =
  "Password changed. You have been signed out on every device - sign in with your new password.";

export const SESSION_ENDED_NOTICE = "Your session has ended. Please sign in again.";

/** A request the box refused again after the session was renewed (it is not sent a third time). */
export const REFUSED_AFTER_RENEWAL =
  "Your Dizad Ado did not accept the request, although your session is still on. Please try again.";

/** Who a session belongs to; null when no one is signed in. */
const accountOf = (user: UserInfo | null) => (user ? `${user.id}\n${user.email}` : null);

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
  const [state, dispatchState] = useReducer(sessionReducer, initialSessionState);
  const queryClient = useContext(QueryClientContext);
  // The account signed in, as the last action left it (the state lags a render behind).
  const account = useRef<string | null>(null);

  // Every change of account (signing in, out, or as someone else) drops the account data the
  // query cache holds, before any screen of the new session reads it.
  const dispatch = useCallback(
    (action: SessionAction) => {
      const next =
        action.type === "granted"
          ? accountOf(action.user)
          : action.type === "signedOut" || action.type === "reset"
            ? null
            : account.current;
      if (next !== account.current) {
        account.current = next;
        if (queryClient) dropAccountQueries(queryClient);
      }
      dispatchState(action);
    },
    [queryClient],
  );
  const { scheduleRefresh, clearRefreshTimers } = useSessionTimers(dispatch);

  const acceptGrant = useCallback(
    (grant: SessionGrant) => {
      dispatch({ type: "granted", user: grant.user, mustSetPassword: Boolean(grant.must_set_password) });
      scheduleRefresh(grant.expires_in);
    },
    [scheduleRefresh, dispatch],
  );

  // Start-up check.
  useEffect(() => {
    let alive = true;
    void (async () => {
      try {
        const grant = await authEnsureFresh();
        if (!alive) return;
        if (grant) {
          acceptGrant(grant);
        } else {
          // Not awaited: loading ends first, the lock state follows when it is known.
          authIsLocked().then(
            (locked) => {
              if (alive) dispatch({ type: "signedOut", locked });
            },
            () => {
              if (alive) dispatch({ type: "reset" });
            },
          );
        }
      } catch {
        if (alive) dispatch({ type: "reset" });
      }
      if (alive) dispatch({ type: "loaded" });
    })();
    return () => {
      alive = false;
    };
  }, [acceptGrant, dispatch]);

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
    async (email: string, code: string) => noteLogin(await authVerifyOtp(email, code)),
    [noteLogin],
  );

  const passwordLogin = useCallback(
    async (email: string, password: string) => noteLogin(await authPasswordLogin(email, password)),
    [noteLogin],
  );

  const enrolmentPeek = useCallback((code: string) => authEnrolmentPeek(code), []);

  const enrolmentComplete = useCallback(
    async (code: string, password: string) => {
      const grant = await authEnrolmentComplete(code, password);
      acceptGrant({ ...grant, must_set_password: false });
    },
    [acceptGrant],
  );

  const signedOut = useCallback(() => {
    clearRefreshTimers();
    dispatch({ type: "reset" });
  }, [clearRefreshTimers, dispatch]);

  // The box refused the session's access token: the session is asked to renew itself. A box
  // that refuses the refresh token too has ended the session (it restarted, or the session was
  // revoked): the session is cleared here as well and the sign-in screen says so. A check that
  // cannot reach the box keeps the session. One check runs at a time.
  const check = useRef<Promise<void> | null>(null);
  const checkSession = useCallback(() => {
    check.current ??= (async () => {
      try {
        const outcome = await authRefresh();
        if (outcome.kind === "session" && account.current !== null) acceptGrant(outcome);
      } catch (err) {
        const { code } = toCommandError(err);
        if (code !== "invalid_refresh" && code !== "not_authenticated") return;
        try {
          await authLogout();
        } catch {
          // the session is gone from the box already; a local one, if any, goes at the next start
        }
        if (account.current === null) return;
        signedOut();
        dispatch({ type: "notice", text: SESSION_ENDED_NOTICE });
      }
    })().finally(() => {
      check.current = null;
    });
    return check.current;
  }, [acceptGrant, signedOut, dispatch]);

  // The check the latest refusal started: a screen whose request was refused waits for it to
  // learn whether the session goes on, and then sends its request once more.
  const lastCheck = useRef<Promise<void> | null>(null);
  useEffect(
    () =>
      onUnauthorized((cmd) => {
        if (cmd.startsWith("auth_") || account.current === null) return;
        lastCheck.current = checkSession();
      }),
    [checkSession],
  );
  useEffect(() => {
    setSessionCheck(async () => {
      await lastCheck.current;
      return account.current !== null;
    });
    return () => setSessionCheck(null);
  }, []);

  const changePassword = useCallback(
    async (currentPassword: string, newPassword: string) => {
      await authChangePassword(currentPassword, newPassword);
      signedOut();
      dispatch({ type: "notice", text: PASSWORD_CHANGED_NOTICE });
    },
    [signedOut, dispatch],
  );

  const clearAuthNotice = useCallback(() => dispatch({ type: "notice", text: null }), [dispatch]);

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
    signedOut();
  }, [signedOut]);

  const logoutAll = useCallback(async () => {
    await authLogoutAll();
    signedOut();
  }, [signedOut]);

  const refreshSession = useCallback(async () => {
    // A check of a refused session answers first: the session it ended is not taken up again.
    await check.current;
    try {
      const grant = await authEnsureFresh();
      if (grant) {
        acceptGrant(grant);
        return;
      }
      dispatch({ type: "signedOut", locked: await authIsLocked() });
    } catch {
      dispatch({ type: "reset" });
    }
  }, [acceptGrant, dispatch]);

  // The operations keep their identity for the provider's life (they close over the dispatch
  // and the timers only), so the value changes with the state alone.
  const { user, isLoading, isLocked, mustSetPassword, authNotice } = state;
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
    [
      user,
      isLoading,
      isLocked,
      mustSetPassword,
      authNotice,
      requestOtp,
      verifyOtp,
      passwordLogin,
      noteLogin,
      enrolmentPeek,
      enrolmentComplete,
      changePassword,
      clearAuthNotice,
      totpVerify,
      biometricUnlock,
      logout,
      logoutAll,
      refreshSession,
    ],
  );

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("useAuth must be used within an AuthProvider");
  return value;
}
