import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MAX_TIMER_DELAY_MS, setLongTimeout } from "../../shell/timers";

const DAY = 86_400_000;

describe("setLongTimeout", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  // The fake clock fires a timer longer than 2^31-1 ms at once, as the webview does.
  it.each([
    ["a short delay", 5_000],
    ["the longest single timer", MAX_TIMER_DELAY_MS],
    ["one millisecond more", MAX_TIMER_DELAY_MS + 1],
    ["30 days", 30 * DAY],
    ["a year", 365 * DAY],
  ])("%s fires once, on time", (_name, delay) => {
    const fired = vi.fn();
    setLongTimeout(fired, delay);
    vi.advanceTimersByTime(delay - 1);
    expect(fired).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fired).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(2 * delay);
    expect(fired).toHaveBeenCalledTimes(1);
  });

  it("cancels before the first piece ends and after a re-arm", () => {
    const fired = vi.fn();
    const early = setLongTimeout(fired, 30 * DAY);
    early();
    const late = setLongTimeout(fired, 30 * DAY);
    vi.advanceTimersByTime(MAX_TIMER_DELAY_MS + 1);
    late();
    late();
    vi.advanceTimersByTime(60 * DAY);
    expect(fired).not.toHaveBeenCalled();
  });
});
