// How a file's bytes travel to the shell: a piece per request to the shell's own address for
// files, with the invoke key. Run by the file worker (file-worker.ts), or by the page itself
// where no worker starts.

// A piece of a file: read in one task, sent in one request. The shell takes pieces in any order.
// WebKit reads a 1 MiB slice of a blob, and carries a 1 MiB body to the shell, for less than half
// the work of a 2 MiB one, and the first piece reaches the shell (and the box's request starts
// moving) that much sooner.
export const PIECE = 1024 * 1024;
// Pieces on their way at once: a piece's request waits on other processes, so the next is read
// while others go. Three kept the shell fed while the page's process was busy drawing; four
// gained nothing more and held more memory there. Half-MiB pieces brought the first piece to the
// shell sooner but sent a 50 MiB file slower; reading several pieces at once did not read faster,
// and the first piece came later.
export const PIECES_IN_FLIGHT = 3;
// The header that carries the invoke key (the shell's FileKeyHeader).
const KEY_HEADER = "X-Orvik-Key";

/**
 * The moments of a file's way out, for the upload bench's timeline: what happened, where its
 * piece starts, and when (ms since the epoch, the clock the shell and the box mark by too).
 */
export type Marks = Array<[what: string, at: number, when: number]>;
export const note = (marks: Marks | undefined, what: string, at: number) =>
  marks?.push([what, at, performance.timeOrigin + performance.now()]);

async function sendPiece(base: string, at: number, key: string, bytes: Uint8Array<ArrayBuffer>, marks?: Marks): Promise<void> {
  note(marks, "page-piece-sent", at);
  // The body is bytes, never a Blob: the shell's scheme cannot read a blob's body.
  const sent = fetch(base + at, { method: "POST", body: bytes, headers: { [KEY_HEADER]: key }, cache: "no-store" });
  // The request holds a copy of its body: the piece's own memory goes now, not at the page's
  // next collection (which left several pieces' worth held in the page's process).
  (bytes.buffer as { transfer?: (length: number) => ArrayBuffer }).transfer?.(0);
  const reply = await sent;
  note(marks, "page-piece-answered", at);
  if (!reply.ok) throw (await reply.text()) || `HTTP ${reply.status}`;
}

/**
 * Reads a file of `size` bytes and sends it a piece at a time to `base` + where the piece starts,
 * a few pieces on their way at once. Rejects with the reason (a text) at the first piece that
 * cannot be read or that the shell refuses. `marks`: where the moments of its way are noted (see
 * Marks).
 *
 * The size is the one the page read (and told the shell): a file handed to a worker does not
 * know its own, and asking it there waits for the page's main thread (and the network process)
 * to answer, behind whatever that thread draws, before the first read is even asked for.
 */
export async function sendPieces(base: string, key: string, blob: Blob, size: number, marks?: Marks): Promise<void> {
  const inFlight: Array<Promise<void>> = [];
  try {
    for (let at = 0; at < size; at += PIECE) {
      note(marks, "page-read-asked", at);
      const bytes = new Uint8Array(await blob.slice(at, at + PIECE).arrayBuffer());
      note(marks, "page-read", at);
      const sent = sendPiece(base, at, key, bytes, marks);
      sent.catch(() => undefined); // seen when its turn comes
      inFlight.push(sent);
      if (inFlight.length >= PIECES_IN_FLIGHT) await inFlight.shift();
    }
    for (const sent of inFlight.splice(0)) await sent;
  } catch (error) {
    throw String(error instanceof Error ? error.message : error);
  }
}
