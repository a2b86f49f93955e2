// @vitest-environment node
// The page's type check against the generated reply records: a record that changes on the
// native side (the generated file regenerated) while the page still reads the old shape fails
// the check in the page's files that read it.
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const generated = path.join(web, "shell/commands.gen.ts");

let last: ts.Program | undefined;

/** The page's type errors, file by file, with the generated file's text changed by `edit`. */
function typeErrors(edit: (text: string) => string): Map<string, string[]> {
  const config = ts.getParsedCommandLineOfConfigFile(path.join(web, "tsconfig.json"), {}, {
    ...ts.sys,
    onUnRecoverableConfigFileDiagnostic: (d) => {
      throw new Error(ts.flattenDiagnosticMessageText(d.messageText, "\n"));
    },
  })!;
  const options = { ...config.options, incremental: false, tsBuildInfoFile: undefined };
  const host = ts.createCompilerHost(options);
  const readFile = host.readFile;
  host.readFile = (file) => {
    const text = readFile(file);
    return text !== undefined && path.resolve(file) === generated ? edit(text) : text;
  };
  // The files the edit leaves alone are taken over from the last check, not read again.
  const program = ts.createProgram({ rootNames: config.fileNames, options, host, oldProgram: last });
  last = program;
  const errors = new Map<string, string[]>();
  for (const d of ts.getPreEmitDiagnostics(program)) {
    const file = d.file ? path.relative(web, d.file.fileName) : "(options)";
    errors.set(file, [...(errors.get(file) ?? []), ts.flattenDiagnosticMessageText(d.messageText, "\n")]);
  }
  return errors;
}

/** Replaces one member line of one generated interface. */
function changeMember(record: string, from: string, to: string) {
  return (text: string) => {
    const start = text.indexOf(`export interface ${record} {\n`);
    const end = text.indexOf("\n}\n", start);
    expect(start).toBeGreaterThanOrEqual(0);
    const body = text.slice(start, end);
    expect(body).toContain(`  ${from};`);
    return text.slice(0, start) + body.replace(`  ${from};`, `  ${to};`) + text.slice(end);
  };
}

/** Replaces one member of one generated stream's event union. */
function changeEvent(stream: string, from: string, to: string) {
  return (text: string) => {
    const start = text.indexOf(`export type ${stream} =\n`);
    const end = text.indexOf(";\n", start);
    expect(start).toBeGreaterThanOrEqual(0);
    const body = text.slice(start, end);
    expect(body).toContain(`| ${from}`);
    return text.slice(0, start) + body.replace(`| ${from}`, `| ${to}`) + text.slice(end);
  };
}

describe("generated reply types", () => {
  it("a renamed field fails the check exactly where the page reads it", () => {
    const errors = typeErrors(changeMember("ApiKeyView", "prefix: string", "key_prefix: string"));
    // The pages that read the field fail, and the recorded replies of the native test no
    // longer fit; every error is about the field (the page checks clean as it is).
    expect([...errors.keys()]).toEqual(
      expect.arrayContaining(["console/api-keys-page.tsx", "console/dashboard-page.tsx", "tests/unit/manifest.test.ts"]),
    );
    for (const [file, messages] of errors)
      for (const m of messages) expect(`${file}: ${m}`).toMatch(/prefix/);
    expect(errors.get("console/api-keys-page.tsx")!.join("\n")).toContain("'prefix' does not exist");
  }, 600_000);

  it("a changed stream event fails the check in the consumer of that stream", () => {
    const edits = [
      changeEvent("IncognitoStreamEvent", '{ type: "stream"; content: string }', '{ type: "stream"; text: string }'),
      changeEvent("PlaygroundStreamEvent", '{ type: "reasoning"; reasoning_content: string }', '{ type: "reasoning"; reasoning: string }'),
      changeEvent(
        "ChatStreamEvent",
        '{ type: "tool_start"; content_offset?: unknown; message_id?: unknown; tool_call_id?: unknown; tool_name?: unknown }',
        '{ type: "tool_start"; content_offset?: unknown; message_id?: unknown; tool_call_id?: unknown; name?: unknown }',
      ),
    ];
    const errors = typeErrors((text) => edits.reduce((t, edit) => edit(t), text));
    expect(errors.get("chat/incognito.ts")!.join("\n")).toContain("'content' does not exist");
    expect(errors.get("console/playground-page.tsx")!.join("\n")).toContain("'reasoning_content' does not exist");
    expect(errors.get("chat/messages.ts")!.join("\n")).toContain("'tool_name' does not exist");
    for (const [file, messages] of errors)
      for (const m of messages) expect(`${file}: ${m}`).toMatch(/content|reasoning|tool_name/);
  }, 600_000);
});
