import { OnboardingSteps, GateCard } from "../shell/ui";
import type { BoxSummary } from "./api";

export interface BoxConnectStepProps {
  onConnected: (box: BoxSummary) => void | Promise<void>;
}

/** Connecting a box (scan, address, trust). Placeholder until the connection screens land. */
export function BoxConnectStep(_props: BoxConnectStepProps) {
  return (
    <OnboardingSteps step={1}>
      <GateCard
        stage="connectBox"
        title="Connect your Dizad Ado"
        subtitle="Find a Dizad Ado on your network or enter its address."
      />
    </OnboardingSteps>
  );
}
