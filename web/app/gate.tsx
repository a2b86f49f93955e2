import { useCallback, useEffect, useEffectEvent, useRef, useState, type ReactNode } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useRouter } from "@tanstack/react-router";
import { LoaderCircle } from "lucide-react";
import { useAuth } from "../session/auth-provider";
import { ForcedPasswordChange, SignInPage } from "../session/screens";
import { clearBox, boxKeys, currentBoxQueryOptions, type BoxSummary } from "../box/api";
import { sessionKeys } from "../session/api";
import { BoxConnectStep } from "../box/connect-step";
import { totpEnroll, type TotpEnrollment } from "../console/api";
import { TwoFactorSetup } from "../console/two-factor-setup";
import { toCommandError } from "../shell/command";
import { OnboardingSteps, Toaster, type StepNumber } from "../shell/ui";
import { UpdateProvider } from "../shell/update";
import { UpdateListener } from "./update-pill";
import { OutOfDatePage, useForgetBoxOnChange, useVersionGate } from "./version-gate";

export type GateStage =
  | "loading"
  | "connectBox"
  | "outOfDate"
  | "forcedPasswordChange"
  | "twoFactorCheck"
  | "twoFactorSetup"
  | "app"
  | "signIn";

type TwoFactorState = "pending" | "setup" | "done";

/**
 * What follows a change of the paired box (connected, switched or unpaired): the page's box
 * query takes the new box, the box's sign-in methods are asked again and the session is
 * re-read, so a switch to another box (which signs out natively) shows the sign-in screen.
 */
export function useBoxChanged() {
  const queryClient = useQueryClient();
  const { refreshSession } = useAuth();
  return useCallback(
    async (box: BoxSummary | null) => {
      queryClient.setQueryData(boxKeys.current, box);
      void queryClient.invalidateQueries({ queryKey: boxKeys.connection });
      // Whether the box answers is asked again at once: a banner about the box left (or about
      // its certificate, now trusted again) goes without waiting for the next regular check.
      void queryClient.invalidateQueries({ queryKey: boxKeys.reachable });
      void queryClient.invalidateQueries({ queryKey: sessionKeys.capabilities });
      await refreshSession();
    },
    [queryClient, refreshSession],
  );
}

export function GateSpinner() {
  return (
    <div className="min-h-screen flex items-center justify-center" data-stage="loading">
      <LoaderCircle className="h-6 w-6 animate-spin" />
    </div>
  );
}

/**
 * When the signed-in account goes (signing out, a session that ended, another account), the
 * application goes back to its first page: the next person to sign in starts there, not on
 * the page the last one left open.
 */
function useFirstPageAfterSignOut() {
  const { user } = useAuth();
  const router = useRouter({ warn: false }) as ReturnType<typeof useRouter> | undefined;
  const account = user ? `${user.id}\n${user.email}` : null;
  const shown = useRef<string | null>(null);
  useEffect(() => {
    const before = shown.current;
    shown.current = account;
    if (before === null || before === account || !router) return;
    if (router.state.location.pathname !== "/") void router.navigate({ to: "/", replace: true });
  }, [account, router]);
}

export function RootGate({ children }: { children: ReactNode }) {
  const queryClient = useQueryClient();
  const { isLoading, isAuthenticated, mustSetPassword, refreshSession, logout } = useAuth();
  useFirstPageAfterSignOut();
  const [twoFactor, setTwoFactor] = useState<TwoFactorState>("pending");
  const [enrollment, setEnrollment] = useState<TotpEnrollment | null>(null);
  const probed = useRef(false);

  const boxQuery = useQuery(currentBoxQueryOptions());
  const currentBox = boxQuery.data;
  useForgetBoxOnChange();
  const verdict = useVersionGate(currentBox !== undefined && currentBox !== null);

  // The probe's one session refresh, with the provider's operation of the moment.
  const refreshForProbe = useEffectEvent(() => refreshSession());

  useEffect(() => {
    if (!isAuthenticated) {
      probed.current = false;
      // eslint-disable-next-line react-hooks/set-state-in-effect -- signing out restarts the two-factor step
      setTwoFactor("pending");
      return;
    }
    if (mustSetPassword || probed.current) return;
    probed.current = true;
    let cancelled = false;
    let settled = false;
    const probe = async (retryAllowed: boolean): Promise<void> => {
      try {
        const received = await totpEnroll();
        if (cancelled) return;
        settled = true;
        setEnrollment(received);
        setTwoFactor("setup");
      } catch (err) {
        if (cancelled) return;
        if (retryAllowed && toCommandError(err).code === "unauthorized") {
          try {
            await refreshForProbe();
          } catch {
            // ignored
          }
          if (cancelled) return;
          return probe(false);
        }
        settled = true;
        setTwoFactor("done");
      }
    };
    void probe(true);
    return () => {
      cancelled = true;
      // A probe cut short (values changed or a remount) may run again.
      if (!settled) probed.current = false;
    };
  }, [isAuthenticated, mustSetPassword]);

  const onConnected = useBoxChanged();

  // Leaving a box that requires a newer app: the box is cleared even when signing out fails
  // (a signed-out or locked user reaches this page too).
  const signOutBox = useCallback(async () => {
    try {
      await logout();
    } catch {
      // the box is left all the same
    }
    await clearBox();
    queryClient.setQueryData(boxKeys.current, null);
  }, [logout, queryClient]);

  const onStepClick = useCallback(
    async (step: StepNumber) => {
      if (step === 1) {
        await logout();
        await clearBox();
        queryClient.setQueryData(boxKeys.current, null);
      } else if (step === 2) {
        await logout();
      }
    },
    [logout, queryClient],
  );

  let stage: GateStage;
  if (isLoading || currentBox === undefined) stage = "loading";
  else if (currentBox === null) stage = "connectBox";
  else if (verdict.action === "block") stage = "outOfDate";
  else if (isAuthenticated && mustSetPassword) stage = "forcedPasswordChange";
  else if (isAuthenticated && twoFactor === "pending") stage = "twoFactorCheck";
  else if (isAuthenticated && twoFactor === "setup") stage = "twoFactorSetup";
  else if (isAuthenticated) stage = "app";
  else stage = "signIn";

  let body: ReactNode;
  switch (stage) {
    case "loading":
    case "twoFactorCheck":
      body = <GateSpinner />;
      break;
    case "connectBox":
      body = <BoxConnectStep onConnected={onConnected} />;
      break;
    case "outOfDate":
      body = <OutOfDatePage verdict={verdict} onSignOutBox={signOutBox} />;
      break;
    case "forcedPasswordChange":
      body = <ForcedPasswordChange />;
      break;
    case "twoFactorSetup":
      body = (
        <OnboardingSteps step={3} onStepClick={onStepClick}>
          <TwoFactorSetup initialEnrollment={enrollment} onComplete={() => setTwoFactor("done")} />
        </OnboardingSteps>
      );
      break;
    case "app":
      // One window-high column: the warning strip, when shown, takes its height from the frame below.
      body = (
        <div className="flex h-screen flex-col">
          {verdict.action === "warn" ? (
            <div className="shrink-0 border-b border-amber-500/30 bg-amber-500/10 px-4 py-2 text-sm">
              This app ({verdict.appVersion}) is older than the version your Dizad Ado expects ({verdict.minVersion}).
              Some features may not work correctly until you update.
            </div>
          ) : null}
          <div className="min-h-0 flex-1">{children}</div>
        </div>
      );
      break;
    case "signIn":
      body = <SignInPage />;
      break;
  }

  return (
    <>
      {body}
      <Toaster position="top-right" />
      <UpdateListener showManager={stage !== "app"} />
    </>
  );
}

export function RootGateContainer({ children }: { children: ReactNode }) {
  return (
    <UpdateProvider>
      <RootGate>{children}</RootGate>
    </UpdateProvider>
  );
}
