import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { EditMap } from "micromark-util-edit-map";
import type { Event } from "micromark-util-types";
import { consumeFromFirstEdit, consumeWhole } from "../../chat/markdown/event-edits";
import { parseMarkdown } from "../../chat/markdown/parse";

// The parser's edits applied from the first edited place on must leave exactly the list the
// library's own way leaves: element for element, for any edits, and for any document.

const edit = fc.record({
  at: fc.nat({ max: 40 }),
  remove: fc.nat({ max: 6 }),
  add: fc.array(fc.integer({ min: 1000, max: 2000 }), { maxLength: 4 }),
  before: fc.boolean(),
});

function applied(consume: typeof consumeWhole, length: number, edits: Array<{ at: number; remove: number; add: number[]; before: boolean }>) {
  const events = Array.from({ length }, (_, i) => i) as unknown as Event[];
  const map = new EditMap();
  for (const e of edits) {
    const add = [...e.add] as unknown as Event[];
    if (e.before) map.addBefore(Math.min(e.at, length), e.remove, add);
    else map.add(Math.min(e.at, length), e.remove, add);
  }
  consume.call(map, events);
  return { events, left: map.map.length };
}

// Containers of every kind, nested, loose and tight, with code and lazy lines inside.
const leaf = fc.constantFrom("text *em*", "`code`", "$x$", "[a](b)", "```\nfenced\n```", "    indented", "| a | b |\n|---|---|\n| 1 | 2 |", "---", "# head", "lazy\nline");
const container: fc.Arbitrary<string> = fc.letrec<{ node: string }>((tie) => ({
  node: fc.oneof(
    { depthSize: "small", withCrossShrink: true },
    leaf,
    fc
      .tuple(fc.constantFrom("> ", "- ", "1. ", "* ", "[^n]: "), fc.constantFrom("", "  ", "    "), fc.array(tie("node"), { minLength: 1, maxLength: 3 }), fc.boolean())
      .map(([marker, indent, inner, loose]) => {
        const body = inner.join(loose ? "\n\n" : "\n").split("\n");
        const rest = marker === "> " ? "> " : " ".repeat(marker.length) + indent.slice(0, 2);
        return body.map((l, i) => (i === 0 ? marker + l : l === "" ? "" : rest + l)).join("\n");
      }),
  ),
})).node;
const documentOf = fc.array(container, { minLength: 1, maxLength: 30 }).chain((blocks) =>
  fc.array(fc.constantFrom("\n", "\n\n"), { minLength: blocks.length, maxLength: blocks.length }).map((gaps) => blocks.map((b, i) => b + gaps[i]).join("")),
);

function parsedWith(consume: typeof consumeWhole, text: string) {
  const installed = EditMap.prototype.consume;
  EditMap.prototype.consume = consume;
  try {
    return JSON.stringify(parseMarkdown(text));
  } finally {
    EditMap.prototype.consume = installed;
  }
}

describe("the parser's event edits", () => {
  it("give the list the library's own edits give, for any edits", () => {
    fc.assert(
      fc.property(fc.nat({ max: 40 }), fc.array(edit, { maxLength: 6 }), (length, edits) => {
        expect(applied(consumeFromFirstEdit, length, edits)).toEqual(applied(consumeWhole, length, edits));
      }),
      { numRuns: 2000 },
    );
  });

  it("is what the parser uses, and any document of containers parses to the same tree", () => {
    expect(EditMap.prototype.consume).toBe(consumeFromFirstEdit);
    fc.assert(
      fc.property(documentOf, (text) => {
        expect(parsedWith(consumeFromFirstEdit as typeof consumeWhole, text)).toBe(parsedWith(consumeWhole, text));
      }),
      { numRuns: 300 },
    );
  });

  it("keeps many small containers in one parse linear: no event is moved more than a few times", () => {
    // Counted, not timed: the events the edits rebuild in a list of 2,000 items with a sub-list
    // each, against the length of the list. The whole-list way rebuilds about a thousand times
    // the list's length here.
    let rebuilt = 0;
    const installed = EditMap.prototype.consume;
    EditMap.prototype.consume = function (this: EditMap, events: Event[]) {
      const first = this.map.length ? Math.min(...this.map.map((m) => m[0])) : events.length;
      rebuilt += events.length - first;
      consumeFromFirstEdit.call(this as never, events as unknown[]);
    };
    try {
      const tree = parseMarkdown("- a\n  - b\n".repeat(2000));
      expect(tree.children).toHaveLength(1);
      expect((tree.children[0] as { children: unknown[] }).children).toHaveLength(2000);
    } finally {
      EditMap.prototype.consume = installed;
    }
    expect(rebuilt).toBeLessThan(20 * 2000 * 12);
  });
});
