import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { QRCodeSVG } from "qrcode.react";
import { Alert, AlertDescription, AlertTitle, Button, Field, GateCard, Input } from "../shell/ui";
import { isCommandError, withSessionRetry } from "../shell/command";
import { REFUSED_AFTER_RENEWAL, SESSION_ENDED_NOTICE } from "../session/auth-provider";
import { totpConfirm, totpEnroll, type TotpEnrollment } from "./api";

export interface TwoFactorSetupProps {
  initialEnrollment: TotpEnrollment | null;
  onComplete?: () => void;
}

const TOO_MANY_TRIES = "Too many incorrect codes. Start the set-up again to get a new secret.";

// The box's words are never shown here (its replies may hold secrets: the native side passes on
// only the code of a known refusal, never the body). Each refusal has its own sentence; any
// other failure reads as the fallback.
const CODE_TEXTS: Record<string, string> = {
  invalid_code: "Incorrect code. Please try again.",
  bad_request: "Incorrect code. Please try again.",
  totp_already_enabled: "Two-factor authentication is already enabled.",
  no_pending_enrollment: "No pending enrollment. Please start again.",
  too_many_attempts: TOO_MANY_TRIES,
  rate_limited: TOO_MANY_TRIES,
  unauthorized: SESSION_ENDED_NOTICE,
  refused_after_renewal: REFUSED_AFTER_RENEWAL,
};

/** The refusals after which only a new enrolment helps: the screen offers "Start again". */
const RESTART_CODES = new Set(["no_pending_enrollment", "too_many_attempts", "rate_limited"]);

/** The screen's text for a failure. */
export function twoFactorErrorText(error: unknown, fallback: string): string {
  if (!isCommandError(error)) return fallback;
  return CODE_TEXTS[error.code] ?? fallback;
}

const digitsOf = (text: string) => text.replace(/\D/g, "");

/**
 * A copied flag that flips on a successful copy and flips back 2 s later; each copy has its
 * own timer.
 */
function useCopyFlag() {
  const [copied, setCopied] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const t of pending) clearTimeout(t);
    };
  }, []);
  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied((c) => !c);
    const t = setTimeout(() => {
      timers.current.delete(t);
      setCopied((c) => !c);
    }, 2000);
    timers.current.add(t);
  };
  return [copied, copy] as const;
}

/** Enrols an authenticator app: QR code or secret, a code to prove it, then the recovery codes. */
export function TwoFactorSetup({ initialEnrollment, onComplete }: TwoFactorSetupProps) {
  const [enrollment, setEnrollment] = useState(initialEnrollment);
  const [step, setStep] = useState<"enrolling" | "recovery-codes">("enrolling");
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);
  // The last failure ended the box's enrolment: a new one is needed.
  const [restart, setRestart] = useState(false);
  const [busy, setBusy] = useState(false);
  const [codes, setCodes] = useState<string[]>([]);
  const [secretCopied, copySecret] = useCopyFlag();
  const [codesCopied, copyCodes] = useCopyFlag();
  const busyRef = useRef(false);
  const codeRef = useRef<HTMLInputElement>(null);

  const verify = async () => {
    const trimmed = code.trim();
    if (trimmed === "" || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    setRestart(false);
    try {
      // A refusal of the session is sent again once the session is renewed: the code was not used.
      const result = await withSessionRetry(() => totpConfirm(trimmed));
      setCodes(result.recovery_codes);
      setStep("recovery-codes");
    } catch (err) {
      setError(twoFactorErrorText(err, "Could not check that code. Try again."));
      setRestart(isCommandError(err) && RESTART_CODES.has(err.code));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  // A new enrolment from the box: a new secret and QR code to scan, the code field emptied.
  const startAgain = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      const next = await withSessionRetry(totpEnroll);
      setEnrollment(next);
      setCode("");
      setError(null);
      setRestart(false);
      // The button that asked is gone with the error: the code field takes the keys.
      codeRef.current?.focus();
    } catch (err) {
      setError(twoFactorErrorText(err, "Could not start the set-up again. Try again."));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !busy) {
      e.preventDefault();
      void verify();
    }
  };

  // A pasted code such as "123 456" keeps its digits before it is cut to six.
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const input = e.currentTarget;
    const start = input.selectionStart ?? input.value.length;
    const end = input.selectionEnd ?? start;
    const next = input.value.slice(0, start) + e.clipboardData.getData("text") + input.value.slice(end);
    e.preventDefault();
    setCode(digitsOf(next).slice(0, 6));
  };

  if (step === "recovery-codes") {
    return (
      <GateCard stage="twoFactorSetup" title="Recovery codes" subtitle="Save these codes somewhere safe">
        <div className="flex flex-col gap-4" data-step="recovery-codes">
          <Alert>
            <AlertTitle>Save your recovery codes</AlertTitle>
            <AlertDescription>Shown only once. Store them safely in case you lose your authenticator.</AlertDescription>
          </Alert>
          <ul
            data-testid="recovery-codes"
            className="grid grid-cols-1 gap-1 rounded-md border bg-muted/50 p-3 font-mono text-sm sm:grid-cols-2"
          >
            {codes.map((c, i) => (
              <li key={i} className="select-all">
                {c}
              </li>
            ))}
          </ul>
          <Button variant="outline" onClick={() => void copyCodes(codes.join("\n"))}>
            {codesCopied ? "Copied!" : "Copy all"}
          </Button>
          <Button onClick={() => onComplete?.()}>Done</Button>
        </div>
      </GateCard>
    );
  }

  return (
    <GateCard stage="twoFactorSetup" title="Set up two-factor authentication" subtitle="Secure your account with an authenticator app">
      <div className="flex flex-col gap-4" data-step="enrolling">
        {error ? (
          <div
            role="alert"
            className="flex items-center justify-between gap-3 rounded-md border border-destructive/50 px-3 py-2 text-sm text-destructive"
          >
            <span>{error}</span>
            {restart ? (
              <Button size="sm" variant="outline" disabled={busy} onClick={() => void startAgain()}>
                Start again
              </Button>
            ) : null}
          </div>
        ) : null}
        <div className="flex flex-col gap-1 text-center">
          <p className="text-sm font-medium">Scan this QR code</p>
          <p className="text-xs text-muted-foreground">Use Google Authenticator, 1Password, Authy, or similar.</p>
        </div>
        <div className="mx-auto rounded-lg bg-white p-3" data-testid="totp-qr">
          <QRCodeSVG value={enrollment?.otpauth_uri ?? ""} size={160} level="L" marginSize={0} fgColor="#000000" bgColor="#ffffff" />
        </div>
        <Field id="totp-secret" label="Or enter this secret manually">
          <div className="flex gap-2">
            <Input
              id="totp-secret"
              readOnly
              className="font-mono"
              value={enrollment?.secret ?? ""}
              onClick={(e) => e.currentTarget.select()}
            />
            <Button variant="outline" onClick={() => void copySecret(enrollment?.secret ?? "")}>
              {secretCopied ? "Copied!" : "Copy"}
            </Button>
          </div>
        </Field>
        <Field id="totp-code" label="6-digit code">
          <Input
            id="totp-code"
            ref={codeRef}
            autoFocus
            inputMode="numeric"
            autoComplete="one-time-code"
            maxLength={6}
            placeholder="Enter the 6-digit code"
            className="font-mono"
            value={code}
            onChange={(e) => setCode(digitsOf(e.target.value))}
            onPaste={onPaste}
            onKeyDown={onKeyDown}
          />
        </Field>
        <Button disabled={busy || !/^\d{6}$/.test(code)} onClick={() => void verify()}>
          {busy ? "Verifying…" : "Verify"}
        </Button>
      </div>
    </GateCard>
  );
}
