import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { describe, expect, it } from "vitest";
import { COPY_SETTINGS_SOURCE, holdsSettingsRead, replaceSettingsRead } from "../../scripts/mermaid-config-copy";

type Settings = Record<string, unknown>;

const chunks = path.join(__dirname, "../../node_modules/mermaid/dist/chunks/mermaid.core");
const holders = readdirSync(chunks)
  .filter((name) => name.endsWith(".mjs"))
  .filter((name) => holdsSettingsRead(readFileSync(path.join(chunks, name), "utf8")));

const copySettings = new Function(`${COPY_SETTINGS_SOURCE}\nreturn orvikCopySettings;`)() as (src: Settings) => Settings;

// the library's own copy, and its settings
interface SettingsModule {
  assignWithDepth_default: (dst: Settings, src: Settings) => Settings;
  setSiteConfig: (conf: Settings) => Settings;
}
const library = () => import(/* @vite-ignore */ pathToFileURL(path.join(chunks, holders[0])).href) as Promise<SettingsModule>;

describe("the diagram library's settings read", () => {
  it("is found once in the installed library, and replaced by the copy", () => {
    expect(holders).toHaveLength(1);
    const code = readFileSync(path.join(chunks, holders[0]), "utf8");
    const replaced = replaceSettingsRead(code);
    expect(holdsSettingsRead(replaced)).toBe(false);
    expect(replaced).toContain("orvikCopySettings(currentConfig)");
    expect(replaced.length - code.length).toBeGreaterThan(0);
    expect(() => replaceSettingsRead("var getConfig = () => currentConfig;")).toThrow(/not found/);
  });

  const cases: [string, Settings][] = [
    ["plain values, functions and undefined", { a: 1, b: "x", c: true, d: undefined, f: Math.max }],
    ["nulls left out above the third level", { a: null, s: { b: null, c: { d: null } } }],
    ["arrays without repeats down to the second level, whole below", { list: [1, 1, 2], s: { list: ["a", "a"], deep: { list: [3, 3] } } }],
    ["objects below the second level shared", { s: { t: { u: { v: 1 } } } }],
    ["a key named __proto__ kept as a key", JSON.parse('{"__proto__": {"polluted": 1}, "s": {"__proto__": 2}}') as Settings],
    ["a value named __proto__ passed over", JSON.parse('{"__proto__": 5, "a": 1}') as Settings],
    ["key order", { z: 1, a: { y: 2, b: 3 }, m: [1] }],
  ];
  it.each(cases)("copies as the library does: %s", async (_, settings) => {
    const { assignWithDepth_default: assign } = await library();
    const ours = copySettings(settings);
    const theirs = assign({}, settings);
    expect(ours).toStrictEqual(theirs);
    expect(Object.keys(ours)).toEqual(Object.keys(theirs));
    expect(Object.getPrototypeOf(ours)).toBe(Object.prototype);
    // fresh objects down to the second level, as the library's callers may change them
    for (const [key, value] of Object.entries(ours)) if (value && typeof value === "object") expect(value).not.toBe(settings[key]);
  });

  it("copies the library's full settings as the library does", async () => {
    const { assignWithDepth_default: assign, setSiteConfig } = await library();
    const site = setSiteConfig({ startOnLoad: false, securityLevel: "strict", theme: "neutral" });
    expect(Object.keys(site).length).toBeGreaterThan(20);
    expect(copySettings(site)).toStrictEqual(assign({}, site));
  });
});
