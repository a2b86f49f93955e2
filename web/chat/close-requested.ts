// Holding back the closing of the window while the chat page would lose something.
import { useCallback, useEffect, useEffectEvent } from "react";
import { CLOSE_REQUESTED_EVENT, destroyWindow, listen, type UnlistenFn } from "../shell/bridge";

/**
 * While `enabled`, a request to close the window is held back and `onRequest` (the latest one
 * given) is called instead. `close` destroys the window without asking.
 */
export function useCloseRequested(enabled: boolean, onRequest: () => void): { close: () => Promise<void> } {
  const request = useEffectEvent(onRequest);
  useEffect(() => {
    if (!enabled) return;
    let unlisten: UnlistenFn | null = null;
    let gone = false;
    listen(CLOSE_REQUESTED_EVENT, () => request()).then(
      (fn) => {
        if (gone) fn();
        else unlisten = fn;
      },
      () => undefined,
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [enabled]);

  const close = useCallback(async () => {
    try {
      await destroyWindow();
    } catch {
      // ignored
    }
  }, []);
  return { close };
}
