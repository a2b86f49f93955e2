// A typeset formula drawn without layers of its own.
//
// The typesetter stacks a formula's parts (a fraction's numerator and denominator, a power, a
// limit) by relative positions: each part of a stack is a positioned box moved by its `top`, in a
// positioned cell, in a positioned base, each with an empty strut clipped by `overflow: hidden`.
// Every positioned or clipped box is a layer of its own to the engine, and the engine walks and
// paints its layers one by one on every frame it draws: an answer of a thousand formulas held
// some 17,000 such layers, and a thread holding it scrolled at three times the cost of plain text
// (the same formulas hidden: as plain text).
//
// Here the same boxes are placed by margins instead: the parts of a stack keep their places (each
// moved up by its top margin and given back by its bottom margin, see flattenStack), the cells and
// bases keep their boxes, and a strut that is empty draws the same unclipped. Boxes positioned for
// a reason of their own stay as they are: those that hold absolutely positioned parts (a root's
// sign, a stretched arrow, a brace, an equation's tag), those with a background and the parts of
// their stack (the order in which they are painted), and those moved by an offset other than a
// stack's; the MathML copy is left to the page's style sheet (which draws it at no size, in the
// flow). Every box of the formulas of the real-app suite is where the typesetter's own drawing
// puts it, to the engine's rounding.
import type { Element, ElementContent } from "hast";
import { classesOf } from "./pieces";
const styleOf = (e: Element): string => (typeof e.properties.style === "string" ? e.properties.style : "");
const withStyle = (e: Element, style: string) => {
  e.properties = { ...e.properties, style: style || undefined };
};

// Parts the typesetter places absolutely (by the box that holds them): their holder keeps its position.
const ABSOLUTE_CLASSES = new Set(["tag", "inner", "halfarrow-left", "halfarrow-right", "brace-left", "brace-center", "brace-right", "cd-label-left", "cd-label-right"]);
const isAbsolute = (e: Element, classes: string[]) => e.tagName === "svg" || classes.some((c) => ABSOLUTE_CLASSES.has(c));

// Boxes the typesetter positions relatively (by its style sheet or their own style), drawn in
// place when they are moved by nothing: holders of other parts, symbols moved by no offset (a
// large operator, a centred delimiter, an accent).
const IN_PLACE = new Set(["katex", "katex-html", "base", "op-symbol", "delimcenter", "accent-body"]);
const OFFSET = /^(?:top|bottom|left|right|position):/;
const NO_OFFSET = /^(?:top|bottom|left|right):-?0(?:\.0+)?(?:em|px)?$/;

/** The number of ems in a stack part's `top`, or null when its style is not only that and its sides' margins. */
function stackOffset(style: string): number | null {
  let top: number | null = null;
  for (const declaration of style.split(";")) {
    const d = declaration.trim();
    if (!d) continue;
    const m = /^top:(-?\d+(?:\.\d+)?)em$/.exec(d);
    if (m && top === null) top = Number(m[1]);
    else if (!/^margin-(?:left|right):-?\d+(?:\.\d+)?em$/.test(d)) return null;
  }
  return top;
}

/**
 * Draws each part of the stack `vlist` (a cell of the typesetter's stacks) by margins, when every
 * part can be: a part with content, moved up (or not) by an offset in ems, with no class that
 * changes its size and nothing positioned absolutely by it. A part moved up by `t` stands `t`
 * higher by its top margin and gives it back by its bottom margin: each part stands where its
 * offset put it, to the engine's own rounding of that offset, and the stack's content keeps no
 * height at all, as before (the cell's baseline and its place in the row depend on that). A
 * part's bottom margin and the next part's top margin are of opposite signs, so that they add
 * up when they meet. A stack of one empty part (a stack's depth) is drawn in place.
 */
function flattenStack(vlist: Element, loose: boolean[]) {
  const parts = vlist.children;
  if (parts.length === 1 && parts[0].type === "element" && parts[0].children.length === 0 && !styleOf(parts[0])) {
    withStyle(parts[0], "position:static");
    return;
  }
  const offsets: number[] = [];
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i];
    if (part.type !== "element" || part.tagName !== "span" || part.children.length === 0 || loose[i]) return;
    if (classesOf(part).some((c) => c !== "svg-align")) return;
    const top = stackOffset(styleOf(part));
    if (top === null || top > 0) return;
    offsets.push(top);
  }
  parts.forEach((part, i) => {
    const p = part as Element;
    const rest = styleOf(p)
      .split(";")
      .map((d) => d.trim())
      .filter((d) => d && !d.startsWith("top:"));
    const up = offsets[i] === 0 ? [] : [`margin-top:${offsets[i]}em`, `margin-bottom:${-offsets[i]}em`];
    withStyle(p, ["position:static", ...up, ...rest].join(";"));
  });
}

const appended = (style: string, declaration: string) => (style && !style.endsWith(";") ? `${style};${declaration}` : `${style}${declaration}`);

// Boxes the typesetter positions relatively by its style sheet: each holds the absolutely
// positioned parts within it (a stack's parts are positioned too, by the stack they are in).
const POSITIONED_CLASSES = new Set([...IN_PLACE, "rule", "clap", "llap", "rlap", "stretchy", "hide-tail", "cd-vert-arrow"]);

// `style` without its position and offsets, drawn in place; null when it is moved by an offset.
function inPlace(style: string): string | null {
  const kept: string[] = [];
  for (const declaration of style.split(";")) {
    const d = declaration.trim().replace(/\s+/g, "");
    if (!d) continue;
    if (!OFFSET.test(d)) kept.push(declaration.trim());
    else if (!d.startsWith("position:") && !NO_OFFSET.test(d)) return null;
  }
  return [...kept, "position:static"].join(";");
}

/**
 * Draws `node`'s subtree by margins where it can; whether the subtree holds an absolutely
 * positioned part that no box within it holds (the box above that would hold it then keeps its
 * position). `inStack`: `node` is a part of a stack.
 */
function flattenWithin(node: Element, inStack = false): boolean {
  const classes = classesOf(node);
  // the MathML copy (for assistive technology): left as the typesetter made it, drawn at no size by the style sheet
  if (classes.includes("katex-mathml")) return false;
  const stack = classes.includes("vlist");
  const loose = node.children.map((c) => c.type === "element" && flattenWithin(c, stack));
  // a part drawn over others, or with a background others are drawn over: the parts of its
  // stack keep their positions, and with them the order in which they are painted
  if (isAbsolute(node, classes) || /background/.test(styleOf(node))) return true;
  // a part of a stack holds what is within it, moved or not
  if (stack) {
    flattenStack(node, loose);
    withStyle(node, appended(styleOf(node), "position:static"));
    return false;
  }
  if (classes.includes("pstrut") && node.children.length === 0) withStyle(node, appended(styleOf(node), "overflow:visible"));
  const style = styleOf(node);
  if (loose.some(Boolean)) {
    // a stack's part tells its stack, which then keeps its parts positioned; another box holds it if positioned
    if (inStack) return true;
    return !(classes.some((c) => POSITIONED_CLASSES.has(c)) || /position:(?!static)/.test(style));
  }
  if (classes.some((c) => IN_PLACE.has(c)) || /position:relative/.test(style)) {
    const placed = inPlace(style);
    if (placed !== null) withStyle(node, placed);
  }
  return false;
}

/**
 * A typeset formula's elements drawn by margins rather than layers (see above), where it is
 * typeset: changed in place.
 */
export function flattenFormula(nodes: ElementContent[]): ElementContent[] {
  for (const node of nodes) if (node.type === "element") flattenWithin(node);
  return nodes;
}
