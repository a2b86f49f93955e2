import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ClipboardEvent, type FormEvent, type ReactNode } from "react";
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
import { clearBox, CURRENT_BOX_KEY, currentBoxQueryOptions } from "../box/api";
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

  const [method, setMethod] = useState<Method>("password");
  const [step, setStep] = useState<IdentifyStep>("email");
  const [providerLabel, setProviderLabel] = useState(DEFAULT_PROVIDER_LABEL);
  const [ticket, setTicket] = useState<string | null>(null);
  const [codeStage, setCodeStage] = useState<"email" | "code">("email");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [totpCode, setTotpCode] = useState("");
  const [recoveryCode, setRecoveryCode] = useState("");
  const [recoveryMode, setRecoveryMode] = useState(false);
  const [challenge, setChallenge] = useState<Challenge | null>(null);
  const [busy, setBusy] = useState(false);
  const [touchBusy, setTouchBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [countdown, setCountdown] = useState(0);
  const [remember, setRemember] = useState(false);
  const [accounts, setAccounts] = useState<RememberedAccount[]>([]);
  // Bumped when a remembered account is chosen, so that it is identified even when unchanged.
  const [identifyRound, setIdentifyRound] = useState(0);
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
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the remembered accounts are read from storage per box
    setAccounts(boxKey ? listRememberedAccounts(boxKey) : []);
  }, [boxKey]);

  // Countdown: one tick a second while above zero.
  useEffect(() => {
    if (countdown <= 0) return;
    const t = setTimeout(() => setCountdown((n) => Math.max(0, n - 1)), 1000);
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
            setProviderLabel(answer.label);
            setStep("provider");
            setRemember(false);
            if (boxKey) setAccounts(forgetRememberedAccount(boxKey, address));
          } else {
            setStep("password");
          }
        },
        () => {
          if (!stale) setStep("password");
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
    if (remember && boxKey) setAccounts(rememberAccount(boxKey, trimmed));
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
      setTicket(null);
      setBusy(false);
      if (message) setError(message);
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
          if (outcome.kind === "mfa_required") setChallenge(outcome);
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
    setTicket(null);
    if (e.code === "invalid_credentials") setError(TEXT.incorrectPassword);
    else if (e.code === "rate_limited") {
      setError(TEXT.tooManySignIn);
      setCountdown(RATE_LIMIT_SECONDS);
    } else setError(e.message || TEXT.signInUnfinished);
  };

  const submitPassword = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || trimmed === "") return;
    if (identifyWait.current !== null) {
      clearTimeout(identifyWait.current);
      identifyWait.current = null;
    }
    setBusy(true);
    setError(null);
    clearAuthNotice();
    if (step === "email") {
      try {
        const answer = await authIdentify(trimmed);
        if (answer.next === "provider") {
          setProviderLabel(answer.label);
          setStep("provider");
        } else {
          setStep("password");
          focusNext.current = "password";
        }
      } catch (err) {
        signInFailed(err);
      }
      setBusy(false);
    } else if (step === "provider") {
      try {
        const started = await authDirectoryStart(trimmed);
        setTicket(started.ticket);
      } catch (err) {
        signInFailed(err);
        setBusy(false);
      }
    } else {
      if (password === "") {
        setBusy(false);
        document.getElementById("password")?.focus();
        return;
      }
      try {
        const outcome = await passwordLogin(trimmed, password);
        if (outcome.kind === "mfa_required") {
          setChallenge(outcome);
          setError(null);
        } else {
          rememberAfterSession();
        }
      } catch (err) {
        signInFailed(err);
      }
      setBusy(false);
    }
  };

  const codeRequestFailed = (err: unknown) =>
    setError(toCommandError(err).code === "rate_limited" ? TEXT.tooManyCode : TEXT.codeNotSent);

  const submitCodeRequest = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || trimmed === "") return;
    setBusy(true);
    setError(null);
    clearAuthNotice();
    try {
      await requestOtp(trimmed);
      setCodeStage("code");
      setCountdown(RESEND_SECONDS);
    } catch (err) {
      codeRequestFailed(err);
    }
    setBusy(false);
  };

  const submitCode = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || code.length !== 6) return;
    setBusy(true);
    setError(null);
    try {
      const outcome = await verifyOtp(trimmed, code);
      if (outcome.kind === "mfa_required") {
        setChallenge(outcome);
        setError(null);
      } else {
        rememberAfterSession();
      }
    } catch (err) {
      setCode("");
      setError(toCommandError(err).code === "rate_limited" ? TEXT.tooManyCode : TEXT.codeRejected);
    }
    setBusy(false);
  };

  const resend = async () => {
    if (countdown > 0 || busy) return;
    setBusy(true);
    setError(null);
    try {
      await requestOtp(trimmed);
      setCountdown(RESEND_SECONDS);
    } catch (err) {
      codeRequestFailed(err);
    }
    setBusy(false);
  };

  const useDifferentEmail = () => {
    setCodeStage("email");
    setCode("");
    setError(null);
    setCountdown(0);
    setChallenge(null);
  };

  const submitTotp = async (e: FormEvent) => {
    e.preventDefault();
    const value = recoveryMode ? recoveryCode : totpCode;
    if (!challenge || busy || value === "") return;
    setBusy(true);
    setError(null);
    try {
      await totpVerify(challenge.pre_auth_token, recoveryMode ? null : totpCode, recoveryMode ? recoveryCode : null);
      rememberAfterSession();
    } catch (err) {
      const c = toCommandError(err).code;
      if (c === "invalid_code") {
        setError(TEXT.incorrectCode);
        setTotpCode("");
        setRecoveryCode("");
      } else setError(c === "rate_limited" ? TEXT.tooManyTotp : TEXT.totpFailed);
    }
    setBusy(false);
  };

  const unlock = async () => {
    if (touchBusy || busy) return;
    setTouchBusy(true);
    setError(null);
    try {
      await biometricUnlock();
    } catch {
      setError(TEXT.touchIdFailed);
    }
    setTouchBusy(false);
  };

  const switchMethod = (next: Method) => {
    if (busy) return;
    setMethod(next);
    setCodeStage("email");
    setCode("");
    setError(null);
    setCountdown(0);
    setChallenge(null);
  };

  const editEmail = (value: string) => {
    setEmail(value);
    setStep("email");
    setTicket(null);
    setError(null);
  };

  const chooseAccount = (address: string) => {
    setEmail(address);
    setRemember(true);
    setError(null);
    setPassword("");
    setStep("email");
    setTicket(null);
    setIdentifyRound((n) => n + 1);
  };

  const forgetAccount = (address: string) => setAccounts(forgetRememberedAccount(boxKey, address));

  const changeBox = async (n: StepNumber) => {
    if (n !== 1) return;
    try {
      await clearBox();
      queryClient.setQueryData(CURRENT_BOX_KEY, null);
    } catch {
      // the screen stays as it was
    }
  };

  const leaveChallenge = (n: StepNumber) => {
    if (n === 1) return changeBox(1);
    setChallenge(null);
    setTotpCode("");
    setRecoveryMode(false);
    setError(null);
  };

  const note = box ? <ConnectedBoxNote host={box.host} /> : null;

  if (method === "enrol") {
    return <EnrolmentForm onBack={() => setMethod("password")} />;
  }

  if (challenge) {
    const value = recoveryMode ? recoveryCode : totpCode;
    const ready = recoveryMode ? recoveryCode !== "" : totpCode.length === 6;
    return (
      <OnboardingSteps step={3} onStepClick={leaveChallenge}>
        <div className="flex flex-col gap-6" data-stage="signIn" data-screen="two-factor">
          <AuthCardHeader title="Two-factor authentication" subtitle="Enter the 6-digit code from your authenticator app." />
          <GradientCard>
            <form className="flex flex-col gap-4" onSubmit={submitTotp}>
              {recoveryMode ? (
                <Field id="recovery-code" label="Recovery Code">
                  <Input
                    id="recovery-code"
                    type="text"
                    placeholder="Enter your recovery code"
                    autoComplete="off"
                    disabled={busy}
                    value={recoveryCode}
                    onChange={(e) => {
                      setRecoveryCode(e.target.value);
                      setError(null);
                    }}
                  />
                </Field>
              ) : (
                <Field id="totp-code" label="Authentication Code">
                  <SixDigitCode
                    id="totp-code"
                    disabled={busy}
                    value={value}
                    onChange={(v) => {
                      setTotpCode(v);
                      setError(null);
                    }}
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
                <SmallLink
                  onClick={() => {
                    setRecoveryMode((m) => !m);
                    setError(null);
                  }}
                >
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

  if (method === "email" && codeStage === "code") {
    return (
      <OnboardingSteps step={2} onStepClick={changeBox}>
        <div className="flex flex-col gap-6" data-stage="signIn" data-screen="code-entry">
          <AuthCardHeader title="Verify code" subtitle={`Enter the 6-digit code sent to ${email}`} />
          <GradientCard>
            <form className="flex flex-col gap-4" onSubmit={submitCode}>
              <Field id="code" label="Verification Code">
                <SixDigitCode
                  id="code"
                  disabled={busy}
                  value={code}
                  onChange={(v) => {
                    setCode(v);
                    setError(null);
                  }}
                />
              </Field>
              {error ? <FormError>{error}</FormError> : null}
              <Button type="submit" className="h-10 w-full font-semibold" disabled={busy || code.length !== 6}>
                <BusyText busy={busy} busyText="Verifying...">
                  Verify & sign in
                </BusyText>
              </Button>
              <div className="flex items-center justify-between">
                <Button type="button" variant="ghost" size="sm" disabled={busy || countdown > 0} onClick={() => void resend()}>
                  {countdown > 0 ? `Resend in ${countdown}s` : "Resend code"}
                </Button>
                <SmallLink onClick={useDifferentEmail}>Use a different email</SmallLink>
              </div>
            </form>
          </GradientCard>
          {note}
        </div>
      </OnboardingSteps>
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
      <RememberedAccountsList accounts={accounts} disabled={busy} onSelect={chooseAccount} onForget={forgetAccount} />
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
        disabled={busy}
        value={email}
        onChange={(e) => editEmail(e.target.value)}
      />
    </Field>
  );

  if (method === "email") {
    return (
      <OnboardingSteps step={2} onStepClick={changeBox}>
        <div className="flex flex-col gap-6" data-stage="signIn" data-screen="code-request">
          {header}
          <GradientCard>
            <form className="flex flex-col gap-4" onSubmit={submitCodeRequest}>
              {emailField}
              <RememberAccountCheckbox id="remember-account-otp" checked={remember} onChange={setRemember} disabled={busy} />
              {error ? <FormError>{error}</FormError> : null}
              <Button type="submit" className="h-10 w-full font-semibold" disabled={busy || trimmed === ""}>
                <BusyText busy={busy} busyText="Sending...">
                  Send code
                </BusyText>
              </Button>
              <div className="flex justify-center">
                <SmallLink disabled={busy} onClick={() => switchMethod("password")}>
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
    <OnboardingSteps step={2} onStepClick={changeBox}>
      <div className="flex flex-col gap-6" data-stage="signIn" data-screen="password">
        {header}
        <GradientCard>
          <div className="flex flex-col gap-4">
            {isLocked ? (
              <>
                <Button
                  type="button"
                  className="h-9 w-full font-semibold"
                  disabled={touchBusy || busy}
                  onClick={() => void unlock()}
                >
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
            <form className="flex flex-col gap-4" onSubmit={(e) => void submitPassword(e)}>
              {emailField}
              {step === "password" ? (
                <Field id="password" label="Password">
                  <PasswordInput
                    id="password"
                    placeholder="Enter your password"
                    autoComplete="current-password"
                    disabled={busy}
                    value={password}
                    onChange={(e) => {
                      setPassword(e.target.value);
                      setError(null);
                    }}
                  />
                </Field>
              ) : null}
              {step === "provider" && ticket ? (
                <p className="text-sm text-muted-foreground">Finish sign-in in the Microsoft window.</p>
              ) : null}
              {step === "password" ? (
                <RememberAccountCheckbox checked={remember} onChange={setRemember} disabled={busy} />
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
              <SmallLink disabled={busy} onClick={() => switchMethod("enrol")}>
                Have an enrolment code?
              </SmallLink>
              {capabilities?.otp ? (
                <SmallLink disabled={busy} onClick={() => switchMethod("email")}>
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
