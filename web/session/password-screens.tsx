import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import { KeyRound } from "lucide-react";
import { BusyText, Button, Field, FormError, GradientCard, Input, OnboardingSteps, PasswordInput } from "../shell/ui";
import { toCommandError } from "../shell/command";
import { meQueryOptions } from "./api";
import { useAuth } from "./auth-provider";
import {
  changePasswordErrorText,
  longDate,
  passwordLengthError,
  PasswordStrengthMeter,
  useAuthCapabilities,
} from "./password-rules";

export const ENROLMENT_MIN_LENGTH = 8;

export const PASSWORD_TEXT = {
  codeInvalid: "That code is invalid or expired. Ask your admin for a new one.",
  codeCheckFailed: "Could not verify enrolment code.",
  accountUnavailable: "This account is unavailable. Contact your administrator.",
  enrolmentFailed: "Could not complete enrolment.",
  enrolmentTooShort: "Password must be at least 8 characters.",
  mismatch: "Passwords do not match.",
  changeFailed: "Could not change password.",
} as const;

function Heading({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-1.5 text-center">
      <h2 className="text-2xl font-bold">{title}</h2>
      {children ? <p className="text-sm text-muted-foreground">{children}</p> : null}
    </div>
  );
}

const PASSWORD_KINDS = {
  current: { placeholder: "Enter your current password", autoComplete: "current-password" },
  new: { placeholder: "Enter a new password", autoComplete: "new-password" },
  again: { placeholder: "Enter the password again", autoComplete: "new-password" },
} as const;

/** A labelled password box of one kind (the current one, a new one, the new one again). */
function PasswordField({
  id,
  label,
  kind,
  disabled,
  value,
  onChange,
  autoFocus,
  children,
}: {
  id: string;
  label: string;
  kind: keyof typeof PASSWORD_KINDS;
  disabled: boolean;
  value: string;
  onChange: (value: string) => void;
  /** The screen's first field: it takes the focus when the screen appears. */
  autoFocus?: boolean;
  children?: ReactNode;
}) {
  return (
    <Field id={id} label={label}>
      <PasswordInput
        id={id}
        {...PASSWORD_KINDS[kind]}
        autoFocus={autoFocus}
        disabled={disabled}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
      {children}
    </Field>
  );
}

function Mismatch({ password, confirmation, small }: { password: string; confirmation: string; small?: boolean }) {
  if (confirmation === "" || confirmation === password) return null;
  return <p className={small ? "text-xs text-destructive" : "text-sm text-destructive"}>Passwords don't match</p>;
}

/** A new password with its strength and the minimum length, then the same again. */
function NewPasswordFields({
  ids: [passwordId, confirmationId],
  minimum,
  disabled,
  password,
  confirmation,
  onPassword,
  onConfirmation,
  small,
}: {
  ids: [string, string];
  minimum: number;
  disabled: boolean;
  password: string;
  confirmation: string;
  onPassword: (value: string) => void;
  onConfirmation: (value: string) => void;
  small?: boolean;
}) {
  return (
    <>
      <PasswordField id={passwordId} label="New password" kind="new" disabled={disabled} value={password} onChange={onPassword}>
        <PasswordStrengthMeter password={password} />
        <p className="text-xs text-muted-foreground">At least {minimum} characters.</p>
      </PasswordField>
      <PasswordField
        id={confirmationId}
        label="Confirm new password"
        kind="again"
        disabled={disabled}
        value={confirmation}
        onChange={onConfirmation}
      >
        <Mismatch password={password} confirmation={confirmation} small={small} />
      </PasswordField>
    </>
  );
}

/** A field's change handler that also takes the form's error away. */
function clearingError(set: (value: string) => void, setError: (error: null) => void) {
  return (value: string) => {
    set(value);
    setError(null);
  };
}

/** A stored date-time as the viewer's local date and time, or the text itself when unreadable. */
function localDateTime(value: string): string {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? value : date.toLocaleString();
}

/** An invitation: the administrator's one-time code, then the account's first password. */
export function EnrolmentForm({ onBack }: { onBack: () => void }) {
  const { enrolmentPeek, enrolmentComplete } = useAuth();
  const [stage, setStage] = useState<"code" | "password">("code");
  const [code, setCode] = useState("");
  const [preview, setPreview] = useState<{ email: string; expires_at: string } | null>(null);
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submitCode = async (e: FormEvent) => {
    e.preventDefault();
    const trimmed = code.trim();
    if (busy || trimmed === "") return;
    setBusy(true);
    setError(null);
    try {
      setPreview(await enrolmentPeek(trimmed));
      setStage("password");
    } catch (err) {
      const c = toCommandError(err);
      setError(c.code === "invalid_or_expired_code" ? PASSWORD_TEXT.codeInvalid : c.message || PASSWORD_TEXT.codeCheckFailed);
    }
    setBusy(false);
  };

  const submitPassword = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || password === "") return;
    if (password.length < ENROLMENT_MIN_LENGTH) {
      setError(PASSWORD_TEXT.enrolmentTooShort);
      return;
    }
    if (password !== confirmation) {
      setError(PASSWORD_TEXT.mismatch);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await enrolmentComplete(code.trim(), password);
    } catch (err) {
      const c = toCommandError(err);
      if (c.code === "invalid_or_expired_code") {
        setError(PASSWORD_TEXT.codeInvalid);
        setStage("code");
      } else if (c.code === "password_policy") setError(c.message);
      else if (c.code === "account_unavailable") setError(PASSWORD_TEXT.accountUnavailable);
      else setError(c.message || PASSWORD_TEXT.enrolmentFailed);
    }
    setBusy(false);
  };

  const back = (
    <div className="flex justify-center">
      <Button type="button" variant="link" size="sm" onClick={onBack}>
        Back to sign in
      </Button>
    </div>
  );

  return (
    <OnboardingSteps>
      <GradientCard>
        {stage === "code" ? (
          <form className="flex flex-col gap-4" onSubmit={submitCode} data-stage="signIn" data-screen="enrolment-code">
            <Heading title="Enrolment code">Enter the one-time code your administrator shared with you</Heading>
            <Field id="enrol-code" label="Enrolment code">
              <Input
                id="enrol-code"
                autoFocus
                type="text"
                placeholder="Enter the enrolment code"
                autoComplete="one-time-code"
                className="font-mono"
                disabled={busy}
                value={code}
                onChange={(e) => {
                  setCode(e.target.value);
                  setError(null);
                }}
              />
            </Field>
            {error ? <FormError>{error}</FormError> : null}
            <Button type="submit" className="w-full" disabled={busy || code.trim() === ""}>
              <BusyText busy={busy} busyText="Checking…">
                Continue
              </BusyText>
            </Button>
            {back}
          </form>
        ) : (
          <form className="flex flex-col gap-4" onSubmit={submitPassword} data-stage="signIn" data-screen="enrolment-password">
            <Heading title="Set your password">Choose a password for {preview?.email}</Heading>
            {preview?.expires_at ? (
              <p className="text-center text-xs text-muted-foreground">Code expires {localDateTime(preview.expires_at)}</p>
            ) : null}
            <PasswordField
              id="new-password"
              label="New password"
              kind="new"
              autoFocus
              disabled={busy}
              value={password}
              onChange={clearingError(setPassword, setError)}
            >
              <PasswordStrengthMeter password={password} />
            </PasswordField>
            <PasswordField
              id="confirm-password"
              label="Confirm password"
              kind="again"
              disabled={busy}
              value={confirmation}
              onChange={clearingError(setConfirmation, setError)}
            />
            <Mismatch password={password} confirmation={confirmation} />
            <p className="text-xs text-muted-foreground">Minimum 8 characters.</p>
            {error ? <FormError>{error}</FormError> : null}
            <Button
              type="submit"
              className="w-full"
              disabled={
                busy ||
                password === "" ||
                confirmation === "" ||
                password.length < ENROLMENT_MIN_LENGTH ||
                password !== confirmation
              }
            >
              <BusyText busy={busy} busyText="Creating account…">
                Set password & sign in
              </BusyText>
            </Button>
            {back}
          </form>
        )}
      </GradientCard>
    </OnboardingSteps>
  );
}

function changeFailedText(err: unknown): string {
  const c = toCommandError(err);
  return changePasswordErrorText(c.code) ?? (c.message || PASSWORD_TEXT.changeFailed);
}

/** Shown by the gate while the signed-in user must replace a temporary password. */
export function ForcedPasswordChange() {
  const { user, changePassword, logout } = useAuth();
  const minimum = useAuthCapabilities();
  const [current, setCurrent] = useState("");
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const lengthError = passwordLengthError(password, confirmation, minimum);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (lengthError) {
      setError(lengthError);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await changePassword(current, password);
    } catch (err) {
      setError(changeFailedText(err));
    }
    setBusy(false);
  };

  return (
    <OnboardingSteps>
      <GradientCard>
        <form className="flex flex-col gap-4" onSubmit={submit} data-stage="forcedPasswordChange">
          <Heading title="Change password">
            {user?.email
              ? `You must set a new password for ${user.email} before continuing.`
              : "You must set a new password before continuing."}
          </Heading>
          <PasswordField
            id="current-password"
            label="Current (temporary) password"
            kind="current"
            autoFocus
            disabled={busy}
            value={current}
            onChange={clearingError(setCurrent, setError)}
          />
          <NewPasswordFields
            ids={["new-password", "confirm-password"]}
            minimum={minimum}
            disabled={busy}
            password={password}
            confirmation={confirmation}
            onPassword={clearingError(setPassword, setError)}
            onConfirmation={clearingError(setConfirmation, setError)}
          />
          {error ? <FormError>{error}</FormError> : null}
          <p className="text-xs text-muted-foreground">
            Changing your password signs you out on every device, including this one - you will sign in again with the
            new password.
          </p>
          <Button
            type="submit"
            className="w-full"
            disabled={busy || current === "" || password === "" || confirmation === "" || lengthError !== null}
          >
            <BusyText busy={busy} busyText="Saving…">
              Save new password
            </BusyText>
          </Button>
          <Button type="button" variant="ghost" className="w-full" disabled={busy} onClick={() => void logout().catch(() => undefined)}>
            Sign out
          </Button>
        </form>
      </GradientCard>
    </OnboardingSteps>
  );
}

/** The password block of the account settings and the profile page. */
export function ChangePasswordCard() {
  const { changePassword } = useAuth();
  const minimum = useAuthCapabilities();
  const { data: me } = useQuery(meQueryOptions());
  const [open, setOpen] = useState(false);
  const [current, setCurrent] = useState("");
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const lengthError = passwordLengthError(password, confirmation, minimum);
  const changed = longDate(me?.password_set_at);
  // Opened inside a scrolling pane (the settings dialog), the form is brought into view.
  const formRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (open) formRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [open]);

  const close = () => {
    setOpen(false);
    setError(null);
    setCurrent("");
    setPassword("");
    setConfirmation("");
  };

  const change = async () => {
    if (busy || current === "" || lengthError) return;
    setBusy(true);
    setError(null);
    try {
      await changePassword(current, password);
      // signed out: the card goes away with the signed-in screens
    } catch (err) {
      setError(changeFailedText(err));
      setBusy(false);
    }
  };

  return (
    <div className="[&>*+*]:border-t rounded-lg border" data-testid="password-card">
      <div className="flex items-center gap-3 px-4 py-3">
        <KeyRound className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden="true" />
        <div className="flex min-w-0 flex-1 flex-col">
          <span className="text-sm">Password</span>
          <span className="truncate text-xs text-muted-foreground">
            {changed ? `Last changed ${changed}` : "Used to sign in to this Dizad Ado"}
          </span>
        </div>
        <Button variant="outline" size="sm" onClick={() => (open ? close() : setOpen(true))}>
          {open ? "Cancel" : "Change"}
        </Button>
      </div>
      {open ? (
        <div
          ref={formRef}
          className="flex flex-col gap-3 bg-muted/20 px-4 py-3"
        >
          <PasswordField
            id="sec-current"
            label="Current password"
            kind="current"
            disabled={busy}
            value={current}
            onChange={setCurrent}
          />
          <NewPasswordFields
            ids={["sec-new", "sec-confirm"]}
            minimum={minimum}
            disabled={busy}
            password={password}
            confirmation={confirmation}
            onPassword={setPassword}
            onConfirmation={setConfirmation}
            small
          />
          <p className="text-xs text-muted-foreground">
            This signs you out on every device, including this one - you will sign in again with the new password.
          </p>
          {error ? <FormError small>{error}</FormError> : null}
          <div className="flex flex-wrap gap-2">
            <Button size="sm" disabled={busy || current === "" || lengthError !== null} onClick={() => void change()}>
              {busy ? "Changing…" : "Change password"}
            </Button>
            <Button size="sm" variant="ghost" disabled={busy} onClick={close}>
              Cancel
            </Button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
