// Frames that come when a test says, each at the time it gives: the page's frame callbacks wait
// until then (the engine's time between two frames is the test's to set). The test unstubs them.
import { vi } from "vitest";
import { act } from "@testing-library/react";

/** Holds the page's frames; the function returned runs the next one at `at` ms. */
export function framesAtGivenTimes(): (at: number) => Promise<void> {
  const waiting = new Map<number, FrameRequestCallback>();
  let ids = 0;
  vi.stubGlobal("requestAnimationFrame", (wake: FrameRequestCallback) => (waiting.set(++ids, wake), ids));
  vi.stubGlobal("cancelAnimationFrame", (id: number) => waiting.delete(id));
  return (at) =>
    act(async () => {
      const woken = [...waiting.values()];
      waiting.clear();
      woken.forEach((wake) => wake(at));
    });
}
