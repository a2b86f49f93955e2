// Changes that arrive many times a frame (the pieces of a streamed answer), applied together
// once a frame: the page draws an answer at the screen's pace, not at the box's.
import { useCallback, useEffect, useMemo, useRef } from "react";

/** Longest wait for a frame (a hidden window draws none). */
const FRAME_WAIT_MS = 100;

export function useFrameBatch<T>(apply: (change: (value: T) => T) => void) {
  const pending = useRef<Array<(value: T) => T>>([]);
  const scheduled = useRef<{ frame: number; timer: ReturnType<typeof setTimeout> } | null>(null);

  const cancel = useCallback(() => {
    const s = scheduled.current;
    if (!s) return;
    cancelAnimationFrame(s.frame);
    clearTimeout(s.timer);
    scheduled.current = null;
  }, []);

  /** Applies what is waiting now, in the order it came. */
  const flush = useCallback(() => {
    cancel();
    const changes = pending.current;
    if (!changes.length) return;
    pending.current = [];
    apply((value) => changes.reduce((acc, change) => change(acc), value));
  }, [apply, cancel]);

  const push = useCallback(
    (change: (value: T) => T) => {
      pending.current.push(change);
      if (!scheduled.current)
        scheduled.current = { frame: requestAnimationFrame(flush), timer: setTimeout(flush, FRAME_WAIT_MS) };
    },
    [flush],
  );

  useEffect(() => cancel, [cancel]);
  return useMemo(() => ({ push, flush }), [push, flush]);
}
