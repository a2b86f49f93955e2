// Answers rendered as Markdown in the real app's webview. Started by markdown.sh.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { remote } from "webdriverio";

const app = process.env.ORVIK_APP;
const port = Number(process.env.ORVIK_E2E_PORT);
const shots = process.env.ORVIK_E2E_SHOTS;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(b, fn, what, timeout = 15000) {
  const start = Date.now();
  for (;;) {
    try {
      if (await b.execute(fn)) return;
    } catch {
      /* page still loading */
    }
    if (Date.now() - start > timeout) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function screenshot(name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  try {
    execFileSync("import", ["-window", "root", `${shots}/${name}.png`]);
  } catch {
    /* not essential */
  }
}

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

let passed = 0;
let failed = 0;
try {
  browser = await remote({
    hostname: "127.0.0.1",
    port,
    path: "/",
    logLevel: "error",
    connectionRetryCount: 1,
    capabilities: {
      "wdio:enforceWebDriverClassic": true,
      "webkitgtk:browserOptions": { binary: app, args: ["--automation"] },
    },
  });
  await waitFor(browser, () => document.readyState === "complete" && !!window.__ORVIK_IPC__, "page loaded");
} catch (e) {
  console.log(`could not start a session: ${e.message}`);
  console.log(`e2e-markdown: 0 passed, ${tests.length} failed`);
  process.exit(1);
}
for (const t of tests) {
  try {
    await t.fn();
    passed++;
    console.log(`ok   ${t.name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${t.name}\n     ${e.message}`);
    screenshot(`markdown-fail-${passed + failed}`);
  }
}
try {
  await browser.deleteSession();
} catch {
  /* already gone */
}
console.log(`e2e-markdown: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
