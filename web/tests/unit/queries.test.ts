import { describe, expect, it } from "vitest";
import { BOX_VERSION_KEY, CONNECTION_BOX_KEY, CURRENT_BOX_KEY, ENDPOINT_BOX_KEY } from "../../box/api";
import { CAPABILITIES_KEY } from "../../session/api";

describe("query keys", () => {
  // The other screens and the cache share these entries by their spelling.
  it.each([
    ["box current (gate, sign-in)", CURRENT_BOX_KEY, ["box", "current"]],
    ["box current (connection pill, banner, Connection tab)", CONNECTION_BOX_KEY, ["boxCurrent"]],
    ["box current (endpoint address)", ENDPOINT_BOX_KEY, ["box-current"]],
    ["box version", BOX_VERSION_KEY, ["box", "meta-version"]],
    ["sign-in capabilities", CAPABILITIES_KEY, ["capabilities"]],
  ])("%s", (_name, key, spelled) => {
    expect(key).toEqual(spelled);
  });
});
