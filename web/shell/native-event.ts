import { useEffect, useEffectEvent } from "react";
import { listen } from "./bridge";

/**
 * Listens for a native event while mounted. An unmount that happens before the
 * listen call has answered removes the listener as soon as it exists; a failure
 * to remove it is ignored.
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
