// The file worker: reads the files commands take and sends their pieces to the shell, so that
// neither the reading nor the requests hold the page's thread. Its requests are the page's own
// (the same origin and web view), with the invoke key the page hands it with each file.
import { sendPieces } from "./file-pieces";

export interface FileJob {
  id: number;
  blob: Blob;
  /** The file's address, to which each piece adds where it starts. */
  base: string;
  key: string;
}

/** What the worker says: it started, or how a file went (error: why it ended early). */
export type FileWorkerReply = { ready: true } | { id: number; error?: string };

self.onmessage = (event: MessageEvent<FileJob>) => {
  const { id, blob, base, key } = event.data;
  sendPieces(base, key, blob).then(
    () => self.postMessage({ id } satisfies FileWorkerReply),
    (reason: unknown) => self.postMessage({ id, error: String(reason) } satisfies FileWorkerReply),
  );
};

// started: a failure from now on is one of a file, not of starting
self.postMessage({ ready: true } satisfies FileWorkerReply);
