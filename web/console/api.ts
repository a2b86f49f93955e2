// The account API module: one wrapper per account command, with the console's query keys and
// options beside them.
import { queryOptions } from "@tanstack/react-query";
import { invokeCommand } from "../shell/command";
import { listModels } from "../chat/api";
import { parseModelList } from "../chat/models";
import { boxKeys, getCurrentBox } from "../box/api";
export type {
  UsageDaily,
  UsageModel,
  UsageView,
  ApiKeyView,
  CreatedApiKeyView,
  TotpEnrollment,
  TotpConfirmResult,
} from "../shell/commands.gen";

export const getUsage = (days?: number) => invokeCommand("account_get_usage", { days });
export const listApiKeys = () => invokeCommand("account_list_api_keys");
export const createApiKey = (name: string, expiresAt?: string | null) =>
  invokeCommand("account_create_api_key", { name, expiresAt: expiresAt ?? null });
export const revokeApiKey = async (keyId: string): Promise<void> => {
  await invokeCommand("account_revoke_api_key", { keyId });
};
export const copyApiKey30s = async (value: string): Promise<void> => {
  await invokeCommand("copy_api_key_30s", { value });
};
export const totpEnroll = () => invokeCommand("totp_enroll");
export const totpConfirm = (code: string) => invokeCommand("totp_confirm", { code });

// Query keys and options of the console.

export const consoleKeys = {
  dashboardUsage: ["account", "usage", 7] as const,
  activity: (days: number) => ["activity", days] as const,
  apiKeys: ["api-keys"] as const,
  /** The model list of the dashboard, read with `parseModelList`. */
  dashboardModels: ["chat", "models"] as const,
  /** The model list reply of the API keys page, as the box sent it. */
  keysPageModels: ["chat-models"] as const,
};

export const dashboardUsageQueryOptions = () =>
  queryOptions({ queryKey: consoleKeys.dashboardUsage, queryFn: () => getUsage(7) });

export const activityQueryOptions = (days: number) =>
  queryOptions({ queryKey: consoleKeys.activity(days), queryFn: async () => ({ usage: await getUsage(days) }) });

export const apiKeysQueryOptions = () => queryOptions({ queryKey: consoleKeys.apiKeys, queryFn: listApiKeys });

export const dashboardModelsQueryOptions = () =>
  queryOptions({ queryKey: consoleKeys.dashboardModels, queryFn: async () => parseModelList(await listModels()) });

export const keysPageModelsQueryOptions = () => queryOptions({ queryKey: consoleKeys.keysPageModels, queryFn: listModels });

/** The current box for the endpoint texts of the keys page and the playground. */
export const endpointBoxQueryOptions = () => queryOptions({ queryKey: boxKeys.endpoint, queryFn: getCurrentBox });
