import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { QRCodeSVG } from "qrcode.react";
import { Alert, AlertDescription, AlertTitle, Button, Field, GateCard, Input } from "../shell/ui";
import { friendlyMessage, isCommandError } from "../shell/command";
import { totpConfirm, type TotpEnrollment } from "./api";

export interface TwoFactorSetupProps {
  initialEnrollment: TotpEnrollment | null;
  onComplete?: () => void;
}

// The box's words for a refused code are not shown (its replies here may hold secrets, so the
// native side describes an error body instead of quoting it): a refusal reads as a wrong code.
const CODE_TEXTS: Record<string, string> = {
  invalid_code: "Incorrect code. Please try again.",
  bad_request: "Incorrect code. Please try again.",
  totp_already_enabled: "Two-factor authentication is already enabled.",
  no_pending_enrollment: "No pending enrollment. Please start again.",
};

/** The screen's text for a failure. */
export function twoFactorErrorText(error: unknown, fallback: string): string {
  if (!isCommandError(error)) return fallback;
  return CODE_TEXTS[error.code] ?? friendlyMessage(error.message, fallback);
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
  const enrollment = initialEnrollment;
  const [step, setStep] = useState<"enrolling" | "recovery-codes">("enrolling");
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [codes, setCodes] = useState<string[]>([]);
  const [secretCopied, copySecret] = useCopyFlag();
  const [codesCopied, copyCodes] = useCopyFlag();
  const busyRef = useRef(false);

  const verify = async () => {
    const trimmed = code.trim();
    if (trimmed === "" || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      const result = await totpConfirm(trimmed);
      setCodes(result.recovery_codes);
      setStep("recovery-codes");
    } catch (err) {
      setError(twoFactorErrorText(err, "Could not check that code. Try again."));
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
          <div role="alert" className="rounded-md border border-destructive/50 px-3 py-2 text-sm text-destructive">
            {error}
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
