import { OnboardingSteps, GateCard } from "../shell/ui";

/** Sign-in. Placeholder until the sign-in screens land. */
export function SignInPage() {
  return (
    <OnboardingSteps step={2}>
      <GateCard stage="signIn" title="Sign in" subtitle="Sign in to your Dizad Ado." />
    </OnboardingSteps>
  );
}

/** Forced password change. Placeholder until the password screens land. */
export function ForcedPasswordChange() {
  return (
    <OnboardingSteps>
      <GateCard
        stage="forcedPasswordChange"
        title="Set a new password"
        subtitle="Choose a new password before you continue."
      />
    </OnboardingSteps>
  );
}
