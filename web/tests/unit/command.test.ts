import { describe, expect, it } from "vitest";
import {
  boxMessage,
  errorText,
  errorTextFromAnyMessage,
  errorTextFromCommandOrError,
  errorTextFromNonEmptyMessage,
  friendlyMessage,
  invokeCommand,
  queryClient,
  toCommandError,
} from "../../shell/command";
import { cn } from "../../shell/utils";
import { installFakeIpc } from "./fake-ipc";

describe("toCommandError", () => {
  it.each([
    ["Command box_nope not found", { code: "unknown_error", message: "Command box_nope not found" }],
    [{ code: 5 }, { code: "unknown_error", message: "[object Object]" }],
    [undefined, { code: "unknown_error", message: "undefined" }],
    [null, { code: "unknown_error", message: "null" }],
    [{ code: "unauthorized", message: "Authentication required" }, { code: "unauthorized", message: "Authentication required" }],
  ])("%j", (input, expected) => {
    expect(toCommandError(input)).toEqual(expected);
  });

  it("passes an object with a string code through unchanged", () => {
    const e = { code: "not_found", extra: 1 };
    expect(toCommandError(e)).toBe(e);
  });
});

describe("friendlyMessage", () => {
  const REF = " Quote this reference when you report it: ";
  it.each<[string | null | undefined, string, string, string | undefined, number | undefined]>([
    ["Box is busy", "Could not load.", "Box is busy", undefined, undefined],
    ["", "Could not load.", "Could not load.", undefined, undefined],
    [undefined, "Could not load.", "Could not load.", undefined, undefined],
    [null, "Could not load.", "Could not load.", undefined, undefined],
    ["iNTERNAL sERVER eRROR", "Could not load.", "Could not load.", undefined, undefined],
    ["We could not finish that request", "Try again.", "Try again.", undefined, undefined],
    [`Internal Server Error.${REF}A1B2.`, "Could not load.", `Could not load.${REF}A1B2.`, undefined, undefined],
    [`Internal Server Error.${REF}A1B2.`, "Could not load (A1B2).", "Could not load (A1B2).", undefined, undefined],
    [`Internal Server Error.${REF}7.2.`, "Failed.", `Failed.${REF}7.`, undefined, undefined],
    ["Something specific", "Failed.", "Failed.", undefined, 500],
    ["Something specific", "Failed.", `Failed.${REF}R9.`, "R9", 500],
    ["Something specific", "Failed.", "Something specific", "R9", 502],
  ])("%j / %j", (message, fallback, expected, reference, status) => {
    expect(friendlyMessage(message, fallback, reference, status)).toBe(expected);
  });

  it("matches the documented example", () => {
    expect(
      friendlyMessage("Internal Server Error. Quote this reference when you report it: A1B2.", "Could not load."),
    ).toBe("Could not load. Quote this reference when you report it: A1B2.");
  });
});

describe("a box error body", () => {
  it.each([
    ['{"error":{"message":"The file is larger than the 10 MiB limit"}}', "The file is larger than the 10 MiB limit"],
    [`{"message":"You already have a skill named 'notes'."}`, "You already have a skill named 'notes'."],
    ['  {"detail":"Thread not found"}\n', "Thread not found"],
    ['{"error":{"message":"inner"},"message":"outer","detail":"last"}', "inner"],
    ['{"error":{"message":""},"message":"outer"}', "outer"],
    ['{"message":" "}', ""],
    ['{"error":"text","detail":"the detail"}', "the detail"],
    ['{"error":"Skill not found"}', "Skill not found"],
    ['{"detail":[{"loc":["body"],"msg":"field required"},{"loc":["name"],"msg":"too short"}]}', "field required; too short"],
    // JSON with no text to show: never the JSON itself, so the caller's fallback is shown
    ['{"detail":[{"loc":["body"],"type":"missing"}]}', ""],
    ['{"error":{"code":7}}', ""],
    ['["message"]', ""],
    ["[]", ""],
    // not JSON: the text as it is
    ['{"message":', '{"message":'],
    ["Plain words {with braces}", "Plain words {with braces}"],
  ])("%s reads %j", (body, shown) => {
    expect(boxMessage(body)).toBe(shown);
  });

  it("is shown by its message in every error text, and still judged by it", () => {
    const upload = { code: "upstream_error", message: '{"error":{"message":"The file is larger than the 10 MiB limit"}}' };
    expect(errorTextFromAnyMessage(upload, "Upload failed.")).toBe("The file is larger than the 10 MiB limit");
    expect(errorTextFromNonEmptyMessage({ message: '{"message":"Taken"}' }, "Could not save")).toBe("Taken");
    expect(errorText({ code: "x", message: '{"detail":"Internal Server Error"}' }, "Fallback.")).toBe("Fallback.");
    expect(errorText({ code: "x", message: '{"error":{"code":7}}' }, "Fallback.")).toBe("Fallback.");
    expect(errorTextFromNonEmptyMessage({ message: '{"error":"Skill not found"}' }, "Fallback.")).toBe("Skill not found");
    expect(
      friendlyMessage('{"message":"Internal server error. Quote this reference when you report it: Q7."}', "Failed."),
    ).toBe("Failed. Quote this reference when you report it: Q7.");
  });
});

describe("a refusal with nothing to show", () => {
  const page = '<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>';
  it.each([
    // the status alone (an empty body, or a page of markup the native side did not quote)
    [{ code: "upstream_error", message: "HTTP 502" }, "Could not update", "Could not update (HTTP 502)"],
    [{ code: "not_found", message: "HTTP 404" }, "Could not load your skills.", "Could not load your skills (HTTP 404)."],
    // a page of markup that reaches the page anyway: the fallback, never the markup
    [{ code: "upstream_error", message: page }, "Could not update", "Could not update"],
    [{ code: "upstream_error", message: "  <html>down</html>" }, "Upload failed.", "Upload failed."],
    // words of the box's are still shown as they are
    [{ code: "upstream_error", message: "Box is busy" }, "Could not update", "Box is busy"],
    [{ code: "bad_request", message: "a < b is not allowed" }, "Could not update", "a < b is not allowed"],
  ])("%j with %j reads %j", (error, fallback, text) => {
    for (const helper of [errorText, errorTextFromAnyMessage, errorTextFromNonEmptyMessage, errorTextFromCommandOrError])
      expect(helper(error, fallback)).toBe(text);
  });

  it("a page of markup with its status known reads the fallback with the status", () => {
    expect(friendlyMessage("<html><body>Bad Gateway</body></html>", "Could not load.", null, 502)).toBe("Could not load (HTTP 502).");
    expect(boxMessage("<html></html>")).toBe("");
  });
});

describe("error texts by what they accept", () => {
  const fb = "Fallback.";
  const cmdErr = { code: "bad_request", message: "Name is taken" };
  const plainObj = { message: "plain object" };
  const err = new Error("thrown error");
  const emptyErr = new Error("");
  it.each([
    // value, errorText, …FromAnyMessage, …FromNonEmptyMessage, …FromCommandOrError
    [cmdErr, "Name is taken", "Name is taken", "Name is taken", "Name is taken"],
    [plainObj, fb, "plain object", "plain object", fb],
    [err, fb, "thrown error", "thrown error", "thrown error"],
    [emptyErr, fb, fb, fb, fb],
    ["just text", fb, fb, fb, fb],
    [{ code: "x", message: "Internal Server Error" }, fb, fb, fb, fb],
  ])("%j", (value, command, any, nonEmpty, commandOrError) => {
    expect(errorText(value, fb)).toBe(command);
    expect(errorTextFromAnyMessage(value, fb)).toBe(any);
    expect(errorTextFromNonEmptyMessage(value, fb)).toBe(nonEmpty);
    expect(errorTextFromCommandOrError(value, fb)).toBe(commandOrError);
  });
});

describe("cn", () => {
  it("flattens and resolves conflicts, later wins", () => {
    expect(cn("p-2", ["m-1", ["p-4"]], { hidden: true, block: false }, false, null, undefined)).toBe(
      "m-1 p-4 hidden",
    );
    expect(cn("h-10 px-4", "h-8")).toBe("px-4 h-8");
  });
});

describe("invokeCommand", () => {
  it("resolves the value and throws every failure as a CommandError", async () => {
    installFakeIpc({
      box_current: () => ({ name: "b" }),
      auth_logout: () => {
        throw { code: "network_error", message: "Box unreachable" };
      },
    });
    await expect(invokeCommand("box_current")).resolves.toEqual({ name: "b" });
    await expect(invokeCommand("auth_logout")).rejects.toEqual({ code: "network_error", message: "Box unreachable" });
    // @ts-expect-error: a name outside the command table
    await expect(invokeCommand("nope_cmd")).rejects.toEqual({
      code: "unknown_error",
      message: "Command nope_cmd not found",
    });
  });

  it("rejects as unknown_error without a shell", async () => {
    delete window.__ORVIK_IPC__;
    await expect(invokeCommand("box_current")).rejects.toMatchObject({ code: "unknown_error" });
  });
});

describe("queryClient defaults", () => {
  it("uses the page's cache settings", () => {
    const q = queryClient.getDefaultOptions().queries!;
    expect([q.staleTime, q.gcTime, q.refetchOnWindowFocus, q.retry]).toEqual([30_000, 300_000, false, 1]);
  });
});
