// The page's client of the native shell. It is the only code that knows how
// commands, channels and native events travel; everything else goes through
// invoke / Channel / listen and the small plug-in helpers below.

import { type Marks, sendPieces } from "./file-pieces";
import type { FileJob, FileWorkerReply } from "./file-worker";

export type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

export interface IpcHost {
  key: string;
  /** A message object. */
  post(message: unknown): Promise<unknown> | unknown;
  /** Where the files a call brings are sent, a piece per request (see FileBytes). */
  files?: string;
  pending?: string[];
  deliver(batch: string): void;
}

declare global {
  interface Window {
    __ORVIK_IPC__?: IpcHost;
    /** Set by the upload bench: each file sent notes the moments of its way here (see Marks). */
    __orvikUploadMarks?: Marks;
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
  fileWorker?.terminate();
  fileWorker = null;
  fileWorkerState = "none";
  workerFiles.clear();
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
 * A file (or any blob) a command takes. Its bytes go beside the call, as they are read: the
 * message names the file ({id, size} under the argument's key in its "files"), and each piece
 * is the body of a request to the shell's own address for files, with the invoke key. No text
 * encoding on the way, no piece larger than PIECE in either process, and the command sends the
 * file on while the rest still comes.
 */
export class FileBytes {
  constructor(readonly blob: Blob) {}
}

/** A file's (or blob's) bytes for a command's argument. */
export const fileBytes = (blob: Blob) => new FileBytes(blob);

let nextFileId = 1;

// The file worker (file-worker.ts), started with the first file: "broken" where none starts,
// and the page sends its files itself.
let fileWorker: Worker | null = null;
let fileWorkerState: "none" | "starting" | "ready" | "broken" = "none";
// The files the worker has, by id: the job, and what hears how it went.
const workerFiles = new Map<number, { job: FileJob; done: () => void; failed: (reason: string) => void }>();

const benchMarks = () => (typeof window !== "undefined" && Array.isArray(window.__orvikUploadMarks) ? window.__orvikUploadMarks : undefined);

function startFileWorker(): Worker | null {
  if (fileWorker || fileWorkerState === "broken") return fileWorker;
  try {
    if (typeof Worker === "undefined") throw new Error("no workers here");
    fileWorker = new Worker(new URL("./file-worker.ts", import.meta.url), { type: "module", name: "files" });
  } catch {
    fileWorkerState = "broken";
    return null;
  }
  fileWorkerState = "starting";
  fileWorker.onmessage = (event: MessageEvent<FileWorkerReply>) => {
    const reply = event.data;
    if ("ready" in reply) {
      fileWorkerState = "ready";
      return;
    }
    if (reply.marks) benchMarks()?.push(...reply.marks);
    const file = workerFiles.get(reply.id);
    workerFiles.delete(reply.id);
    if (reply.error === undefined) file?.done();
    else file?.failed(reply.error);
  };
  fileWorker.onerror = (event) => {
    event.preventDefault();
    const started = fileWorkerState === "ready";
    fileWorker?.terminate();
    fileWorker = null;
    fileWorkerState = started ? "none" : "broken";
    const lost = [...workerFiles.values()];
    workerFiles.clear();
    for (const { job, done, failed } of lost) {
      // A worker that cannot start sent nothing: the page sends its files. One that failed on
      // its way ends them (a piece may have gone); the next file starts another.
      if (started) failed("the file could not be read");
      else sendPieces(job.base, job.key, job.blob, job.size, benchMarks()).then(done, failed);
    }
  };
  return fileWorker;
}

/**
 * Reads a file and sends it to the shell a piece at a time (see sendPieces), in the file worker
 * where one starts. A piece that cannot be read, or one the shell refuses, ends the file: the
 * shell's stream of it ends with the reason, and the command's answer says how the upload went.
 */
async function sendFile(host: IpcHost, id: number, blob: Blob, size: number): Promise<void> {
  const base = `${host.files}${id}/${size}/`;
  try {
    const worker = startFileWorker();
    if (!worker) return await sendPieces(base, host.key, blob, size, benchMarks());
    // The worker's own address is its script's: the file's is made whole here.
    const job: FileJob = { id, blob, size, base: new URL(base, location.href).href, key: host.key };
    if (benchMarks()) job.marks = true;
    await new Promise<void>((done, failed) => {
      workerFiles.set(id, { job, done, failed });
      worker.postMessage(job);
    });
  } catch (reason) {
    void Promise.resolve(host.post({ key: host.key, cmd: "plugin:file|abort", args: { id, reason: String(reason) } })).catch(() => undefined);
    throw reason;
  }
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
  // Files go beside the call: named in the message, their bytes sent after it.
  const files: Record<string, { id: number; size: number }> = {};
  const sends: Array<() => Promise<void>> = [];
  for (const [k, v] of Object.entries(body)) {
    if (!(v instanceof FileBytes)) continue;
    const id = nextFileId++;
    const size = v.blob.size;
    files[k] = { id, size };
    delete body[k];
    sends.push(() => sendFile(host, id, v.blob, size));
  }
  if (sends.length) message.files = files;
  const posted = host.post(message);
  // The command's answer tells how the upload went; a piece refused after it (the upload
  // ended early) says nothing more.
  for (const send of sends) send().catch(() => undefined);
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
