// The rules every password form shares: lengths, strength, and the texts of a refused change.
import { useQuery } from "@tanstack/react-query";
import { cn } from "../shell/utils";
import { capabilitiesQueryOptions } from "./api";

export const DEFAULT_MIN_PASSWORD_LENGTH = 8;
export const MAX_PASSWORD_LENGTH = 128;
export const STRENGTH_LABELS = ["Weak", "Fair", "Good", "Strong", "Strong"] as const;

/** The first rule a new password breaks, or null. Lengths count UTF-16 code units. */
export function passwordLengthError(password: string, confirmation: string, minimum: number): string | null {
  if (password.length < minimum) return `New password must be at least ${minimum} characters.`;
  if (password.length > MAX_PASSWORD_LENGTH) return `New password must be ${MAX_PASSWORD_LENGTH} characters or fewer.`;
  if (password !== confirmation) return "Passwords do not match.";
  return null;
}

/** 0 to 4: one point each for 8+ and 12+ characters, mixed case, a digit, a symbol. */
export function passwordStrength(password: string): number {
  let score = 0;
  if (password.length >= 8) score++;
  if (password.length >= 12) score++;
  if (/[a-z]/.test(password) && /[A-Z]/.test(password)) score++;
  if (/[0-9]/.test(password)) score++;
  if (/[^A-Za-z0-9]/.test(password)) score++;
  return Math.min(score, 4);
}

export function PasswordStrengthMeter({ password }: { password: string }) {
  if (password === "") return null;
  const score = passwordStrength(password);
  const fill = score >= 3 ? "bg-live" : "bg-foreground";
  return (
    <div className="flex flex-col gap-1" data-testid="password-strength" data-score={score}>
      <div className="flex gap-1">
        {[0, 1, 2, 3].map((i) => (
          <div key={i} className={cn("h-1.5 flex-1 rounded-full", i < score ? fill : "bg-muted")} />
        ))}
      </div>
      <p className="text-xs text-muted-foreground">{STRENGTH_LABELS[score]}</p>
    </div>
  );
}

/** The text of a refused password change, or null when the caller falls back to the message. */
export function changePasswordErrorText(code: string): string | null {
  if (code === "invalid_credentials") return "Current password is incorrect.";
  if (code === "password_policy") return "That password does not meet this box’s password policy.";
  return null;
}

/** The box's minimum password length; 8 until it has answered or when it names none. */
export function useAuthCapabilities(): number {
  const { data, isPlaceholderData } = useQuery(capabilitiesQueryOptions());
  if (!data || isPlaceholderData) return DEFAULT_MIN_PASSWORD_LENGTH;
  return typeof data.password_min_length === "number" ? data.password_min_length : DEFAULT_MIN_PASSWORD_LENGTH;
}

/** A stored date-time as the viewer's long date ("March 4, 2026"), or null. */
export function longDate(value: string | null | undefined): string | null {
  if (!value) return null;
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return null;
  return date.toLocaleDateString(undefined, { year: "numeric", month: "long", day: "numeric" });
}
