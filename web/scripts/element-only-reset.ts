// A rule for ::before and ::after of every element has the webview work out both pseudo-elements'
// styles for every element it styles, to find that almost none is drawn: with the page's style
// sheet, about a quarter of the time it takes to style and lay out a long thread's rows.
// Tailwind's reset sets every element's box, margin, padding and border and those of its two
// pseudo-elements; the page's drawn pseudo-elements (KaTeX's) set none of these, so the reset
// keeps to the elements. The style sheet may be minified or not. The build fails when the reset
// is not found as expected (a new Tailwind): look at its rule again.

// A rule's selector list made only of `*` and pseudo-elements (`*, :after, :before, ::backdrop`).
const universalList = /(^|[{}])(\s*)((?:\*|::?[a-z-]+)(?:\s*,\s*(?:\*|::?[a-z-]+))+)(\s*)\{/g;
const beforeOrAfter = /^::?(?:before|after)$/;
const rule = /(?:^|[{}])\s*([^{}@]*)\{([^{}]*)\}/g;
const reset = ["box-sizing:border-box", "border:0 solid", "margin:0", "padding:0"];

const items = (list: string) => list.split(",").map((s) => s.trim());
const declarations = (body: string) =>
  body
    .replace(/\/\*[^*]*\*+(?:[^/*][^*]*\*+)*\//g, "")
    .split(";")
    .map((d) => d.trim().replace(/\s*:\s*/, ":"))
    .filter(Boolean);

export function elementOnlyReset(css: string): string {
  let found = 0;
  const out = css.replace(universalList, (whole, before: string, space: string, list: string, gap: string) => {
    const selectors = items(list);
    if (!selectors.includes("*") || !selectors.some((s) => beforeOrAfter.test(s))) return whole;
    found++;
    return `${before}${space}${selectors.filter((s) => !beforeOrAfter.test(s)).join(",")}${gap}{`;
  });
  const hasReset = [...out.matchAll(rule)].some(([, list, body]) => {
    const selectors = items(list);
    if (!selectors.includes("*") || selectors.some((s) => beforeOrAfter.test(s))) return false;
    const set = declarations(body);
    return reset.every((d) => set.includes(d));
  });
  if (!hasReset) throw new Error(`the style sheet's reset for every element was not found as expected (${found} universal rules rewritten)`);
  return out;
}
