// The demo box's chat in the real app. Started by demo-chat.sh.
import { existsSync, lstatSync, readFileSync, readdirSync, symlinkSync } from "node:fs";
import path from "node:path";
import {
  call,
  endSession,
  LONG_WAIT_MS,
  openSession,
  present as presentIn,
  runTests,
  screenshot,
  signInWithSidebar,
  sleep,
  textShown as textShownIn,
  waitFor,
} from "./lib.mjs";

const box = new URL(process.env.ORVIK_E2E_BOX);
const downloads = process.env.ORVIK_E2E_DOWNLOADS;
const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

const present = (selector, timeout) => presentIn(browser, selector, timeout);
const textShown = (text, timeout) => textShownIn(browser, text, timeout);

test("a question with search streams a whole answer and titles its thread", async () => {
  await signInWithSidebar(browser, box, "ann@example.com", "orvik-demo-1");
  await present('[data-slot="chat-page"]');
  await waitFor(browser, () => !document.querySelector('[data-slot="composer-model"]')?.disabled, "the model list");
  await browser.$('[data-slot="composer-search"]').click();
  const input = await browser.$('[data-slot="composer-input"]');
  await input.waitForEnabled({ timeout: LONG_WAIT_MS });
  await input.setValue("How fast are answers on the box? Export the figures as CSV.");
  await browser.keys("Enter");
  await textShown("Key figures", 30000);
  screenshot("demo-chat-streaming");
  await waitFor(browser, () => !document.querySelector('[data-slot="composer-stop"]'), "the answer's end", 90000);
  await sleep(500);
  // Every part of the answer arrived (its text, including pieces scrolled out of view, which are not laid out).
  const text = await browser.execute(() => document.querySelector('[data-slot="message-list"]')?.textContent ?? document.body.textContent);
  for (const part of ["You asked:", "Key figures", "Throughput", "answer_time", "Would you like the figures"])
    if (!text.includes(part)) throw new Error(`the answer lacks "${part}"`);
  await textShown("How fast are answers on the box", 15000);
  screenshot("demo-chat-answer");

  // The file the answer exported: saved into the Downloads folder (through its link when the
  // answer shows one as a button), under its own name.
  const button = await browser.$("button*=answer-times.csv");
  if (await button.isExisting()) {
    await button.scrollIntoView({ block: "center" });
    await button.click();
  } else {
    const list = await call(browser, "chat_uploads_list");
    const file = list.ok && list.value.data.find((u) => u.filename === "answer-times.csv" && u.source === "export");
    if (!file) throw new Error(`no exported file: ${JSON.stringify(list)}`);
    const saved = await call(browser, "chat_uploads_save", { id: file.id });
    if (!saved.ok || saved.value !== `${downloads}/answer-times.csv`) throw new Error(`save: ${JSON.stringify(saved)}`);
  }
  for (const start = Date.now(); !existsSync(`${downloads}/answer-times.csv`) && Date.now() - start < LONG_WAIT_MS; ) await sleep(100);
  if (!existsSync(`${downloads}/answer-times.csv`)) throw new Error("answer-times.csv was not saved");
});

test("\"New chat\" hands the keys to the composer, from a thread and from an empty chat", async () => {
  // Signed in by the test before, its thread open.
  const composerText = () => browser.execute(() => document.querySelector('[data-slot="composer-input"]')?.value ?? null);
  const type = async (text) => {
    for (const ch of text) await browser.keys(ch);
  };
  await browser.$('a[href="/chat"]').click();
  await present('[data-slot="start-incognito"]'); // the empty chat
  await type("Next");
  if ((await composerText()) !== "Next") throw new Error(`after New chat from a thread: ${JSON.stringify(await composerText())}`);
  await browser.$('a[href="/chat"]').click();
  await type(" one");
  if ((await composerText()) !== "Next one") throw new Error(`after New chat again: ${JSON.stringify(await composerText())}`);
  await browser.keys(["Control", "a"]);
  await browser.keys("Backspace");
});

test("the Files page shows the account's files with the quota and badges, saves one and deletes one", async () => {
  // Signed in by the test before, with the answer's exported file beside the demo account's own.
  await browser.$('a[href="/files"]').click();
  await present('[data-page="Files"]');
  await waitFor(browser, () => document.querySelectorAll('[data-slot="file-row"]').length >= 5, "the file list", 15000);
  const rows = await browser.execute(() =>
    Object.fromEntries(
      [...document.querySelectorAll('[data-slot="file-row"]')].map((row) => [
        row.querySelector(".truncate")?.textContent ?? "",
        [...row.querySelectorAll('[data-slot="badge"]')].map((b) => b.textContent),
      ]),
    ),
  );
  const expected = {
    "answer-times.csv": ["Exported"],
    "box-setup-checklist.md": [],
    "household-budget-2026.csv": [],
    "whiteboard-holiday-plan.pdf": ["failed: no text layer"],
    "voice-memo-groceries.wav": [], // audio: its "skipped" status is not a badge
  };
  for (const [name, badges] of Object.entries(expected))
    if (JSON.stringify(rows[name]) !== JSON.stringify(badges))
      throw new Error(`${name}: badges ${JSON.stringify(rows[name])}, expected ${JSON.stringify(badges)}`);
  const quota = async () => browser.execute(() => document.querySelector('[data-slot="files-quota"]')?.innerText ?? "");
  const before = await quota();
  if (!/^[\d.]+ KB of 50\.0 MB used\s+Per-file limit: 10\.0 MB$/.test(before.trim()))
    throw new Error(`quota line: ${JSON.stringify(before)}`);
  await present('[role="progressbar"][aria-label$="% of quota used"]');
  screenshot("demo-files");

  await browser.$('button[aria-label="Download household-budget-2026.csv"]').click();
  const saved = `${downloads}/household-budget-2026.csv`;
  for (const start = Date.now(); !existsSync(saved) && Date.now() - start < LONG_WAIT_MS; ) await sleep(100);
  if (!existsSync(saved) || !readFileSync(saved, "utf8").startsWith("month,groceries,energy"))
    throw new Error("household-budget-2026.csv was not saved whole");
  if (await browser.$('[data-slot="files-error"]').isExisting()) throw new Error("the download showed an error");

  await browser.$('button[aria-label="Delete voice-memo-groceries.wav"]').click();
  await waitFor(browser, () => ![...document.querySelectorAll('[data-slot="file-row"]')].some((r) => r.textContent.includes("voice-memo-groceries.wav")), "the deleted row gone", 15000);
  const after = await quota();
  if (parseFloat(after) >= parseFloat(before)) throw new Error(`the quota did not shrink: ${before} → ${after}`);
  const list = await call(browser, "chat_uploads_list");
  if (!list.ok || list.value.data.some((u) => u.filename === "voice-memo-groceries.wav")) throw new Error(`the box still lists the deleted file: ${JSON.stringify(list)}`);
  screenshot("demo-files-after-delete");
});

// Waits for a file to appear, as long as the slowest machine may need.
async function savedFile(file) {
  for (let i = 0; i < 300 && !existsSync(file); i++) await sleep(100);
  if (!existsSync(file)) throw new Error(`${path.basename(file)} was not saved; Downloads holds ${readdirSync(downloads)}`);
  return readFileSync(file, "utf8");
}

test("a chat's export is saved into Downloads: a free name, never replacing a file or writing through a link", async () => {
  // Signed in by the tests before.
  const created = await call(browser, "chat_create_thread", { name: "Trip notes" });
  if (!created.ok) throw new Error(`thread: ${JSON.stringify(created)}`);
  const id = created.value.data?.id ?? created.value.id;
  // The export's own name is taken by a link pointing out of the folder.
  const outside = path.join(path.dirname(downloads), "outside.md");
  symlinkSync(outside, `${downloads}/Trip-notes.md`);

  await browser.url("app://localhost/__e2e/export?e2e=1");
  await present("#e2e-export");
  await browser.$("#e2e-thread").setValue(id);
  const exportOnce = async (runs) => {
    await browser.$("#e2e-export").click();
    await waitFor(browser, (n) => document.querySelector("#e2e-export-runs")?.textContent === String(n), "the export", 30000, runs);
    const error = await browser.$("#e2e-result").getText();
    if (error) throw new Error(`the export failed: ${error}`);
  };
  await exportOnce(1);
  if ((await savedFile(`${downloads}/Trip-notes (1).md`)) !== "# Trip notes\n\n") throw new Error("the export's text differs");
  if (existsSync(outside)) throw new Error("the export was written through the link");
  if (!lstatSync(`${downloads}/Trip-notes.md`).isSymbolicLink()) throw new Error("the link was replaced");
  await exportOnce(2);
  await savedFile(`${downloads}/Trip-notes (2).md`);

  // A download the page did not make itself saves nothing; a data: address the page offers does.
  await browser.execute((boxUrl) => {
    for (const [href, name] of [
      [`${boxUrl}/v1/models`, "from-the-box.json"],
      ["data:text/plain,hello", "note.txt"],
    ]) {
      const a = document.createElement("a");
      a.href = href;
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
    }
  }, box.origin);
  if ((await savedFile(`${downloads}/note.txt`)) !== "hello") throw new Error("note.txt differs");
  if (existsSync(`${downloads}/from-the-box.json`)) throw new Error("a download from the box was saved");
});

await runTests("e2e-demo-chat", tests, {
  start: async () => (browser = await openSession()),
  stop: () => endSession(browser),
  failShot: "demo-chat-fail",
});
