import { invokeCommand } from "../shell/command";

export interface TotpEnrollment {
  [key: string]: unknown;
}

export const totpEnroll = () => invokeCommand<TotpEnrollment>("totp_enroll");
