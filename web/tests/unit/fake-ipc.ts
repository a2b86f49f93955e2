import { resetBridgeForTests, type IpcHost } from "../../shell/bridge";

export type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };
export type Handler = (args: Record<string, unknown>, message: Record<string, unknown>) => unknown;

export interface FakeIpc extends IpcHost {
  calls: Array<Record<string, unknown>>;
  /** What the client posted, as it posted it. */
  posted: unknown[];
  /** The files' pieces the client sent, in the order sent: the file's id, where it starts, its bytes. */
  pieces: Array<{ id: number; at: number; bytes: Uint8Array }>;
  /** What native would do: deliver one batch of items. */
  push(items: unknown[]): void;
}

const FILES = "fake-files:/";

/** Installs a fake native host. Handlers answer a value; throwing rejects with what was thrown. */
export function installFakeIpc(handlers: Record<string, Handler> = {}, pending: string[] = []): FakeIpc {
  resetBridgeForTests();
  // Each file's pieces as they arrive, and what waits for the last of them (null: aborted).
  const files = new Map<number, { size: number; got: number; bytes: Uint8Array; have: Uint8Array; aborted?: string }>();
  const waiting = new Map<number, () => void>();
  const fileOf = (id: number, size: number) => {
    if (!files.has(id)) files.set(id, { size, got: 0, bytes: new Uint8Array(size), have: new Uint8Array(size) });
    return files.get(id)!;
  };
  // The shell's address for files: POST <files><id>/<size>/<at> with the invoke key.
  const realFetch = globalThis.fetch;
  globalThis.fetch = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    if (!url.startsWith(FILES)) return realFetch(input, init);
    const [id, size, at] = url.slice(FILES.length).split("/").map(Number);
    if ((init?.headers as Record<string, string>)["X-Orvik-Key"] !== host.key) return new Response("invalid invoke key", { status: 403 });
    const bytes = new Uint8Array(init!.body as Uint8Array);
    host.pieces.push({ id, at, bytes });
    const file = fileOf(id, size);
    // as the shell: each byte of a file comes once, inside it
    if (at + bytes.length > file.size || file.have.subarray(at, at + bytes.length).some((b) => b))
      return new Response("a piece out of the file's bounds or sent twice", { status: 400 });
    file.have.fill(1, at, at + bytes.length);
    file.bytes.set(bytes, at);
    file.got += bytes.length;
    if (file.got === file.size) waiting.get(id)?.();
    return new Response(null, { status: 204 });
  }) as typeof fetch;
  const host: FakeIpc = {
    key: "k".repeat(20),
    files: FILES,
    pending,
    calls: [],
    posted: [],
    pieces: [],
    deliver(batch: string) {
      this.pending!.push(batch);
    },
    async post(message: unknown) {
      host.posted.push(message);
      const posted = (typeof message === "string" ? JSON.parse(message) : message) as Record<string, unknown>;
      const args = { ...((posted.args ?? {}) as Record<string, unknown>) };
      const m: Record<string, unknown> = { ...posted, args };
      if (m.cmd === "plugin:file|abort") {
        const id = args.id as number;
        fileOf(id, 0).aborted = args.reason as string;
        waiting.get(id)?.();
        return { ok: true, value: null };
      }
      // The files the call brings: here the command waits for all of a file, and gets it as
      // Base64 text (what the handlers read).
      for (const [k, f] of Object.entries((posted.files ?? {}) as Record<string, { id: number; size: number }>)) {
        const file = fileOf(f.id, f.size);
        if (file.got !== file.size && !file.aborted) await new Promise<void>((done) => waiting.set(f.id, done));
        if (file.aborted) return { ok: false, error: "the file could not be read" };
        args[k] = Buffer.from(file.bytes).toString("base64");
      }
      host.calls.push(m);
      if (m.key !== host.key) return { ok: false, error: "invalid invoke key" };
      const cmd = m.cmd as string;
      const handler = handlers[cmd];
      if (!handler) {
        if (cmd.startsWith("plugin:")) return { ok: true, value: null };
        return { ok: false, error: `Command ${cmd} not found` };
      }
      try {
        return { ok: true, value: await handler((m.args ?? {}) as Record<string, unknown>, m) };
      } catch (error) {
        return { ok: false, error };
      }
    },
    push(items: unknown[]) {
      window.__ORVIK_IPC__!.deliver(JSON.stringify(items));
    },
  };
  window.__ORVIK_IPC__ = host;
  return host;
}

export const callsOf = (ipc: FakeIpc, cmd: string) => ipc.calls.filter((c) => c.cmd === cmd);
