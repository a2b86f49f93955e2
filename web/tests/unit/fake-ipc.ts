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
      // As the shell reads it: a message object, or its JSON text.
      const posted = (typeof message === "string" ? JSON.parse(message) : message) as Record<string, unknown>;
      // A file's pieces are put first, and the command names them, as the shell keeps them.
      const args = { ...((posted.args ?? {}) as Record<string, unknown>) };
      const m: Record<string, unknown> = { ...posted, args };
      if (m.cmd === "plugin:bytes|put") {
        host.staged.set(args.id as number, (host.staged.get(args.id as number) ?? "") + (args.text as string));
        return { ok: true, value: null };
      }
      for (const [k, v] of Object.entries(args)) {
        const id = (v as { $bytes?: number } | null)?.$bytes;
        if (id !== undefined && host.staged.has(id)) {
          args[k] = host.staged.get(id);
          host.staged.delete(id);
        }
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
