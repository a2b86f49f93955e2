import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, type ClipboardEvent, type FormEvent, type ReactNode } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { FingerprintPattern, History, X } from "lucide-react";
import {
  AuthCardHeader,
  BusyText,
  Button,
  Field,
  FormError,
  GradientCard,
  Input,
  OnboardingSteps,
  PasswordInput,
  Spinner,
  type StepNumber,
} from "../shell/ui";
import { toCommandError } from "../shell/command";
import { useSubmit } from "../shell/submit";
import { clearBox, boxKeys, currentBoxQueryOptions } from "../box/api";
import { useAuth } from "./auth-provider";
import {
  authDirectoryPoll,
  authDirectoryStart,
  authIdentify,
  capabilitiesQueryOptions,
  type LoginOutcome,
} from "./api";
import {
  EMAIL_PATTERN,
  forgetRememberedAccount,
  listRememberedAccounts,
  rememberAccount,
  rememberedAccountKey,
  type RememberedAccount,
} from "./remembered";
import { EnrolmentForm } from "./password-screens";

export const IDENTIFY_DELAY_MS = 350;
export const DIRECTORY_POLL_MS = 1000;
export const DIRECTORY_LIMIT_MS = 90_000;
export const RATE_LIMIT_SECONDS = 60;
export const RESEND_SECONDS = 30;
export const DEFAULT_PROVIDER_LABEL = "Microsoft Entra ID";

export const TEXT = {
  incorrectPassword: "Incorrect email or password",
  tooManySignIn: "Too many attempts. You can try again shortly.",
  signInUnfinished: "That sign-in did not finish. Try again.",
  tooManyCode: "Too many attempts. Please wait a few minutes and try again.",
  codeNotSent: "We couldn't send a code. Check the email address and try again.",
  codeRejected: "That code didn't work. It may be invalid or expired - request a new one.",
  incorrectCode: "Incorrect code",
  tooManyTotp: "Too many attempts. Please try again later.",
  totpFailed: "We couldn't verify your code. Please try again.",
  touchIdFailed: "Touch ID didn’t work. Try again, or use your password.",
} as const;

type Method = "password" | "email" | "enrol";
type IdentifyStep = "email" | "provider" | "password";
type Challenge = Extract<LoginOutcome, { kind: "mfa_required" }>;

const digitsOnly = (text: string) => text.replace(/[^0-9]/g, "").slice(0, 6);

/** Digits-only code fields: typing drops other characters, a pasted code keeps its digits. */
function pasteDigits(set: (v: string) => void) {
  return (e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    set(digitsOnly(e.clipboardData.getData("text")));
  };
}

/** A six-digit code box: typing and pasting keep the digits only. */
function SixDigitCode({
  id,
  disabled,
  value,
  onChange,
}: {
  id: string;
  disabled: boolean;
  value: string;
  onChange: (digits: string) => void;
}) {
  return (
    <Input
      id={id}
      type="text"
      inputMode="numeric"
      maxLength={6}
      pattern="[0-9]*"
      placeholder="Enter the 6-digit code"
      autoComplete="one-time-code"
      disabled={disabled}
      value={value}
      onPaste={pasteDigits(onChange)}
      onChange={(e) => onChange(digitsOnly(e.target.value))}
    />
  );
}

export function ConnectedBoxNote({ host }: { host: string }) {
  return (
    <p className="flex items-center justify-center gap-2 text-[12px] text-muted-foreground" data-testid="connected-box">
      <span className="h-1.5 w-1.5 rounded-full bg-live" aria-hidden="true" />
      Connected to {host}
    </p>
  );
}

export interface RememberedAccountsListProps {
  accounts: RememberedAccount[];
  disabled: boolean;
  onSelect: (email: string) => void;
  onForget: (email: string) => void;
}

export function RememberedAccountsList({ accounts, disabled, onSelect, onForget }: RememberedAccountsListProps) {
  if (accounts.length === 0) return null;
  return (
    <section className="flex flex-col gap-2" data-testid="remembered-accounts">
      <h3 className="text-[12px] font-medium uppercase tracking-wider text-muted-foreground">Recently signed in</h3>
      <ul className="flex flex-col gap-2">
        {accounts.map((a) => (
          <li key={a.email} className="group relative">
            <button
              type="button"
              disabled={disabled}
              onClick={() => onSelect(a.email)}
              className="flex w-full items-center gap-3 rounded-lg border px-3 py-2.5 pr-10 text-left text-sm transition-colors hover:bg-muted disabled:opacity-50"
            >
              <History className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden="true" />
              <span className="truncate font-medium">{a.email}</span>
            </button>
            <button
              type="button"
              aria-label={`Remove ${a.email} from remembered accounts`}
              onClick={(e) => {
                e.stopPropagation();
                onForget(a.email);
              }}
              className="absolute right-2 top-1/2 flex h-6 w-6 -translate-y-1/2 items-center justify-center rounded-md text-muted-foreground opacity-0 transition-opacity hover:bg-accent hover:text-foreground focus:opacity-100 group-hover:opacity-100"
            >
              <X className="h-3.5 w-3.5" aria-hidden="true" />
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

export interface RememberAccountCheckboxProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  id?: string;
}

export function RememberAccountCheckbox({ checked, onChange, disabled, id = "remember-account" }: RememberAccountCheckboxProps) {
  return (
    <label htmlFor={id} className="flex items-center gap-2 text-sm">
      <input
        id={id}
        type="checkbox"
        className="h-4 w-4 accent-foreground"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
      />
      Remember this account on this device
    </label>
  );
}

function SmallLink({ children, onClick, disabled }: { children: ReactNode; onClick: () => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={onClick}
      className="text-sm text-muted-foreground underline-offset-4 hover:text-foreground hover:underline disabled:pointer-events-none disabled:opacity-50"
    >
      {children}
    </button>
  );
}

interface SignInScreen {
  method: Method;
  /** How far the password form got with the e-mail address. */
  step: IdentifyStep;
  providerLabel: string;
  /** The directory sign-in waited for, while one is under way. */
  ticket: string | null;
  codeStage: "email" | "code";
  email: string;
  password: string;
  code: string;
  totpCode: string;
  recoveryCode: string;
  recoveryMode: boolean;
  challenge: Challenge | null;
  error: string | null;
  countdown: number;
  remember: boolean;
  accounts: RememberedAccount[];
  /** Bumped when a remembered account is chosen, so that it is identified even when unchanged. */
  identifyRound: number;
}

type SignInAction =
  | { type: "accounts"; accounts: RememberedAccount[] }
  | { type: "tick" }
  | { type: "providerFound"; label: string; typed: boolean }
  | { type: "passwordStep" }
  | { type: "ticket"; ticket: string }
  | { type: "directoryEnded"; error: string | null }
  | { type: "challenge"; challenge: Challenge }
  | { type: "signInFailed"; error: string; countdown: number | null }
  | { type: "error"; error: string | null }
  | { type: "codeSent" }
  | { type: "resent" }
  | { type: "codeRejected"; error: string }
  | { type: "totpRejected" }
  | { type: "differentEmail" }
  | { type: "method"; method: Method }
  | { type: "enrolBack" }
  | { type: "email"; email: string }
  | { type: "chooseAccount"; email: string }
  | { type: "leaveChallenge" }
  | { type: "password"; password: string }
  | { type: "code"; code: string }
  | { type: "totpCode"; code: string }
  | { type: "recoveryCode"; code: string }
  | { type: "toggleRecovery" }
  | { type: "remember"; remember: boolean };

const signInStart: SignInScreen = {
  method: "password",
  step: "email",
  providerLabel: DEFAULT_PROVIDER_LABEL,
  ticket: null,
  codeStage: "email",
  email: "",
  password: "",
  code: "",
  totpCode: "",
  recoveryCode: "",
  recoveryMode: false,
  challenge: null,
  error: null,
  countdown: 0,
  remember: false,
  accounts: [],
  identifyRound: 0,
};

/** Back to the start of a way in: no code, no error, no countdown, no two-factor challenge. */
const codeReset = { codeStage: "email", code: "", error: null, countdown: 0, challenge: null } as const;

function signInReducer(state: SignInScreen, action: SignInAction): SignInScreen {
  switch (action.type) {
    case "accounts":
      return { ...state, accounts: action.accounts };
    case "tick":
      return { ...state, countdown: Math.max(0, state.countdown - 1) };
    case "providerFound":
      return {
        ...state,
        providerLabel: action.label,
        step: "provider",
        remember: action.typed ? false : state.remember,
      };
    case "passwordStep":
      return { ...state, step: "password" };
    case "ticket":
      return { ...state, ticket: action.ticket };
    case "directoryEnded":
      return { ...state, ticket: null, error: action.error ?? state.error };
    case "challenge":
      return { ...state, challenge: action.challenge, error: null };
    case "signInFailed":
      return {
        ...state,
        ticket: null,
        error: action.error,
        countdown: action.countdown ?? state.countdown,
      };
    case "error":
      return { ...state, error: action.error };
    case "codeSent":
      return { ...state, codeStage: "code", countdown: RESEND_SECONDS };
    case "resent":
      return { ...state, countdown: RESEND_SECONDS };
    case "codeRejected":
      return { ...state, code: "", error: action.error };
    case "totpRejected":
      return { ...state, error: TEXT.incorrectCode, totpCode: "", recoveryCode: "" };
    case "differentEmail":
      return { ...state, ...codeReset };
    case "method":
      return { ...state, method: action.method, ...codeReset };
    case "enrolBack":
      return { ...state, method: "password" };
    case "email":
      return { ...state, email: action.email, step: "email", ticket: null, error: null };
    case "chooseAccount":
      return {
        ...state,
        email: action.email,
        remember: true,
        error: null,
        password: "",
        step: "email",
        ticket: null,
        identifyRound: state.identifyRound + 1,
      };
    case "leaveChallenge":
      return { ...state, challenge: null, totpCode: "", recoveryMode: false, error: null };
    case "password":
      return { ...state, password: action.password, error: null };
    case "code":
      return { ...state, code: action.code, error: null };
    case "totpCode":
      return { ...state, totpCode: action.code, error: null };
    case "recoveryCode":
      return { ...state, recoveryCode: action.code, error: null };
    case "toggleRecovery":
      return { ...state, recoveryMode: !state.recoveryMode, error: null };
    case "remember":
      return { ...state, remember: action.remember };
  }
}

type Dispatch = (action: SignInAction) => void;

/** The sign-in screen of the gate: every way in the box offers. */
export function SignInPage() {
  const queryClient = useQueryClient();
  const {
    requestOtp,
    verifyOtp,
    passwordLogin,
    noteLogin,
    totpVerify,
    biometricUnlock,
    isLocked,
    authNotice,
    clearAuthNotice,
  } = useAuth();
  const { data: capabilities } = useQuery(capabilitiesQueryOptions());
  const { data: box } = useQuery(currentBoxQueryOptions());
  const boxKey = box ? rememberedAccountKey(box.host, box.port) : "";

  const [screen, dispatch] = useReducer(signInReducer, signInStart);
  const { method, step, ticket, codeStage, email, password, code, totpCode, recoveryCode, recoveryMode, challenge } = screen;
  const { countdown, remember, identifyRound } = screen;
  const submitting = useSubmit();
  const unlocking = useSubmit();
  // A directory sign-in keeps the form busy until its poll ends.
  const busy = submitting.busy || ticket !== null;
  const touchBusy = unlocking.busy;
  const identifyWait = useRef<ReturnType<typeof setTimeout> | null>(null);

  const trimmed = email.trim();

  // The field the next step asks for takes the focus once it is there and enabled: the password
  // after the e-mail is submitted, the code, the two-factor or recovery code when their screen
  // opens. Identifying while the user types moves nothing.
  const focusNext = useRef<string | null>(null);
  useEffect(() => {
    if (challenge) focusNext.current = recoveryMode ? "recovery-code" : "totp-code";
  }, [challenge, recoveryMode]);
  useEffect(() => {
    if (method === "email" && codeStage === "code") focusNext.current = "code";
  }, [method, codeStage]);
  useEffect(() => {
    const id = focusNext.current;
    if (!id) return;
    const field = document.getElementById(id);
    if (field instanceof HTMLInputElement && !field.disabled) {
      field.focus();
      focusNext.current = null;
    }
  });

  useEffect(() => {
    // the remembered accounts are read from storage per box
    dispatch({ type: "accounts", accounts: boxKey ? listRememberedAccounts(boxKey) : [] });
  }, [boxKey]);

  // Countdown: one tick a second while above zero.
  useEffect(() => {
    if (countdown <= 0) return;
    const t = setTimeout(() => dispatch({ type: "tick" }), 1000);
    return () => clearTimeout(t);
  }, [countdown]);

  // Identification while typing.
  useEffect(() => {
    if (method !== "password" || challenge || ticket) return;
    const address = email.trim();
    if (!EMAIL_PATTERN.test(address)) return;
    let stale = false;
    const timer = setTimeout(() => {
      identifyWait.current = null;
      authIdentify(address).then(
        (answer) => {
          if (stale) return;
          if (answer.next === "provider") {
            dispatch({ type: "providerFound", label: answer.label, typed: true });
            if (boxKey) dispatch({ type: "accounts", accounts: forgetRememberedAccount(boxKey, address) });
          } else {
            dispatch({ type: "passwordStep" });
          }
        },
        () => {
          if (!stale) dispatch({ type: "passwordStep" });
        },
      );
    }, IDENTIFY_DELAY_MS);
    identifyWait.current = timer;
    return () => {
      stale = true;
      clearTimeout(timer);
      if (identifyWait.current === timer) identifyWait.current = null;
    };
  }, [email, boxKey, method, challenge, ticket, identifyRound]);

  const rememberAfterSession = useCallback(() => {
    if (remember && boxKey) dispatch({ type: "accounts", accounts: rememberAccount(boxKey, trimmed) });
  }, [remember, boxKey, trimmed]);

  // Directory sign-in: poll once a second while a ticket is held, for at most 90 s.
  const noteLoginRef = useRef(noteLogin);
  useLayoutEffect(() => {
    noteLoginRef.current = noteLogin;
  });
  useEffect(() => {
    if (!ticket) return;
    const started = Date.now();
    let stopped = false;
    const stop = (message: string | null) => {
      stopped = true;
      clearInterval(timer);
      dispatch({ type: "directoryEnded", error: message });
    };
    const timer = setInterval(() => {
      if (stopped) return;
      if (Date.now() - started > DIRECTORY_LIMIT_MS) {
        stop(TEXT.signInUnfinished);
        return;
      }
      authDirectoryPoll(ticket).then(
        (answer) => {
          if (stopped || !("kind" in answer)) return;
          stop(null);
          const outcome = noteLoginRef.current(answer);
          if (outcome.kind === "mfa_required") dispatch({ type: "challenge", challenge: outcome });
        },
        () => {
          if (!stopped) stop(TEXT.signInUnfinished);
        },
      );
    }, DIRECTORY_POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [ticket]);

  const signInFailed = (err: unknown) => {
    const e = toCommandError(err);
    if (e.code === "invalid_credentials") dispatch({ type: "signInFailed", error: TEXT.incorrectPassword, countdown: null });
    else if (e.code === "rate_limited")
      dispatch({ type: "signInFailed", error: TEXT.tooManySignIn, countdown: RATE_LIMIT_SECONDS });
    else dispatch({ type: "signInFailed", error: e.message || TEXT.signInUnfinished, countdown: null });
  };

  const signedIn = (outcome: LoginOutcome) => {
    if (outcome.kind === "mfa_required") dispatch({ type: "challenge", challenge: outcome });
    else rememberAfterSession();
  };

  const submitPassword = (e: FormEvent) => {
    e.preventDefault();
    if (busy || trimmed === "") return;
    if (identifyWait.current !== null) {
      clearTimeout(identifyWait.current);
      identifyWait.current = null;
    }
    if (step === "password" && password === "") {
      dispatch({ type: "error", error: null });
      clearAuthNotice();
      document.getElementById("password")?.focus();
      return;
    }
    void submitting.run(async () => {
      dispatch({ type: "error", error: null });
      clearAuthNotice();
      if (step === "email") {
        const answer = await authIdentify(trimmed);
        if (answer.next === "provider") {
          dispatch({ type: "providerFound", label: answer.label, typed: false });
        } else {
          dispatch({ type: "passwordStep" });
          focusNext.current = "password";
        }
      } else if (step === "provider") {
        const started = await authDirectoryStart(trimmed);
        dispatch({ type: "ticket", ticket: started.ticket });
      } else {
        signedIn(await passwordLogin(trimmed, password));
      }
    }, signInFailed);
  };

  const codeRequestFailed = (err: unknown) =>
    dispatch({ type: "error", error: toCommandError(err).code === "rate_limited" ? TEXT.tooManyCode : TEXT.codeNotSent });

  const submitCodeRequest = (e: FormEvent) => {
    e.preventDefault();
    if (busy || trimmed === "") return;
    void submitting.run(async () => {
      dispatch({ type: "error", error: null });
      clearAuthNotice();
      await requestOtp(trimmed);
      dispatch({ type: "codeSent" });
    }, codeRequestFailed);
  };

  const submitCode = (e: FormEvent) => {
    e.preventDefault();
    if (busy || code.length !== 6) return;
    void submitting.run(
      async () => {
        dispatch({ type: "error", error: null });
        signedIn(await verifyOtp(trimmed, code));
      },
      (err) =>
        dispatch({
          type: "codeRejected",
          error: toCommandError(err).code === "rate_limited" ? TEXT.tooManyCode : TEXT.codeRejected,
        }),
    );
  };

  const resend = () => {
    if (countdown > 0 || busy) return;
    void submitting.run(async () => {
      dispatch({ type: "error", error: null });
      await requestOtp(trimmed);
      dispatch({ type: "resent" });
    }, codeRequestFailed);
  };

  const submitTotp = (e: FormEvent) => {
    e.preventDefault();
    const value = recoveryMode ? recoveryCode : totpCode;
    if (!challenge || busy || value === "") return;
    void submitting.run(
      async () => {
        dispatch({ type: "error", error: null });
        await totpVerify(challenge.pre_auth_token, recoveryMode ? null : totpCode, recoveryMode ? recoveryCode : null);
        rememberAfterSession();
      },
      (err) => {
        const c = toCommandError(err).code;
        if (c === "invalid_code") dispatch({ type: "totpRejected" });
        else dispatch({ type: "error", error: c === "rate_limited" ? TEXT.tooManyTotp : TEXT.totpFailed });
      },
    );
  };

  const unlock = () => {
    if (touchBusy || busy) return;
    void unlocking.run(
      async () => {
        dispatch({ type: "error", error: null });
        await biometricUnlock();
      },
      () => dispatch({ type: "error", error: TEXT.touchIdFailed }),
    );
  };

  const switchMethod = (next: Method) => {
    if (busy) return;
    dispatch({ type: "method", method: next });
  };

  const forgetAccount = (address: string) =>
    dispatch({ type: "accounts", accounts: forgetRememberedAccount(boxKey, address) });

  const changeBox = async (n: StepNumber) => {
    if (n !== 1) return;
    try {
      await clearBox();
      queryClient.setQueryData(boxKeys.current, null);
    } catch {
      // the screen stays as it was
    }
  };

  const leaveChallenge = (n: StepNumber) => {
    if (n === 1) return changeBox(1);
    dispatch({ type: "leaveChallenge" });
  };

  const note = box ? <ConnectedBoxNote host={box.host} /> : null;

  if (method === "enrol") {
    return <EnrolmentForm onBack={() => dispatch({ type: "enrolBack" })} />;
  }

  if (challenge) {
    return (
      <TwoFactorStage
        screen={screen}
        busy={busy}
        dispatch={dispatch}
        onSubmit={submitTotp}
        onStepClick={leaveChallenge}
        note={note}
      />
    );
  }

  if (method === "email" && codeStage === "code") {
    return (
      <CodeEntryStage
        screen={screen}
        busy={busy}
        dispatch={dispatch}
        onSubmit={submitCode}
        onResend={resend}
        onStepClick={changeBox}
        note={note}
      />
    );
  }

  const header = (
    <>
      <AuthCardHeader title="Sign in to Orvik" />
      {authNotice ? (
        <div className="rounded-md border bg-muted/50 px-4 py-3 text-sm text-muted-foreground" role="status">
          {authNotice}
        </div>
      ) : null}
      <RememberedAccountsList
        accounts={screen.accounts}
        disabled={busy}
        onSelect={(address) => dispatch({ type: "chooseAccount", email: address })}
        onForget={forgetAccount}
      />
    </>
  );

  const emailField = (
    <Field id="email" label="Email">
      <Input
        id="email"
        type="email"
        inputMode="email"
        placeholder="Enter your email"
        autoComplete="email"
        autoFocus
        disabled={busy}
        value={email}
        onChange={(e) => dispatch({ type: "email", email: e.target.value })}
        onKeyDown={(e) => {
          // Enter goes on to the password once its field is there (the form cannot submit
          // without one): the password typed next never lands in the address.
          if (e.key !== "Enter" || method !== "password" || step !== "password" || password !== "") return;
          e.preventDefault();
          document.getElementById("password")?.focus();
        }}
      />
    </Field>
  );

  if (method === "email") {
    return (
      <CodeRequestStage
        screen={screen}
        busy={busy}
        dispatch={dispatch}
        onSubmit={submitCodeRequest}
        onPasswordInstead={() => switchMethod("password")}
        onStepClick={changeBox}
        header={header}
        emailField={emailField}
        note={note}
      />
    );
  }

  return (
    <PasswordStage
      screen={screen}
      busy={busy}
      touchBusy={touchBusy}
      isLocked={isLocked}
      otp={capabilities?.otp === true}
      dispatch={dispatch}
      onSubmit={submitPassword}
      onUnlock={unlock}
      onSwitch={switchMethod}
      onStepClick={changeBox}
      header={header}
      emailField={emailField}
      note={note}
    />
  );
}

interface StageProps {
  screen: SignInScreen;
  busy: boolean;
  dispatch: Dispatch;
  onSubmit: (e: FormEvent) => void;
  onStepClick: (n: StepNumber) => void;
  note: ReactNode;
}

/** The second factor: a code from the authenticator app, or a recovery code. */
function TwoFactorStage({ screen, busy, dispatch, onSubmit, onStepClick, note }: StageProps) {
  const { recoveryMode, recoveryCode, totpCode, error } = screen;
  const value = recoveryMode ? recoveryCode : totpCode;
  const ready = recoveryMode ? recoveryCode !== "" : totpCode.length === 6;
  return (
    <OnboardingSteps step={3} onStepClick={onStepClick}>
      <div className="flex flex-col gap-6" data-stage="signIn" data-screen="two-factor">
        <AuthCardHeader title="Two-factor authentication" subtitle="Enter the 6-digit code from your authenticator app." />
        <GradientCard>
          <form className="flex flex-col gap-4" onSubmit={onSubmit}>
            {recoveryMode ? (
              <Field id="recovery-code" label="Recovery Code">
                <Input
                  id="recovery-code"
                  type="text"
                  placeholder="Enter your recovery code"
                  autoComplete="off"
                  disabled={busy}
                  value={recoveryCode}
                  onChange={(e) => dispatch({ type: "recoveryCode", code: e.target.value })}
                />
              </Field>
            ) : (
              <Field id="totp-code" label="Authentication Code">
                <SixDigitCode
                  id="totp-code"
                  disabled={busy}
                  value={value}
                  onChange={(v) => dispatch({ type: "totpCode", code: v })}
                />
              </Field>
            )}
            {error ? <FormError>{error}</FormError> : null}
            <Button type="submit" className="h-10 w-full font-semibold" disabled={busy || !ready}>
              <BusyText busy={busy} busyText="Verifying...">
                Verify & sign in
              </BusyText>
            </Button>
            <div className="flex justify-center">
              <SmallLink onClick={() => dispatch({ type: "toggleRecovery" })}>
                {recoveryMode ? "Use a code instead" : "Use a recovery code instead"}
              </SmallLink>
            </div>
          </form>
        </GradientCard>
        {note}
      </div>
    </OnboardingSteps>
  );
}

/** The code sent by e-mail, with a resend once its countdown ends. */
function CodeEntryStage({ screen, busy, dispatch, onSubmit, onResend, onStepClick, note }: StageProps & { onResend: () => void }) {
  const { email, code, countdown, error } = screen;
  return (
    <OnboardingSteps step={2} onStepClick={onStepClick}>
      <div className="flex flex-col gap-6" data-stage="signIn" data-screen="code-entry">
        <AuthCardHeader title="Verify code" subtitle={`Enter the 6-digit code sent to ${email}`} />
        <GradientCard>
          <form className="flex flex-col gap-4" onSubmit={onSubmit}>
            <Field id="code" label="Verification Code">
              <SixDigitCode id="code" disabled={busy} value={code} onChange={(v) => dispatch({ type: "code", code: v })} />
            </Field>
            {error ? <FormError>{error}</FormError> : null}
            <Button type="submit" className="h-10 w-full font-semibold" disabled={busy || code.length !== 6}>
              <BusyText busy={busy} busyText="Verifying...">
                Verify & sign in
              </BusyText>
            </Button>
            <div className="flex items-center justify-between">
              <Button type="button" variant="ghost" size="sm" disabled={busy || countdown > 0} onClick={onResend}>
                {countdown > 0 ? `Resend in ${countdown}s` : "Resend code"}
              </Button>
              <SmallLink onClick={() => dispatch({ type: "differentEmail" })}>Use a different email</SmallLink>
            </div>
          </form>
        </GradientCard>
        {note}
      </div>
    </OnboardingSteps>
  );
}

interface FormStageProps extends StageProps {
  header: ReactNode;
  emailField: ReactNode;
}

/** Asking for a code by e-mail. */
function CodeRequestStage({
  screen,
  busy,
  dispatch,
  onSubmit,
  onPasswordInstead,
  onStepClick,
  header,
  emailField,
  note,
}: FormStageProps & { onPasswordInstead: () => void }) {
  const { remember, error } = screen;
  return (
    <OnboardingSteps step={2} onStepClick={onStepClick}>
      <div className="flex flex-col gap-6" data-stage="signIn" data-screen="code-request">
        {header}
        <GradientCard>
          <form className="flex flex-col gap-4" onSubmit={onSubmit}>
            {emailField}
            <RememberAccountCheckbox
              id="remember-account-otp"
              checked={remember}
              onChange={(checked) => dispatch({ type: "remember", remember: checked })}
              disabled={busy}
            />
            {error ? <FormError>{error}</FormError> : null}
            <Button type="submit" className="h-10 w-full font-semibold" disabled={busy || screen.email.trim() === ""}>
              <BusyText busy={busy} busyText="Sending...">
                Send code
              </BusyText>
            </Button>
            <div className="flex justify-center">
              <SmallLink disabled={busy} onClick={onPasswordInstead}>
                Sign in with a password instead
              </SmallLink>
            </div>
          </form>
        </GradientCard>
        {note}
      </div>
    </OnboardingSteps>
  );
}

/** The e-mail first, then a password or the directory's own sign-in; Touch ID for a locked session. */
function PasswordStage({
  screen,
  busy,
  touchBusy,
  isLocked,
  otp,
  dispatch,
  onSubmit,
  onUnlock,
  onSwitch,
  onStepClick,
  header,
  emailField,
  note,
}: FormStageProps & {
  touchBusy: boolean;
  isLocked: boolean;
  otp: boolean;
  onUnlock: () => void;
  onSwitch: (method: Method) => void;
}) {
  const { step, ticket, providerLabel, password, countdown, remember, error } = screen;
  const trimmed = screen.email.trim();

  let submitText: ReactNode;
  if (busy) {
    submitText = (
      <>
        <Spinner /> {ticket ? "Waiting for Microsoft…" : "Signing in…"}
      </>
    );
  } else if (countdown > 0) submitText = `Try again in ${countdown}s`;
  else if (step === "provider") submitText = `Continue with ${providerLabel}`;
  else if (step === "password") submitText = "Sign in";
  else submitText = "Continue";

  const submitDisabled = busy || trimmed === "" || (step === "password" && password === "") || countdown > 0;

  return (
    <OnboardingSteps step={2} onStepClick={onStepClick}>
      <div className="flex flex-col gap-6" data-stage="signIn" data-screen="password">
        {header}
        <GradientCard>
          <div className="flex flex-col gap-4">
            {isLocked ? (
              <>
                <Button type="button" className="h-9 w-full font-semibold" disabled={touchBusy || busy} onClick={onUnlock}>
                  {touchBusy ? (
                    <>
                      <Spinner /> Waiting for Touch ID…
                    </>
                  ) : (
                    <>
                      <FingerprintPattern aria-hidden="true" /> Sign in with Touch ID
                    </>
                  )}
                </Button>
                <div className="flex items-center gap-3">
                  <div className="h-px flex-1 bg-border" />
                  <span className="text-xs uppercase text-muted-foreground">or use your password</span>
                  <div className="h-px flex-1 bg-border" />
                </div>
              </>
            ) : null}
            <form className="flex flex-col gap-4" onSubmit={onSubmit}>
              {emailField}
              {step === "password" ? (
                <Field id="password" label="Password">
                  <PasswordInput
                    id="password"
                    placeholder="Enter your password"
                    autoComplete="current-password"
                    disabled={busy}
                    value={password}
                    onChange={(e) => dispatch({ type: "password", password: e.target.value })}
                  />
                </Field>
              ) : null}
              {step === "provider" && ticket ? (
                <p className="text-sm text-muted-foreground">Finish sign-in in the Microsoft window.</p>
              ) : null}
              {step === "password" ? (
                <RememberAccountCheckbox
                  checked={remember}
                  onChange={(checked) => dispatch({ type: "remember", remember: checked })}
                  disabled={busy}
                />
              ) : null}
              {error ? <FormError>{error}</FormError> : null}
              <Button
                type="submit"
                variant={isLocked ? "outline" : "default"}
                className="h-10 w-full font-semibold"
                disabled={submitDisabled}
              >
                {submitText}
              </Button>
            </form>
            <div className="flex flex-wrap items-center justify-center gap-x-4 gap-y-1">
              <SmallLink disabled={busy} onClick={() => onSwitch("enrol")}>
                Have an enrolment code?
              </SmallLink>
              {otp ? (
                <SmallLink disabled={busy} onClick={() => onSwitch("email")}>
                  Sign in with a code instead
                </SmallLink>
              ) : null}
            </div>
          </div>
        </GradientCard>
        {note}
      </div>
    </OnboardingSteps>
  );
}
