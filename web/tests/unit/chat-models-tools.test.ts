import { describe, expect, it } from "vitest";
import { compareModelIds, groupModels, isBoxModel, modelInputLabels, parseModelList } from "../../chat/models";
import type { ToolCall } from "../../chat/messages";
import {
  formatDuration,
  groupDuration,
  groupTools,
  splitByTools,
  toolGroupLabel,
  toolHeadline,
  toolLabel,
  toolSummary,
} from "../../chat/tools";

describe("the model list", () => {
  it.each([[{ data: [] }], [{}], [{ data: { id: "x" } }], [null], [[{ id: "x" }]], ["text"]])(
    "%j gives no models",
    (reply) => {
      expect(parseModelList(reply)).toEqual([]);
    },
  );

  it("reads ids, owners and inputs as the box sent them, skipping what is no model", () => {
    expect(
      parseModelList({
        data: [
          { id: 7, owned_by: 3 },
          { id: "" },
          { owned_by: "x" },
          "bare",
          { id: "m", owned_by: "acme", input_modalities: ["image", 5, "text"] },
          { id: true },
          { id: "m", input_modalities: "image" },
        ],
      }),
    ).toEqual([{ id: "7" }, { id: "m", owned_by: "acme", inputs: ["image", "text"] }, { id: "true" }, { id: "m" }]);
  });

  it.each([
    [{ id: "DizadAdo/small", owned_by: "acme" }, true],
    [{ id: "x" }, true],
    [{ id: "x", owned_by: "" }, true],
    [{ id: "x", owned_by: "orvik" }, true],
    [{ id: "x", owned_by: "Orvik" }, false],
    [{ id: "x", owned_by: "acme" }, false],
  ])("isBoxModel(%j) = %s", (model, own) => {
    expect(isBoxModel(model)).toBe(own);
  });

  it("sorts ids by their letters, case aside, digits as characters", () => {
    const ids = (list: string[]) => list.map((id) => ({ id })).sort(compareModelIds).map((m) => m.id);
    expect(ids(["beta-2", "Beta", "alpha"])).toEqual(["alpha", "Beta", "beta-2"]);
    expect(ids(["model-9", "model-10"])).toEqual(["model-10", "model-9"]);
    expect(ids(["b", "A", "a"])).toEqual(["A", "a", "b"]); // equal ids keep their order
  });

  it.each([
    [["image", "text"], ["Images"]],
    [["text"], ["Text only"]],
    [[], ["Text only"]],
    [["video", "image"], ["Images", "Video"]],
    [["file", "audio", "file"], ["PDFs", "Audio"]],
    [undefined, []],
  ])("modelInputLabels(%j) = %j", (inputs, labels) => {
    expect(modelInputLabels(inputs)).toEqual(labels);
  });

  it("groups the box's models first; no heading without others", () => {
    const own = [{ id: "b" }, { id: "a", owned_by: "orvik" }];
    expect(groupModels(own)).toEqual([{ heading: null, models: [{ id: "a", owned_by: "orvik" }, { id: "b" }] }]);
    expect(groupModels([{ id: "z", owned_by: "acme" }, ...own]).map((g) => [g.heading, g.models.map((m) => m.id)])).toEqual([
      ["Dizad Ado", ["a", "b"]],
      ["Third-party models", ["z"]],
    ]);
    expect(groupModels([{ id: "z", owned_by: "acme" }]).map((g) => g.heading)).toEqual(["Third-party models"]);
  });
});

const call = (name: string, more: Partial<ToolCall> = {}): ToolCall => ({ callId: `${name}-${Math.random()}`, name, ...more });

describe("tool activity helpers", () => {
  it("cuts the answer at its calls", () => {
    const a = call("a", { contentOffset: 5 });
    const b = call("b", { contentOffset: 5 });
    expect(splitByTools("abc", [a, b])).toEqual([
      { kind: "text", text: "abc" },
      { kind: "tools", tools: [a, b] },
    ]);
    const c = call("c", { contentOffset: 2 });
    const d = call("d"); // no offset counts as 0
    expect(splitByTools("hello", [c, d])).toEqual([
      { kind: "tools", tools: [d] },
      { kind: "text", text: "he" },
      { kind: "tools", tools: [c] },
      { kind: "text", text: "llo" },
    ]);
    const e = call("e");
    expect(splitByTools("hi", [e])).toEqual([
      { kind: "tools", tools: [e] },
      { kind: "text", text: "hi" },
    ]);
    expect(splitByTools("", [])).toEqual([]);
    expect(splitByTools("x", undefined)).toEqual([{ kind: "text", text: "x" }]);
  });

  it.each<[ToolCall, boolean, string]>([
    [call("search_web", { detail: "otters" }), false, "Searched the web for “otters”"],
    [call("search_web", { detail: "otters" }), true, "Searching the web for “otters”"],
    [call("read_skill", { detail: "Budget" }), false, "Loaded the Budget skill"],
    [call("export_file", { detail: "plan.md" }), false, "Created a file: plan.md"],
    [call("list_skills"), true, "Listing skills"],
    [call("my_tool", { detail: "x" }), false, "my_tool: x"],
    [call("github__create_issue"), true, "Calling github"],
    [call("github__create_issue"), false, "create_issue via github"],
    [call("__hidden"), false, "__hidden"],
    [call("constructor"), false, "constructor"],
  ])("toolLabel(%j, running %s)", (c, running, label) => {
    expect(toolLabel(c, running)).toBe(label);
  });

  it("groups page reads that were not blocked", () => {
    const reads = [0.4, 0.5, 0.6].map((d) => call("read_webpages", { durationSeconds: d }));
    const blocked = call("read_webpages", { blocked: true });
    const groups = groupTools([...reads, blocked, call("search_web")]);
    expect(groups.map((g) => g.length)).toEqual([3, 1, 1]);
    expect(toolGroupLabel(groups[0], false)).toBe("Read 3 pages");
    expect(toolGroupLabel(groups[0], true)).toBe("Reading 3 pages");
    expect(formatDuration(groupDuration(groups[0]))).toBe("1.5s");
    expect(groupDuration([call("x", { durationSeconds: 1 }), call("y")])).toBeUndefined();
    expect(toolGroupLabel([call("search_web"), call("search_web")], false)).toBe("Searched the web ×2");
  });

  it.each([
    [undefined, undefined],
    [0.25, "250ms"],
    [12, "12.0s"],
    [0, "0ms"],
  ])("formatDuration(%s) = %s", (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });

  it.each<[ToolCall[], string]>([
    [
      [call("search_web"), call("search_web"), call("read_webpages"), call("export_file", { blocked: true })],
      "Ran 2 searches, read a page, 1 call blocked",
    ],
    [[call("github__a"), call("github__b"), call("my_tool")], "Called github 2 times, used my_tool"],
    [[call("x", { blocked: true }), call("y", { blocked: true })], "2 calls blocked"],
    [[], "Used tools"],
  ])("toolSummary of %#", (calls, summary) => {
    expect(toolSummary(calls)).toBe(summary);
  });

  it("a single call's headline shows the detail beside its base", () => {
    expect(toolHeadline(call("read_attachment", { detail: "notes.txt" }))).toEqual({ base: "Read file", detail: "notes.txt" });
    expect(toolHeadline(call("list_skills", { detail: "x" }))).toEqual({ base: "Listed skills: x" });
  });
});
