import type { ReactNode } from "react";
import { Label } from "./label";

/** A labelled form field: the label above its control (and whatever goes below it). */
export function Field({ id, label, children }: { id: string; label: ReactNode; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-2">
      <Label htmlFor={id}>{label}</Label>
      {children}
    </div>
  );
}

/** A form's error line, announced when it appears. */
export function FormError({ children, small }: { children: ReactNode; small?: boolean }) {
  return (
    <p role="alert" className={small ? "text-xs text-destructive" : "text-sm text-destructive"}>
      {children}
    </p>
  );
}
