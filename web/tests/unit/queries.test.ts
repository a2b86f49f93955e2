import { describe, expect, it } from "vitest";
import { boxKeys } from "../../box/queries";
import { sessionKeys } from "../../session/queries";

describe("query keys", () => {
  // The other screens and the cache share these entries by their spelling.
  it.each([
    ["box current (gate, sign-in)", boxKeys.current, ["box", "current"]],
    ["box current (connection pill, banner, Connection tab)", boxKeys.currentConnection, ["boxCurrent"]],
    ["box current (endpoint address)", boxKeys.currentEndpoint, ["box-current"]],
    ["box version", boxKeys.metaVersion, ["box", "meta-version"]],
    ["sign-in capabilities", sessionKeys.capabilities, ["capabilities"]],
  ])("%s", (_name, key, spelled) => {
    expect(key).toEqual(spelled);
  });
});
