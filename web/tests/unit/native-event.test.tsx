import { describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { useNativeEvent } from "../../shell/native-event";
import { callsOf, installFakeIpc } from "./fake-ipc";

describe("useNativeEvent", () => {
  it("calls the latest handler and removes the listener on unmount", async () => {
    const ipc = installFakeIpc({ "plugin:event|listen": () => 7 });
    const first = vi.fn();
    const second = vi.fn();
    const { rerender, unmount } = renderHook(({ h }) => useNativeEvent("check-for-updates", h), {
      initialProps: { h: first },
    });
    await act(async () => undefined);
    rerender({ h: second });
    act(() => ipc.push([{ e: "check-for-updates", p: null }]));
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    unmount();
    await act(async () => undefined);
    expect(callsOf(ipc, "plugin:event|unlisten").map((c) => c.args)).toEqual([{ event: "check-for-updates", id: 7 }]);
  });

  it("an unmount before the listen answered removes the listener once it exists", async () => {
    const ipc = installFakeIpc();
    let answer!: (v: unknown) => void;
    const post = ipc.post.bind(ipc);
    ipc.post = (m: unknown) => {
      const msg = m as { cmd: string };
      if (msg.cmd === "plugin:event|listen") {
        ipc.calls.push(m as Record<string, unknown>);
        return new Promise((r) => (answer = r));
      }
      return post(m);
    };
    const handler = vi.fn();
    const { unmount } = renderHook(() => useNativeEvent("check-for-updates", handler));
    unmount();
    await act(async () => answer({ ok: true, value: 4 }));
    expect(callsOf(ipc, "plugin:event|unlisten").map((c) => c.args)).toEqual([{ event: "check-for-updates", id: 4 }]);
    ipc.push([{ e: "check-for-updates", p: null }]);
    expect(handler).not.toHaveBeenCalled();
  });
});
