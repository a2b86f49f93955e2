// Long inline content cut into pieces the engine lays out cheaply.
//
// An inline element (a link, emphasis, inline code) that holds a very long text spans thousands
// of lines, and the engine lays that one box out again, whole, whenever content is added to its
// paragraph: a paragraph drawn over frames then costs each frame in proportion to all it holds
// (a 280 KB link took over a second a frame). Such an element is drawn as a row of copies of
// itself, each holding at most PIECE_CHARS characters of its content: the same text, read and
// copied as before, in boxes of a bounded size. A text longer than that is cut likewise, where
// it can be after a space or a line's end, never inside a character.
import type { Element, ElementContent, RootContent } from "hast";

/** The most characters one inline element, or one text, holds once cut. */
export const PIECE_CHARS = 4 * 1024;

// Elements of running text that may be drawn as several copies of themselves.
const INLINE = new Set(["a", "abbr", "b", "code", "del", "em", "i", "ins", "kbd", "mark", "s", "small", "span", "strong", "sub", "sup", "u"]);

/** The classes of a tree's element. */
export const classesOf = (e: Element): string[] => (Array.isArray(e.properties.className) ? e.properties.className.map(String) : []);

// A typeset formula, a diagram's or a placeholder's box: drawn as it is. A formula shown as its
// source is text like any other.
const whole = (e: Element) => classesOf(e).some((c) => c.startsWith("katex") && c !== "katex-source") || e.tagName === "svg" || e.tagName === LINES_TAG;

// Whether a piece may end before text[at]: never inside a surrogate pair, before a mark that
// combines with what precedes it, next to a joiner, or inside a flag.
const MARK = /\p{M}/u;
// joiners, variation selectors, skin tones and the tags of a flag's subdivision
const joins = (point: number) =>
  point === 0x200c || point === 0x200d || (point >= 0xfe00 && point <= 0xfe0f) || (point >= 0x1f3fb && point <= 0x1f3ff) || (point >= 0xe0020 && point <= 0xe007f) || MARK.test(String.fromCodePoint(point));
function mayEndAt(text: string, at: number): boolean {
  const c = text.charCodeAt(at);
  if (c >= 0xdc00 && c <= 0xdfff) return false;
  if (text.charCodeAt(at - 1) === 0x200d) return false;
  const point = text.codePointAt(at);
  if (point === undefined || joins(point)) return point === undefined;
  if (!isRegional(point)) return true;
  // regional indicators make flags two by two: not after the first of a pair
  let pairs = 0;
  for (let i = at - 2; i >= 0 && isRegional(text.codePointAt(i)!); i -= 2) pairs += 1;
  return pairs % 2 === 0;
}

const isRegional = (point: number) => point >= 0x1f1e6 && point <= 0x1f1ff;

/**
 * A text cut into texts of at most `size` characters (a character longer than that, marks and
 * joined parts with it, stays whole): after a line's end or a space where one is near the cut.
 */
export function cutText(value: string, size = PIECE_CHARS): string[] {
  if (value.length <= size) return [value];
  const pieces: string[] = [];
  for (let at = 0; at < value.length; ) {
    let end = Math.min(value.length, at + size);
    if (end < value.length) {
      const least = at + (size >> 1);
      const newline = value.lastIndexOf("\n", end - 1);
      if (newline >= least) end = newline + 1;
      else {
        const space = Math.max(value.lastIndexOf(" ", end - 1), value.lastIndexOf("\t", end - 1));
        if (space >= least) end = space + 1;
        else {
          // back to where a character ends; past the size only for one longer than it
          const cut = end;
          while (end > at + 1 && !mayEndAt(value, end)) end -= 1;
          if (!mayEndAt(value, end)) for (end = cut; end < value.length && !mayEndAt(value, end); ) end += 1;
        }
      }
    }
    pieces.push(value.slice(at, end));
    at = end;
  }
  return pieces;
}

/**
 * The most characters of one text that holds a long run of brackets or parentheses. The engine
 * shapes a text's run of nested ones at great cost, the whole run each time: a line of 300 "["
 * and as many "]" took it some 6 ms to lay out, a hundred times what as many letters take, 2,400
 * of them 20 ms (26 such lines, one frame's count, held each frame of their drawing 150 to 250
 * ms). Cut into texts of this size they cost what letters do; the text read and copied is the same.
 */
export const BRACKET_PIECE_CHARS = 64;
const BRACKET_RUN = /[[(]{16}|[\])]{16}/;

/** A text that holds a long run of brackets or parentheses, cut (see BRACKET_PIECE_CHARS); null for any other. */
export const cutBracketRuns = (value: string): string[] | null =>
  value.length > BRACKET_PIECE_CHARS && BRACKET_RUN.test(value) ? cutText(value, BRACKET_PIECE_CHARS) : null;

/**
 * The stand-in for a long code block's blocks of lines sent apart from its block (see
 * codeLineBlocks): it counts as the characters of the code it stands for, and is never cut.
 */
export const LINES_TAG = "orvik-code-lines";

/** A stand-in for code of `chars` characters. */
export const linesStandIn = (chars: number): Element => ({ type: "element", tagName: LINES_TAG, properties: { chars }, children: [] });

/** The characters of text a node holds. */
export function textLength(node: ElementContent): number {
  if (node.type === "text") return node.value.length;
  if (node.type !== "element") return 0;
  if (node.tagName === LINES_TAG) return Number(node.properties.chars);
  let n = 0;
  for (const c of node.children) n += textLength(c);
  return n;
}

// An element's children with its long texts and long inline elements cut; `lengths` receives each one's text length.
function cutChildren(children: ElementContent[], size: number, lengths: number[], inPre: boolean): ElementContent[] {
  const out: ElementContent[] = [];
  for (const child of children) {
    if (child.type === "text") {
      for (const value of cutText(child.value, size)) {
        out.push(value === child.value ? child : { type: "text", value });
        lengths.push(value.length);
      }
    } else if (child.type === "element") {
      const length = textLength(child);
      if (length <= size) {
        out.push(child);
        lengths.push(length);
        continue;
      }
      for (const piece of cutElement(child, size, inPre)) {
        out.push(piece);
        lengths.push(textLength(piece));
      }
    } else {
      out.push(child);
      lengths.push(0);
    }
  }
  return out;
}

// An element with its long content cut: an inline one holding more than `size` characters as
// copies of itself, each with a run of its (cut) children; another as itself with its children cut.
function cutElement(element: Element, size: number, inPre = false): Element[] {
  if (whole(element) || textLength(element) <= size) return [element];
  // the code of a code block stays one element (its block reads its language and text from it)
  const inline = INLINE.has(element.tagName) && !(inPre && element.tagName === "code");
  const lengths: number[] = [];
  const children = cutChildren(element.children, size, lengths, element.tagName === "pre");
  if (element.tagName === "li") return [{ ...element, children: blockRuns(children) }];
  // the code of a long code block stands as blocks of whole lines (see linePieces)
  if (inPre && element.tagName === "code") return [{ ...element, children: linePieces(children, lengths, size) }];
  // a long code block says so: its code stands as a block (see CodeBlock)
  if (element.tagName === "pre") return [{ ...element, properties: { ...element.properties, dataLongLines: "" }, children }];
  if (!inline) return [{ ...element, children }];
  const runs: ElementContent[][] = [];
  let run: ElementContent[] = [];
  let held = 0;
  children.forEach((child, i) => {
    if (run.length && held + lengths[i] > size) {
      runs.push(run);
      run = [];
      held = 0;
    }
    run.push(child);
    held += lengths[i];
  });
  if (run.length) runs.push(run);
  if (runs.length < 2) return [{ ...element, children }];
  // each copy says where it stands in the row, for the styles that frame the whole
  return runs.map((run, i) => ({
    ...element,
    properties: { ...element.properties, dataPiece: i === 0 ? "first" : i === runs.length - 1 ? "last" : "inner" },
    children: run,
  }));
}

/** The mark of a block of a long code block's lines. */
export const LINES_SLOT = "code-lines";

/**
 * A code element's code as the blocks of lines it is drawn in (the LINES_SLOT elements a tree
 * holding it, cut, gives it), or null when it is drawn in one: a long code block's lines can
 * then be sent and read a block at a time, a stand-in (linesStandIn) holding their place.
 */
export function codeLineBlocks(code: Element, size = PIECE_CHARS): Element[] | null {
  if (textLength(code) <= size) return null;
  const lengths: number[] = [];
  const children = cutChildren(code.children, size, lengths, false);
  const blocks = linePieces(children, lengths, size);
  return blocks !== children && blocks.length > 1 ? (blocks as Element[]) : null;
}

// Whether a node's text ends with a line's end.
function endsLine(node: ElementContent): boolean {
  if (node.type === "text") return node.value.endsWith("\n");
  return node.type === "element" && node.children.length > 0 && endsLine(node.children[node.children.length - 1]);
}

// A long code block's code as blocks of whole lines, each of about `size` characters (one line
// longer than that alone): the engine lays out a block a frame adds, where the lines of one
// code growing were laid out again whole each frame. A block ends at the first line's end from
// its `size`th character on, wherever its texts begin and end (a streaming block's lines come
// as a text each step, read afresh as one), so the lines read and wrap as before.
function linePieces(children: ElementContent[], lengths: number[], size: number): ElementContent[] {
  const out: ElementContent[] = [];
  let run: ElementContent[] = [];
  let held = 0;
  const end = () => {
    if (run.length) out.push({ type: "element", tagName: "span", properties: { className: ["block"], dataSlot: LINES_SLOT }, children: run });
    run = [];
    held = 0;
  };
  children.forEach((child, i) => {
    if (child.type !== "text") {
      run.push(child);
      held += lengths[i];
      if (held >= size && endsLine(child)) end();
      return;
    }
    let value = child.value;
    while (value) {
      const cut = held + value.length >= size ? value.indexOf("\n", Math.max(0, size - held - 1)) + 1 : 0;
      if (cut === 0) {
        run.push(value === child.value ? child : { type: "text", value });
        held += value.length;
        return;
      }
      run.push(cut === value.length && value === child.value ? child : { type: "text", value: value.slice(0, cut) });
      end();
      value = value.slice(cut);
    }
  });
  end();
  return out.length > 1 ? out : children;
}

// A list item's running text, each run of it in a block of its own: the engine lays out a list
// item's own lines again whole (its marker's with them) whenever they grow, a block in it not.
// The marker stands by the block's first line as it stood by the item's.
function blockRuns(children: ElementContent[]): ElementContent[] {
  const out: ElementContent[] = [];
  let run: ElementContent[] = [];
  const end = () => {
    if (run.some((c) => c.type !== "text" || c.value.trim() !== "")) out.push({ type: "element", tagName: "div", properties: {}, children: run });
    else out.push(...run);
    run = [];
  };
  for (const child of children) {
    if (child.type === "element" && !INLINE.has(child.tagName) && child.tagName !== "input" && child.tagName !== "br") {
      end();
      out.push(child);
    } else run.push(child);
  }
  end();
  return out;
}

/**
 * A tree with each inline element that holds more than `size` characters drawn as copies of
 * itself of at most that many, and each text longer than that cut likewise. The text read is
 * the same; trees without such content are given back as they are. Copies standing at the top
 * (a display formula shown as its source) stand in a block of their own, that a block too
 * large for a frame grows by.
 */
export function cutLongInlines<T extends RootContent>(children: T[], size = PIECE_CHARS): T[] {
  let changed = false;
  const out: T[] = [];
  for (const child of children) {
    if (child.type === "text" && child.value.length > size) {
      changed = true;
      out.push(...cutText(child.value, size).map((value) => ({ type: "text", value }) as T));
    } else if (child.type === "element" && textLength(child) > size) {
      changed = true;
      const pieces = cutElement(child, size);
      const block: Element = { type: "element", tagName: "div", properties: { dataSlot: "markdown-pieces" }, children: pieces };
      if (pieces.length > 1) out.push(block as T);
      else out.push(...(pieces as T[]));
    } else out.push(child);
  }
  return changed ? out : children;
}
