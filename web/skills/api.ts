// Skills and MCP connections: the command wrappers of both pages, their records, and beside them
// the query keys and queryOptions. No other file spells these keys.
import { queryOptions } from "@tanstack/react-query";
import { invokeCommand } from "../shell/command";

// ---- Skills ----------------------------------------------------------------------------------

/** A file attached to a skill. */
export interface SkillResourceView {
  id: string;
  filename: string;
  mime: string;
  size_bytes: number;
  sha256: string;
}

/** One entry of the box's skill catalogue. */
export interface SkillSummaryView {
  name: string;
  description: string;
  version: string;
  tags: string[];
}

/** One of the user's own skills. */
export interface SkillOwnedView {
  id: string;
  name: string;
  description: string;
  version: string;
  tags: string[];
  content: string;
  revision: number;
  enabled: boolean;
  organization_id: string | null;
  created_by: string | null;
  created_at: string;
  updated_at: string;
  resources: SkillResourceView[];
  resource_count: number;
}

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

export const listSkills = () => invokeCommand<SkillSummaryView[]>("skills_list");
export const listOwnSkills = () => invokeCommand<SkillOwnedView[]>("skills_list_own");
export const getOwnSkill = (name: string) => invokeCommand<SkillOwnedView>("skills_get_own", { name });
export const createOwnSkill = (fields: SkillCreateFields) =>
  invokeCommand<SkillOwnedView>("skills_create_own", fields);
export const updateOwnSkill = (name: string, fields: SkillUpdateFields) =>
  invokeCommand<SkillOwnedView>("skills_update_own", { name, ...fields });
export const deleteOwnSkill = (name: string) => invokeCommand<null>("skills_delete_own", { name });
export async function uploadOwnSkillResource(name: string, file: File): Promise<SkillResourceView> {
  const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
  return invokeCommand<SkillResourceView>("skills_upload_own_resource", {
    name,
    filename: file.name,
    mime: file.type || FALLBACK_MIME,
    bytes,
  });
}
export const deleteOwnSkillResource = (name: string, resourceId: string) =>
  invokeCommand<null>("skills_delete_own_resource", { name, resourceId });

export const skillKeys = {
  /** Prefix of every skills query: invalidated after each change on the skills page. */
  all: ["skills"] as const,
  own: ["skills", "own"] as const,
  catalogue: ["skills", "all"] as const,
  ownOne: (name: string) => ["skills", "own", name] as const,
};

export const ownSkillsQuery = () => queryOptions({ queryKey: skillKeys.own, queryFn: listOwnSkills });
export const catalogueQuery = () => queryOptions({ queryKey: skillKeys.catalogue, queryFn: listSkills });
export const ownSkillQuery = (name: string) =>
  queryOptions({ queryKey: skillKeys.ownOne(name), queryFn: () => getOwnSkill(name) });

// ---- MCP connections ---------------------------------------------------------------------------

export interface McpUserVariable {
  name: string;
  header: string;
}

export interface McpListedTool {
  name: string;
  description: string;
}

/** One MCP server as the box offers it to the user. */
export interface McpServerView {
  id: string;
  name: string;
  description: string;
  url: string;
  transport: string;
  auth_mode: string;
  has_extra_headers: boolean;
  has_auth_token: boolean;
  has_my_token: boolean;
  user_variables: McpUserVariable[];
  enabled_for_me: boolean;
  effective_credential: string;
  enabled: boolean;
  last_connected_at: string | null;
  last_error: string | null;
  tools: McpListedTool[];
  created_at: string;
  updated_at: string;
}

export interface McpServerListView {
  data: McpServerView[];
  outbound_enabled: boolean;
}

export interface McpTestResult {
  ok: boolean;
  tools: number;
  tool_list: McpListedTool[];
  error: string | null;
  credential: string | null;
}

/** An access request for a server the box does not offer yet. */
export interface McpServerRequestView {
  id: string;
  name: string;
  url: string;
  host: string;
  status: string;
  personal_token_intended: boolean;
  requester_user_id: string;
  requester_email: string | null;
  requester_name: string | null;
  server_id: string | null;
  created_at: string;
  resolved_at: string | null;
}

export const listOwnMcpServers = () => invokeCommand<McpServerListView>("mcp_list_own_servers");
export const setMyMcpToken = (
  name: string,
  token?: string | null,
  extraHeaders?: Record<string, string> | null,
  values?: Record<string, string> | null,
) => invokeCommand<McpServerView>("mcp_set_my_token", { name, token, extraHeaders, values });
export const setMcpServerEnabled = (name: string, enabled: boolean) =>
  invokeCommand<McpServerView>("mcp_set_enabled", { name, enabled });
export const testOwnMcpServer = (name: string) => invokeCommand<McpTestResult>("mcp_test_own_server", { name });
export const listMcpRequests = () => invokeCommand<McpServerRequestView[]>("mcp_list_requests");
export const createMcpRequest = (name: string, url: string, personalTokenIntended: boolean) =>
  invokeCommand<McpServerRequestView>("mcp_create_request", { name, url, personalTokenIntended });

/** The stored text of the pending personal tokens (the system's secret store), or null. */
export const readPendingTokensText = () => invokeCommand<string | null>("mcp_pending_tokens_read");
/** Replaces the stored text of the pending personal tokens. */
export const writePendingTokensText = (value: string) =>
  invokeCommand<null>("mcp_pending_tokens_write", { value });

export const mcpKeys = {
  /** Prefix of both MCP queries. */
  all: ["mcp"] as const,
  own: ["mcp", "own"] as const,
  requests: ["mcp", "requests"] as const,
};

export const ownMcpServersQuery = () => queryOptions({ queryKey: mcpKeys.own, queryFn: listOwnMcpServers });
export const mcpRequestsQuery = () => queryOptions({ queryKey: mcpKeys.requests, queryFn: listMcpRequests });
