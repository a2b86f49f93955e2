import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { useState } from "react";
import { ChatComposer, type ChatComposerProps } from "../../chat/composer";
import { createQueryClient } from "../../shell/command";
import { installChatBox, settle } from "./chat-fake-box";

const slot = (name: string) => document.querySelector(`[data-slot="${name}"]`) as HTMLElement;
const slots = (name: string) => [...document.querySelectorAll(`[data-slot="${name}"]`)] as HTMLElement[];

const MODELS = {
  data: [
    { id: "acme/large", owned_by: "acme", input_modalities: ["image", "text"] },
    { id: "dizadado/small", owned_by: "acme" },
    { id: "local-7b", owned_by: "orvik", input_modalities: ["text"] },
  ],
};

function setup(props: Partial<ChatComposerProps> = {}, handlers = {}) {
  let uploads = 0;
  const finish: Array<() => void> = [];
  const box = installChatBox({
    chat_list_models: () => MODELS,
    chat_uploads_create: (args) =>
      new Promise((resolve, reject) => {
        finish.push(() =>
          String(args.filename).startsWith("bad")
            ? reject({ code: "bad_request", message: "Invalid mime type: x" })
            : resolve({ data: { id: `up${++uploads}`, filename: args.filename, mime: args.mime, size_bytes: 3 } }),
        );
      }),
    chat_uploads_delete: () => null,
    ...handlers,
  });
  const onSubmit = vi.fn();
  const onModelChange = vi.fn();
  function Host() {
    const [modelId, setModelId] = useState<string | null>(props.modelId ?? null);
    return (
      <ChatComposer
        disabled={false}
        isStreaming={false}
        threadId="t1"
        enableReasoning={false}
        onThinkingChange={() => undefined}
        searchAvailable={false}
        enableSearch={false}
        onSearchChange={() => undefined}
        onStop={() => undefined}
        onSubmit={onSubmit}
        {...props}
        modelId={modelId}
        onModelChange={(id) => {
          onModelChange(id);
          setModelId(id);
        }}
      />
    );
  }
  render(
    <QueryClientProvider client={createQueryClient()}>
      <Host />
    </QueryClientProvider>,
  );
  const input = slot("composer-input") as HTMLTextAreaElement;
  const file = (name: string) => new File(["abc"], name, { type: "text/plain" });
  const choose = (...names: string[]) =>
    act(() => {
      fireEvent.change(slot("composer-file-input"), { target: { files: names.map(file) } });
    });
  const finishUpload = async () => {
    await settle();
    await act(async () => finish.shift()?.());
    await settle();
  };
  return { box, onSubmit, onModelChange, input, choose, finishUpload, file };
}

const type = (input: HTMLTextAreaElement, value: string) => fireEvent.change(input, { target: { value } });
const enter = (input: HTMLTextAreaElement, shiftKey = false) => fireEvent.keyDown(input, { key: "Enter", shiftKey });
const sendButton = () => slot("composer-send") as HTMLButtonElement;

describe("ChatComposer", () => {
  it("sends the trimmed text with Enter; Shift+Enter does not send", async () => {
    const { onSubmit, input } = setup();
    await settle();
    type(input, "  hello  ");
    enter(input, true);
    expect(onSubmit).not.toHaveBeenCalled();
    enter(input);
    expect(onSubmit).toHaveBeenCalledWith("hello", []);
    expect(input.value).toBe("");
    type(input, "   ");
    expect(sendButton().disabled).toBe(true);
  });

  it("files only: sent as (attached files) with the uploads' ids; an upload in flight blocks sending", async () => {
    const { onSubmit, input, choose, finishUpload, box } = setup();
    await settle();
    await choose("a.txt");
    type(input, "with text");
    expect(slots("composer-chip").map((c) => c.dataset.status)).toEqual(["uploading"]);
    expect(sendButton().disabled).toBe(true);
    enter(input);
    expect(onSubmit).not.toHaveBeenCalled();
    await finishUpload();
    expect(box.calls("chat_uploads_create")[0]).toMatchObject({ filename: "a.txt", mime: "text/plain", bytes: "YWJj", threadId: "t1" });
    type(input, "");
    expect(sendButton().disabled).toBe(false);
    fireEvent.click(sendButton());
    expect(onSubmit).toHaveBeenCalledWith("(attached files)", ["up1"]);
    expect(slots("composer-chip")).toEqual([]);
  });

  it("a failed chip does not count and goes with the next send; removing a ready chip deletes its upload", async () => {
    const { onSubmit, input, choose, finishUpload, box } = setup();
    await settle();
    await choose("bad.txt", "good.txt");
    await settle();
    expect(slots("composer-chip")).toHaveLength(1);
    await finishUpload();
    // The second file's chip appears only once the first upload has ended.
    expect(slots("composer-chip").map((c) => [c.dataset.status, c.title])).toEqual([
      ["error", "Invalid mime type: x"],
      ["uploading", "good.txt"],
    ]);
    await finishUpload();
    fireEvent.click(screen.getByLabelText("Remove good.txt"));
    expect(box.calls("chat_uploads_delete")).toEqual([{ id: "up1" }]);
    expect(sendButton().disabled).toBe(true);
    type(input, "text");
    fireEvent.click(sendButton());
    expect(onSubmit).toHaveBeenCalledWith("text", []);
    expect(slots("composer-chip")).toEqual([]);
  });

  it("a chip removed while its file uploads: the upload is deleted once it is there", async () => {
    const { box, choose, finishUpload } = setup();
    choose("draft.txt");
    await settle();
    fireEvent.click(screen.getByLabelText("Remove draft.txt"));
    expect(slots("composer-chip")).toEqual([]);
    await finishUpload();
    expect(slots("composer-chip")).toEqual([]);
    expect(box.calls("chat_uploads_delete")).toEqual([{ id: "up1" }]);
  });

  it("chooses the reply's first model, lists the box's first, and loads the list again on open and close", async () => {
    const { box, onModelChange } = setup();
    const button = slot("composer-model") as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    await settle();
    expect(button.disabled).toBe(false);
    expect(onModelChange).toHaveBeenCalledWith("acme/large");
    expect(button.textContent).toContain("acme/large");
    fireEvent.click(button);
    await settle();
    expect(slots("model-menu-heading").map((h) => h.textContent)).toEqual(["Dizad Ado", "Third-party models"]);
    expect(slots("model-menu-item").map((i) => i.textContent)).toEqual([
      "dizadado/small",
      "local-7bText only",
      "acme/largeImages",
    ]);
    expect(slot("model-menu-item").closest("[data-slot=model-popover]")).not.toBeNull();
    expect(document.querySelector("[data-chosen]")?.textContent).toContain("acme/large");
    fireEvent.click(screen.getByText("local-7b"));
    expect(onModelChange).toHaveBeenLastCalledWith("local-7b");
    expect(slot("model-popover")).toBeNull();
    await settle();
    expect(box.calls("chat_list_models")).toHaveLength(3);
  });

  it("a press outside or Escape closes the popover; the Think row toggles reasoning and keeps it open", async () => {
    const onThinkingChange = vi.fn();
    setup({ onThinkingChange, modelId: "x" });
    await settle();
    const button = slot("composer-model");
    fireEvent.click(button);
    await settle();
    expect(button.getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(slot("think-row"));
    expect(onThinkingChange).toHaveBeenCalledWith(true);
    expect(slot("model-popover")).not.toBeNull();
    // A whole press on the page outside: the popover closes when the click completes it.
    for (const press of [fireEvent.pointerDown, fireEvent.mouseDown, fireEvent.pointerUp, fireEvent.mouseUp, fireEvent.click]) {
      press(document.body);
    }
    await settle();
    expect(slot("model-popover")).toBeNull();

    fireEvent.click(button);
    await settle();
    expect(slot("model-popover")).not.toBeNull();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await settle();
    expect(slot("model-popover")).toBeNull();
    expect(button.getAttribute("aria-expanded")).toBe("false");
    expect(document.activeElement).toBe(button);
  });

  it("a failed chip's tooltip is the box's own message, not its JSON body", async () => {
    const body = '{"error":{"message":"The file is larger than the 10 MiB limit"}}';
    const { choose } = setup({}, { chat_uploads_create: () => Promise.reject({ code: "upstream_error", message: body }) });
    await settle();
    await choose("big.bin");
    await settle();
    expect(slots("composer-chip").map((c) => [c.dataset.status, c.title])).toEqual([
      ["error", "The file is larger than the 10 MiB limit"],
    ]);
  });

  it("a file that stopped reaching the app says so in words", async () => {
    const stopped = { code: "upload_interrupted", message: "the file stopped arriving" };
    const { choose } = setup({}, { chat_uploads_create: () => Promise.reject(stopped) });
    await settle();
    await choose("big.bin");
    await settle();
    expect(slots("composer-chip").map((c) => [c.dataset.status, c.title])).toEqual([
      ["error", "The file could not be read to the end, so it was not uploaded. Try attaching it again."],
    ]);
  });

  it("web search shows only where the box offers it, and says its state", async () => {
    const onSearchChange = vi.fn();
    setup({ searchAvailable: true, enableSearch: true, onSearchChange });
    const button = slot("composer-search");
    expect(button.getAttribute("aria-pressed")).toBe("true");
    expect(button.title).toBe("Web search on - the assistant will look things up");
    fireEvent.click(button);
    expect(onSearchChange).toHaveBeenCalledWith(false);
  });

  it("files dropped while streaming are uploaded all the same; the stop button replaces send", async () => {
    const onStop = vi.fn();
    const { box, file, finishUpload } = setup({ disabled: true, isStreaming: true, onStop });
    expect(screen.getByLabelText("Attach file")).toHaveProperty("disabled", true);
    fireEvent.drop(slot("chat-composer"), { dataTransfer: { types: ["Files"], files: [file("x.txt")] } });
    await finishUpload();
    expect(box.calls("chat_uploads_create")).toHaveLength(1);
    fireEvent.click(slot("composer-stop"));
    expect(onStop).toHaveBeenCalled();
    expect(slot("composer-send")).toBeNull();
  });

  describe("the text box's height", () => {
    let natural = 0;
    beforeEach(() => {
      Object.defineProperty(HTMLTextAreaElement.prototype, "scrollHeight", { configurable: true, get: () => natural });
    });
    afterEach(() => {
      delete (HTMLTextAreaElement.prototype as unknown as { scrollHeight?: number }).scrollHeight;
    });
    it("grows with the text between 40 and 250 pixels, then scrolls", () => {
      const { input } = setup();
      natural = 20;
      type(input, "a");
      expect(input.style.height).toBe("40px");
      natural = 120;
      type(input, "a\nb\nc");
      expect([input.style.height, input.style.overflowY]).toEqual(["120px", "hidden"]);
      natural = 40 * 24;
      type(input, "line\n".repeat(40));
      expect([input.style.height, input.style.overflowY]).toEqual(["250px", "auto"]);
    });
  });
});
