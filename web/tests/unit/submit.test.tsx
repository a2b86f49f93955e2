import { describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { useSubmit } from "../../shell/submit";

function deferred() {
  let resolve!: () => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("useSubmit", () => {
  it("is busy from the click on, ignores a second submission meanwhile, and ends with the first", async () => {
    const { result } = renderHook(() => useSubmit());
    const gate = deferred();
    const second = vi.fn(async () => undefined);
    let first!: Promise<void>;
    act(() => {
      first = result.current.run(() => gate.promise);
      void result.current.run(second);
    });
    expect(result.current.busy).toBe(true);
    expect(second).not.toHaveBeenCalled();
    await act(async () => {
      gate.resolve();
      await first;
    });
    expect(result.current.busy).toBe(false);
  });

  it("passes a failure to its handler; a dropped submission's answer and failure change nothing", async () => {
    const { result } = renderHook(() => useSubmit());
    const failed = vi.fn();
    await act(() => result.current.run(() => Promise.reject(new Error("refused")), failed));
    expect(failed).toHaveBeenCalledTimes(1);

    const gate = deferred();
    const after = vi.fn();
    let dropped!: Promise<void>;
    act(() => {
      dropped = result.current.run(async (live) => {
        await gate.promise;
        if (live()) after();
      }, failed);
    });
    act(() => result.current.drop());
    expect(result.current.busy).toBe(false);
    // a new submission may start while the dropped one is still out
    const next = vi.fn(async () => undefined);
    await act(() => result.current.run(next));
    expect(next).toHaveBeenCalledTimes(1);
    await act(async () => {
      gate.resolve();
      await dropped;
    });
    expect(after).not.toHaveBeenCalled();

    const late = deferred();
    let droppedFailure!: Promise<void>;
    act(() => {
      droppedFailure = result.current.run(() => late.promise, failed);
    });
    act(() => result.current.drop());
    await act(async () => {
      late.reject(new Error("too late"));
      await droppedFailure;
    });
    expect(failed).toHaveBeenCalledTimes(1);
    expect(result.current.busy).toBe(false);
  });
});
