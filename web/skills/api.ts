// Skills and MCP connections: the command wrappers of both pages, their records, and beside them
// the query keys and queryOptions. No other file spells these keys.
import { queryOptions } from "@tanstack/react-query";
import { fileBytes } from "../shell/bridge";
import { invokeCommand } from "../shell/command";
import type { SkillResourceView } from "../shell/commands.gen";
export type {
  SkillResourceView,
  SkillSummaryView,
  SkillOwnedView,
  McpUserVariable,
  McpListedTool,
  McpServerView,
  McpServerListView,
  McpTestResult,
  McpServerRequestView,
} from "../shell/commands.gen";

// ---- Skills ----------------------------------------------------------------------------------

export interface SkillCreateFields {
  name: string;
  description: string;
  content?: string;
  version?: string;
  tags?: string[];
  enabled?: boolean;
}

export type SkillUpdateFields = Partial<Omit<SkillCreateFields, "name">>;

/** Content type of an upload whose file has none. */
export const FALLBACK_MIME = "application/octet-stream";

export const listSkills = () => invokeCommand("skills_list");
export const listOwnSkills = () => invokeCommand("skills_list_own");
export const getOwnSkill = (name: string) => invokeCommand("skills_get_own", { name });
export const createOwnSkill = (fields: SkillCreateFields) =>
  invokeCommand("skills_create_own", fields);
export const updateOwnSkill = (name: string, fields: SkillUpdateFields) =>
  invokeCommand("skills_update_own", { name, ...fields });
export const deleteOwnSkill = (name: string) => invokeCommand("skills_delete_own", { name });
export async function uploadOwnSkillResource(name: string, file: File): Promise<SkillResourceView> {
  const bytes = fileBytes(file);
  return invokeCommand("skills_upload_own_resource", {
    name,
    filename: file.name,
    mime: file.type || FALLBACK_MIME,
    bytes,
  });
}
export const deleteOwnSkillResource = (name: string, resourceId: string) =>
  invokeCommand("skills_delete_own_resource", { name, resourceId });

export const skillKeys = {
  /** Prefix of every skills query: invalidated after each change on the skills page. */
  all: ["skills"] as const,
  own: ["skills", "own"] as const,
  catalogue: ["skills", "all"] as const,
  ownOne: (name: string) => ["skills", "own", name] as const,
};

export const ownSkillsQueryOptions = () => queryOptions({ queryKey: skillKeys.own, queryFn: listOwnSkills });
export const catalogueQueryOptions = () => queryOptions({ queryKey: skillKeys.catalogue, queryFn: listSkills });
export const ownSkillQueryOptions = (name: string) =>
  queryOptions({ queryKey: skillKeys.ownOne(name), queryFn: () => getOwnSkill(name) });

// ---- MCP connections ---------------------------------------------------------------------------

export const listOwnMcpServers = () => invokeCommand("mcp_list_own_servers");
export const setMyMcpToken = (
  name: string,
  token?: string | null,
  extraHeaders?: Record<string, string> | null,
  values?: Record<string, string> | null,
) => invokeCommand("mcp_set_my_token", { name, token, extraHeaders, values });
export const setMcpServerEnabled = (name: string, enabled: boolean) =>
  invokeCommand("mcp_set_enabled", { name, enabled });
export const testOwnMcpServer = (name: string) => invokeCommand("mcp_test_own_server", { name });
export const listMcpRequests = () => invokeCommand("mcp_list_requests");
export const createMcpRequest = (name: string, url: string, personalTokenIntended: boolean) =>
  invokeCommand("mcp_create_request", { name, url, personalTokenIntended });

/** The stored text of the pending personal tokens (the system's secret store), or null. */
export const readPendingTokensText = () => invokeCommand("mcp_pending_tokens_read");
/** Replaces the stored text of the pending personal tokens. */
export const writePendingTokensText = (value: string) =>
  invokeCommand("mcp_pending_tokens_write", { value });

export const mcpKeys = {
  /** Prefix of both MCP queries. */
  all: ["mcp"] as const,
  own: ["mcp", "own"] as const,
  requests: ["mcp", "requests"] as const,
};

export const ownMcpServersQueryOptions = () => queryOptions({ queryKey: mcpKeys.own, queryFn: listOwnMcpServers });
export const mcpRequestsQueryOptions = () => queryOptions({ queryKey: mcpKeys.requests, queryFn: listMcpRequests });
