import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { invoke, openChannelCount } from "../../shell/bridge";
import { CUT_OFF, useStreamClient, type StreamEvent } from "../../shell/stream-client";
import { callsOf, installFakeIpc } from "./fake-ipc";

/** A stream client on the fake bridge: each start answers a stream id and keeps its channel. */
function setUp() {
  const channels: number[] = [];
  const ipc = installFakeIpc({
    chat_stream_start: (_args, message) => {
      channels.push(message.channel as number);
      return `s${channels.length}`;
    },
    chat_stream_stop: () => null,
  });
  const stop = (streamId: string) => invoke("chat_stream_stop", { streamId });
  const { result } = renderHook(() => useStreamClient<StreamEvent>(stop));
  const events: StreamEvent[] = [];
  const start = async (onLate?: (event: StreamEvent) => void) => {
    const run = result.current.begin({ onEvents: (e) => events.push(...e), onLate });
    await act(() => result.current.open(run, (channel) => invoke<string>("chat_stream_start", { onEvent: channel })));
    return channels[channels.length - 1];
  };
  const push = (...items: unknown[]) => act(() => ipc.push(items));
  return { ipc, result, start, push, events };
}

describe("stream client channels", () => {
  // The native side ends a stream's channel right after its last event, in the same batch or
  // a later one: the page lets the channel go at that end and posts no drop.
  it.each([
    ["done and end in one batch", "done", true],
    ["end in the next batch", "done", false],
    ["an error", "error", false],
  ])("a stream that finishes (%s) is let go without a drop", async (_name, type, together) => {
    const { ipc, start, push } = setUp();
    const before = openChannelCount();
    for (let i = 0; i < 3; i++) {
      const c = await start();
      if (together) await push({ c, m: { type: "stream" } }, { c, m: { type } }, { c, end: true });
      else {
        await push({ c, m: { type: "stream" } }, { c, m: { type } });
        await push({ c, end: true });
      }
    }
    expect(callsOf(ipc, "plugin:channel|drop")).toEqual([]);
    expect(openChannelCount()).toBe(before);
  });

  it("a stopped run that waits for its late events is let go at its end; one that does not is dropped", async () => {
    const { ipc, result, start, push } = setUp();
    const late: string[] = [];
    const waiting = await start((event) => late.push(event.type));
    await act(() => result.current.stop());
    await push({ c: waiting, m: { type: "done" } }, { c: waiting, end: true });
    expect(late).toEqual(["done"]);
    expect(callsOf(ipc, "plugin:channel|drop")).toEqual([]);

    const dropped = await start();
    await act(() => result.current.stop());
    expect(callsOf(ipc, "plugin:channel|drop").map((c) => c.args)).toEqual([{ id: dropped }]);
  });

  it("a channel the shell ends before the run's last event ends the run with an error, once", async () => {
    const { result, start, push, events } = setUp();
    const c = await start();
    expect(result.current.busy).toBe(true);
    await push({ c, m: { type: "stream", content: "Hel" } }, { c, end: true });
    expect(events.map((e) => e.type)).toEqual(["stream", "error"]);
    expect(events[1]).toMatchObject({ error: CUT_OFF });
    expect(result.current.busy).toBe(false);
    await push({ c, end: true });
    expect(events).toHaveLength(2);
  });
});
