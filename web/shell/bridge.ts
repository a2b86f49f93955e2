// The page's client of the native shell. It is the only code that knows how
// commands, channels and native events travel; everything else goes through
// invoke / Channel / listen and the small plug-in helpers below.

export type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

export interface IpcHost {
  key: string;
  /** A message object, or its JSON text (a message carrying bytes in the compact form). */
  post(message: unknown): Promise<unknown> | unknown;
  pending?: string[];
  deliver(batch: string): void;
}

declare global {
  interface Window {
    __ORVIK_IPC__?: IpcHost;
  }
}

type BatchItem = { c: number; m: unknown } | { c: number; end: true } | { e: string; p: unknown };

export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}
export type EventHandler<T = unknown> = (event: EventMessage<T>) => void;
export type UnlistenFn = () => void;

const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

// event name -> (listener id -> handler). A listener is registered before its
// listen call is answered so that events flushed by the native side right
// after the listen are not lost.
const listeners = new Map<string, Map<number, EventHandler<unknown>>>();
let nextLocalListenerId = -1;

let installedOn: IpcHost | null = null;

function ipc(): IpcHost | null {
  const host = typeof window !== "undefined" ? window.__ORVIK_IPC__ : undefined;
  if (!host) return null;
  if (installedOn !== host) install(host);
  return host;
}

function handleBatch(batch: unknown): void {
  let items: unknown;
  try {
    items = typeof batch === "string" ? JSON.parse(batch) : batch;
  } catch {
    return;
  }
  if (!Array.isArray(items)) return;
  for (const item of items as BatchItem[]) {
    if (!item || typeof item !== "object") continue;
    try {
      if ("c" in item && typeof item.c === "number") {
        if ("end" in item) channels.get(item.c)?.end();
        else channels.get(item.c)?.receive(item.m);
      } else if ("e" in item && typeof item.e === "string") {
        const byId = listeners.get(item.e);
        if (!byId) continue;
        for (const [id, handler] of [...byId]) {
          try {
            handler({ event: item.e, id, payload: item.p });
          } catch (err) {
            console.error(err);
          }
        }
      }
    } catch (err) {
      console.error(err);
    }
  }
}

function install(host: IpcHost): void {
  installedOn = host;
  const pending = Array.isArray(host.pending) ? host.pending.splice(0) : [];
  host.pending = [];
  host.deliver = (batch: string) => handleBatch(batch);
  for (const batch of pending) handleBatch(batch);
}

/** Installs the client on the injected host now (also done lazily on first use). */
export function installBridge(): boolean {
  return ipc() !== null;
}

/** The channels that may still get messages (made here, neither closed nor ended). */
export function openChannelCount(): number {
  return channels.size;
}

/** Test helper: forget every channel and listener and reinstall on the next call. */
export function resetBridgeForTests(): void {
  channels.clear();
  listeners.clear();
  nextChannelId = 1;
  nextLocalListenerId = -1;
  installedOn = null;
}

export class Channel<T = unknown> {
  readonly id: number;
  #onmessage: ((message: T) => void) | null = null;
  #queued: T[] = [];
  #closed = false;
  #ended = false;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    channels.set(this.id, this as Channel<unknown>);
    if (onmessage) this.onmessage = onmessage;
  }

  get onmessage(): ((message: T) => void) | null {
    return this.#onmessage;
  }

  set onmessage(handler: ((message: T) => void) | null) {
    this.#onmessage = handler;
    if (handler && this.#queued.length) {
      const queued = this.#queued.splice(0);
      for (const message of queued) handler(message);
    }
  }

  /** Called by the client for each message that arrives on this channel. */
  receive(message: unknown): void {
    if (this.#closed) return;
    if (this.#onmessage) this.#onmessage(message as T);
    else this.#queued.push(message as T);
  }

  /**
   * The native side sent its last message and let the channel go: it is forgotten here too.
   * Messages that wait for a handler still reach it; close() then has nothing to tell.
   */
  end(): void {
    this.#ended = true;
    channels.delete(this.id);
    if (!this.#closed) this.onend?.();
  }

  /** Called when the native side ends the channel (after its last message). */
  onend: (() => void) | null = null;

  /** Stops deliveries and tells the native side to drop the channel. */
  close(): void {
    if (this.#closed) return;
    this.#closed = true;
    this.#queued = [];
    channels.delete(this.id);
    if (!this.#ended) invoke("plugin:channel|drop", { id: this.id }).catch(() => undefined);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

/**
 * Bytes in the compact form: their Base64 text, in pieces. The client writes a piece into its
 * message as it is (Base64 needs no escaping in JSON), and such a message goes to the shell as
 * JSON text. A file of several pieces is put into the shell a piece per message
 * ("plugin:bytes|put"), and the command names what was put: no one message is so large that the
 * shell's main thread, which takes each message's text, would stall on it.
 */
export class Base64Bytes {
  readonly encoding = "base64" as const;
  /**
   * `text`: the Base64 text of bytes small enough for one message. `source`: a larger file,
   * read, encoded and put into the shell a piece at a time as the call goes. `stream`: the
   * command sends the file on as it arrives, so it starts after the first piece.
   */
  constructor(
    readonly text: string | null,
    readonly source: Blob | null = null,
    readonly stream = false,
  ) {}
}

// A piece of a file: read and encoded in one task, and put into the shell in one message. A
// multiple of three bytes, so the pieces' texts join (and decode) without padding between them.
const PIECE = 768 * 1024;
// Pieces on their way to the shell at once, and pieces read ahead of them: a read waits on
// another process, so several go at once.
const PIECES_IN_FLIGHT = 4;
const READS_AHEAD = 3;

function encodePiece(bytes: Uint8Array): string {
  const native = (bytes as Uint8Array & { toBase64?: () => string }).toBase64;
  if (typeof native === "function") return native.call(bytes);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

const readPiece = async (blob: Blob, at: number) =>
  encodePiece(new Uint8Array(await blob.slice(at, at + PIECE).arrayBuffer()));

/**
 * A file's (or blob's) bytes in the compact form: encoded now when small, else as they go.
 * `stream`: for a command that sends the file on as it arrives (it takes a stream of bytes).
 */
export async function base64Bytes(blob: Blob, options: { stream?: boolean } = {}): Promise<Base64Bytes> {
  if (blob.size > PIECE) return new Base64Bytes(null, blob, options.stream ?? false);
  return new Base64Bytes(await readPiece(blob, 0));
}

let nextBytesId = 1;

// Lets the page's other tasks run (input, frames, timers): a piece's message takes some
// milliseconds to post, and pieces whose reads and answers are already in would otherwise be
// posted one after another in a single task.
const yieldToPage = () =>
  new Promise<void>((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });

const settlePut = async (reply: Promise<unknown> | unknown) => {
  const envelope = readEnvelope(await reply);
  if (!envelope) throw "invalid reply from the shell";
  if (!envelope.ok) throw envelope.error;
};

/**
 * A file's pieces, put into the shell in order: the first at once (with the file's text length,
 * and its size when the command streams it), the rest by `rest()`, read ahead while earlier
 * pieces travel. A piece the page cannot read ends a stream in the shell with the reason.
 */
function piecesOf(host: IpcHost, blob: Blob, stream: boolean) {
  const id = nextBytesId++;
  const total = Math.ceil(blob.size / 3) * 4;
  const reads: Array<Promise<string>> = [];
  let readAt = 0;
  const readAhead = () => {
    while (reads.length < READS_AHEAD && readAt < blob.size) {
      const read = readPiece(blob, readAt);
      read.catch(() => undefined); // seen when its turn comes
      reads.push(read);
      readAt += PIECE;
    }
  };
  const put = (text: string, first: boolean) => {
    const args: Record<string, unknown> = {};
    if (first) {
      args.total = total;
      if (stream) Object.assign(args, { stream: true, size: blob.size });
    }
    // A streamed file's piece goes as [message, Base64 text]: the shell decodes the text as it
    // came, never reading it as part of a JSON text.
    if (stream) return host.post([JSON.stringify({ key: host.key, cmd: "plugin:bytes|put", args: { id, ...args } }), text]);
    Object.assign(args, { id, text: new Base64Bytes(text) });
    return host.post(messageText({ key: host.key, cmd: "plugin:bytes|put", args }, args));
  };
  readAhead();
  return {
    id,
    /** Reads and puts the first piece; its answer is left to `rest()`. */
    async first(): Promise<Promise<unknown> | unknown> {
      const text = await reads.shift()!;
      readAhead();
      return put(text, true);
    },
    /** Puts every other piece, at most a few on their way at once; resolves when all are in. */
    async rest(firstReply: Promise<unknown> | unknown): Promise<void> {
      const inFlight: Array<Promise<unknown> | unknown> = [firstReply];
      try {
        while (reads.length) {
          const text = await reads.shift()!;
          readAhead();
          inFlight.push(put(text, false));
          if (inFlight.length >= PIECES_IN_FLIGHT) await settlePut(inFlight.shift());
          await yieldToPage();
        }
        for (const reply of inFlight.splice(0)) await settlePut(reply);
      } catch (error) {
        if (stream) {
          const args = { id, abort: String(error instanceof Error ? error.message : error) };
          host.post(messageText({ key: host.key, cmd: "plugin:bytes|put", args }, args));
        }
        throw error;
      }
    },
  };
}

/** Puts a file into the shell a piece at a time; gives the id a command's argument names it by. */
async function putPieces(host: IpcHost, blob: Blob): Promise<number> {
  const pieces = piecesOf(host, blob, false);
  await pieces.rest(await pieces.first());
  return pieces.id;
}

/**
 * The message as JSON text with each Base64Bytes argument written in place of a marker: the
 * large text is joined, never escaped or copied by the serializer.
 */
function messageText(message: Record<string, unknown>, args: Record<string, unknown>): string {
  const spliced: Array<[marker: string, base64: string]> = [];
  const tag = `\u0000bytes-${Math.random().toString(36).slice(2)}-`;
  for (const [k, v] of Object.entries(args)) {
    if (!(v instanceof Base64Bytes) || v.text === null) continue;
    const marker = tag + spliced.length;
    spliced.push([JSON.stringify(marker), v.text]);
    args[k] = marker;
  }
  let text = JSON.stringify(message);
  for (const [quoted, base64] of spliced) {
    const at = text.indexOf(quoted);
    text = text.slice(0, at) + '"' + base64 + '"' + text.slice(at + quoted.length);
  }
  return text;
}

function isEnvelope(value: unknown): value is Envelope {
  return !!value && typeof value === "object" && "ok" in value && typeof (value as { ok: unknown }).ok === "boolean";
}

/**
 * The shell answers with the envelope as JSON text, parsed here so the page sees
 * members in the order the command wrote them (a script object crossing into
 * the page would not keep it). Test doubles may hand over the object itself.
 */
function readEnvelope(reply: unknown): Envelope | null {
  let value = reply;
  if (typeof reply === "string") {
    try {
      value = JSON.parse(reply);
    } catch {
      return null;
    }
  }
  return isEnvelope(value) ? value : null;
}

/**
 * Invokes a native command or plug-in call. Resolves with the answer's value;
 * rejects with the native rejection value unchanged (a {code,message} object
 * or a plain string).
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const host = ipc();
  if (!host) throw "Orvik shell is not available";
  const body: Record<string, unknown> = {};
  let channel: number | undefined;
  for (const [k, v] of Object.entries(args ?? {})) {
    if (v === undefined) continue;
    if (k === "onEvent" && v instanceof Channel) {
      channel = v.id;
      continue;
    }
    body[k] = v;
  }
  const message: Record<string, unknown> = { key: host.key, cmd, args: body };
  if (channel !== undefined) message.channel = channel;
  // Files the command sends on as they arrive: their first pieces go before it, the rest after.
  const streams: Array<{ rest: () => Promise<void> }> = [];
  for (const [k, v] of Object.entries(body)) {
    if (!(v instanceof Base64Bytes) || !v.source) continue;
    if (v.stream) {
      const pieces = piecesOf(host, v.source, true);
      const firstReply = await pieces.first();
      streams.push({ rest: () => pieces.rest(firstReply) });
      body[k] = { $bytes: pieces.id };
    } else {
      body[k] = { $bytes: await putPieces(host, v.source) };
    }
  }
  const carriesBytes = Object.values(body).some((v) => v instanceof Base64Bytes);
  const posted = host.post(carriesBytes ? messageText(message, body) : message);
  // The command's answer tells how the upload went; a piece refused after it (the upload
  // ended early) says nothing more.
  for (const s of streams) s.rest().catch(() => undefined);
  const reply = readEnvelope(await posted);
  if (!reply) throw "invalid reply from the shell";
  if (reply.ok) return reply.value as T;
  throw reply.error;
}

/** Listens to a native event; resolves with the function that stops listening. */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let byId = listeners.get(event);
  if (!byId) {
    byId = new Map();
    listeners.set(event, byId);
  }
  let id = nextLocalListenerId--;
  byId.set(id, handler as EventHandler<unknown>);
  try {
    const answer = await invoke<unknown>("plugin:event|listen", { event });
    if (typeof answer === "number" && Number.isFinite(answer) && !byId.has(answer)) {
      byId.delete(id);
      id = answer;
      byId.set(id, handler as EventHandler<unknown>);
    }
  } catch (err) {
    byId.delete(id);
    throw err;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    listeners.get(event)?.delete(id);
    invoke("plugin:event|unlisten", { event, id }).catch(() => undefined);
  };
}

// Plug-in calls the page is granted.

export function getAppVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export function isFullscreen(): Promise<boolean> {
  return invoke<boolean>("plugin:window|is_fullscreen");
}

/**
 * The window's own parts (title bar, menu bar) in the page's theme; null: in the desktop's own
 * choice again. Where the shell cannot, nothing changes.
 */
export function setWindowTheme(theme: "light" | "dark" | null): Promise<void> {
  return invoke<void>("plugin:window|set_theme", { value: theme }).catch(() => undefined);
}

/** Resize notifications of the current window (the page fills the window). */
export async function onWindowResized(handler: () => void): Promise<UnlistenFn> {
  window.addEventListener("resize", handler);
  return () => window.removeEventListener("resize", handler);
}

/** Asks to close the current window, as its close button does (the page may hold it back). */
export function closeWindow(): Promise<void> {
  return invoke<void>("plugin:window|close");
}

/**
 * The native event of a request to close the window. While the page listens to it, the shell
 * holds every close request back and sends this event instead; the page then decides.
 */
export const CLOSE_REQUESTED_EVENT = "close-requested";

/** Destroys the current window at once, without a close request. */
export function destroyWindow(): Promise<void> {
  return invoke<void>("plugin:window|destroy");
}

export function openUrl(url: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url });
}

export function relaunch(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}

export function exitApp(code = 0): Promise<void> {
  return invoke<void>("plugin:process|exit", { code });
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface UpdateMetadata {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  rawJson: Record<string, unknown>;
}

export interface Update extends UpdateMetadata {
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>;
}

/** Asks the self-update plug-in; null when no update is offered. */
export async function checkForUpdate(): Promise<Update | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check");
  if (!meta) return null;
  return {
    ...meta,
    async downloadAndInstall(onEvent) {
      const channel = new Channel<DownloadEvent>((event) => onEvent?.(event));
      try {
        await invoke("plugin:updater|download_and_install", { onEvent: channel });
      } finally {
        channel.close();
      }
    },
  };
}
