import { queryOptions } from "@tanstack/react-query";
import { invokeCommand, invokeOr } from "../shell/command";

export interface UserInfo {
  id: string;
  email: string | null;
  name: string | null;
}

export interface SessionGrant {
  user: UserInfo;
  expires_in: number;
  must_set_password: boolean;
}

export type LoginOutcome =
  | ({ kind: "session" } & SessionGrant)
  | { kind: "mfa_required"; pre_auth_token: string; expires_in: number };

export type IdentifyResult = { next: "provider"; label: string } | { next: "password" };

export interface EnrolmentPreview {
  email: string;
  expires_at: string;
}

export interface Capabilities {
  password: boolean;
  otp: boolean;
  totp: boolean;
  password_min_length?: number;
}

/** The signed-in account as the box describes it. */
export interface MeView {
  id: string;
  email: string;
  name: string | null;
  is_active: boolean;
  is_verified: boolean;
  is_platform_admin: boolean;
  is_orvik_admin: boolean;
  custom_rate_limit_per_minute: number | null;
  created_at: string;
  last_login: string | null;
  totp_enabled: boolean;
  password_set_at: string | null;
  must_set_password: boolean;
}

export interface AuthDebugSnapshot {
  refresh_skew_seconds: number;
  [key: string]: unknown;
}

export const authRequestOtp = (email: string) => invokeCommand<void>("auth_request_otp", { email });
export const authVerifyOtp = (email: string, code: string) =>
  invokeCommand<LoginOutcome>("auth_verify_otp", { email, code });
export const authIdentify = (email: string) => invokeCommand<IdentifyResult>("auth_identify", { email });
export const authDirectoryStart = (email: string) =>
  invokeCommand<{ ticket: string }>("auth_directory_start", { email });
export const authDirectoryPoll = (ticket: string) =>
  invokeCommand<{ pending: true } | LoginOutcome>("auth_directory_poll", { ticket });
export const authPasswordLogin = (email: string, password: string) =>
  invokeCommand<LoginOutcome>("auth_password_login", { email, password });
export const authEnrolmentPeek = (code: string) => invokeCommand<EnrolmentPreview>("auth_enrolment_peek", { code });
export const authEnrolmentComplete = (code: string, password: string) =>
  invokeCommand<SessionGrant>("auth_enrolment_complete", { code, password });
export const authChangePassword = (currentPassword: string, newPassword: string) =>
  invokeCommand<void>("auth_change_password", { currentPassword, newPassword });
export const authTotpVerify = (preAuthToken: string, code: string | null, recoveryCode: string | null) =>
  invokeCommand<SessionGrant>("auth_totp_verify", { preAuthToken, code, recoveryCode });
export const authLogout = () => invokeCommand<void>("auth_logout");
export const authLogoutAll = () => invokeCommand<void>("auth_logout_all");
export const authIsLocked = () => invokeCommand<boolean>("auth_is_locked");
export const authBiometricUnlock = () => invokeCommand<SessionGrant>("auth_biometric_unlock");
export const getMe = () => invokeCommand<MeView>("account_get_me");

// Quiet: the sign-in screen falls back to password sign-in, the provider to no session.
export const authCapabilities = () =>
  invokeOr<Capabilities>("auth_capabilities", { password: true, otp: false, totp: false });
export const authEnsureFresh = () => invokeOr<SessionGrant | null>("auth_ensure_fresh", null);
export const authDebugSnapshot = () => invokeOr<AuthDebugSnapshot | null>("auth_debug_snapshot", null);

// Query keys of the sign-in area.
/** What a box offers before anyone is signed in; the fallback while it has not answered. */
export const CAPABILITIES_KEY = ["capabilities"] as const;
export const FALLBACK_CAPABILITIES: Capabilities = { password: true, otp: false, totp: false, password_min_length: 8 };
export const capabilitiesQueryOptions = () =>
  queryOptions({
    queryKey: CAPABILITIES_KEY,
    queryFn: authCapabilities,
    staleTime: 300_000,
    placeholderData: FALLBACK_CAPABILITIES,
  });

/** The signed-in account, read by the profile and the password screens. */
export const ME_KEY = ["me"] as const;
export const meQueryOptions = () => queryOptions({ queryKey: ME_KEY, queryFn: getMe, staleTime: 30_000 });
