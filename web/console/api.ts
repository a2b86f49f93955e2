// The account API module: one wrapper per account command, with the console's query keys and
// options beside them.
import { queryOptions } from "@tanstack/react-query";
import { invokeCommand } from "../shell/command";
import { listModels } from "../chat/api";
import { parseModelList } from "../chat/models";
import { ENDPOINT_BOX_KEY, getCurrentBox } from "../box/api";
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

export const DASHBOARD_USAGE_KEY = ["account", "usage", 7] as const;
export const dashboardUsageQueryOptions = () =>
  queryOptions({ queryKey: DASHBOARD_USAGE_KEY, queryFn: () => getUsage(7) });

export const activityKey = (days: number) => ["activity", days] as const;
export const activityQueryOptions = (days: number) =>
  queryOptions({ queryKey: activityKey(days), queryFn: async () => ({ usage: await getUsage(days) }) });

export const API_KEYS_KEY = ["api-keys"] as const;
export const apiKeysQueryOptions = () => queryOptions({ queryKey: API_KEYS_KEY, queryFn: listApiKeys });

/** The model list of the dashboard, read with `parseModelList`. */
export const DASHBOARD_MODELS_KEY = ["chat", "models"] as const;
export const dashboardModelsQueryOptions = () =>
  queryOptions({ queryKey: DASHBOARD_MODELS_KEY, queryFn: async () => parseModelList(await listModels()) });

/** The model list reply of the API keys page, as the box sent it. */
export const KEYS_PAGE_MODELS_KEY = ["chat-models"] as const;
export const keysPageModelsQueryOptions = () => queryOptions({ queryKey: KEYS_PAGE_MODELS_KEY, queryFn: listModels });

/** The current box for the endpoint texts of the keys page and the playground. */
export const endpointBoxQueryOptions = () => queryOptions({ queryKey: ENDPOINT_BOX_KEY, queryFn: getCurrentBox });
