import { OnboardingSteps, Button } from "../shell/ui";

export type VersionVerdict =
  | { action: "ok" }
  | { action: "warn" | "block"; appVersion: string; minVersion: string; backendVersion?: string | null };

/**
 * Verdict of the box's version requirement. Always "ok" until the version gate
 * lands; the root gate already acts on "warn" and "block".
 */
export function useVersionGate(_boxKnown: boolean): VersionVerdict {
  return { action: "ok" };
}

export interface OutOfDatePageProps {
  verdict: VersionVerdict;
  onSignOutBox?: () => Promise<void>;
}

/** Placeholder of the out-of-date page. */
export function OutOfDatePage({ onSignOutBox }: OutOfDatePageProps) {
  return (
    <OnboardingSteps>
      <div data-stage="outOfDate" className="flex flex-col gap-5">
        <h1 className="text-lg font-semibold">This app is out of date</h1>
        {onSignOutBox ? (
          <Button variant="ghost" onClick={() => void onSignOutBox()}>
            Connect to a different Dizad Ado
          </Button>
        ) : null}
      </div>
    </OnboardingSteps>
  );
}
