// @vitest-environment node
// The lint configuration holds the page's layout: these imports, written into the folders
// named, must fail or pass as the table says.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { describe, expect, it } from "vitest";
import { features, layoutZones } from "../../eslint.config.js";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
// Text linted under a file name that does not exist: the cycle rule needs real files (it has
// its own case below) and is left out here.
const eslint = new ESLint({ cwd: web, overrideConfig: { rules: { "import/no-cycle": "off" } } });

async function layoutErrors(file: string, source: string): Promise<string[]> {
  const [result] = await eslint.lintText(`${source}\nexport const probe = used;\n`, {
    filePath: path.join(web, file),
  });
  return result.messages.filter((m) => m.ruleId?.startsWith("import/")).map((m) => m.ruleId!);
}

describe("lint layout rules", () => {
  it.each([
    // file, import, fails
    ["shell/probe.ts", 'import { getCurrentBox as used } from "../box/api";', true],
    ["shell/probe.ts", 'import { useAuth as used } from "@/session/auth-provider";', true],
    ["shell/ui/probe.ts", 'import { RootGate as used } from "../../app/gate";', true],
    ["shell/probe.ts", 'import { invokeCommand as used } from "./command";', false],
    ["box/probe.ts", 'import { SignInPage as used } from "../session/screens";', true],
    ["box/probe.ts", 'import { RootGate as used } from "../app/gate";', true],
    // The features' order: box, session, chat, console from the bottom up; skills beside chat.
    ["box/probe.ts", 'import { useAuth as used } from "../session/auth-provider";', true],
    ["box/probe.ts", 'import { sessionKeys as used } from "@/session/api";', true],
    ["session/probe.ts", 'import { getCurrentBox as used } from "../box/api";', false],
    ["session/probe.ts", 'import { BoxConnectStep as used } from "../box/connect-step";', true],
    ["session/probe.ts", 'import { getUsage as used } from "../console/api";', true],
    ["session/probe.ts", 'import { listModels as used } from "../chat/api";', true],
    ["chat/probe.ts", 'import { useAuth as used } from "../session/auth-provider";', false],
    ["chat/probe.ts", 'import { getUsage as used } from "../console/api";', true],
    ["chat/probe.ts", 'import { listSkills as used } from "../skills/api";', true],
    ["skills/probe.ts", 'import { listModels as used } from "../chat/api";', true],
    ["skills/probe.ts", 'import { getCurrentBox as used } from "../box/api";', false],
    ["console/probe.ts", 'import { listModels as used } from "../chat/api";', false],
    ["console/probe.ts", 'import { ChatPage as used } from "../chat/chat-page";', true],
    ["console/probe.ts", 'import { listSkills as used } from "../skills/api";', true],
    ["console/probe.ts", 'import { Button as used } from "../shell/ui";', false],
    ["app/probe.ts", 'import { BoxConnectStep as used } from "../box/connect-step";', false],
  ])("%s: %s -> fails %s", async (file, source, fails) => {
    const errors = await layoutErrors(file, source);
    expect(errors).toEqual(fails ? ["import/no-restricted-paths"] : []);
  }, 30_000);

  it.each([
    ["app/probe.ts", 'useQuery({ queryKey: ["box", "current"], queryFn: () => null });', 1],
    ["app/probe.ts", 'client.setQueryData(["box", "current"], null);', 1],
    ["app/probe.ts", "client.setQueryData(boxKeys.current, null);", 0],
    ["box/api.ts", 'useQuery({ queryKey: ["box", "current"], queryFn: () => null });', 0],
    // the classes that space or divide by a rule matching any element by its place
    ["chat/probe.tsx", 'const classes = "flex divide-y rounded";', 1],
    ["console/probe.tsx", "const classes = `mb-2 sm:space-y-1 ${classes}`;", 1],
    ["chat/probe.tsx", 'const classes = "[&>*+*]:border-t gap-1 space-between";', 0],
  ])("%s: %s -> %i restricted", async (file, source, count) => {
    const declared = "declare const useQuery: any, client: any, boxKeys: any;\nconst used = 0;\n";
    const [result] = await eslint.lintText(`${declared}${source}\nexport const probe = used;\n`, {
      filePath: path.join(web, file),
    });
    expect(result.messages.filter((m) => m.ruleId === "no-restricted-syntax")).toHaveLength(count);
  }, 30_000);

  it.each([
    ["a folder below that lists one above it", { ...features, box: { below: ["console"], offers: [] } }, "features.box points up: console"],
    ["a folder that lists itself", { ...features, skills: { below: ["skills"], offers: [] } }, "features.skills points up: skills"],
    ["an unknown folder", { ...features, chat: { below: ["files"], offers: [] } }, "features.chat names an unknown folder: files"],
  ])("the feature table is refused with %s", (_name, table, message) => {
    expect(() => layoutZones(table)).toThrow(message);
    expect(() => layoutZones(features)).not.toThrow();
  });

  it.each([
    // file, fails: a folder the feature table does not list escapes the import rules, so it fails
    ["files/probe.ts", true],
    ["files/deep/probe.tsx", true],
    ["chat/probe.ts", false],
    ["shell/ui/probe.ts", false],
    ["app/probe.ts", false],
  ])("%s in an unlisted folder fails: %s", async (file, fails) => {
    const [result] = await eslint.lintText('import { useAuth } from "../session/auth-provider";\nexport const probe = useAuth;\n', {
      filePath: path.join(web, file),
    });
    const unlisted = result.messages.filter((m) => m.message.includes("is not in the page's layout"));
    expect(unlisted).toHaveLength(fails ? 1 : 0);
  }, 30_000);

  it("the floor calls no command by name: the feature that owns a command passes it in", () => {
    const shell = path.join(web, "shell");
    const files = fs
      .readdirSync(shell, { recursive: true, encoding: "utf8" })
      .filter((f) => /\.tsx?$/.test(f) && !f.endsWith(".gen.ts"));
    const named = files.flatMap((f) =>
      [...fs.readFileSync(path.join(shell, f), "utf8").matchAll(/invokeCommand\(\s*["'`]([a-z0-9_]+)/g)].map(
        (m) => `${f}: ${m[1]}`,
      ),
    );
    expect(files.length).toBeGreaterThan(5);
    expect(named).toEqual([]);
  });

  it("an import cycle fails", async () => {
    const strict = new ESLint({ cwd: web, ignore: false });
    const results = await strict.lintFiles(["tests/lint-fixtures/cycle/a.ts"]);
    expect(results[0].messages.map((m) => m.ruleId)).toContain("import/no-cycle");
  }, 30_000);
});
