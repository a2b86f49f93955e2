// Answers rendered as Markdown in the real app's webview. Started by markdown.sh.
import { createServer } from "node:http";
import { endSession, openSession, runTests, screenshot, sleep, waitFor, webProcessMiB } from "./lib.mjs";
import { HOSTILE_ANSWERS, longTable, TABLE_ANSWERS } from "../../web/tests/hostile-answers.mjs";
import { FORMULA_CONSTRUCTS, randomFormulas, STACKED_FORMULAS } from "../../web/tests/formula-shapes.mjs";

// ORVIK_E2E_FRAMES=<ms>: each frame of a hostile answer's first drawing, and of its drawing again
// from what was kept, is noted (its gap, the table rows and nodes it added, the time its script
// and its forced layout took) and the frames longer than <ms> are printed.
function traceFrames() {
  window.__frames = [];
  window.__frameWork = { rows: 0, nodes: 0, script: 0, layout: 0 };
  const observer = new MutationObserver((records) => {
    const w = window.__frameWork;
    const now = performance.now();
    w.script = Math.round(now - window.__gaps.last);
    for (const r of records)
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        const rows = n.tagName === "TR" ? 1 : n.querySelectorAll("tr").length;
        w.rows += rows;
        w.nodes += 1 + n.getElementsByTagName("*").length;
      }
    void document.body.offsetHeight;
    w.layout = Math.round(performance.now() - now);
  });
  observer.observe(document.querySelector('[data-testid="markdown-gallery"]'), { childList: true, subtree: true });
  window.__frameObserver = observer;
}
function printFrames(name, frames) {
  const over = Number(process.env.ORVIK_E2E_FRAMES) || 50;
  const rows = frames.filter((f) => f.rows).map((f) => f.rows);
  console.log(`     ${name}: ${frames.length} frames, ${rows.length} adding rows (${rows.slice(0, 8).join(",")}…)`);
  // the median gap, script and layout of the frames adding rows, by quarters
  const adding = frames.filter((f) => f.rows);
  const median = (list) => list.slice().sort((a, b) => a - b)[list.length >> 1] ?? 0;
  const quarters = [0, 1, 2, 3].map((q) => adding.slice((q * adding.length) >> 2, ((q + 1) * adding.length) >> 2));
  console.log(`     medians by quarter (gap/script/layout ms): ${quarters.map((f) => `${median(f.map((x) => x.gap))}/${median(f.map((x) => x.script))}/${median(f.map((x) => x.layout))}`).join(", ")}`);
  frames.forEach((f, i) => {
    if (f.gap > over) console.log(`       frame ${i} at ${f.at}: ${f.gap} ms, before it +${f.rows} rows, ${f.nodes} elements, script ${f.script} ms, layout ${f.layout} ms`);
  });
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

// A host on the machine that answers anything and notes what it was asked for: what an
// answer names must never be fetched.
const asked = [];
const witness = createServer((req, res) => {
  asked.push(req.url);
  res.writeHead(200, { "Content-Type": "image/png" });
  res.end();
});
await new Promise((resolve) => witness.listen(0, "127.0.0.1", resolve));
const witnessUrl = `http://127.0.0.1:${witness.address().port}`;

const openGallery = async () => {
  await browser.url("app://localhost/__e2e/markdown?e2e=1");
  await waitFor(browser, () => !!document.querySelector('[data-testid="markdown-gallery"]') && !!window.__showAnswer, "the answers");
};

const setTheme = (dark) =>
  browser.execute((d) => {
    document.documentElement.classList.remove("light", "dark");
    document.documentElement.classList.add(d ? "dark" : "light");
  }, dark);

test("mathematics, highlighted code and a Mermaid diagram render in the webview", async () => {
  await openGallery();
  await waitFor(browser, () => !!document.querySelector('[data-mermaid="ready"] svg'), "the diagram");
  await waitFor(browser, () => document.fonts.status === "loaded", "fonts");
  const seen = await browser.execute(() => ({
    display: document.querySelectorAll(".katex-display").length,
    katexFont: document.fonts.check('16px "KaTeX_Main"'),
    keywords: document.querySelectorAll(".hljs-keyword").length,
    pending: document.querySelectorAll('[data-mermaid="pending"]').length,
    chips: [...document.querySelectorAll('[data-slot="citation-chip"]')].map((c) => c.textContent),
    // a formula at 1.1 em of its text, a displayed one 0.5 rem from the blocks around it
    inlineSize: (() => {
      const f = document.querySelector("p .katex-html");
      return Math.round((parseFloat(getComputedStyle(f).fontSize) / parseFloat(getComputedStyle(f.closest("p")).fontSize)) * 1000) / 1000;
    })(),
    displayMargins: ["marginTop", "marginBottom"].map((m) => getComputedStyle(document.querySelector(".katex-display"))[m]).join(" "),
  }));
  const want = { display: 1, katexFont: true, pending: 1, inlineSize: 1.1, displayMargins: "8px 8px" };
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

test("code is set in the packaged monospace face with ligatures off", async () => {
  await browser.execute(() => window.__showAnswer("Arrows stay apart: `a -> b != c`\n\n```js\nconst f = (x) => x !== 1 && l1 <= 0;\n```"));
  await waitFor(browser, () => !!document.querySelector('[data-answer="extra"] pre code'), "the code block");
  await waitFor(browser, () => document.fonts.status === "loaded", "fonts");
  const seen = await browser.execute(() => {
    const block = document.querySelector('[data-answer="extra"] pre code');
    const inline = document.querySelector('[data-answer="extra"] p code');
    const style = (el) => getComputedStyle(el);
    return {
      family: style(block).fontFamily.split(",")[0].replace(/"/g, "").trim(),
      ligatures: [style(block).fontVariantLigatures, style(inline).fontVariantLigatures],
      loaded: [...document.fonts].some((f) => f.family.replace(/"/g, "") === "Code" && f.status === "loaded"),
    };
  });
  if (seen.family !== "Code") throw new Error(`first face: ${seen.family}`);
  if (seen.ligatures.join() !== "none,none") throw new Error(`ligatures: ${seen.ligatures}`);
  if (!seen.loaded) throw new Error("the code face did not load");
  await browser.execute(() => document.querySelector('[data-answer="extra"]').scrollIntoView({ block: "center" }));
  await sleep(200);
  screenshot("markdown-code-font");
});

test("a diagram drawn in one theme is drawn again in the other", async () => {
  await openGallery();
  await setTheme(false);
  await waitFor(browser, () => !!document.querySelector('[data-mermaid-theme="light"] svg'), "the light diagram");
  await setTheme(true);
  try {
    await waitFor(browser, () => !!document.querySelector('[data-mermaid-theme="dark"] svg'), "the dark diagram");
    await browser.execute(() => document.querySelector('[data-mermaid="ready"]').scrollIntoView({ block: "center" }));
    await sleep(300);
    screenshot("markdown-diagram-dark");
  } finally {
    await setTheme(false);
  }
});

test("an answer's remote image is never fetched: its description and address are shown", async () => {
  await openGallery();
  const address = `${witnessUrl}/pixel.png?leak=the-chat-text`;
  await browser.execute((a) => window.__showAnswer(`Look: ![the chart](${a}) and ![](${a}&second)`), address);
  await waitFor(browser, () => document.querySelectorAll('[data-slot="markdown-image"]').length === 2, "the images");
  await sleep(1000);
  const seen = await browser.execute(() => ({
    imgs: document.querySelectorAll('[data-answer="extra"] img').length,
    links: [...document.querySelectorAll('[data-slot="markdown-image"] a')].map((a) => a.getAttribute("href")),
    labels: [...document.querySelectorAll('[data-slot="markdown-image"]')].map((s) => s.textContent),
  }));
  if (seen.imgs !== 0) throw new Error(`${seen.imgs} images drawn`);
  if (seen.links[0] !== address) throw new Error(`links: ${seen.links}`);
  if (!seen.labels[0].startsWith("the chart")) throw new Error(`labels: ${seen.labels}`);
  if (asked.length) throw new Error(`the page fetched ${asked.join(", ")}`);
  screenshot("markdown-remote-image");
});

test("the page's policy refuses inline script and images from other hosts", async () => {
  await openGallery();
  const seen = await browser.executeAsync((url, done) => {
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true;";
    document.head.appendChild(script);
    const img = document.createElement("img");
    img.src = `${url}/direct.png`;
    document.body.appendChild(img);
    setTimeout(() => done({ ran: window.__inlineRan === true, violations }), 1000);
  }, witnessUrl);
  if (seen.ran) throw new Error("an inline script ran");
  if (!seen.violations.some((v) => v.startsWith("script-src"))) throw new Error(`violations: ${seen.violations}`);
  if (!seen.violations.some((v) => v.startsWith("img-src"))) throw new Error(`violations: ${seen.violations}`);
  if (asked.length) throw new Error(`the page fetched ${asked.join(", ")}`);
});

// Each formula drawn twice side by side, as the typesetter draws it and as the page draws it (by
// margins, without layers), and every box of the two compared. Fails with the boxes that differ.
function compareFormulaBoxes(formulas, fontPx, done) {
  const host = document.createElement("div");
  host.style.cssText = `position:absolute;left:0;top:0;width:1500px;font-size:${fontPx}px;line-height:1.625;background:white;z-index:1000`;
  // the typesetter's drawing with its own MathML copy, clipped out of the flow, and an inline
  // formula's outer box (the page draws the copy in the line, at no size, and that box not at all:
  // its parts are compared)
  const own = document.createElement("style");
  own.textContent = ".typesetters .katex span.katex-mathml { position: absolute; display: inline; width: 1px; height: 1px; vertical-align: baseline; font-size: inherit; clip: rect(1px, 1px, 1px, 1px); overflow: hidden } .typesetters :not(.katex-display) > .katex { display: inline }";
  host.append(own);
  const columns = [0, 1].map((i) => {
    const c = document.createElement("div");
    if (i === 0) c.className = "typesetters";
    c.style.cssText = `position:absolute;top:0;left:${i * 740}px;width:720px`;
    host.append(c);
    return c;
  });
  const drawings = formulas.map(([source, display]) => window.__formulaDrawings(source, display));
  drawings.forEach(({ typeset, flat }) =>
    [typeset, flat].forEach((markup, i) => {
      const d = document.createElement("div");
      d.style.cssText = "padding:4px 0";
      d.innerHTML = markup;
      columns[i].append(d);
    }),
  );
  // and the inline ones in a narrow paragraph of words, where they break across its lines
  const inline = drawings.filter((_, n) => !formulas[n][1]).slice(0, 80);
  // (of the thread's line height, and of a tighter one, as a heading's or a table's)
  const heights = ["inherit", "1.2"];
  for (const height of heights)
    ["typeset", "flat"].forEach((kind, i) => {
      const p = document.createElement("div");
      p.style.cssText = `width:260px;line-height:${height}`;
      p.innerHTML = inline.map((d, k) => `word ${k} ${d[kind]}`).join(", and ");
      columns[i].append(p);
    });
  const cases = [...formulas.map(([source]) => source), ...heights.map((h) => `a narrow paragraph of inline formulas (line height ${h})`)];
  document.body.append(host);
  const boxesOf = (d) => {
    const at = d.getBoundingClientRect();
    return [...d.querySelectorAll("*")]
      .filter((e) => !e.closest(".katex-mathml") && !e.matches(":not(.katex-display) > .katex"))
      .map((e) => {
        const r = e.getBoundingClientRect();
        return [e, r.left - at.left, r.top - at.top, r.width, r.height];
      });
  };
  const layered = (e) => {
    const s = getComputedStyle(e);
    return s.position !== "static" || s.overflow !== "visible";
  };
  document.fonts.ready.then(() =>
    requestAnimationFrame(() => {
      const out = { compared: 0, worst: 0, differ: [], layers: [0, 0], kept: [], copies: 0, sized: [] };
      cases.forEach((source, n) => {
        // the page's MathML copy takes no room: each of its boxes is of no size
        const copy = [...columns[1].children[n].querySelectorAll(".katex-mathml, .katex-mathml *")];
        out.copies += copy.length;
        const sized = copy.find((e) => e.getBoundingClientRect().width > 0 || e.getBoundingClientRect().height > 0);
        if (sized && out.sized.length < 12) out.sized.push(`${source}: ${sized.tagName} ${JSON.stringify(sized.getBoundingClientRect())}`);
        const [a, b] = columns.map((c) => boxesOf(c.children[n]));
        if (a.length !== b.length) out.differ.push(`${source}: ${a.length} boxes against ${b.length}`);
        let worst = null;
        for (let k = 0; k < Math.min(a.length, b.length); k++) {
          const gap = Math.max(...[1, 2, 3, 4].map((j) => Math.abs(a[k][j] - b[k][j])));
          out.compared += 1;
          out.worst = Math.max(out.worst, gap);
          if (layered(a[k][0])) out.layers[0] += 1;
          if (layered(b[k][0])) out.layers[1] += 1;
          if (gap > 0.01 && (!worst || gap > worst.gap)) worst = { gap, box: a[k][0].className || a[k][0].tagName, k };
        }
        if (worst && out.differ.length < 12) out.differ.push(`${source}: ${worst.box} (box ${worst.k}) off by ${worst.gap.toFixed(3)} px`);
        // (a display formula's own box scrolls it sideways when wide: the page's, not the typesetter's)
        out.kept.push(b.filter(([e]) => layered(e) && !e.classList.contains("katex-display")).map(([e]) => e.className || e.tagName));
      });
      host.remove();
      done(out);
    }),
  );
}

test("a typeset formula is drawn by margins, without layers, with the typesetter's boxes", async () => {
  await openGallery();
  // ORVIK_FORMULA_SEED=<n>: other random formulas than the usual ones
  const seed = Number(process.env.ORVIK_FORMULA_SEED ?? 7);
  const formulas = [...STACKED_FORMULAS, ...FORMULA_CONSTRUCTS, ...randomFormulas(seed, 200)];
  for (const px of [15, 17.3]) {
    const seen = await browser.executeAsync(compareFormulaBoxes, formulas, px);
    console.log(`     ${px} px, seed ${seed}: ${seen.compared} boxes compared, the largest gap ${seen.worst.toFixed(4)} px; layers ${seen.layers[0]} drawn by the typesetter, ${seen.layers[1]} by the page`);
    if (seen.differ.length) throw new Error(`boxes differ:\n${seen.differ.join("\n")}`);
    if (seen.sized.length) throw new Error(`MathML copies take room:\n${seen.sized.join("\n")}`);
    if (seen.copies < 1_000) throw new Error(`only ${seen.copies} boxes of MathML copies`);
    if (seen.compared < 10_000) throw new Error(`only ${seen.compared} boxes compared`);
    // formulas of stacks alone keep no layer; those with stretched
    // parts, tags and the like keep the boxes that hold them
    STACKED_FORMULAS.forEach(([source], n) => {
      if (seen.kept[n].length) throw new Error(`${source} keeps layers: ${seen.kept[n].join(", ")}`);
    });
    if (seen.layers[1] * 3 > seen.layers[0]) throw new Error(`the page's drawing keeps ${seen.layers[1]} of the typesetter's ${seen.layers[0]} layers`);
  }
});

test("a display formula scrolls sideways when, and only when, it is too wide for its column", async () => {
  const long = Array.from({ length: 60 }, (_, i) => `x_{${i}}`).join(" + ");
  await openGallery();
  await browser.execute((t) => window.__showThread("wide", t), `Short:\n\n$$\na + b\n$$\n\nLong:\n\n$$\n${long}\n$$\n`);
  await waitFor(browser, () => document.querySelectorAll('[data-message-id="wide-a"] [data-parse="current"] .katex-display').length === 2 && document.fonts.status === "loaded", "the formulas");
  const seen = () =>
    browser.executeAsync((done) =>
      requestAnimationFrame(() =>
        requestAnimationFrame(() =>
          done([...document.querySelectorAll('[data-message-id="wide-a"] .katex-display')].map((f) => [f.hasAttribute("data-wide"), getComputedStyle(f).overflowX, f.scrollWidth > f.clientWidth])),
        ),
      ),
    );
  const expect = async (want, what) => {
    let got;
    for (let i = 0; i < 200; i++) {
      got = await seen();
      if (JSON.stringify(got) === JSON.stringify(want)) return;
      await sleep(50);
    }
    throw new Error(`${what}: ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
  };
  await expect([[false, "visible", false], [true, "auto", true]], "in the thread's column");
  screenshot("markdown-wide-formula");
  // the column made narrower, then as wide again
  const setWidth = (w) => browser.execute((width) => (document.querySelector('[data-message-id="wide-a"] [data-slot="markdown"]').style.width = width), w);
  await setWidth("30px");
  await expect([[true, "auto", true], [true, "auto", true]], "in a column 30 px wide");
  const scrolled = await browser.execute(() => {
    const f = document.querySelectorAll('[data-message-id="wide-a"] .katex-display')[1];
    f.scrollLeft = 40;
    return f.scrollLeft;
  });
  if (scrolled !== 40) throw new Error(`the wide formula scrolled to ${scrolled}`);
  await setWidth("");
  await expect([[false, "visible", false], [true, "auto", true]], "in the column again");
  await browser.execute(() => window.__showThread(null));
});

test("an answer of thousands of blocks, its later blocks set apart in groups, stands them as one document does", async () => {
  const words = Array.from({ length: 30 }, (_, w) => `*w${w}*`).join(" ");
  const kinds = [(i) => `## Part ${i}`, (i) => `Paragraph ${i}: ${words}.`, (i) => `\`\`\`js\nconst x = ${i};\n\`\`\``, (i) => `- item ${i}\n- another`, (i) => `$$\nx_{${i}}\n$$`, (i) => `> quote ${i}`];
  const text = Array.from({ length: 4800 }, (_, i) => kinds[i % kinds.length](i)).join("\n\n");
  await openGallery();
  await browser.execute((t) => (window.__answerText = t), text);
  await browser.execute(() => window.__showThread("apart", window.__answerText));
  await waitFor(browser, () => window.__markdownIdle() && !!document.querySelector('[data-message-id="apart-a"] [data-parse="current"] [data-slot="markdown"]'), "the answer drawn", 300_000);
  // the same elements without the groups, below them: one document's blocks
  const seen = await browser.execute(() => {
    const drawn = document.querySelector('[data-message-id="apart-a"] [data-slot="markdown"]');
    const groups = [...drawn.querySelectorAll(':scope > [data-slot="markdown-group"]')];
    // (each laid out as it is drawn, apart from what is around it; none only near the view)
    const laidOut = groups.filter((g) => g.style.contain === "layout style" && !g.style.contentVisibility);
    const one = drawn.cloneNode(true);
    for (const g of [...one.querySelectorAll(':scope > [data-slot="markdown-group"]')]) g.replaceWith(...[...g.children].filter((e) => !e.hidden));
    drawn.after(one);
    const blocksOf = (root) => [...root.children].flatMap((c) => (c.matches('[data-slot="markdown-group"]') ? [...c.children].filter((e) => !e.hidden) : [c]));
    const gaps = (root) => {
      const boxes = blocksOf(root).map((e) => e.getBoundingClientRect());
      return boxes.slice(1).map((b, k) => b.top - boxes[k].bottom);
    };
    const [a, b] = [gaps(drawn), gaps(one)];
    const differ = [];
    a.forEach((g, k) => Math.abs(g - b[k]) > 0.5 && differ.push(`after block ${k}: ${g.toFixed(1)} px, as one document ${b[k].toFixed(1)} px`));
    const firsts = groups.map((g) => g.firstElementChild.tagName);
    one.remove();
    return { blocks: a.length + 1, alike: a.length === b.length, differ, groups: groups.length, laidOut: laidOut.length, firsts };
  });
  await browser.execute(() => {
    window.__showThread(null);
    window.__answerText = null;
  });
  if (seen.blocks !== 4800 || !seen.alike) throw new Error(`blocks: ${seen.blocks}`);
  if (seen.groups < 6 || seen.laidOut !== seen.groups) throw new Error(`${seen.groups} groups in boxes of their own, ${seen.laidOut} laid out as drawn`);
  if (seen.differ.length) throw new Error(`the room between blocks differs at ${seen.differ.length} places:\n${seen.differ.slice(0, 8).join("\n")}`);
  if (seen.firsts.some((t) => !/^(P|UL|OL)$/.test(t))) throw new Error(`groups begin with ${seen.firsts}`);
});

test("a long answer is parsed by the Markdown worker and drawn whole", async () => {
  await openGallery();
  await browser.execute((text) => window.__showAnswer(text), `Intro\n${longTable(1500)}\n\nAfter the table.`);
  await waitFor(
    browser,
    () => !!document.querySelector('[data-answer="extra"] [data-parse="current"]') && window.__markdownIdle(),
    "the answer drawn",
    300_000,
  );
  const seen = await browser.execute(() => ({
    rows: document.querySelectorAll('[data-answer="extra"] tbody tr').length,
    worker: window.__markdownInWorker(),
    last: document.querySelector('[data-answer="extra"] [data-slot="markdown"]').lastElementChild.textContent,
  }));
  if (seen.rows !== 1500) throw new Error(`rows: ${seen.rows}`);
  if (!seen.worker) throw new Error("the answer was not parsed in the worker");
  if (seen.last !== "After the table.") throw new Error(`last block: ${seen.last}`);
});

test("a diagram's remote image is never fetched; a diagram over its bounds stays code", async () => {
  await openGallery();
  const label = `${witnessUrl}/diagram.png?leak=label`;
  const big = Array.from({ length: 499 }, (_, i) => `  n${i} --> n${i + 1}`).join("\n");
  await browser.execute(
    (label, big) =>
      window.__showAnswer(`\`\`\`mermaid\ngraph TD\n  A["<img src='${label}'> pictured"] --> B\n\`\`\`\n\n\`\`\`mermaid\nflowchart TD\n${big}\n\`\`\``),
    label,
    big,
  );
  await waitFor(browser, () => !!document.querySelector('[data-answer="extra"] [data-mermaid="ready"] svg'), "the small diagram");
  await sleep(1000);
  const seen = await browser.execute(() => ({
    imgs: document.querySelectorAll('[data-answer="extra"] [data-mermaid] img, [data-answer="extra"] [data-mermaid] image').length,
    pending: document.querySelectorAll('[data-answer="extra"] [data-mermaid="pending"]').length,
  }));
  if (seen.imgs !== 0) throw new Error(`${seen.imgs} images in the diagram`);
  if (seen.pending !== 1) throw new Error(`diagrams left as code: ${seen.pending}`);
  if (asked.length) throw new Error(`the page fetched ${asked.join(", ")}`);
});

// A long list and a long table streamed: each step reads the items or rows still arriving, so a
// step late in the block costs what one early in it costs; a long code block streamed keeps the
// lines it drew and adds those that came. Printed (the time of the first and the last 50 steps,
// each waited for until drawn, and the longest frame gap), never asserted; asserted is the
// outcome: the block ends as the finished one. (The table's text ends with its last line's end: while streaming, a
// row still arriving on its line is held back.)
const LONG_BLOCKS = {
  list: Array.from({ length: 600 }, (_, i) => `- **Term ${i}**: what it means, with \`code\` and a [link](https://example.org/${i}).`).join("\n"),
  table: `| n | term | code | link |\n|---|---|---|---|\n${Array.from({ length: 600 }, (_, i) => `| ${i} | **Term ${i}** | \`code\` | [link](https://example.org/${i}) |`).join("\n")}\n`,
  // paragraphs of three lines in one quotation, and the lines of one code block
  quotation: Array.from({ length: 600 }, (_, i) => (i % 4 === 3 ? ">" : `> **Term ${i}**: what it means, with \`code\` and a [link](https://example.org/${i}).`)).join("\n"),
  code: `\`\`\`python\n${Array.from({ length: 2150 }, (_, i) => `value_${i} = compute(${i}, "text")  # line ${i}`).join("\n")}\n\`\`\`\n`,
  // one list item of 300 paragraphs (2 KB a step), and code of 2,150 lines in a list's item (1 KB a step)
  "list item": `1. ${Array.from({ length: 300 }, (_, i) => `**Point ${i}**: ${"what it means, with \`code\` and a [link](https://example.org/x), said again. ".repeat(9)}`).join("\n\n   ")}\n`,
  "code in a list": `- The code:\n\n  \`\`\`python\n${Array.from({ length: 2150 }, (_, i) => `  value_${i} = compute(${i}, "text")  # line ${i}`).join("\n")}\n  \`\`\`\n`,
};
// steps of these sizes for these, 300 steps for the others
const STEP_CHARS = { "list item": 2000, "code in a list": 1000 };
for (const [kind, text] of Object.entries(LONG_BLOCKS)) {
  test(`a long ${kind} streamed is drawn step by step, ending as the finished ${kind}`, async () => {
    await openGallery();
    await browser.execute((t) => (window.__answerText = t), text);
    const steps = STEP_CHARS[kind] ? Math.ceil(text.length / STEP_CHARS[kind]) : 300;
    const took = [];
    const gaps = [];
    // (the answer asked for is the one drawn: a step asked for may not have been rendered yet)
    const drawnNow = (shown) => !!document.querySelector(`[data-answer="extra"][data-shown="${shown}"] [data-parse="current"]`) && window.__markdownIdle();
    // the longest gap between frames while it streams (printed: it depends on the machine)
    await browser.execute(() => {
      const g = (window.__streamGaps = { last: performance.now(), longest: 0, step: 0, steps: [], running: true });
      const tick = (t) => {
        g.longest = Math.max(g.longest, t - g.last);
        g.step = Math.max(g.step, t - g.last);
        g.last = t;
        if (g.running) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    for (let step = 1; step <= steps; step++) {
      const end = Math.round((text.length * step) / steps);
      const began = Date.now();
      await browser.execute((end) => window.__showAnswer(window.__answerText.slice(0, end), true), end);
      await waitFor(browser, drawnNow, "the step drawn", 120_000, `${end}s`);
      took.push(Date.now() - began);
      // the longest frame gap while this step was drawn
      gaps.push(await browser.execute(() => {
        const g = window.__streamGaps;
        const step = Math.round(g.step);
        g.step = 0;
        return step;
      }));
    }
    // (a large table finished is drawn in sections, one body each: its rows are compared)
    const drawing = () => ({
      html: document.querySelector('[data-answer="extra"] [data-slot="markdown"]').innerHTML,
      rows: [...document.querySelectorAll('[data-answer="extra"] li, [data-answer="extra"] tr')].map((e) => e.outerHTML.replace(/>\s+</g, "><")),
    });
    const longest = await browser.execute(() => Math.round(window.__streamGaps.longest));
    const streamed = await browser.execute(drawing);
    // the longest frame gap from the answer's finish until it is drawn (its gaps counted anew)
    await browser.execute(() => {
      window.__streamGaps.step = 0;
      window.__streamGaps.last = performance.now();
      window.__showAnswer(window.__answerText, false);
    });
    await waitFor(browser, drawnNow, "the finished block", undefined, `${text.length}`);
    const finishGap = await browser.execute(() => {
      const g = window.__streamGaps;
      g.running = false;
      return Math.round(Math.max(g.step, performance.now() - g.last));
    });
    const finished = {
      ...(await browser.execute(drawing)),
      ...(await browser.execute(() => ({
        units: document.querySelectorAll('[data-answer="extra"] li, [data-answer="extra"] tbody tr').length,
        blocks: document.querySelectorAll('[data-answer="extra"] ul, [data-answer="extra"] table').length,
        paragraphs: document.querySelectorAll('[data-answer="extra"] blockquote > p').length,
        quotations: document.querySelectorAll('[data-answer="extra"] blockquote').length,
        items: document.querySelectorAll('[data-answer="extra"] ol > li > p').length,
        lines: [...document.querySelectorAll('[data-answer="extra"] pre code')].map((c) => c.textContent.replace(/\n$/, "").split("\n").length),
      }))),
    };
    const sum = (a) => a.reduce((n, t) => n + t, 0);
    const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
    console.log(
      `     ${kind} of ${{ code: "2,150 lines", "list item": "300 paragraphs", "code in a list": "2,150 lines" }[kind] ?? 600} in ${steps} steps: the first 50 steps ${sum(took.slice(0, 50))} ms, the last 50 ${sum(took.slice(-50))} ms (the last step ${took[took.length - 1]} ms); longest frame gap ${longest} ms; a step's longest frame gap, median ${median(gaps.slice(0, -1))} ms, the last step's ${gaps[gaps.length - 1]} ms; the finish's ${finishGap} ms`,
    );
    const whole = {
      list: finished.units === 600 && finished.blocks === 1,
      table: finished.units === 600 && finished.blocks === 1,
      quotation: finished.paragraphs === 150 && finished.quotations === 1,
      code: finished.lines.join() === "2150",
      "list item": finished.units === 1 && finished.blocks === 0 && finished.items === 300,
      "code in a list": finished.units === 1 && finished.lines.join() === "2150",
    }[kind];
    if (!whole) throw new Error(`finished: ${JSON.stringify(finished).slice(0, 300)}`);
    const same = kind === "table" ? streamed.rows.join("\n") === finished.rows.join("\n") : streamed.html === finished.html;
    if (!same) throw new Error(`the streamed ${kind} differs from the finished one`);
  });
}

// The longest time the page's main thread was busy while a hostile answer was drawn, seen as
// the longest gap between animation frames. Printed, never asserted: it depends on the machine.
// What is asserted is the outcome: every piece ends drawn, deep nesting as plain text.
for (const [name, make] of Object.entries({ ...HOSTILE_ANSWERS, ...TABLE_ANSWERS })) {
  test(`hostile answer: ${name} is drawn without holding the page`, async () => {
    await openGallery();
    await browser.execute(() => {
      const now = performance.now();
      const tick = (t) => {
        const g = window.__gaps;
        g.longest = Math.max(g.longest, t - g.last);
        if (window.__frames) window.__frames.push({ at: Math.round(t), gap: Math.round(t - g.last), ...window.__frameWork });
        window.__frameWork = { rows: 0, nodes: 0, script: 0, layout: 0 };
        if (t - g.last > 50) g.settledSince = t;
        g.last = t;
        if (g.running) requestAnimationFrame(tick);
      };
      window.__gaps = {
        last: now,
        longest: 0,
        running: true,
        settledSince: now,
        // counts again from now: the longest gap between frames from here on
        restart() {
          this.running = true;
          this.longest = 0;
          this.last = performance.now();
          requestAnimationFrame(tick);
        },
      };
      requestAnimationFrame(tick);
    });
    // The text reaches the page first: handing a large argument over WebDriver takes the page's
    // thread too, and is not the drawing measured here. So is the app's own start-up: the
    // answer is shown once the page has drawn its frames on time for half a second (or after
    // ten seconds of trying, on a machine too busy for that).
    await browser.execute((text) => (window.__answerText = text), make());
    await browser.executeAsync((done) => {
      const began = performance.now();
      const check = () => {
        const now = performance.now();
        if (now - window.__gaps.settledSince >= 500 || now - began > 10_000) done();
        else setTimeout(check, 50);
      };
      check();
    });
    await browser.execute(() => (window.__gaps.longest = 0));
    if (process.env.ORVIK_E2E_FRAMES) await browser.execute(traceFrames);
    const began = Date.now();
    let memory = webProcessMiB();
    const memoryBefore = memory;
    const sampler = setInterval(() => (memory = Math.max(memory, webProcessMiB())), 100);
    await browser.execute(() => window.__showAnswer(window.__answerText));
    // every block is drawn in the end, however long a busy machine takes over it
    try {
      await waitFor(
        browser,
        () =>
          !!document.querySelector('[data-answer="extra"] [data-slot="message-content"][data-parse="current"]') &&
          window.__markdownIdle(),
        "every block drawn",
        900_000,
      );
    } finally {
      clearInterval(sampler);
    }
    const drawnIn = Date.now() - began;
    if (process.env.ORVIK_E2E_FRAMES) printFrames(name, await browser.execute(() => (window.__frameObserver.disconnect(), window.__frames.splice(0))));
    await sleep(300);
    // An answer of diagrams within their bounds: each is drawn (one a frame, after its pause),
    // and kept, before the answer is drawn again; printed, the longest frame gap while they are
    // (the frames counted on without a break: a diagram's layout may span the two readings).
    const diagrams = name === "20 flowcharts of 15 edges" ? 20 : 0;
    const seen = await browser.execute((diagrams) => {
      const g = window.__gaps;
      if (!diagrams) g.running = false;
      const answer = document.querySelector('[data-answer="extra"] [data-slot="markdown"]');
      return {
        // a frame still awaited counts from the last one drawn
        longest: Math.round(Math.max(g.longest, performance.now() - g.last)),
        // the container's blocks, and those of the groups set apart in a box of their own
        blocks: answer.querySelectorAll(':scope > :not([data-slot="markdown-group"]), :scope > [data-slot="markdown-group"] > *').length,
        plain: answer.querySelectorAll('[data-slot="markdown-plain"]').length,
        text: answer.textContent.length,
      };
    }, diagrams);
    const readyDiagrams = () => browser.execute(() => document.querySelectorAll('[data-answer="extra"] [data-mermaid="ready"] svg').length);
    let diagramGap = null;
    if (diagrams) {
      // (a frame still awaited counts here from the last one drawn)
      await browser.execute(() => (window.__gaps.longest = performance.now() - window.__gaps.last));
      const drawn = (n) => document.querySelectorAll('[data-answer="extra"] [data-mermaid="ready"] svg').length === n;
      await waitFor(browser, drawn, "every diagram drawn", 120_000, diagrams);
      await sleep(100);
      diagramGap = await browser.execute(() => {
        const g = window.__gaps;
        g.running = false;
        return Math.round(Math.max(g.longest, performance.now() - g.last));
      });
    }
    // The same answer drawn again from what was kept of it (as a thread opened again draws it):
    // the longest frame gap while it is put back.
    await browser.execute(() => window.__showAnswer(""));
    await waitFor(browser, () => window.__markdownIdle() && !document.querySelector('[data-answer="extra"] [data-slot="markdown"] > *'), "the answer emptied");
    await sleep(300);
    if (process.env.ORVIK_E2E_FRAMES) await browser.execute(traceFrames);
    const again = await browser.executeAsync((done) => {
      const g = window.__gaps;
      g.restart();
      window.__showAnswer(window.__answerText);
      const began = performance.now();
      const check = () => {
        if (window.__markdownIdle() && document.querySelector('[data-answer="extra"] [data-parse="current"] [data-slot="markdown"] > *')) {
          // the frame after the last drawing counts too
          requestAnimationFrame(() => requestAnimationFrame(() => {
            g.running = false;
            done({ longest: Math.round(Math.max(g.longest, performance.now() - g.last)), ms: Math.round(performance.now() - began) });
          }));
        } else setTimeout(check, 20);
      };
      check();
    });
    if (process.env.ORVIK_E2E_FRAMES) printFrames(`${name} drawn again`, await browser.execute(() => (window.__frameObserver.disconnect(), window.__frames.splice(0))));
    // every kept diagram is back, none as its code
    if (diagrams && (await readyDiagrams()) !== diagrams) throw new Error(`${await readyDiagrams()} diagrams drawn again`);
    // What the machine itself allows: the longest gap of a second with nothing to draw, and of
    // drawing the same text once more as one block of plain text (no parsing at all).
    const floor = await browser.executeAsync((done) => {
      const text = window.__answerText;
      const g = window.__gaps;
      g.restart();
      // a frame still awaited counts from the last one drawn
      const longest = () => Math.max(g.longest, performance.now() - g.last);
      setTimeout(() => {
        const idle = longest();
        g.longest = 0;
        const block = document.createElement("div");
        block.style.whiteSpace = "pre-wrap";
        block.textContent = text;
        document.querySelector('[data-answer="extra"]').after(block);
        setTimeout(() => {
          const plain = longest();
          g.running = false;
          block.remove();
          done({ idle: Math.round(idle), plain: Math.round(plain) });
        }, 1000);
      }, 1000);
    });
    if (diagrams) console.log(`     ${name}: diagrams drawn, the longest frame gap meanwhile ${diagramGap} ms`);
    console.log(
      `     ${name}: longest frame gap ${seen.longest} ms; web process at most ${memory} MiB (${memoryBefore} MiB before); ${seen.blocks} blocks, ${seen.plain} plain; all drawn after ${drawnIn} ms; drawn again ${again.longest} ms at most a frame, in ${again.ms} ms` +
        ` (on this machine now: idle ${floor.idle} ms, the same text as one plain block ${floor.plain} ms)`,
    );
    if (seen.blocks < 1 || seen.text < 1) throw new Error("nothing drawn");
    if (name.includes("deep") && seen.plain < 1) throw new Error("deep nesting was parsed whole");
    // many small containers are within the bounds: drawn as Markdown, never as their source
    if (/quotations|sub-list/.test(name) && seen.plain > 0) throw new Error(`${seen.plain} regions shown plain`);
    if (name === "a table of 64 columns and 2,000 rows") {
      // a table at its bounds is drawn as a table of every row, its columns one below the other in
      // each of its sections
      const rows = await browser.execute(() => {
        const frame = document.querySelector('[data-answer="extra"] table')?.parentElement;
        const rows = frame ? [...frame.querySelectorAll("tbody tr")] : [];
        rows[40]?.scrollIntoView({ block: "center" });
        const lefts = (row) => [...row.cells].map((c) => Math.round(c.getBoundingClientRect().left)).join();
        const head = frame?.querySelector("thead tr");
        const aligned = !!head && rows.every((r, i) => i % 97 || lefts(r) === lefts(head));
        return { count: rows.length, aligned };
      });
      if (rows.count !== 2000) throw new Error(`${rows.count} rows of the table drawn`);
      if (!rows.aligned) throw new Error("its sections' columns are not aligned");
      await sleep(300);
      screenshot("markdown-large-table");
      // The table in a thread, left for another thread and for an empty chat: the longest frame
      // gap from the switch until the page is idle again, the table gone.
      const left = [];
      // the web process's memory meanwhile, and once the table is left
      let inThread = webProcessMiB();
      const threadSampler = setInterval(() => (inThread = Math.max(inThread, webProcessMiB())), 100);
      await browser.execute(() => window.__showAnswer(""));
      await waitFor(browser, () => window.__markdownIdle() && !document.querySelector('[data-answer="extra"] table'), "the answer emptied");
      for (const other of ["Another thread's answer.", null]) {
        await browser.execute(() => window.__showThread("t-table", window.__answerText));
        await waitFor(
          browser,
          () => window.__markdownIdle() && document.querySelectorAll('[data-testid="markdown-thread"] tbody tr').length === 2000,
          "the table drawn in a thread",
          900_000,
        );
        await sleep(300);
        const gap = await browser.executeAsync((other, done) => {
          const g = window.__gaps;
          g.restart();
          const began = performance.now();
          if (other === null) window.__showThread(null);
          else window.__showThread("t-other", other);
          const view = () => document.querySelector('[data-testid="markdown-thread"]');
          const check = () => {
            const shown = other === null || !!view()?.querySelector('[data-message-id="t-other-a"] [data-parse="current"]');
            if (window.__markdownIdle() && shown && !view()?.querySelector("table")) {
              requestAnimationFrame(() => requestAnimationFrame(() => {
                g.running = false;
                done({ longest: Math.round(Math.max(g.longest, performance.now() - g.last)), ms: Math.round(performance.now() - began) });
              }));
            } else setTimeout(check, 20);
          };
          check();
        }, other);
        left.push(`${gap.longest} ms at most a frame, gone in ${gap.ms} ms, for ${other === null ? "an empty chat" : "another thread"}`);
      }
      clearInterval(threadSampler);
      await sleep(2000);
      console.log(`     ${name}: left ${left.join("; ")}; web process at most ${inThread} MiB meanwhile, ${webProcessMiB()} MiB 2 s after`);
    }
    if (name === "5,000 short paragraphs") {
      // Where the answer's blocks go on in a box of their own: the paragraphs read on in order,
      // spaced as before.
      const order = await browser.execute(() => {
        const ps = [...document.querySelectorAll('[data-answer="extra"] [data-slot="markdown"] p')];
        ps[1998].scrollIntoView({ block: "center" });
        return ps.every((p, i) => p.textContent === `Paragraph ${i}.`) ? ps.length : -1;
      });
      if (order !== 5000) throw new Error(`the paragraphs do not read in order (${order})`);
      await sleep(300);
      screenshot("markdown-long-answer");
    }
  });
}

// ORVIK_E2E_ONLY=<pattern> runs only the tests whose names match it (while working on one)
const only = process.env.ORVIK_E2E_ONLY ? new RegExp(process.env.ORVIK_E2E_ONLY) : null;
await runTests("e2e-markdown", only ? tests.filter((t) => only.test(t.name)) : tests, {
  start: async () => (browser = await openSession()),
  stop: () => endSession(browser),
  failShot: "markdown-fail",
  finish: () => witness.close(),
});
