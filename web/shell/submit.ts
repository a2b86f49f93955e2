import { useCallback, useRef, useState } from "react";

/** Whether the submission that asks is still the one its screen waits for. */
export type Live = () => boolean;

export interface Submit {
  /** True from the start of a submission until it ends or is dropped. */
  busy: boolean;
  /**
   * Runs `work` unless a submission is already under way. A failure goes to `failed`, but only
   * while the submission is still live; `work` checks `live()` itself after each await that may
   * outlast its screen.
   */
  run: (work: (live: Live) => Promise<void>, failed?: (err: unknown) => void) => Promise<void>;
  /** Forgets the submission under way: it may finish, but it changes nothing any more. */
  drop: () => void;
}

/**
 * One submission at a time, for a form or a button: its busy flag (set at once, so that a second
 * click in the same moment is ignored) and the end of a submission its screen stopped waiting for.
 */
export function useSubmit(): Submit {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const round = useRef(0);

  const run = useCallback(async (work: (live: Live) => Promise<void>, failed?: (err: unknown) => void) => {
    if (running.current) return;
    running.current = true;
    const mine = ++round.current;
    const live = () => round.current === mine;
    setBusy(true);
    try {
      await work(live);
    } catch (err) {
      if (!live()) return;
      if (!failed) throw err;
      failed(err);
    } finally {
      if (live()) {
        running.current = false;
        setBusy(false);
      }
    }
  }, []);

  const drop = useCallback(() => {
    round.current += 1;
    running.current = false;
    setBusy(false);
  }, []);

  return { busy, run, drop };
}
