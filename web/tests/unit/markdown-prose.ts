/** Text a reader sees, outside code and formulas (where any character may stand). */
export function prose(root: Element): string {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let out = "";
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentElement?.closest("pre, code, .katex, .katex-source, [data-slot=markdown-plain]")) continue;
    out += n.textContent;
  }
  return out;
}
