// The parser's list of events, edited where it changes.
//
// Each time a container (a quotation, a list item, a footnote) closes, the parser moves the
// container's exits before the flow it has just ended, and does so through an edit map that
// rebuilt the whole list of events read so far, from the document's start. So an answer of many
// small containers cost the square of its length: 2,000 list items with a sub-list each took 4.6 s
// to parse, 8,000 one-line quotations over a minute. These edits all lie near the list's end.
//
// Applying the edits from the first edited place on leaves every event before it where it is and
// gives the same list as before, element for element, at the cost of the part edited. The edit
// map's other methods (recording edits, merging those at one place) stay the library's own.
import { EditMap } from "micromark-util-edit-map";

type Change = [at: number, remove: number, add: unknown[]];

/** The edits of `map` applied to `events`, rebuilding only the part from the first edit on. */
export function consumeFromFirstEdit(this: { map: Change[]; index: Map<number, Change> }, events: unknown[]): undefined {
  if (this.map.length === 0) return;
  this.map.sort((a, b) => a[0] - b[0]);
  const first = this.map[0][0];
  const tail = events.splice(first);
  let at = 0;
  for (const [index, remove, add] of this.map) {
    const end = Math.min(index - first, tail.length);
    for (; at < end; at++) events.push(tail[at]);
    for (const event of add) events.push(event);
    at = index - first + remove;
  }
  for (; at < tail.length; at++) events.push(tail[at]);
  this.map.length = 0;
  this.index.clear();
}

const original = EditMap.prototype.consume;

/** The library's own way, for tests to compare with. */
export const consumeWhole = original;

EditMap.prototype.consume = consumeFromFirstEdit as typeof original;
