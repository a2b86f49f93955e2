// What an answer may cost the page, measured on its parsed document: how deep its lists and
// quotations nest, how many items a list and cells a table hold, how deeply its inline marks
// nest, what its formulas cost to typeset, and how many elements and texts it draws. A region
// past a bound is shown as its own source, as plain text; the rest of the answer is drawn as
// usual. An ordinary answer stays within every bound:
// - lists, quotations and their nesting at most MAX_DEPTH levels deep (by structure, however the
//   lines are indented), lists of at most MAX_LIST_ITEMS items, tables of at most
//   MAX_TABLE_COLUMNS columns and MAX_TABLE_ROWS rows;
// - paragraphs, headings and table cells of at most MAX_LEAF_MARKS marks and MAX_LEAF_LINES
//   lines each, continued on at most MAX_LAZY_LINES lines without their quotation's or list
//   item's prefix;
// - at most MAX_FORMULAS formulas of at most MAX_FORMULA_CHARS characters and MAX_FORMULA_SYMBOLS
//   typeset symbols each;
// - at most MAX_MARKDOWN_CHARS characters.

export const MAX_MARKDOWN_CHARS = 400_000;
/** Lists and quotations inside one another. */
export const MAX_DEPTH = 12;
export const MAX_LIST_ITEMS = 2_000;
export const MAX_TABLE_COLUMNS = 64;
export const MAX_TABLE_ROWS = 2_000;
/** Emphasis, links and strikethrough inside one another within a paragraph, heading or cell. */
export const MAX_INLINE_DEPTH = 32;
/**
 * Marks (`*_~[]!<&\\`$`, a code span or formula counting as its two ends) one paragraph, heading
 * or table cell may hold; one that holds more is shown as its own text (the parser's time grows
 * with the square of a leaf block's marks).
 */
export const MAX_LEAF_MARKS = 5_000;
/**
 * Lines of one paragraph or heading; one of more is shown as its own text (the parser's time
 * grows with the product of a leaf block's lines and its words).
 */
export const MAX_LEAF_LINES = 5_000;
/**
 * Lines a paragraph inside a quotation or list item may be continued on without their prefix
 * (lazily); one continued on more is shown as its own text (the parser looks back over the
 * whole paragraph on each such line).
 */
export const MAX_LAZY_LINES = 100;
/** Formulas typeset in one answer; later ones show their source. */
export const MAX_FORMULAS = 1_000;
/** Formulas longer than this show their source. */
export const MAX_FORMULA_CHARS = 2_000;
/** Symbols one typeset formula may draw; a formula that expands to more shows its source. */
export const MAX_FORMULA_SYMBOLS = 5_000;
/** Macro expansions the typesetter allows one formula. */
export const MAX_FORMULA_EXPANSIONS = 1_000;
/** Elements and texts one answer may draw; blocks past them show their source. */
export const MAX_ANSWER_NODES = 1_500_000;
/** Code longer than this is drawn as code without highlighting. */
export const MAX_HIGHLIGHT_CHARS = 100_000;
/** Plain text is drawn in blocks of at most this size. */
export const PLAIN_BLOCK_CHARS = 8_000;

/** Plain text in parts of at most PLAIN_BLOCK_CHARS, cut after a line or else after a word. */
export function plainParts(text: string): string[] {
  const parts: string[] = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(text.length, at + PLAIN_BLOCK_CHARS);
    if (end < text.length) {
      const newline = text.lastIndexOf("\n", end - 1);
      const space = text.lastIndexOf(" ", end - 1);
      if (newline > at) end = newline + 1;
      else if (space > at) end = space + 1;
    }
    const part = text.slice(at, end).replace(/\n+$/, "");
    if (part.trim() !== "") parts.push(part);
    at = end;
  }
  return parts;
}
