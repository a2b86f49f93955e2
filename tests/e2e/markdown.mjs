// Answers rendered as Markdown in the real app's webview. Started by markdown.sh.
import { openSession, runTests, screenshot, sleep, waitFor } from "./lib.mjs";

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

test("mathematics, highlighted code and a Mermaid diagram render in the webview", async () => {
  await browser.url("app://localhost/__e2e/markdown?e2e=1");
  await waitFor(browser, () => !!document.querySelector('[data-testid="markdown-gallery"]'), "the answers");
  await waitFor(browser, () => !!document.querySelector('[data-mermaid="ready"] svg'), "the diagram");
  await waitFor(browser, () => document.fonts.status === "loaded", "fonts");
  const seen = await browser.execute(() => ({
    display: document.querySelectorAll(".katex-display").length,
    katexFont: document.fonts.check('16px "KaTeX_Main"'),
    keywords: document.querySelectorAll(".hljs-keyword").length,
    pending: document.querySelectorAll('[data-mermaid="pending"]').length,
    chips: [...document.querySelectorAll('[data-slot="citation-chip"]')].map((c) => c.textContent),
  }));
  const want = { display: 1, katexFont: true, pending: 1 };
  for (const [k, v] of Object.entries(want))
    if (seen[k] !== v) throw new Error(`${k}: ${JSON.stringify(seen[k])}, expected ${JSON.stringify(v)}`);
  if (seen.keywords < 2) throw new Error(`highlighted keywords: ${seen.keywords}`);
  if (seen.chips.join(",") !== "example,mathnotes,Not a web page") throw new Error(`chips: ${seen.chips}`);
  await sleep(300);
  screenshot("markdown");
  await browser.execute(() => document.querySelector('[data-mermaid="ready"]').scrollIntoView({ block: "center" }));
  await sleep(300);
  screenshot("markdown-diagram");
});

await runTests("e2e-markdown", tests, {
  start: async () => (browser = await openSession()),
  stop: () => browser.deleteSession(),
  failShot: "markdown-fail",
});
