// The Markdown worker: parses answers off the page's thread, one request at a time. A streaming
// answer's view stays here between its steps (each step sends only what was added), and a reply
// names how many blocks of the slot's last reply stay as they were, and leaves out the settled
// parts of its growing blocks that the page has from the replies before. Its finished answer
// keeps the frozen blocks the page has too.
import { costlyFormulas, HeldParts, parseAnswer, setOnTypeset, type ParseRequest, type ParsedBlock } from "./parse";
import type { CitedSource } from "../citations";
import { StreamingView } from "./stream";

interface Request {
  id: number;
  costly?: string[];
  /** Finished answers to parse ahead of their rows. */
  ahead?: ParseRequest[];
  /** A finished answer. */
  request?: ParseRequest;
  /** A streaming answer's slot, and its whole text or what was added to it. */
  slot?: number;
  content?: string;
  append?: string;
  sources?: CitedSource[];
  /** The streaming answer has finished (`content` its whole text): its finished blocks, the slot let go. */
  finish?: boolean;
}

interface Slot {
  view: StreamingView;
  text: string;
  /** Blocks of the last reply that the page keeps. */
  sent: number;
  /** The settled parts and lines of the page's blocks (by key): sent once, held by the page. */
  held: HeldParts;
}

const slots = new Map<number, Slot>();

// each formula that takes long enough to be worth watching is named before it is typeset
setOnTypeset((key) => {
  if (key.length > 24) self.postMessage({ typesetting: key });
});

self.onmessage = (event: MessageEvent<Request | { close: number }>) => {
  const data = event.data;
  if ("close" in data) {
    slots.delete(data.close);
    return;
  }
  const { id } = data;
  for (const key of data.costly ?? []) costlyFormulas.add(key);
  if (data.ahead) {
    const parsed = data.ahead.map((request) => {
      try {
        return parseAnswer(request);
      } catch {
        return null;
      }
    });
    self.postMessage({ id, ahead: parsed });
    return;
  }
  try {
    if (data.request) {
      self.postMessage({ id, base: 0, blocks: parseAnswer(data.request) });
      return;
    }
    let slot = slots.get(data.slot!);
    if (data.finish) {
      // the finished answer keeps the frozen blocks the page has; its view is let go
      slots.delete(data.slot!);
      const content = data.content ?? "";
      if (!slot) {
        self.postMessage({ id, base: 0, blocks: parseAnswer({ content, sources: data.sources ?? [], streaming: false }) });
        return;
      }
      const { blocks, kept } = slot.view.finish(content, data.sources ?? []);
      const base = Math.min(slot.sent, kept);
      self.postMessage({ id, base, blocks: slot.held.send(blocks, base) });
      return;
    }
    if (!slot || data.content !== undefined) {
      slot = { view: slot?.view ?? new StreamingView(), text: "", sent: 0, held: new HeldParts() };
      slots.set(data.slot!, slot);
    }
    slot.text = data.content ?? slot.text + (data.append ?? "");
    const generation = slot.view.generation;
    const blocks: ParsedBlock[] = slot.view.step(slot.text, data.sources ?? []);
    // the page keeps the blocks it has that were frozen then and are still the same now
    const base = slot.view.generation === generation ? Math.min(slot.sent, slot.view.frozenCount) : 0;
    slot.sent = slot.view.frozenCount;
    // a growing block's parts and lines the page has are not sent again
    self.postMessage({ id, base, blocks: slot.held.send(blocks, base) });
  } catch (error) {
    self.postMessage({ id, error: String(error) });
  }
};

// started: a failure from now on is one of reading, not of starting
self.postMessage({ ready: true });
