// Answers rendered as Markdown and the Files page, in Chromium with the fake bridge.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { BOX, GRANT, callsOf, openPage, pageEnvironment, shot } from "./harness.mjs";

const env = pageEnvironment();

/** The addresses of every script and style the page has loaded so far. */
const loaded = (page) => page.evaluate(() => performance.getEntriesByType("resource").map((e) => e.name));

const UPLOADS = {
  data: [
    {
      id: "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
      filename: "euler-table.csv",
      mime: "text/csv",
      size_bytes: 2_150,
      created_at: "2026-03-02T14:05:00Z",
      extraction_status: "ok",
      source: "export",
    },
    {
      id: "aaaaaaaa-9999-4999-8999-999999999999",
      filename: "notes.txt",
      mime: "text/plain",
      size_bytes: 812,
      created_at: "2026-03-01T09:30:00Z",
      extraction_status: "ok",
      source: null,
    },
    {
      id: "bbbbbbbb-9999-4999-8999-999999999999",
      filename: "scanned-contract.pdf",
      mime: "application/pdf",
      size_bytes: 4_404_019,
      created_at: "2026-02-27T17:45:00Z",
      extraction_status: "failed",
      source: null,
    },
    {
      id: "cccccccc-9999-4999-8999-999999999999",
      filename: "meeting-recording.m4a",
      mime: "audio/mp4",
      size_bytes: 18_874_368,
      created_at: "2026-02-20T11:00:00Z",
      extraction_status: "unsupported",
      source: null,
    },
  ],
  quota: { used_bytes: 23_283_712, quota_bytes: 1_073_741_824, max_upload_bytes: 26_214_400 },
};

const gallery = {
  chat_uploads_list: [{ value: UPLOADS }],
  chat_uploads_save: [{ value: "/home/ann/Downloads/euler-table.csv" }],
};

async function openGallery(colorScheme) {
  const opened = await openPage(env, gallery, { path: "/__e2e/markdown?e2e=1", colorScheme, viewport: { width: 900, height: 1300 } });
  await opened.page.getByTestId("markdown-gallery").waitFor();
  return opened;
}

describe("Markdown answers", () => {
  for (const scheme of ["light", "dark"]) {
    it(`mathematics, code, diagrams, citations and file links (${scheme})`, async () => {
      const { page, context, errors } = await openGallery(scheme);
      await context.grantPermissions(["clipboard-read", "clipboard-write"]);

      // KaTeX: one display formula, inline ones, typeset in KaTeX's own fonts (the answers' blocks
      // are parsed and drawn over the next frames, in no set order between the answers)
      await page.waitForFunction(() => window.__markdownIdle?.() && document.querySelectorAll(".katex").length >= 4, null, { timeout: 120_000 });
      assert.equal(await page.locator(".katex-display").count(), 1);
      assert.ok((await page.locator(".katex").count()) >= 4);
      await page.waitForFunction(() => document.fonts.status === "loaded");
      assert.ok(await page.evaluate(() => document.fonts.check('16px "KaTeX_Main"')));

      await page.locator('[data-mermaid="ready"] svg').waitFor();
      await shot(page, `markdown-${scheme}`);

      // highlighted code with its label and copy button
      const python = page.locator('[data-slot="code-block"]').filter({ hasText: "import cmath" });
      assert.equal(await python.locator('[data-slot="code-language"]').textContent(), "Python");
      assert.ok((await python.locator(".hljs-keyword").count()) >= 2);
      assert.match(await python.locator(".hljs-comment").first().textContent(), /\[1\] stays literal/);
      const copy = python.getByRole("button", { name: "Copy code" });
      assert.equal(await copy.evaluate((e) => getComputedStyle(e).color), "rgba(0, 0, 0, 0)", "hidden until the pointer is over the block");
      await python.hover();
      await page.waitForFunction((e) => getComputedStyle(e).color !== "rgba(0, 0, 0, 0)", await copy.elementHandle());
      await copy.click();
      await python.locator("[data-copied]").waitFor();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.ok(copied.startsWith("import cmath\n") && copied.endsWith("< 1e-12)"), JSON.stringify(copied));

      // Mermaid: drawn after its pause; the broken one stays code
      await page.locator('[data-mermaid="ready"] svg').waitFor();
      assert.ok((await loaded(page)).some((u) => /mermaid\.core/.test(u)), "the diagram library is loaded on use");
      assert.match(await page.locator('[data-mermaid="ready"]').textContent(), /Power series/);
      await page.waitForTimeout(500);
      assert.equal(await page.locator('[data-mermaid="ready"]').count(), 1);
      const broken = page.locator('[data-mermaid="pending"]');
      assert.equal(await broken.count(), 1);
      assert.match(await broken.locator("code").textContent(), /A -->/);
      assert.equal(await page.locator('[id^="dorvik-mmd-"], body > svg[id^="orvik-mmd-"]').count(), 0, "no error drawing left behind");

      // citations: pills with site names; a non-web source has no address; unknown markers stay
      const chips = page.locator('[data-slot="citation-chip"]');
      assert.deepEqual(await chips.allTextContents(), ["example", "mathnotes", "Not a web page"]);
      assert.equal(await chips.nth(2).getAttribute("href"), null);
      assert.match(await page.locator('[data-answer="0"]').textContent(), /stays: \[7\]/);

      // file links: buttons named after the stored files; data removed with the notice
      assert.deepEqual(await page.locator('[data-slot="upload-link"]').allTextContents(), ["euler-table.csv", "notes.txt"]);
      assert.match(await page.locator('[data-answer="3"]').textContent(), /The file was not saved\. Ask for it again\./);
      assert.equal(await page.locator('[data-answer="3"] img').count(), 0);
      // only web links are followed
      assert.equal(await page.locator('[data-answer="3"] a').count(), 1);
      assert.equal(await page.locator('[data-answer="3"] a').getAttribute("href"), "https://en.example.org/wiki/Pi");


      // the card of a citation on hover, closed by a scroll of the answers
      await page.setViewportSize({ width: 900, height: 700 });
      await chips.first().hover();
      const card = page.getByRole("tooltip");
      await card.waitFor();
      assert.match(await card.textContent(), /example1Euler's identity – Example Encyclopedia/i);
      await shot(page, `citation-card-${scheme}`);
      await page.mouse.move(450, 700);
      await page.mouse.wheel(0, 200);
      await card.waitFor({ state: "detached" });

      // saving a file from a link
      await page.locator('[data-slot="upload-link"]').first().click();
      await page.getByText("Saved to Downloads").waitFor();
      assert.deepEqual((await callsOf(page, "chat_uploads_save")).map((c) => c.args), [{ id: UPLOADS.data[0].id }]);

      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

const signedIn = {
  auth_ensure_fresh: [{ value: GRANT }],
  box_current: [{ value: BOX }],
  totp_enroll: [{ error: { code: "bad_request", message: "Two-factor is already on" } }],
};

describe("Files page", () => {
  for (const scheme of ["light", "dark"]) {
    it(`lists the files with the quota and badges (${scheme})`, async () => {
      const { page, context, errors } = await openPage(env, { ...signedIn, chat_uploads_list: [{ value: UPLOADS }] }, {
        path: "/files",
        colorScheme: scheme,
      });
      await page.locator('[data-slot="file-row"]').first().waitFor();
      await page.waitForFunction(() => document.fonts.status === "loaded");
      assert.equal(await page.locator('[data-slot="file-row"]').count(), 4);
      assert.equal(await page.getByText("22.2 MB of 1.00 GB used").count(), 1);
      assert.equal(await page.getByText("Per-file limit: 25.0 MB").count(), 1);
      assert.equal(await page.getByRole("progressbar", { name: "2% of quota used" }).count(), 1);
      assert.equal(await page.getByText("Exported").count(), 1);
      assert.equal(await page.getByText("failed", { exact: true }).count(), 1);
      assert.equal(await page.getByText("unsupported", { exact: true }).count(), 0);
      await shot(page, `files-${scheme}`);
      assert.ok(!(await loaded(page)).some((u) => /mermaid/.test(u)), "no diagram library without a diagram");
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("in the smallest window a badge stays on one line and moves under a name it would squeeze", async () => {
    const long = { ...UPLOADS.data[2], filename: "whiteboard-holiday-plan.pdf", extraction_status: "failed: no text layer" };
    const list = { ...UPLOADS, data: [UPLOADS.data[0], long] };
    const { page, context, errors } = await openPage(env, { ...signedIn, chat_uploads_list: [{ value: list }] }, {
      path: "/files",
      viewport: { width: 420, height: 640 },
    });
    await page.locator('[data-slot="file-row"]').first().waitFor();
    await page.waitForFunction(() => document.fonts.status === "loaded");
    const heights = await page.locator('[data-slot="file-row"] [data-slot="badge"]').evaluateAll((badges) =>
      badges.map((b) => [b.textContent, b.getBoundingClientRect().height]),
    );
    assert.equal(heights.length, 2);
    for (const [text, height] of heights) assert.ok(height < 30, `the badge "${text}" is ${height} px high`);
    const name = await page.getByText("whiteboard-holiday-plan.pdf").evaluate((e) => e.getBoundingClientRect().width);
    assert.ok(name > 100, `the file name is ${name} px wide`);
    await shot(page, "files-narrow-light");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("shows the empty state", async () => {
    const { page, context } = await openPage(env, { ...signedIn, chat_uploads_list: [{ value: { data: [], quota: null } }] }, {
      path: "/files",
    });
    await page.getByText("No files yet").waitFor();
    await shot(page, "files-empty-light");
    await context.close();
  });
});
