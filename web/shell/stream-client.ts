// The one client of the page's answer streams (the stored chat, the incognito chat and the
// playground): each send is a run with its own channel; only the latest run's events count,
// the pieces of an answer are applied once a frame, a run stopped before its stream id is known
// is stopped once it is, and every run ends with its "done", its "error", a stop or the owner.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Channel } from "./bridge";

/**
 * What every stream's events have in common: `type` tells which event it is. Each stream's own
 * union (generated with the commands) names the rest.
 */
export interface StreamEvent {
  type: string;
}

/** The events that arrive many times a frame: the pieces of the answer and of its reasoning. */
export const isPiece = (event: StreamEvent) => event.type === "stream" || event.type === "reasoning";

/** Longest wait for a frame before the pieces are applied anyway (a hidden window draws none). */
export const FRAME_WAIT_MS = 100;

export interface RunHandlers<E extends StreamEvent> {
  /** Each event of the running stream in order; the pieces come together, once a frame. */
  onEvents: (events: E[]) => void;
  /**
   * The events a stopped run still receives (its closing "done" among them). Without it the
   * run's channel is dropped at the stop.
   */
  onLate?: (event: E) => void;
}

/** One send's stream. */
export interface StreamRun {
  /** The id the stream's start answered; null until then. */
  readonly streamId: string | null;
  /** Stopped by the user, replaced by a newer send or dropped: its events no longer count. */
  readonly stopped: boolean;
  /** Its "done" or "error" arrived, its start failed, or it was dropped. */
  readonly ended: boolean;
}

interface Run<E extends StreamEvent> extends StreamRun {
  streamId: string | null;
  stopped: boolean;
  ended: boolean;
  channel: Channel<E> | null;
  handlers: RunHandlers<E>;
}

export interface StreamClient<E extends StreamEvent> {
  /** True from a run's beginning until it ends, is stopped or is finished. */
  busy: boolean;
  /** Begins a new run (the composer is busy from here); a run still going is replaced. */
  begin: (handlers: RunHandlers<E>) => StreamRun;
  /**
   * Starts the run's stream: `start` gets the channel and answers the stream id. Answers false
   * when the run was stopped before (nothing is started); a failed start ends the run and throws.
   */
  open: (run: StreamRun, start: (channel: Channel<E>) => Promise<string>) => Promise<boolean>;
  /** The user's stop of the latest run: what arrived is applied first. */
  stop: () => Promise<void>;
  /** Ends the latest run at once, late events and all (the conversation is discarded). */
  drop: () => void;
  /** The run's answer is complete though its stream still closes (its "end" event). */
  finish: (run: StreamRun) => void;
  isLatest: (run: StreamRun) => boolean;
  isBusy: () => boolean;
}

/** The error a run gets when its channel ends before its "done" or "error". */
export const CUT_OFF = "The answer was cut off before it was complete. Please try again.";

/**
 * `stopStream` is the command wrapper that stops a stream by its id on the native side (the
 * caller's area owns it).
 */
export function useStreamClient<E extends StreamEvent>(
  stopStream: (streamId: string) => Promise<unknown>,
): StreamClient<E> {
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const latest = useRef<Run<E> | null>(null);
  const pending = useRef<{ run: Run<E>; events: E[] } | null>(null);
  const scheduled = useRef<{ frame: number; timer: ReturnType<typeof setTimeout> } | null>(null);

  const setBusy = useCallback((on: boolean) => {
    busyRef.current = on;
    setBusyState(on);
  }, []);

  const cancelFrame = useCallback(() => {
    const s = scheduled.current;
    if (!s) return;
    cancelAnimationFrame(s.frame);
    clearTimeout(s.timer);
    scheduled.current = null;
  }, []);

  /** Applies the pieces waiting now, in the order they came. */
  const flush = useCallback(() => {
    cancelFrame();
    const waiting = pending.current;
    pending.current = null;
    if (waiting && !waiting.run.stopped) waiting.run.handlers.onEvents(waiting.events);
  }, [cancelFrame]);

  const close = useCallback((run: Run<E>) => {
    run.channel?.close();
  }, []);

  /** Ends a run that is still going: its stream is stopped on the native side, its channel dropped. */
  const abandon = useCallback(
    (run: Run<E>) => {
      if (run.ended) return;
      const running = !run.stopped;
      run.stopped = true;
      run.ended = true;
      close(run);
      if (running && run.streamId) stopStream(run.streamId).catch(() => undefined);
    },
    [close, stopStream],
  );

  // A run's last event ("done" or "error") is its stream's last message: the native side ends
  // the channel right after it, so the channel is left to that end, not dropped.
  const receive = useCallback(
    (run: Run<E>, event: E) => {
      if (run.ended || !event || typeof event !== "object") return;
      const last = event.type === "done" || event.type === "error";
      if (run.stopped) {
        if (last) run.ended = true;
        run.handlers.onLate?.(event);
        return;
      }
      if (isPiece(event)) {
        const waiting = pending.current;
        if (waiting && waiting.run === run) waiting.events.push(event);
        else {
          if (waiting) flush();
          pending.current = { run, events: [event] };
        }
        if (!scheduled.current)
          scheduled.current = { frame: requestAnimationFrame(flush), timer: setTimeout(flush, FRAME_WAIT_MS) };
        return;
      }
      flush();
      if (last) {
        run.ended = true;
        if (latest.current === run) setBusy(false);
      }
      run.handlers.onEvents([event]);
    },
    [flush, setBusy],
  );

  const begin = useCallback(
    (handlers: RunHandlers<E>): StreamRun => {
      flush();
      const previous = latest.current;
      if (previous && !previous.stopped) abandon(previous);
      const run: Run<E> = { streamId: null, stopped: false, ended: false, channel: null, handlers };
      latest.current = run;
      setBusy(true);
      return run;
    },
    [abandon, flush, setBusy],
  );

  const open = useCallback(
    async (stream: StreamRun, start: (channel: Channel<E>) => Promise<string>): Promise<boolean> => {
      const run = stream as Run<E>;
      if (run.stopped || run.ended) return false;
      const channel = new Channel<E>((event) => receive(run, event));
      // A channel that ends before its run's last event (the shell gave up on a page that
      // stopped taking its messages) ends the run with an error rather than leaving it busy.
      channel.onend = () => {
        if (run.ended) return;
        if (run.stopped) {
          // A stop's stream may end with no last event (incognito): the stop said it all.
          run.ended = true;
          return;
        }
        receive(run, { type: "error", error: CUT_OFF, error_code: "upstream_error" } as unknown as E);
      };
      run.channel = channel;
      let streamId: string;
      try {
        streamId = await start(channel);
      } catch (e) {
        channel.close();
        if (run.stopped) return false;
        run.ended = true;
        if (latest.current === run) setBusy(false);
        throw e;
      }
      run.streamId = streamId;
      if (run.stopped) {
        // Stopped while it was starting: the box need not go on answering nobody.
        stopStream(streamId).catch(() => undefined);
        if (!run.handlers.onLate) close(run);
        return false;
      }
      return true;
    },
    [close, receive, setBusy, stopStream],
  );

  const stop = useCallback(async () => {
    const run = latest.current;
    setBusy(false);
    if (!run || run.stopped || run.ended) return;
    flush();
    run.stopped = true;
    if (!run.handlers.onLate) {
      run.ended = true;
      close(run);
    }
    if (run.streamId) await stopStream(run.streamId).catch(() => undefined);
  }, [close, flush, setBusy, stopStream]);

  const drop = useCallback(() => {
    cancelFrame();
    pending.current = null;
    const run = latest.current;
    latest.current = null;
    if (run) abandon(run);
    setBusy(false);
  }, [abandon, cancelFrame, setBusy]);

  const finish = useCallback(
    (run: StreamRun) => {
      if (latest.current === run) setBusy(false);
    },
    [setBusy],
  );

  const isLatest = useCallback((run: StreamRun) => latest.current === run, []);
  const isBusy = useCallback(() => busyRef.current, []);

  // The owner goes: a run still going is stopped, and nothing of it arrives any more.
  useEffect(
    () => () => {
      cancelFrame();
      pending.current = null;
      const run = latest.current;
      latest.current = null;
      if (run) abandon(run);
    },
    [abandon, cancelFrame],
  );

  return useMemo(
    () => ({ busy, begin, open, stop, drop, finish, isLatest, isBusy }),
    [busy, begin, open, stop, drop, finish, isLatest, isBusy],
  );
}
