#!/usr/bin/env node
// Runs one of the page's test suites and ends with one summary line:
//   node scripts/test-summary.mjs vitest   unit tests (Vitest)        -> "web: N passed, N failed"
//   node scripts/test-summary.mjs e2e      whole-page tests (node:test + Playwright, against dist/)
//                                          -> "screens: N passed, N failed"
//   node scripts/test-summary.mjs lint     ESLint over the page, one check -> "lint: 1 passed, 0 failed"
// Extra arguments filter: Vitest file filters, or parts of e2e file names.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const mode = process.argv[2];
const extra = process.argv.slice(3);

function summary(label, passed, failed) {
  console.log(`${label}: ${passed} passed, ${failed} failed`);
}

async function runVitest() {
  const tmp = path.join(web, "node_modules/.tmp");
  mkdirSync(tmp, { recursive: true });
  const out = path.join(tmp, "vitest-result.json");
  rmSync(out, { force: true });
  const bin = path.join(web, "node_modules/vitest/vitest.mjs");
  const res = spawnSync(
    process.execPath,
    [bin, "run", "--reporter=default", "--reporter=json", `--outputFile.json=${out}`, ...extra],
    { cwd: web, stdio: "inherit" },
  );
  let passed = 0;
  let failed = 0;
  if (existsSync(out)) {
    const r = JSON.parse(readFileSync(out, "utf8"));
    passed = r.numPassedTests ?? 0;
    // a file that fails to load has no test results of its own: count it once
    const brokenFiles = (r.testResults ?? []).filter(
      (f) => f.status === "failed" && (f.assertionResults ?? []).length === 0,
    ).length;
    failed = (r.numFailedTests ?? 0) + brokenFiles;
  } else {
    failed = 1;
  }
  const code = res.status !== 0 || failed > 0 ? 1 : 0;
  if (code && failed === 0) failed = 1;
  summary("web", passed, failed);
  return code;
}

async function runE2e() {
  const { run } = await import("node:test");
  const { spec } = await import("node:test/reporters");
  const dir = path.join(web, "tests/e2e");
  const files = readdirSync(dir)
    .filter((f) => f.endsWith(".test.mjs"))
    .filter((f) => extra.length === 0 || extra.some((x) => f.includes(x)))
    .map((f) => path.join(dir, f));
  if (!existsSync(path.join(web, "dist/index.html"))) {
    console.error("web/dist is missing: run `npm run build` first");
    summary("screens", 0, 1);
    return 1;
  }
  let passed = 0;
  let failed = 0;
  // A limit per file only for a file that hangs: far beyond what a busy machine takes.
  const stream = run({ files, concurrency: 1, timeout: 30 * 60_000 });
  stream.on("test:pass", (d) => {
    if (d.details?.type !== "suite" && d.nesting > 0) passed++;
  });
  stream.on("test:fail", (d) => {
    if (d.details?.type !== "suite" && (d.nesting > 0 || d.details?.error?.failureType !== "subtestsFailed")) failed++;
  });
  await new Promise((resolve) => {
    stream.compose(spec).on("data", (chunk) => process.stdout.write(chunk)).on("end", resolve);
  });
  if (passed === 0 && failed === 0) failed = 1;
  summary("screens", passed, failed);
  return failed > 0 ? 1 : 0;
}

async function runLint() {
  const { ESLint } = await import("eslint");
  const eslint = new ESLint({ cwd: web });
  const results = await eslint.lintFiles(extra.length ? extra : ["."]);
  const formatter = await eslint.loadFormatter("stylish");
  const text = await formatter.format(results);
  if (text) console.log(text);
  // A warning fails its file as an error does: the page is kept free of both.
  const failed = results.filter((r) => r.errorCount + r.warningCount > 0).length;
  console.log(`linted ${results.length} files, ${failed} with problems`);
  summary("lint", failed ? 0 : 1, failed ? 1 : 0);
  return failed > 0 ? 1 : 0;
}

const runners = { vitest: runVitest, e2e: runE2e, lint: runLint };
const code = runners[mode] ? await runners[mode]() : 2;
if (code === 2) console.error("usage: test-summary.mjs vitest|e2e|lint [filters]");
process.exit(code);
