import { useEffect, useState, type Dispatch } from "react";
import { readStorage } from "../shell/storage";
import { setLongTimeout, type CancelTimer } from "../shell/timers";
import { authDebugSnapshot, authEnsureFresh, authIsLocked } from "./api";
import type { SessionAction } from "./session-state";

export const MIN_REFRESH_DELAY_MS = 30_000;
export const RETRY_DELAY_MS = 5_000;
export const WATCHDOG_INTERVAL_MS = 30_000;
export const SUSPENSION_THRESHOLD_MS = 90_000;
export const RESUME_SPACING_MS = 5_000;
export const DEFAULT_SKEW_SECONDS = 460;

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

/** What the provider asks of its timers. */
export interface SessionTimers {
  /** Arms the refresh of a session granted for `expiresIn` seconds (replacing any armed one). */
  scheduleRefresh: (expiresIn: number) => void;
  /** Cancels the refresh and its retry. */
  clearRefreshTimers: () => void;
}

interface RefreshEngine extends SessionTimers {
  setMounted: (mounted: boolean) => void;
  setSkew: (seconds: number) => void;
  runOverdueRefresh: (trigger: string) => void;
  resume: (trigger: string) => void;
}

// The refresh timer, its retry and the overdue check. Plain closures over the provider's
// dispatch, made once per provider, so they keep their identity and call each other directly.
function createRefreshEngine(dispatch: Dispatch<SessionAction>): RefreshEngine {
  let refreshTimer: CancelTimer | null = null;
  let retryTimer: CancelTimer | null = null;
  let dueAt: number | null = null;
  let lastResume = 0;
  let skew = DEFAULT_SKEW_SECONDS;
  let mounted = true;

  const clearRefreshTimers = () => {
    refreshTimer?.();
    retryTimer?.();
    refreshTimer = null;
    retryTimer = null;
    dueAt = null;
  };

  const armRefresh = (delay: number) => {
    dueAt = Date.now() + delay;
    refreshTimer = setLongTimeout(() => {
      refreshTimer = null;
      void runRefresh(false);
    }, delay);
  };

  const scheduleRefresh = (expiresIn: number) => {
    clearRefreshTimers();
    const delay = refreshDelayMs(expiresIn, skew);
    authDebugLog("refresh scheduled", { expiresIn, inSeconds: Math.round(delay / 1000) });
    armRefresh(delay);
  };

  async function runRefresh(isRetry: boolean, trigger: string = "timer"): Promise<void> {
    clearRefreshTimers();
    authDebugLog("refresh start", { trigger, isRetry });
    const armRetry = () => {
      retryTimer = setLongTimeout(() => {
        retryTimer = null;
        void runRefresh(true, trigger);
      }, RETRY_DELAY_MS);
    };
    try {
      const grant = await authEnsureFresh();
      if (!mounted) return;
      if (grant) {
        dispatch({ type: "granted", user: grant.user, mustSetPassword: Boolean(grant.must_set_password) });
        const delay = refreshDelayMs(grant.expires_in, skew);
        authDebugLog("refresh ok", { trigger, expiresIn: grant.expires_in, nextInSeconds: Math.round(delay / 1000) });
        armRefresh(delay);
      } else if (!isRetry) {
        authDebugLog("refresh returned no session; retrying in 5s", { trigger });
        armRetry();
      } else {
        const locked = await authIsLocked();
        if (!mounted) return;
        authDebugLog("refresh failed twice - signing out", { trigger, locked });
        dispatch({ type: "signedOut", locked });
      }
    } catch (err) {
      if (!mounted) return;
      if (isRetry) {
        authDebugLog("refresh threw twice - signing out", { trigger, err: String(err) });
        dispatch({ type: "reset" });
      } else {
        authDebugLog("refresh threw; retrying in 5s", { trigger, err: String(err) });
        armRetry();
      }
    }
  }

  // A refresh whose timer did not fire in time (sleep, hidden page, throttling) runs now.
  // runRefresh forgets the due time first, so one in flight is not started twice.
  const runOverdueRefresh = (trigger: string) => {
    const due = dueAt;
    if (due === null) return;
    const now = Date.now();
    if (now < due) return;
    authDebugLog("scheduled refresh is overdue - running it now", {
      trigger,
      overdueSeconds: Math.round((now - due) / 1000),
    });
    void runRefresh(false, trigger);
  };

  const resume = (trigger: string) => {
    const now = Date.now();
    if (now - lastResume < RESUME_SPACING_MS) return;
    lastResume = now;
    authDebugLog("resume signal", { trigger });
    runOverdueRefresh(trigger);
  };

  return {
    scheduleRefresh,
    clearRefreshTimers,
    runOverdueRefresh,
    resume,
    setMounted: (value) => {
      mounted = value;
    },
    setSkew: (seconds) => {
      skew = seconds;
    },
  };
}

/**
 * The session's timers: the refresh shortly before the session expires (with one retry), the
 * diagnostics that tell how early that is, and the resume signals and watchdog that catch a
 * refresh the computer slept through. Timers are cleared when the provider goes away.
 */
export function useSessionTimers(dispatch: Dispatch<SessionAction>): SessionTimers {
  const [engine] = useState(() => createRefreshEngine(dispatch));

  // Diagnostics: the native skew decides how early refreshes run.
  useEffect(() => {
    let alive = true;
    void authDebugSnapshot().then((snapshot) => {
      if (!snapshot || !alive) return;
      if (typeof snapshot.refresh_skew_seconds === "number" && Number.isFinite(snapshot.refresh_skew_seconds)) {
        engine.setSkew(snapshot.refresh_skew_seconds + 10);
      }
      authDebugLog("session diagnostics", { ...snapshot });
    });
    return () => {
      alive = false;
    };
  }, [engine]);

  // Resume signals and the suspension watchdog.
  useEffect(() => {
    const onVisibility = () => {
      if (document.visibilityState === "visible") engine.resume("visibilitychange");
    };
    const onFocus = () => engine.resume("focus");
    const onOnline = () => engine.resume("online");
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
      engine.runOverdueRefresh("watchdog");
    }, WATCHDOG_INTERVAL_MS);

    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("online", onOnline);
      clearInterval(watchdog);
    };
  }, [engine]);

  // Gone: nothing answers into the provider any more and no timer stays armed.
  useEffect(() => {
    engine.setMounted(true);
    return () => {
      engine.setMounted(false);
      engine.clearRefreshTimers();
    };
  }, [engine]);

  return engine;
}
