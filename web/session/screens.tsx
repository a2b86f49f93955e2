import { OnboardingSteps, AuthCardHeader, GradientCard } from "../shell/ui";

/** Sign-in. Placeholder until the sign-in screens land. */
export function SignInPage() {
  return (
    <OnboardingSteps step={2}>
      <GradientCard>
        <div data-stage="signIn">
          <AuthCardHeader title="Sign in" subtitle="Sign in to your Dizad Ado." />
        </div>
      </GradientCard>
    </OnboardingSteps>
  );
}

/** Forced password change. Placeholder until the password screens land. */
export function ForcedPasswordChange() {
  return (
    <OnboardingSteps>
      <GradientCard>
        <div data-stage="forcedPasswordChange">
          <AuthCardHeader title="Set a new password" subtitle="Choose a new password before you continue." />
        </div>
      </GradientCard>
    </OnboardingSteps>
  );
}
