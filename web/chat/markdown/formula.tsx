// Typeset formulas drawn from their markup.
//
// A typeset formula is a hundred elements or so (its MathML copy and its boxes), none of which
// ever changes once drawn. Made as elements of the renderer, each would keep its own element,
// props and fibre for as long as the answer is shown: for an answer of a thousand formulas, more
// memory than their drawing itself. A formula is therefore drawn as one element holding its
// markup: the same elements on the page, a single one for the renderer.
import { memo, type RefCallback } from "react";
import type { Element, ElementContent, RootContent } from "hast";
import { CODE_BLOCK_NODES, countNodes, isFormula } from "./parse";

/** The element a formula stands as, in a tree read for drawing. */
export const FORMULA_TAG = "orvik-formula";

// What drawing each formula costs (its elements, weighted as a formula's), by its element.
const costs = new WeakMap<Element, number>();

/** What drawing a node costs, in plain elements: the same as counted before its formulas were made markup. */
export function drawnCost(node: ElementContent | RootContent): number {
  if (node.type !== "element") return countNodes(node as ElementContent);
  const cost = costs.get(node);
  if (cost !== undefined) return cost;
  let n = node.tagName === "pre" ? 1 + CODE_BLOCK_NODES : 1;
  for (const c of node.children) n += drawnCost(c);
  return n;
}

/** Text as it stands in markup. */
export const escapeText = (text: string) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/\u00a0/g, "&nbsp;");
/** An attribute's value as it stands in markup, quoted. */
export const escapeValue = (text: string) => text.replace(/&/g, "&amp;").replace(/"/g, "&quot;");

// The attribute names of the properties a typeset formula's elements carry.
const ATTRIBUTES: Record<string, string> = { className: "class", htmlFor: "for", viewBox: "viewBox", preserveAspectRatio: "preserveAspectRatio", xLinkHref: "xlink:href" };
const attributeName = (property: string) =>
  ATTRIBUTES[property] ?? (/^(?:aria|data)[A-Z]/.test(property) ? property.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`) : property);

/** The markup of nodes as the page reads it back. */
export function markupOf(nodes: ElementContent[]): string {
  let out = "";
  for (const node of nodes) {
    if (node.type === "text") out += escapeText(node.value);
    else if (node.type === "element") {
      out += `<${node.tagName}`;
      for (const [key, value] of Object.entries(node.properties)) {
        if (value === null || value === undefined || value === false) continue;
        const text = value === true ? "" : Array.isArray(value) ? value.join(" ") : String(value);
        out += ` ${attributeName(key)}="${escapeValue(text)}"`;
      }
      out += `>${markupOf(node.children)}</${node.tagName}>`;
    }
  }
  return out;
}

/** A tree with each typeset formula made one element of its markup (its drawing's cost kept, see drawnCost). */
export function formulasAsMarkup<T extends RootContent>(children: T[]): T[] {
  const walk = (nodes: (RootContent | ElementContent)[]) => {
    for (let i = 0; i < nodes.length; i++) {
      const node = nodes[i];
      if (node.type !== "element") continue;
      if (!isFormula(node)) {
        walk(node.children);
        continue;
      }
      const made: Element = {
        type: "element",
        tagName: FORMULA_TAG,
        properties: { className: node.properties.className, markup: markupOf(node.children) },
        children: [],
      };
      costs.set(made, countNodes(node));
      nodes[i] = made;
    }
  };
  walk(children);
  return children;
}

// The typeset formulas on the page: their elements are the page's own, not the renderer's, so a
// view on its way out may empty them before it goes.
const typesetFormulas = new Set<HTMLElement>();

// A display formula scrolls sideways only when it is too wide for its column (it is then marked
// `data-wide`): a scroll box for every one would be a layer the engine walks on every frame that
// a thread of them scrolls. Whether it is too wide is read once it is laid out, and again when
// its width changes (a narrower window) or the page's fonts have come (it may have been laid out
// in another font meanwhile).
let widths: ResizeObserver | null = null;
const isDisplayed = (f: HTMLElement) => f.classList.contains("katex-display");
function markWide(formulas: Iterable<globalThis.Element>) {
  const wide: [globalThis.Element, boolean][] = [];
  // every width read before any mark is changed: a change would have the engine lay out again for the next
  for (const f of formulas) wide.push([f, f.scrollWidth > f.clientWidth]);
  for (const [f, is] of wide) if (is !== f.hasAttribute("data-wide")) f.toggleAttribute("data-wide", is);
}
function watchWidth(formula: HTMLElement): () => void {
  if (typeof ResizeObserver === "undefined") {
    formula.setAttribute("data-wide", "");
    return () => {};
  }
  if (!widths) {
    widths = new ResizeObserver((entries) => markWide(entries.map((e) => e.target)));
    document.fonts?.addEventListener("loadingdone", () => markWide([...typesetFormulas].filter(isDisplayed)));
  }
  widths.observe(formula);
  return () => widths?.unobserve(formula);
}

const register: RefCallback<HTMLSpanElement> = (span) => {
  if (!span) return;
  typesetFormulas.add(span);
  const unwatch = isDisplayed(span) ? watchWidth(span) : null;
  return () => {
    typesetFormulas.delete(span);
    unwatch?.();
  };
};

/** A typeset formula: its outer element, and its markup within. */
export const Formula = memo(function Formula({ className, markup }: { className?: string; markup?: string }) {
  return <span ref={register} className={className} dangerouslySetInnerHTML={{ __html: markup ?? "" }} />;
});

/** The typeset formulas within `root` not yet emptied, in the order they were drawn. */
export function formulasWithin(root: HTMLElement): HTMLElement[] {
  const within: HTMLElement[] = [];
  for (const f of typesetFormulas) if (f.firstChild && root.contains(f)) within.push(f);
  return within;
}
