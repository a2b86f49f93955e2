import { resetBridgeForTests, type IpcHost } from "../../shell/bridge";

export type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };
export type Handler = (args: Record<string, unknown>, message: Record<string, unknown>) => unknown;

export interface FakeIpc extends IpcHost {
  calls: Array<Record<string, unknown>>;
  /** What the client posted, as it posted it (an object, or JSON text). */
  posted: unknown[];
  /** Base64 texts put in pieces and not yet named by a command, by id. */
  staged: Map<number, string>;
  /** What native would do: deliver one batch of items. */
  push(items: unknown[]): void;
}

/** Installs a fake native host. Handlers answer a value; throwing rejects with what was thrown. */
export function installFakeIpc(handlers: Record<string, Handler> = {}, pending: string[] = []): FakeIpc {
  resetBridgeForTests();
  // A put file's whole text length, and what waits for its last piece.
  const totals = new Map<number, number>();
  const arrived = new Map<number, () => void>();
  const host: FakeIpc = {
    key: "k".repeat(20),
    pending,
    calls: [],
    posted: [],
    staged: new Map(),
    deliver(batch: string) {
      this.pending!.push(batch);
    },
    async post(message: unknown) {
      host.posted.push(message);
      // As the shell reads it: a message object, its JSON text, or [JSON text, Base64 text]
      // (a piece of a file, its text read beside the message).
      const [head, beside] = Array.isArray(message) ? (message as [string, string]) : [message, undefined];
      const posted = (typeof head === "string" ? JSON.parse(head) : head) as Record<string, unknown>;
      if (beside !== undefined) (posted.args as Record<string, unknown>).text = beside;
      // A file's pieces are put first, and the command names them, as the shell keeps them.
      const args = { ...((posted.args ?? {}) as Record<string, unknown>) };
      const m: Record<string, unknown> = { ...posted, args };
      if (m.cmd === "plugin:bytes|put") {
        const id = args.id as number;
        if (typeof args.total === "number") totals.set(id, args.total);
        if (typeof args.abort === "string") {
          host.staged.delete(id);
          totals.delete(id);
          arrived.get(id)?.();
          return { ok: true, value: null };
        }
        host.staged.set(id, (host.staged.get(id) ?? "") + (args.text as string));
        if (host.staged.get(id)!.length === totals.get(id)) arrived.get(id)?.();
        return { ok: true, value: null };
      }
      for (const [k, v] of Object.entries(args)) {
        const id = (v as { $bytes?: number } | null)?.$bytes;
        if (id === undefined || !host.staged.has(id)) continue;
        // A file the command sends on as it arrives: here, the command waits for all of it.
        if ((host.staged.get(id) ?? "").length !== totals.get(id))
          await new Promise<void>((done) => arrived.set(id, done));
        if (!host.staged.has(id)) return { ok: false, error: "the file could not be read" };
        args[k] = host.staged.get(id);
        host.staged.delete(id);
        totals.delete(id);
        arrived.delete(id);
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
