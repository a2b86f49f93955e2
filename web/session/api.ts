import { queryOptions, type QueryClient, type QueryKey } from "@tanstack/react-query";
import { boxKeys } from "../box/api";
import { invokeCommand, invokeOr } from "../shell/command";
import type { SessionGrant } from "../shell/commands.gen";
export type {
  AuthDebugSnapshot,
  EnrolmentPreview,
  MeView,
  SessionGrant,
  UserInfo,
} from "../shell/commands.gen";

export type LoginOutcome =
  | ({ kind: "session" } & SessionGrant)
  | { kind: "mfa_required"; pre_auth_token: string; expires_in: number };

/** The answer of `auth_identify`: the native side writes a label exactly with "provider". */
export type IdentifyResult = { next: "provider"; label: string } | { next: "password" };

export interface Capabilities {
  password: boolean;
  otp: boolean;
  totp: boolean;
  password_min_length?: number;
}

export const authRequestOtp = (email: string) => invokeCommand("auth_request_otp", { email });
export const authVerifyOtp = (email: string, code: string) =>
  invokeCommand("auth_verify_otp", { email, code });
export const authIdentify = (email: string) =>
  invokeCommand("auth_identify", { email }) as Promise<IdentifyResult>;
export const authDirectoryStart = (email: string) =>
  invokeCommand("auth_directory_start", { email });
export const authDirectoryPoll = (ticket: string) =>
  invokeCommand("auth_directory_poll", { ticket });
export const authPasswordLogin = (email: string, password: string) =>
  invokeCommand("auth_password_login", { email, password });
export const authEnrolmentPeek = (code: string) => invokeCommand("auth_enrolment_peek", { code });
export const authEnrolmentComplete = (code: string, password: string) =>
  invokeCommand("auth_enrolment_complete", { code, password });
export const authChangePassword = (currentPassword: string, newPassword: string) =>
  invokeCommand("auth_change_password", { currentPassword, newPassword });
export const authTotpVerify = (preAuthToken: string, code: string | null, recoveryCode: string | null) =>
  invokeCommand("auth_totp_verify", { preAuthToken, code, recoveryCode });
export const authLogout = () => invokeCommand("auth_logout");
export const authLogoutAll = () => invokeCommand("auth_logout_all");
export const authIsLocked = () => invokeCommand("auth_is_locked");
/** Renews the session with the box now; a refused refresh token answers "invalid_refresh". */
export const authRefresh = () => invokeCommand("auth_refresh");
export const authBiometricUnlock = () => invokeCommand("auth_biometric_unlock");
export const getMe = () => invokeCommand("account_get_me");

// Quiet: the sign-in screen falls back to password sign-in, the provider to no session.
export const authCapabilities = (): Promise<Capabilities> =>
  invokeOr("auth_capabilities", { password: true, otp: false, totp: false });
export const authEnsureFresh = () => invokeOr("auth_ensure_fresh", null);
export const authDebugSnapshot = () => invokeOr("auth_debug_snapshot", null);

/** Query keys of the sign-in area. */
export const sessionKeys = {
  /** What a box offers before anyone is signed in. */
  capabilities: ["capabilities"] as const,
  /** The signed-in account, read by the profile and the password screens. */
  me: ["me"] as const,
};

/** What a box offers while it has not answered. */
export const FALLBACK_CAPABILITIES: Capabilities = { password: true, otp: false, totp: false, password_min_length: 8 };
export const capabilitiesQueryOptions = () =>
  queryOptions({
    queryKey: sessionKeys.capabilities,
    queryFn: authCapabilities,
    staleTime: 300_000,
    placeholderData: FALLBACK_CAPABILITIES,
  });

/** The queries of the box itself: every other query holds the signed-in account's data. */
const BOX_QUERY_KEYS: readonly QueryKey[] = [...Object.values(boxKeys), sessionKeys.capabilities];

const sameKey = (a: QueryKey, b: QueryKey) => a.length === b.length && a.every((part, i) => part === b[i]);

/** True for a query of the box (kept from one session to the next), false for account data. */
export function isBoxQuery(key: QueryKey): boolean {
  return BOX_QUERY_KEYS.some((boxKey) => sameKey(boxKey, key));
}

/**
 * Forgets every query of account data (profile, keys, usage, chats, skills, connections,
 * uploads, …): what one signed-in session read is never shown to the next. Fetches still
 * running answer into queries that are no longer in the cache.
 */
export function dropAccountQueries(client: QueryClient): void {
  const predicate = (query: { queryKey: QueryKey }) => !isBoxQuery(query.queryKey);
  void client.cancelQueries({ predicate });
  client.removeQueries({ predicate });
}

export const meQueryOptions = () => queryOptions({ queryKey: sessionKeys.me, queryFn: getMe, staleTime: 30_000 });
