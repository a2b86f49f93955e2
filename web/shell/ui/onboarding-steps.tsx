import * as React from "react";
import { Check, LoaderCircle } from "lucide-react";
import { cn } from "../utils";

const STEPS = [
  { n: 1, label: "Connect box" },
  { n: 2, label: "Sign in" },
  { n: 3, label: "Two-factor" },
] as const;

export type StepNumber = 1 | 2 | 3;

export interface OnboardingStepsProps {
  children?: React.ReactNode;
  step?: StepNumber;
  onStepClick?: (step: StepNumber) => Promise<unknown> | void;
}

/** Frame of the screens that come before the application. */
export function OnboardingSteps({ children, step, onStepClick }: OnboardingStepsProps) {
  const [busy, setBusy] = React.useState(false);
  const mounted = React.useRef(true);
  React.useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const click = async (n: StepNumber) => {
    setBusy(true);
    try {
      await onStepClick?.(n);
    } catch {
      // the screen reports its own failures
    }
    if (mounted.current) setBusy(false);
  };

  return (
    <div data-slot="onboarding" className="h-dvh overflow-y-auto">
      <div className="flex min-h-full flex-col items-center px-6 py-8">
        <div className="m-auto w-[min(430px,100%)]">
          {step ? (
            <div
              className="relative mx-auto mb-8 grid w-[300px] grid-cols-3"
              data-slot="onboarding-steps"
              data-testid="onboarding-steps"
            >
              <div
                className={cn("absolute top-[13px] h-0.5", step >= 2 ? "bg-foreground" : "bg-border")}
                style={{ left: "16.667%", right: "50%" }}
                data-slot="onboarding-bar"
                data-bar="1"
              />
              <div
                className={cn("absolute top-[13px] h-0.5", step === 3 ? "bg-foreground" : "bg-border")}
                style={{ left: "50%", right: "16.667%" }}
                data-slot="onboarding-bar"
                data-bar="2"
              />
              {STEPS.map(({ n, label }) => {
                const state = n < step ? "completed" : n === step ? "current" : "upcoming";
                const clickable = !!onStepClick && n < step;
                const body = (
                  <>
                    <span className="relative rounded-full bg-background">
                      <span
                        data-slot="onboarding-step-circle"
                        className={cn(
                          "flex h-7 w-7 items-center justify-center rounded-full text-xs font-semibold",
                          state === "upcoming"
                            ? "bg-muted text-muted-foreground ring-1 ring-inset ring-border"
                            : "bg-foreground text-background",
                        )}
                      >
                        {state === "completed" ? <Check className="h-3.5 w-3.5" aria-hidden="true" /> : n}
                      </span>
                    </span>
                    <span
                      data-slot="onboarding-step-label"
                      className={cn(
                        "whitespace-nowrap text-xs",
                        state === "upcoming" ? "text-muted-foreground" : "text-foreground",
                      )}
                    >
                      {label}
                    </span>
                  </>
                );
                return clickable ? (
                  <button
                    key={n}
                    type="button"
                    aria-label={`Go back to step ${n}`}
                    data-slot="onboarding-step"
                    data-state={state}
                    onClick={() => void click(n)}
                    className="flex cursor-pointer flex-col items-center gap-2 border-0 bg-transparent p-0"
                  >
                    {body}
                  </button>
                ) : (
                  <div key={n} data-slot="onboarding-step" data-state={state} className="flex flex-col items-center gap-2">
                    {body}
                  </div>
                );
              })}
            </div>
          ) : null}
          <div data-slot="onboarding-content" className="relative w-full">
            {children}
            {busy ? (
              <div
                className="absolute inset-0 z-10 flex items-center justify-center bg-background/80"
                data-slot="onboarding-busy"
                data-testid="onboarding-busy"
              >
                <LoaderCircle className="h-6 w-6 animate-spin" />
              </div>
            ) : null}
          </div>
        </div>
      </div>
    </div>
  );
}
