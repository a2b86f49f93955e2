// The file worker: reads the files commands take and sends their pieces to the shell, so that
// neither the reading nor the requests hold the page's thread. Its requests are the page's own
// (the same origin and web view), with the invoke key the page hands it with each file.
import { type Marks, note, sendPieces } from "./file-pieces";

export interface FileJob {
  id: number;
  blob: Blob;
  /** The file's size as the page read it (see sendPieces). */
  size: number;
  /** The file's address, to which each piece adds where it starts. */
  base: string;
  key: string;
  /** The moments of the file's way are noted and told with how it went (the upload bench's). */
  marks?: boolean;
}

/** What the worker says: it started, or how a file went (error: why it ended early). */
export type FileWorkerReply = { ready: true } | { id: number; error?: string; marks?: Marks };

self.onmessage = (event: MessageEvent<FileJob>) => {
  const { id, blob, size, base, key } = event.data;
  const marks: Marks | undefined = event.data.marks ? [] : undefined;
  note(marks, "page-worker-got", 0);
  sendPieces(base, key, blob, size, marks).then(
    () => self.postMessage({ id, marks } satisfies FileWorkerReply),
    (reason: unknown) => self.postMessage({ id, error: String(reason), marks } satisfies FileWorkerReply),
  );
};

// started: a failure from now on is one of a file, not of starting
self.postMessage({ ready: true } satisfies FileWorkerReply);
