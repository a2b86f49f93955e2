import { resetBridgeForTests, type IpcHost } from "../../shell/bridge";

export type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };
export type Handler = (args: Record<string, unknown>, message: Record<string, unknown>) => unknown;

export interface FakeIpc extends IpcHost {
  calls: Array<Record<string, unknown>>;
  /** What the client posted, as it posted it (an object, or JSON text). */
  posted: unknown[];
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
    deliver(batch: string) {
      this.pending!.push(batch);
    },
    async post(message: unknown) {
      host.posted.push(message);
      // As the shell reads it: a message object, or its JSON text.
      const m = (typeof message === "string" ? JSON.parse(message) : message) as Record<string, unknown>;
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
