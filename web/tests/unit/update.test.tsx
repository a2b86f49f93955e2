import { describe, expect, it } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { useAppUpdateState } from "../../shell/update";
import { installFakeIpc } from "./fake-ipc";

describe("update check outcome", () => {
  it.each([
    [
      "Update checks are not available in this build (endpoints: https://releases.orvik.invalid/stable/latest.json)",
      "unconfigured",
      null,
    ],
    ["fetch failed: https://RELEASES.ORVIK.INVALID/stable/latest.json", "unconfigured", null],
    ["update server unreachable", "error", "update server unreachable"],
  ])("a check failing with %j reads %s", async (text, status, error) => {
    installFakeIpc({
      "plugin:updater|check": () => {
        throw text;
      },
    });
    const { result } = renderHook(() => useAppUpdateState());
    await act(() => result.current.checkNow());
    expect(result.current.status).toBe(status);
    expect(result.current.error).toBe(error);
  });
});
