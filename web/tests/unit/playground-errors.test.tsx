// What the Playground says when its request fails: a box out of reach in the chat's sentence,
// never the HTTP client's own words; an answer the box broke off by its reason.
import { describe, expect, it } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { PlaygroundPage } from "../../console/playground-page";
import { BOX_UNREACHABLE } from "../../shell/command";
import { renderFrame } from "./frame-harness";
import type { Handler } from "./fake-ipc";

const CURL = "Request failed: Failed to connect to 127.0.0.1 port 3000 after 0 ms: Couldn't connect to server";
const CUT = "The answer was cut off: the box sent nothing more for 15 seconds. Please try again.";

const flush = async () => {
  for (let i = 0; i < 10; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
};
const alertText = () => screen.queryByRole("alert")?.textContent ?? null;

async function mount(handlers: Record<string, Handler>) {
  const frame = await renderFrame(<PlaygroundPage />, {
    path: "/me/api-playground",
    handlers: { box_current: () => null, ...handlers },
  });
  await flush();
  return frame;
}

describe("the Playground's failures", () => {
  it("models that cannot be loaded because the box is gone", async () => {
    await mount({
      chat_list_models: () => {
        throw { code: "network_error", message: CURL };
      },
    });
    expect(alertText()).toBe(BOX_UNREACHABLE);
  });

  it.each([
    ["a request that never reached the box", { type: "error", error: CURL, error_code: "transport" }, BOX_UNREACHABLE],
    ["an answer the box broke off", { type: "error", error: CUT, error_code: "broken" }, CUT],
  ])("a streamed answer ended by %s", async (_name, event, shown) => {
    let channel = -1;
    const { ipc } = await mount({
      chat_list_models: () => ({ data: [{ id: "m1", owned_by: "orvik" }] }),
      playground_stream_start: (_args, message) => {
        channel = message.channel as number;
        return "s1";
      },
    });
    fireEvent.change(screen.getByPlaceholderText("Ask the model something…"), { target: { value: "Hello" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await flush();
    expect(channel).toBeGreaterThanOrEqual(0);
    act(() => ipc.push([{ c: channel, m: event }]));
    await flush();
    expect(alertText()).toBe(shown);
    expect(document.body.textContent).not.toContain("Failed to connect");
  });
});
