import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { checkForUpdate, relaunch, type DownloadEvent, type Update } from "./bridge";
import { readStorage, writeStorage } from "./storage";

export type UpdateStatus =
  | "idle"
  | "checking"
  | "available"
  | "current"
  | "unconfigured"
  | "error"
  | "installing"
  | "ready";

export interface UpdateState {
  status: UpdateStatus;
  update: Update | null;
  progress: number | null;
  error: string | null;
  skippedByBackoff: boolean;
}

export interface AppUpdateState extends UpdateState {
  autoInstall: boolean;
  setAutoInstall: (on: boolean) => void;
  checkNow: () => Promise<void>;
  install: (options: { relaunchAfter: boolean }) => Promise<void>;
  restartNow: () => Promise<void>;
}

/** The update host of builds without a real update service (see the app's configuration). */
export const PLACEHOLDER_UPDATE_HOST = "releases.orvik.invalid";

export const UPDATE_CHECK_STATE_KEY = "orvik.updateCheckState";
export const AUTO_INSTALL_KEY = "orvik.update.autoInstall";

// ---- back-off after failed checks, kept across restarts ----

export interface UpdateCheckState {
  lastFailureAt: number | null;
  consecutiveFailures: number;
}

export const INITIAL_CHECK_STATE: UpdateCheckState = { lastFailureAt: null, consecutiveFailures: 0 };

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;

/** How long to wait after this many failures in a row. */
export function backoffDelayMs(failures: number): number {
  if (failures <= 0) return 0;
  if (failures === 1) return 15 * MINUTE;
  if (failures === 2) return HOUR;
  if (failures === 3) return 6 * HOUR;
  return 24 * HOUR;
}

/** Whether a background check may run now. A failure time in the future (clock set back) allows it. */
export function mayCheck(state: UpdateCheckState, now: number): boolean {
  if (state.consecutiveFailures <= 0 || state.lastFailureAt === null) return true;
  if (now < state.lastFailureAt) return true;
  return now - state.lastFailureAt >= backoffDelayMs(state.consecutiveFailures);
}

export function countFailure(state: UpdateCheckState, now: number): UpdateCheckState {
  return { lastFailureAt: now, consecutiveFailures: state.consecutiveFailures + 1 };
}

function positive(value: unknown): number | null {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : null;
}

export function readUpdateCheckState(): UpdateCheckState {
  const text = readStorage(UPDATE_CHECK_STATE_KEY);
  if (text === null) return INITIAL_CHECK_STATE;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return INITIAL_CHECK_STATE;
  }
  if (!parsed || typeof parsed !== "object") return INITIAL_CHECK_STATE;
  const record = parsed as Record<string, unknown>;
  return {
    lastFailureAt: positive(record.lastFailureAt),
    consecutiveFailures: positive(record.consecutiveFailures) ?? 0,
  };
}

export function writeUpdateCheckState(state: UpdateCheckState): void {
  writeStorage(
    UPDATE_CHECK_STATE_KEY,
    JSON.stringify({ lastFailureAt: state.lastFailureAt, consecutiveFailures: state.consecutiveFailures }),
  );
}

/** On unless the stored text is exactly "false". */
export function readAutoInstall(): boolean {
  return readStorage(AUTO_INSTALL_KEY) !== "false";
}

function errorString(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const INITIAL_STATE: UpdateState = {
  status: "idle",
  update: null,
  progress: null,
  error: null,
  skippedByBackoff: false,
};

/**
 * The page's one update state: a background check at mount (held back after failures), manual
 * checks, download with progress, installation and restart, and the auto-install preference.
 */
export function useAppUpdateState(): AppUpdateState {
  const [state, setState] = useState<UpdateState>(INITIAL_STATE);
  const [autoInstall, setAutoInstallState] = useState<boolean>(readAutoInstall);
  const running = useRef(false);
  const installing = useRef(false);
  // An update installed in this run: until the restart that starts it, it is the answer to
  // every check (the service still offers it, as the running version is older).
  const installed = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // State changes after the provider went away are dropped.
  const patch = useCallback((change: Partial<UpdateState> | ((s: UpdateState) => Partial<UpdateState>)) => {
    if (!alive.current) return;
    setState((s) => ({ ...s, ...(typeof change === "function" ? change(s) : change) }));
  }, []);

  const runCheck = useCallback(
    async (background: boolean) => {
      // While an installation runs there is nothing to ask: its outcome is the answer; once it
      // is installed, that waits for the restart.
      if (running.current || installing.current || installed.current) return;
      if (background && !mayCheck(readUpdateCheckState(), Date.now())) {
        patch({ skippedByBackoff: true });
        return;
      }
      running.current = true;
      patch({ status: "checking", error: null, skippedByBackoff: false });
      try {
        const found = await checkForUpdate();
        writeUpdateCheckState(INITIAL_CHECK_STATE);
        patch(found ? { status: "available", update: found } : { status: "current", update: null });
      } catch (e) {
        writeUpdateCheckState(countFailure(readUpdateCheckState(), Date.now()));
        const text = errorString(e);
        if (background) console.debug("Background update check failed:", e);
        // A background check stays quiet (no toast, no dialog), but what it found is the About
        // tab's to show, as a check asked for is.
        if (text.toLowerCase().includes(PLACEHOLDER_UPDATE_HOST)) {
          patch({ status: "unconfigured", error: null });
        } else {
          patch({ status: "error", error: text });
        }
      } finally {
        running.current = false;
      }
    },
    [patch],
  );

  const checkNow = useCallback(() => runCheck(false), [runCheck]);

  useEffect(() => {
    void runCheck(true);
  }, [runCheck]);

  const restartNow = useCallback(async () => {
    try {
      await relaunch();
    } catch (e) {
      patch({ status: "error", error: errorString(e) });
    }
  }, [patch]);

  const update = state.update;
  const install = useCallback(
    async ({ relaunchAfter }: { relaunchAfter: boolean }) => {
      if (!update || installing.current) return;
      installing.current = true;
      patch({ status: "installing", error: null, progress: null });
      let downloaded = 0;
      let total: number | null = null;
      const onEvent = (event: DownloadEvent) => {
        if (event.event === "Started") {
          const length = event.data?.contentLength;
          total = typeof length === "number" ? length : null;
          patch({ progress: total !== null && total > 0 ? 0 : null });
        } else if (event.event === "Progress") {
          downloaded += event.data?.chunkLength ?? 0;
          if (total !== null && total > 0) {
            const share = Math.min(100, Math.round((downloaded / total) * 100));
            patch({ progress: share });
          }
        } else if (event.event === "Finished") {
          patch({ progress: 100 });
        }
      };
      try {
        await update.downloadAndInstall(onEvent);
        installed.current = true;
        patch({ status: "ready", progress: 100 });
        if (relaunchAfter) await relaunch();
      } catch (e) {
        patch({ status: "error", error: errorString(e) });
      } finally {
        installing.current = false;
      }
    },
    [update, patch],
  );

  const setAutoInstall = useCallback((on: boolean) => {
    setAutoInstallState(on);
    writeStorage(AUTO_INSTALL_KEY, on ? "true" : "false");
  }, []);

  // An available update installs by itself while the preference is on; never a restart.
  useEffect(() => {
    if (autoInstall && state.status === "available" && update) void install({ relaunchAfter: false });
  }, [autoInstall, state.status, update, install]);

  return { ...state, autoInstall, setAutoInstall, checkNow, install, restartNow };
}

/** The line of a running download: "Downloading…", with the percentage once it is known. */
export function downloadingText(progress: number | null): string {
  return progress === null ? "Downloading…" : `Downloading… ${progress}%`;
}

const UpdateContext = createContext<AppUpdateState | null>(null);

export function UpdateProvider({ children }: { children: ReactNode }) {
  const state = useAppUpdateState();
  return <UpdateContext.Provider value={state}>{children}</UpdateContext.Provider>;
}

export function useAppUpdate(): AppUpdateState {
  const value = useContext(UpdateContext);
  if (!value) throw new Error("useAppUpdate must be used within an UpdateProvider");
  return value;
}
