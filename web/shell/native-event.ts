import { useCallback, useEffect, useEffectEvent } from "react";
import { listen, type UnlistenFn } from "./bridge";

/**
 * Keeps a subscription while mounted; `subscribe` answers the function that ends it. An
 * unmount that happens before `subscribe` has answered ends the subscription as soon as it
 * exists; a failure to end it is ignored. The handler may change between renders.
 */
export function useSubscription(
  subscribe: (handler: () => void) => Promise<UnlistenFn>,
  handler: () => void,
): void {
  const onEvent = useEffectEvent(handler);
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    const end = (fn: () => void) => {
      try {
        fn();
      } catch {
        // ignored
      }
    };
    subscribe(() => onEvent()).then(
      (fn) => {
        if (gone) end(fn);
        else unlisten = fn;
      },
      () => undefined,
    );
    return () => {
      gone = true;
      if (unlisten) end(unlisten);
    };
  }, [subscribe]);
}

/** Listens for a native event while mounted (see `useSubscription`). */
export function useNativeEvent(event: string, handler: () => void): void {
  const subscribe = useCallback((h: () => void) => listen(event, () => h()), [event]);
  useSubscription(subscribe, handler);
}
