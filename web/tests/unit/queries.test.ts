import { describe, expect, it } from "vitest";
import { boxKeys } from "../../box/api";
import { sessionKeys } from "../../session/api";
import { chatKeys, chatCapabilitiesQueryOptions, threadMessagesQueryOptions, threadsQueryOptions, uploadsQueryOptions } from "../../chat/api";
import {
  activityQueryOptions,
  apiKeysQueryOptions,
  consoleKeys,
  dashboardModelsQueryOptions,
  dashboardUsageQueryOptions,
  endpointBoxQueryOptions,
  keysPageModelsQueryOptions,
} from "../../console/api";
import {
  catalogueQueryOptions,
  mcpKeys,
  mcpRequestsQueryOptions,
  ownMcpServersQueryOptions,
  ownSkillQueryOptions,
  ownSkillsQueryOptions,
  skillKeys,
} from "../../skills/api";

describe("query keys", () => {
  // The other screens and the cache share these entries by their spelling.
  it.each([
    ["box current (gate, sign-in)", boxKeys.current, ["box", "current"]],
    ["box current (connection pill, banner, Connection tab)", boxKeys.connection, ["boxCurrent"]],
    ["box current (endpoint address)", boxKeys.endpoint, ["box-current"]],
    ["box version", boxKeys.version, ["box", "meta-version"]],
    ["box reachable", boxKeys.reachable, ["box", "reachable"]],
    ["sign-in capabilities", sessionKeys.capabilities, ["capabilities"]],
    ["account", sessionKeys.me, ["me"]],
    ["chat state", chatKeys.state(3), ["chat", 3]],
    ["chat capabilities", chatKeys.capabilities, ["chat-capabilities"]],
    ["uploads", chatKeys.uploads, ["uploads"]],
    ["dashboard usage", consoleKeys.dashboardUsage, ["account", "usage", 7]],
    ["api keys", consoleKeys.apiKeys, ["api-keys"]],
    ["dashboard models", consoleKeys.dashboardModels, ["chat", "models"]],
    ["keys page models", consoleKeys.keysPageModels, ["chat-models"]],
    ["skills", skillKeys.all, ["skills"]],
    ["mcp", mcpKeys.all, ["mcp"]],
  ])("%s", (_name, key, spelled) => {
    expect(key).toEqual(spelled);
  });

  // Each query sits under its area's key, so that invalidating or removing that key reaches it.
  it.each([
    ["threads", threadsQueryOptions(3, undefined).queryKey, ["chat", 3, "threads", ""]],
    ["threads by search", threadsQueryOptions(3, "x").queryKey, ["chat", 3, "threads", "x"]],
    ["messages", threadMessagesQueryOptions(3, "t1", (p) => p).queryKey, ["chat", 3, "messages", "t1"]],
    ["chat capabilities", chatCapabilitiesQueryOptions().queryKey, ["chat-capabilities"]],
    ["uploads", uploadsQueryOptions().queryKey, ["uploads"]],
    ["dashboard usage", dashboardUsageQueryOptions().queryKey, ["account", "usage", 7]],
    ["activity", activityQueryOptions(30).queryKey, ["activity", 30]],
    ["api keys", apiKeysQueryOptions().queryKey, ["api-keys"]],
    ["dashboard models", dashboardModelsQueryOptions().queryKey, ["chat", "models"]],
    ["keys page models", keysPageModelsQueryOptions().queryKey, ["chat-models"]],
    ["endpoint box", endpointBoxQueryOptions().queryKey, ["box-current"]],
    ["own skills", ownSkillsQueryOptions().queryKey, ["skills", "own"]],
    ["catalogue", catalogueQueryOptions().queryKey, ["skills", "all"]],
    ["one own skill", ownSkillQueryOptions("s").queryKey, ["skills", "own", "s"]],
    ["own servers", ownMcpServersQueryOptions().queryKey, ["mcp", "own"]],
    ["requests", mcpRequestsQueryOptions().queryKey, ["mcp", "requests"]],
  ])("%s query", (_name, key, spelled) => {
    expect(key).toEqual(spelled);
  });
});
