import { describe, expect, it, vi } from "vitest";
import { Channel, checkForUpdate, fileBytes, invoke, listen, openChannelCount, type DownloadEvent } from "../../shell/bridge";
import { PIECE, PIECES_IN_FLIGHT, sendPieces } from "../../shell/file-pieces";
import type { FileJob } from "../../shell/file-worker";
import { callsOf, installFakeIpc } from "./fake-ipc";

describe("invoke envelope", () => {
  it("resolves ok values and rejects with the error unchanged", async () => {
    installFakeIpc({
      ok_cmd: () => 42,
      err_cmd: () => {
        throw { code: "forbidden", message: "No" };
      },
      text_cmd: () => {
        throw "command ok_cmd missing required key x";
      },
    });
    await expect(invoke("ok_cmd")).resolves.toBe(42);
    await expect(invoke("err_cmd")).rejects.toEqual({ code: "forbidden", message: "No" });
    await expect(invoke("text_cmd")).rejects.toBe("command ok_cmd missing required key x");
  });

  it("sends the key, drops undefined arguments and keeps null ones", async () => {
    const ipc = installFakeIpc({ c: () => null });
    await invoke("c", { a: 1, b: undefined, n: null });
    expect(ipc.calls[0]).toEqual({ key: ipc.key, cmd: "c", args: { a: 1, n: null } });
  });

  it("rejects a reply that is not an envelope", async () => {
    const ipc = installFakeIpc();
    ipc.post = async () => "garbage";
    await expect(invoke("x")).rejects.toBe("invalid reply from the shell");
  });

  it("reads the shell's JSON text and keeps members in the order they were written", async () => {
    const ipc = installFakeIpc();
    const replies: Record<string, string> = {
      rejected: '{"ok":false,"error":{"code":"unauthorized","message":"Authentication required"}}',
      record: '{"ok":true,"value":{"zeta":1,"alpha":{"y":2,"b":3},"mid":[{"k":1,"a":2}]}}',
      plain: '{"ok":false,"error":"command x missing required key host"}',
    };
    ipc.post = async (m) => replies[(m as { cmd: string }).cmd];
    const error = await invoke("rejected").catch((e: unknown) => e);
    expect(Object.keys(error as object)).toEqual(["code", "message"]);
    const value = await invoke<{ alpha: object; mid: object[] }>("record");
    expect(Object.keys(value)).toEqual(["zeta", "alpha", "mid"]);
    expect(Object.keys(value.alpha)).toEqual(["y", "b"]);
    expect(Object.keys(value.mid[0])).toEqual(["k", "a"]);
    await expect(invoke("plain")).rejects.toBe("command x missing required key host");
  });

  it("rejects reply texts that are not an envelope", async () => {
    const ipc = installFakeIpc();
    for (const text of ["", "{", "null", '"text"', "[true]", '{"ok":"yes","value":1}', '{"value":1}']) {
      ipc.post = async () => text;
      await expect(invoke("x"), text).rejects.toBe("invalid reply from the shell");
    }
  });

  it("an ACL refusal arrives as the plain text", async () => {
    const ipc = installFakeIpc();
    ipc.post = async () => ({ ok: false, error: "Command plugin:window|set_size not allowed by ACL" });
    await expect(invoke("plugin:window|set_size")).rejects.toBe("Command plugin:window|set_size not allowed by ACL");
  });
});

describe("channels", () => {
  it("moves onEvent to the message's channel id and delivers messages in order", async () => {
    const ipc = installFakeIpc({ stream_start: () => "id-1" });
    const got: unknown[] = [];
    const ch = new Channel<number>((m) => got.push(m));
    await invoke("stream_start", { threadId: "t", onEvent: ch });
    const sent = callsOf(ipc, "stream_start")[0];
    expect(sent.channel).toBe(ch.id);
    expect(sent.args).toEqual({ threadId: "t" });

    ipc.push([{ c: ch.id, m: 1 }, { c: ch.id, m: 2 }]);
    ipc.push([{ c: ch.id, m: 3 }, { c: 9999, m: "nobody" }, { c: ch.id, m: 4 }]);
    expect(got).toEqual([1, 2, 3, 4]);
  });

  it("keeps messages that arrive before onmessage is set, and drops after close", async () => {
    const ipc = installFakeIpc();
    const ch = new Channel<string>();
    await invoke("plugin:noop|x");
    ipc.push([{ c: ch.id, m: "a" }, { c: ch.id, m: "b" }]);
    const got: string[] = [];
    ch.onmessage = (m) => got.push(m);
    ipc.push([{ c: ch.id, m: "c" }]);
    ch.close();
    ipc.push([{ c: ch.id, m: "d" }]);
    expect(got).toEqual(["a", "b", "c"]);
    await Promise.resolve();
    expect(callsOf(ipc, "plugin:channel|drop")[0].args).toEqual({ id: ch.id });
  });

  it("lets a channel go when the native side ends it, after its last message", async () => {
    const ipc = installFakeIpc();
    await invoke("plugin:noop|x");
    const before = openChannelCount();
    const got: string[] = [];
    const ch = new Channel<string>((m) => got.push(m));
    const waiting = new Channel<string>();
    expect(openChannelCount()).toBe(before + 2);
    ipc.push([{ c: ch.id, m: "last" }, { c: ch.id, end: true }, { c: waiting.id, m: "queued" }, { c: waiting.id, end: true }]);
    ipc.push([{ c: ch.id, m: "late" }]);
    expect(got).toEqual(["last"]);
    expect(openChannelCount()).toBe(before);
    const queued: string[] = [];
    waiting.onmessage = (m) => queued.push(m);
    expect(queued).toEqual(["queued"]);
    ch.close();
    waiting.close();
    await Promise.resolve();
    expect(callsOf(ipc, "plugin:channel|drop")).toEqual([]);
  });

  it("gives every channel its own id", () => {
    installFakeIpc();
    const a = new Channel();
    const b = new Channel();
    expect(b.id).toBeGreaterThan(a.id);
  });
});

describe("pending deliveries", () => {
  it("drains batches buffered before the client installed, in order, then takes new ones", async () => {
    const got: unknown[] = [];
    // Channel ids start at 1 after a reset; the batches below target channel 1.
    const ipc = installFakeIpc({}, [JSON.stringify([{ c: 1, m: "early-1" }])]);
    const ch = new Channel((m) => got.push(m));
    expect(ch.id).toBe(1);
    ipc.pending!.push(JSON.stringify([{ c: 1, m: "early-2" }]));
    await invoke("plugin:noop|x"); // first use installs the client
    expect(ipc.pending).toEqual([]);
    ipc.push([{ c: 1, m: "late" }]);
    expect(got).toEqual(["early-1", "early-2", "late"]);
  });

  it("ignores malformed batches and keeps going", async () => {
    const ipc = installFakeIpc();
    const got: unknown[] = [];
    const ch = new Channel((m) => got.push(m));
    await invoke("plugin:noop|x");
    window.__ORVIK_IPC__!.deliver("not json");
    window.__ORVIK_IPC__!.deliver(JSON.stringify({ c: ch.id, m: "not an array" }));
    ipc.push([null, 5, { c: ch.id, m: "ok" }]);
    expect(got).toEqual(["ok"]);
  });
});

describe("events", () => {
  it("calls listeners with event, id and payload; unlisten stops them", async () => {
    let nextId = 10;
    const ipc = installFakeIpc({ "plugin:event|listen": () => nextId++ });
    const a = vi.fn();
    const b = vi.fn();
    const unA = await listen("new-chat", a);
    await listen("new-chat", b);
    ipc.push([{ e: "new-chat", p: null }, { e: "other", p: 1 }]);
    expect(a).toHaveBeenCalledWith({ event: "new-chat", id: 10, payload: null });
    expect(b).toHaveBeenCalledWith({ event: "new-chat", id: 11, payload: null });
    unA();
    unA();
    ipc.push([{ e: "new-chat", p: 2 }]);
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(2);
    await Promise.resolve();
    expect(callsOf(ipc, "plugin:event|unlisten").map((c) => c.args)).toEqual([{ event: "new-chat", id: 10 }]);
  });

  it("does not lose an event delivered before the listen call has answered", async () => {
    const ipc = installFakeIpc();
    let answer!: (v: unknown) => void;
    ipc.post = (m: unknown) => {
      ipc.calls.push(m as Record<string, unknown>);
      return new Promise((r) => (answer = r));
    };
    const handler = vi.fn();
    const pending = listen("new-chat", handler);
    ipc.push([{ e: "new-chat", p: null }]);
    answer({ ok: true, value: 3 });
    await pending;
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("a refused listen rejects and leaves no handler behind", async () => {
    const ipc = installFakeIpc({
      "plugin:event|listen": () => {
        throw "Command plugin:event|listen not allowed by ACL";
      },
    });
    const handler = vi.fn();
    await expect(listen("x", handler)).rejects.toContain("not allowed");
    ipc.push([{ e: "x", p: 1 }]);
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("updater", () => {
  it("reports download events through a channel and drops it afterwards", async () => {
    const ipc = installFakeIpc({
      "plugin:updater|check": () => ({ version: "0.6.0", currentVersion: "0.5.0", body: "", rawJson: {} }),
      "plugin:updater|download_and_install": (_args, message) => {
        const id = message.channel as number;
        ipc.push([
          { c: id, m: { event: "Started", data: { contentLength: 10 } } },
          { c: id, m: { event: "Progress", data: { chunkLength: 10 } } },
          { c: id, m: { event: "Finished" } },
        ]);
        return null;
      },
    });
    const update = await checkForUpdate();
    expect(update?.version).toBe("0.6.0");
    const events: DownloadEvent[] = [];
    await update!.downloadAndInstall((e) => events.push(e));
    expect(events.map((e) => e.event)).toEqual(["Started", "Progress", "Finished"]);
    expect(callsOf(ipc, "plugin:channel|drop")).toHaveLength(1);
  });

  it("answers null when no update is offered", async () => {
    installFakeIpc({ "plugin:updater|check": () => null });
    await expect(checkForUpdate()).resolves.toBeNull();
  });
});

// A file worker as the page sees one: it takes jobs and, unless told otherwise, sends them as
// the real one does (file-worker.ts) and says how each went.
class FakeWorker {
  static made: FakeWorker[] = [];
  static behaviour: "works" | "cannot start" | "fails on its way" = "works";
  jobs: FileJob[] = [];
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  terminated = false;
  constructor() {
    FakeWorker.made.push(this);
    if (FakeWorker.behaviour !== "cannot start") queueMicrotask(() => this.onmessage?.({ data: { ready: true } }));
  }
  postMessage(job: FileJob) {
    this.jobs.push(job);
    if (FakeWorker.behaviour === "cannot start") queueMicrotask(() => this.onerror?.(new Event("error", { cancelable: true })));
    else if (FakeWorker.behaviour === "fails on its way") setTimeout(() => this.onerror?.(new Event("error", { cancelable: true })));
    else
      sendPieces(job.base, job.key, job.blob, job.size).then(
        () => this.onmessage?.({ data: { id: job.id } }),
        (error: unknown) => this.onmessage?.({ data: { id: job.id, error: String(error) } }),
      );
  }
  terminate() {
    this.terminated = true;
  }
}

describe("files beside a call", () => {
  const bytes = new Uint8Array(PIECE + 3).map((_, i) => (i * 7) & 0xff);
  const withWorker = (behaviour: typeof FakeWorker.behaviour) => {
    FakeWorker.made = [];
    FakeWorker.behaviour = behaviour;
    vi.stubGlobal("Worker", FakeWorker);
    const ipc = installFakeIpc({ take: (args) => args.file });
    return ipc;
  };
  const aborts = (ipc: ReturnType<typeof installFakeIpc>) =>
    ipc.posted.filter((m) => (m as { cmd: string }).cmd === "plugin:file|abort").map((m) => (m as { args: unknown }).args);

  it("the file worker reads and sends the files, one worker for them all, with the key, the file's whole address and its size", async () => {
    const ipc = withWorker("works");
    try {
      const blob = new Blob([bytes]);
      const slice = vi.spyOn(blob, "slice");
      // The size is read once, by the page: a worker asking its file waits for the page's thread.
      const size = vi.spyOn(blob, "size", "get");
      expect(await invoke("take", { file: fileBytes(blob) })).toBe(Buffer.from(bytes).toString("base64"));
      expect(await invoke("take", { file: fileBytes(new Blob(["x"])) })).toBe("eA==");
      expect(FakeWorker.made).toHaveLength(1);
      const [first, second] = FakeWorker.made[0].jobs;
      expect(first).toEqual({ id: expect.any(Number), blob, size: bytes.length, base: `fake-files:/${first.id}/${bytes.length}/`, key: ipc.key });
      expect(size).toHaveBeenCalledTimes(1);
      expect(second.base).toBe(`fake-files:/${second.id}/1/`);
      expect(ipc.pieces.map(({ at, bytes }) => [at, bytes.length])).toEqual([[0, PIECE], [PIECE, 3], [0, 1]]);
      // read there, not by the page (the fake worker runs in the page's realm: its reads are the only ones)
      expect(slice).toHaveBeenCalledTimes(2);
      expect(aborts(ipc)).toEqual([]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("a piece the worker cannot read ends the file with the reason", async () => {
    const ipc = withWorker("works");
    try {
      const blob = new Blob([bytes]);
      blob.slice = () => ({ arrayBuffer: () => Promise.reject(new Error("the file was removed")) }) as unknown as Blob;
      await expect(invoke("take", { file: fileBytes(blob) })).rejects.toBe("the file could not be read");
      expect(aborts(ipc)).toEqual([{ id: FakeWorker.made[0].jobs[0].id, reason: "the file was removed" }]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("where no worker starts the page sends the files itself, and starts none again", async () => {
    const ipc = withWorker("cannot start");
    try {
      expect(await invoke("take", { file: fileBytes(new Blob([bytes])) })).toBe(Buffer.from(bytes).toString("base64"));
      expect(await invoke("take", { file: fileBytes(new Blob(["x"])) })).toBe("eA==");
      expect(FakeWorker.made).toHaveLength(1);
      expect(FakeWorker.made[0].terminated).toBe(true);
      expect(ipc.pieces).toHaveLength(3);
      expect(aborts(ipc)).toEqual([]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("a worker that fails on its way ends its files; the next file has a new worker", async () => {
    const ipc = withWorker("fails on its way");
    try {
      await expect(invoke("take", { file: fileBytes(new Blob([bytes])) })).rejects.toBe("the file could not be read");
      expect(aborts(ipc)).toEqual([{ id: FakeWorker.made[0].jobs[0].id, reason: "the file could not be read" }]);
      FakeWorker.behaviour = "works";
      expect(await invoke("take", { file: fileBytes(new Blob(["x"])) })).toBe("eA==");
      expect(FakeWorker.made.map((w) => w.terminated)).toEqual([true, false]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("a few pieces go at once: the next waits for an answer, and a refused one ends the file with the shell's reason", async () => {
    // Requests the test answers: 204, or a refusal with its text.
    const requests: Array<{ url: string; answer: (status: number, text?: string) => void }> = [];
    vi.stubGlobal("fetch", (url: string) => new Promise<Response>((resolve) =>
      requests.push({ url, answer: (status, text = "") => resolve(new Response(status === 204 ? null : text, { status })) })));
    // A file read at once (its reads resolve in the same turn), so one turn settles what follows an answer.
    const size = PIECES_IN_FLIGHT * PIECE + PIECE + 1;
    const blob = { size, slice: (from: number, to: number) => ({ arrayBuffer: async () => new ArrayBuffer(Math.min(to, size) - from) }) } as unknown as Blob;
    const settle = () => new Promise((r) => setTimeout(r, 0));
    try {
      const sent = sendPieces("files:/7/0/", "k", blob, size);
      await settle();
      expect(requests.map((r) => r.url)).toEqual(Array.from({ length: PIECES_IN_FLIGHT }, (_, i) => `files:/7/0/${i * PIECE}`));
      requests[0].answer(204);
      await settle();
      expect(requests).toHaveLength(PIECES_IN_FLIGHT + 1);
      for (const r of requests) r.answer(204);
      await settle();
      expect(requests).toHaveLength(PIECES_IN_FLIGHT + 2);
      requests.at(-1)!.answer(204);
      await expect(sent).resolves.toBeUndefined();

      requests.length = 0;
      const refused = sendPieces("files:/8/0/", "k", blob, size);
      await settle();
      requests[1].answer(403, "a piece out of the file's bounds or sent twice");
      requests[0].answer(204);
      await expect(refused).rejects.toBe("a piece out of the file's bounds or sent twice");
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
