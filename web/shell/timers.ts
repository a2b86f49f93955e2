// Timers of any length. The webview fires a timer at once when its delay does not fit in a
// signed 32-bit number of milliseconds (about 24.8 days), so a longer wait is cut into pieces
// of at most that size and the timer re-arms itself each time a piece ends.

/** The longest delay one timer can wait. */
export const MAX_TIMER_DELAY_MS = 2 ** 31 - 1;

/** Cancels a timer made by `setLongTimeout`; calling it again does nothing. */
export type CancelTimer = () => void;

/** Runs `callback` once after `delay` ms, whatever the delay. Answers the cancel function. */
export function setLongTimeout(callback: () => void, delay: number): CancelTimer {
  let left = delay;
  let handle: ReturnType<typeof setTimeout> | null = null;
  const arm = () => {
    const piece = left > MAX_TIMER_DELAY_MS ? MAX_TIMER_DELAY_MS : left;
    left -= piece;
    handle = setTimeout(() => {
      if (left > 0) {
        arm();
        return;
      }
      handle = null;
      callback();
    }, piece);
  };
  arm();
  return () => {
    if (handle !== null) clearTimeout(handle);
    handle = null;
  };
}
