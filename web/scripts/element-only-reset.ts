// A rule for ::before and ::after of every element has the webview work out both pseudo-elements'
// styles for every element it styles, to find that almost none is drawn: with the page's style
// sheet, about a quarter of the time it takes to style and lay out a long thread's rows. Tailwind's reset sets every element's box, margin, padding and
// border and those of its two pseudo-elements; the page's drawn pseudo-elements (KaTeX's) set
// none of these, so the reset keeps to the elements. The build fails when the reset is not
// found as expected (a new Tailwind): look at its rule again.
export function elementOnlyReset(css: string): string {
  const universal = /(^|[{}])\*,:(?:after,:before|before,:after)\{/g;
  let found = 0;
  const out = css.replace(universal, (_, before: string) => {
    found++;
    return `${before}*{`;
  });
  if (!out.includes("*{box-sizing:border-box;border:0 solid;margin:0;padding:0}"))
    throw new Error(`the style sheet's reset for every element was not found as expected (${found} universal rules rewritten)`);
  return out;
}
