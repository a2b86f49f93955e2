import { invoke } from "../shell/bridge";
import { toCommandError } from "../shell/command";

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

export interface IdentifyResult {
  [key: string]: unknown;
}

export interface EnrolmentPreview {
  [key: string]: unknown;
}

export interface Capabilities {
  password: boolean;
  otp: boolean;
  totp: boolean;
  password_min_length?: number;
}

export interface AuthDebugSnapshot {
  refresh_skew_seconds: number;
  [key: string]: unknown;
}

async function call<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return await invoke<T>(cmd, args ?? {});
  } catch (e) {
    throw toCommandError(e);
  }
}

export const authRequestOtp = (email: string) => call<void>("auth_request_otp", { email });
export const authVerifyOtp = (email: string, code: string) => call<LoginOutcome>("auth_verify_otp", { email, code });
export const authIdentify = (email: string) => call<IdentifyResult>("auth_identify", { email });
export const authDirectoryStart = (email: string) => call<{ ticket: string }>("auth_directory_start", { email });
export const authDirectoryPoll = (ticket: string) =>
  call<{ pending: true } | LoginOutcome>("auth_directory_poll", { ticket });
export const authPasswordLogin = (email: string, password: string) =>
  call<LoginOutcome>("auth_password_login", { email, password });
export const authEnrolmentPeek = (code: string) => call<EnrolmentPreview>("auth_enrolment_peek", { code });
export const authEnrolmentComplete = (code: string, password: string) =>
  call<SessionGrant>("auth_enrolment_complete", { code, password });
export const authChangePassword = (currentPassword: string, newPassword: string) =>
  call<void>("auth_change_password", { currentPassword, newPassword });
export const authTotpVerify = (preAuthToken: string, code: string | null, recoveryCode: string | null) =>
  call<SessionGrant>("auth_totp_verify", { preAuthToken, code, recoveryCode });
export const authLogout = () => call<void>("auth_logout");
export const authLogoutAll = () => call<void>("auth_logout_all");
export const authIsLocked = () => call<boolean>("auth_is_locked");
export const authBiometricUnlock = () => call<SessionGrant>("auth_biometric_unlock");

export async function authCapabilities(): Promise<Capabilities> {
  try {
    return await call<Capabilities>("auth_capabilities");
  } catch {
    return { password: true, otp: false, totp: false };
  }
}

export async function authEnsureFresh(): Promise<SessionGrant | null> {
  try {
    return await call<SessionGrant | null>("auth_ensure_fresh");
  } catch {
    return null;
  }
}

export async function authDebugSnapshot(): Promise<AuthDebugSnapshot | null> {
  try {
    return await call<AuthDebugSnapshot | null>("auth_debug_snapshot");
  } catch {
    return null;
  }
}
