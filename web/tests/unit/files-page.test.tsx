import { describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { Toaster } from "sonner";
import { createQueryClient } from "../../shell/command";
import { extractionBadge, FilesPage } from "../../chat/files-page";
import {
  formatBytes,
  getUploadPreview,
  makeLocalId,
  quotaPercent,
  saveUpload,
  uploadFile,
  type UploadRecord,
} from "../../chat/uploads";
import { callsOf, installFakeIpc, type Handler } from "./fake-ipc";
import { PIECE } from "../../shell/file-pieces";

const file = (over: Partial<UploadRecord>): UploadRecord => ({
  id: "id-1",
  filename: "notes.txt",
  mime: "text/plain",
  size_bytes: 1536,
  created_at: "2026-03-01T09:30:00Z",
  extraction_status: "ok",
  source: null,
  ...over,
});

describe("uploads module", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [5 * 1024 * 1024, "5.0 MB"],
    [5 * 1024 * 1024 * 1024, "5.00 GB"],
  ])("formatBytes(%i) = %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each([
    [null, 0],
    [{ used_bytes: 10, quota_bytes: 0, max_upload_bytes: 1 }, 100],
    [{ used_bytes: 1, quota_bytes: 3, max_upload_bytes: 1 }, 33],
    [{ used_bytes: 5, quota_bytes: 2, max_upload_bytes: 1 }, 100],
  ])("quotaPercent(%j) = %i", (quota, percent) => {
    expect(quotaPercent(quota)).toBe(percent);
  });

  it("makeLocalId is the prefix and a version-4 UUID", () => {
    expect(makeLocalId("msg")).toMatch(/^msg-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it("uploadFile sends the file's bytes beside the call; an unknown type goes as octet-stream", async () => {
    const ipc = installFakeIpc({ chat_uploads_create: () => ({ data: file({}) }) });
    await uploadFile(new File([new Uint8Array([0, 255, 7])], "a b.bin"), "t1");
    await uploadFile(new File(["x"], "n.txt", { type: "text/plain" }));
    expect(callsOf(ipc, "chat_uploads_create").map((c) => c.args)).toEqual([
      { filename: "a b.bin", mime: "application/octet-stream", bytes: "AP8H", threadId: "t1" },
      { filename: "n.txt", mime: "text/plain", bytes: "eA==", threadId: null },
    ]);
    // The message names the file; its bytes are the body of a request of their own.
    const id = ipc.pieces.at(-1)!.id;
    expect(ipc.posted.at(-1)).toEqual({
      key: ipc.key,
      cmd: "chat_uploads_create",
      args: { filename: "n.txt", mime: "text/plain", threadId: null },
      files: { bytes: { id, size: 1 } },
    });
    expect(ipc.pieces.at(-1)).toEqual({ id, at: 0, bytes: new Uint8Array([120]) });
  });

  it("a large file goes in pieces after the call, each at most a piece long, the bytes as they are", async () => {
    const ipc = installFakeIpc({ chat_uploads_create: () => ({ data: file({}) }) });
    const bytes = new Uint8Array(2 * PIECE + 4);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + (i >> 10)) & 0xff;
    await uploadFile(new File([bytes], "big.bin"));
    expect(ipc.posted.map((m) => (m as { cmd: string }).cmd)).toEqual(["chat_uploads_create"]);
    expect(ipc.pieces.map(({ at, bytes }) => [at, bytes.length])).toEqual([
      [0, PIECE],
      [PIECE, PIECE],
      [2 * PIECE, 4],
    ]);
    const sent = callsOf(ipc, "chat_uploads_create")[0].args as { bytes: string };
    expect(sent.bytes).toBe(Buffer.from(bytes).toString("base64"));
  });

  it("a piece the page cannot read ends the file in the shell with the reason, and the upload fails", async () => {
    const ipc = installFakeIpc({ chat_uploads_create: () => ({ data: file({}) }) });
    const big = new File([new Uint8Array(3 * PIECE)], "big.bin");
    let reads = 0;
    const slice = big.slice.bind(big);
    big.slice = (...args: Parameters<Blob["slice"]>) => {
      const part = slice(...args);
      if (reads++ === 1) part.arrayBuffer = () => Promise.reject(new Error("the file was removed"));
      return part;
    };
    await expect(uploadFile(big)).rejects.toMatchObject({ message: "the file could not be read" });
    const aborts = ipc.posted.filter((m) => (m as { cmd: string }).cmd === "plugin:file|abort").map((m) => (m as { args: unknown }).args);
    expect(aborts).toEqual([{ id: expect.any(Number), reason: "the file was removed" }]);
  });

  it("getUploadPreview: the reply's data, or null", async () => {
    const replies: unknown[] = [null, {}, { data: { filename: "a", text: "hi", truncated: false } }];
    installFakeIpc({ chat_uploads_preview: () => replies.shift() });
    expect(await getUploadPreview("x")).toBeNull();
    expect(await getUploadPreview("x")).toBeNull();
    expect(await getUploadPreview("x")).toEqual({ filename: "a", text: "hi", truncated: false });
  });

  it("saveUpload names the folder and file in its toast; Show reveals the path", async () => {
    const path = "/home/ann/Downloads/report (1).pdf";
    const ipc = installFakeIpc({ chat_uploads_save: () => path, reveal_path: () => null });
    render(<Toaster />);
    expect(await saveUpload(file({ id: "u9" }))).toBe(path);
    expect(callsOf(ipc, "chat_uploads_save")[0].args).toEqual({ id: "u9" });
    await screen.findByText("Saved to Downloads");
    expect(screen.getByText("report (1).pdf")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show" }));
    await waitFor(() => expect(callsOf(ipc, "reveal_path").map((c) => c.args)).toEqual([{ path }]));
  });

  it("saveUpload throws the command's error without a toast", async () => {
    installFakeIpc({ chat_uploads_save: () => Promise.reject({ code: "save_failed", message: "Failed to save file: disk full" }) });
    render(<Toaster />);
    await expect(saveUpload({ id: "x" })).rejects.toEqual({ code: "save_failed", message: "Failed to save file: disk full" });
    expect(screen.queryByText(/Saved to/)).toBeNull();
  });
});

describe("extraction badge", () => {
  it.each([
    ["ok", "text/plain", null],
    ["ok_partial", "text/plain", null],
    ["pending", "text/plain", null],
    ["failed", "application/pdf", "failed"],
    ["unsupported", "audio/mpeg", null],
    ["unsupported", "video/mp4", null],
  ])("%s on %s -> %j", (status, mime, badge) => {
    expect(extractionBadge({ extraction_status: status, mime })).toBe(badge);
  });
});

function showPage(handlers: Record<string, Handler>) {
  const ipc = installFakeIpc(handlers);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <FilesPage />
      <Toaster />
    </QueryClientProvider>,
  );
  return ipc;
}

const row = (name: string) => screen.getByText(name).closest('[data-slot="file-row"]') as HTMLElement;

describe("FilesPage", () => {
  it("lists files with the quota, badges and row actions", async () => {
    showPage({
      chat_uploads_list: () => ({
        data: [
          file({ id: "a", filename: "summary.md", source: "export", extraction_status: "ok" }),
          file({ id: "b", filename: "scan.pdf", extraction_status: "failed", mime: "application/pdf" }),
          file({ id: "c", filename: "talk.mp3", extraction_status: "unsupported", mime: "audio/mpeg" }),
        ],
        quota: { used_bytes: 10, quota_bytes: 0, max_upload_bytes: 25 * 1024 * 1024 },
      }),
    });
    await screen.findByText("summary.md");
    expect(screen.getByText("10 B of 0 B used")).toBeTruthy();
    expect(screen.getByText("Per-file limit: 25.0 MB")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "100% of quota used" })).toBeTruthy();
    expect(within(row("summary.md")).getByText("Exported")).toBeTruthy();
    expect(within(row("scan.pdf")).getByText("failed")).toBeTruthy();
    expect(within(row("talk.mp3")).queryByText("unsupported")).toBeNull();
    expect(within(row("scan.pdf")).getByText(/application\/pdf · 1\.5 KB ·/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Download scan.pdf" })).toBeTruthy();
  });

  it("deletes with the ordinary delete and refreshes; other rows stay enabled", async () => {
    let list = [file({ id: "a", filename: "one.txt" }), file({ id: "b", filename: "two.txt" })];
    let finish: () => void = () => undefined;
    const ipc = showPage({
      chat_uploads_list: () => ({ data: list, quota: null }),
      chat_uploads_delete: (args) =>
        new Promise<null>((resolve) => {
          finish = () => {
            list = list.filter((f) => f.id !== args.id);
            resolve(null);
          };
        }),
    });
    await screen.findByText("one.txt");
    fireEvent.click(screen.getByRole("button", { name: "Delete one.txt" }));
    await waitFor(() => expect((screen.getByRole("button", { name: "Delete one.txt" }) as HTMLButtonElement).disabled).toBe(true));
    expect((screen.getByRole("button", { name: "Delete two.txt" }) as HTMLButtonElement).disabled).toBe(false);
    finish();
    await waitFor(() => expect(screen.queryByText("one.txt")).toBeNull());
    expect(callsOf(ipc, "chat_uploads_delete").map((c) => c.args)).toEqual([{ id: "a" }]);
    expect(callsOf(ipc, "chat_uploads_delete_permanent")).toHaveLength(0);
    expect(callsOf(ipc, "chat_uploads_list").length).toBeGreaterThanOrEqual(2);
  });

  it("shows action errors in the error line and clears them on the next action", async () => {
    showPage({
      chat_uploads_list: () => ({ data: [file({ id: "a", filename: "one.txt" })] }),
      chat_uploads_delete: () => Promise.reject({ code: "internal_error", message: "Internal Server Error" }),
      chat_uploads_save: () => Promise.reject({ code: "save_failed", message: "Failed to save file: disk full" }),
    });
    await screen.findByText("one.txt");
    fireEvent.click(screen.getByRole("button", { name: "Delete one.txt" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Delete failed.");
    fireEvent.click(screen.getByRole("button", { name: "Download one.txt" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Failed to save file: disk full"));
    expect(screen.getByText("one.txt")).toBeTruthy();
  });

  it("a failed list shows the error and the empty state", async () => {
    showPage({ chat_uploads_list: () => Promise.reject({ code: "internal_error", message: "" }) });
    expect((await screen.findByRole("alert")).textContent).toBe("Could not load your files.");
    expect(screen.getByText("No files yet")).toBeTruthy();
  });

  it("keeps the list fresh for the query client's 30 s: coming back does not reload it", async () => {
    const ipc = installFakeIpc({ chat_uploads_list: () => ({ data: [file({})] }) });
    const client = createQueryClient();
    const page = () => (
      <QueryClientProvider client={client}>
        <FilesPage />
      </QueryClientProvider>
    );
    const first = render(page());
    await screen.findByText("notes.txt");
    first.unmount();
    render(page());
    await screen.findByText("notes.txt");
    await new Promise((r) => setTimeout(r, 20));
    expect(callsOf(ipc, "chat_uploads_list")).toHaveLength(1);
  });

  it("shows Loading… and then the empty state", async () => {
    showPage({ chat_uploads_list: () => ({ data: [], quota: null }) });
    expect(screen.getByText("Loading…")).toBeTruthy();
    await screen.findByText("No files yet");
    expect(screen.getByText("Use the paperclip icon while chatting to upload a file.")).toBeTruthy();
    expect(screen.queryByRole("progressbar")).toBeNull();
  });
});
