// The failure a chat shows above its messages. A failure to reach the box says so in words (not
// the HTTP client's text) and goes away by itself once the box answers the next reachability
// check.
import { useCallback, useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { boxKeys } from "../box/api";
import { BOX_UNREACHABLE, isUnreachable } from "../shell/command";
import { errorText } from "./api";

export { BOX_UNREACHABLE, isUnreachable, streamErrorText } from "../shell/command";

const sameKey = (a: readonly unknown[], b: readonly unknown[]) => a.length === b.length && a.every((v, i) => v === b[i]);

/** The chat's failure text and its setter; the unreachable one clears once the box answers again. */
export function useChatError(): [string | null, (text: string | null) => void] {
  const queryClient = useQueryClient();
  const [error, setErrorState] = useState<string | null>(null);
  // When the box was found unreachable; null while no such failure shows.
  const failedAt = useRef<number | null>(null);

  const setError = useCallback((text: string | null) => {
    failedAt.current = text === BOX_UNREACHABLE ? Date.now() : null;
    setErrorState(text);
  }, []);

  useEffect(
    () =>
      queryClient.getQueryCache().subscribe((event) => {
        const since = failedAt.current;
        if (since === null || event.type !== "updated" || event.action.type !== "success") return;
        if (!sameKey(event.query.queryKey, boxKeys.reachable) || event.query.state.dataUpdatedAt < since) return;
        failedAt.current = null;
        setErrorState((shown) => (shown === BOX_UNREACHABLE ? null : shown));
      }),
    [queryClient],
  );

  return [error, setError];
}

/** The sentence for a failed chat operation: the box's own message, or that it cannot be reached. */
export const failureText = (e: unknown, fallback: string): string =>
  isUnreachable(e) ? BOX_UNREACHABLE : errorText(e, fallback);
