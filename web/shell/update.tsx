import { createContext, useCallback, useContext, useEffect, useEffectEvent, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { checkForUpdate, listen, relaunch, type Update } from "./bridge";

export type UpdateStatus =
  | "idle"
  | "checking"
  | "available"
  | "current"
  | "unconfigured"
  | "error"
  | "installing"
  | "ready";

export interface AppUpdateState {
  status: UpdateStatus;
  update: Update | null;
  progress: number | null;
  error: string | null;
  skippedByBackoff: boolean;
  autoInstall: boolean;
  setAutoInstall: (on: boolean) => void;
  checkNow: () => Promise<void>;
  install: (options: { relaunchAfter: boolean }) => Promise<void>;
  restartNow: () => Promise<void>;
}

/** The update host of builds without a real update service (see the app's configuration). */
export const PLACEHOLDER_UPDATE_HOST = "releases.orvik.invalid";

const UpdateContext = createContext<AppUpdateState | null>(null);

function errorString(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/**
 * Update state of the page. This is the minimal form (manual check, install,
 * restart); back-off and automatic installation come with the update flow.
 */
export function useAppUpdateState(): AppUpdateState {
  const [status, setStatus] = useState<UpdateStatus>("idle");
  const [update, setUpdate] = useState<Update | null>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [autoInstall, setAutoInstall] = useState(true);
  const running = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const checkNow = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    setStatus("checking");
    setError(null);
    try {
      const found = await checkForUpdate();
      if (!alive.current) return;
      setUpdate(found);
      setStatus(found ? "available" : "current");
    } catch (e) {
      if (!alive.current) return;
      const text = errorString(e);
      if (text.toLowerCase().includes(PLACEHOLDER_UPDATE_HOST)) {
        setStatus("unconfigured");
        setError(null);
      } else {
        setStatus("error");
        setError(text);
      }
    } finally {
      running.current = false;
    }
  }, []);

  const install = useCallback(
    async ({ relaunchAfter }: { relaunchAfter: boolean }) => {
      if (!update) return;
      setStatus("installing");
      setError(null);
      setProgress(null);
      try {
        await update.downloadAndInstall();
        if (!alive.current) return;
        setStatus("ready");
        setProgress(100);
        if (relaunchAfter) await relaunch();
      } catch (e) {
        if (!alive.current) return;
        setStatus("error");
        setError(errorString(e));
      }
    },
    [update],
  );

  const restartNow = useCallback(async () => {
    try {
      await relaunch();
    } catch (e) {
      if (!alive.current) return;
      setStatus("error");
      setError(errorString(e));
    }
  }, []);

  return {
    status,
    update,
    progress,
    error,
    skippedByBackoff: false,
    autoInstall,
    setAutoInstall,
    checkNow,
    install,
    restartNow,
  };
}

export function UpdateProvider({ children }: { children: ReactNode }) {
  const state = useAppUpdateState();
  return <UpdateContext.Provider value={state}>{children}</UpdateContext.Provider>;
}

export function useAppUpdate(): AppUpdateState {
  const value = useContext(UpdateContext);
  if (!value) throw new Error("useAppUpdate must be used within an UpdateProvider");
  return value;
}

/**
 * Listens for a native event while mounted. An unmount that happens before the
 * listen call has answered removes the listener as soon as it exists.
 */
export function useNativeEvent(event: string, handler: () => void): void {
  const onEvent = useEffectEvent(handler);
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen(event, () => onEvent()).then(
      (fn) => {
        if (gone) {
          try {
            fn();
          } catch {
            // ignored
          }
        } else unlisten = fn;
      },
      () => undefined,
    );
    return () => {
      gone = true;
      if (unlisten) {
        try {
          unlisten();
        } catch {
          // ignored
        }
      }
    };
  }, [event]);
}

/** Answers the menu's "check-for-updates" with a check and a toast. */
export function UpdateListener({ showManager }: { showManager: boolean }) {
  const { status, error, checkNow } = useAppUpdate();
  const [pending, setPending] = useState(false);

  useNativeEvent("check-for-updates", () => {
    setPending(true);
    void checkNow();
  });

  useEffect(() => {
    if (!pending || status === "checking" || status === "idle" || status === "installing") return;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- one toast per check the menu asked for
    setPending(false);
    if (status === "current") toast.success("Orvik is up to date");
    else if (status === "unconfigured") toast("Updates are not configured for this build");
    else if (status === "error") toast.error(error || "Could not check for updates");
  }, [pending, status, error]);

  if (!showManager) return null;
  return <div className="pointer-events-none fixed right-4 top-4 z-50" data-update-manager="" />;
}
