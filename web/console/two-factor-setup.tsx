import { Button, GateCard } from "../shell/ui";
import type { TotpEnrollment } from "./api";

export interface TwoFactorSetupProps {
  initialEnrollment?: TotpEnrollment | null;
  onComplete?: () => void;
}

/** Two-factor enrolment. Placeholder until the account pages land. */
export function TwoFactorSetup({ onComplete }: TwoFactorSetupProps) {
  return (
    <GateCard stage="twoFactorSetup" title="Set up two-factor" subtitle="Protect your account with an authenticator app.">
      <Button onClick={() => onComplete?.()}>Continue</Button>
    </GateCard>
  );
}
