import { useEffect, useRef, type ReactNode } from "react";
import { Label } from "./label";

/** A labelled form field: the label above its control (and whatever goes below it). */
export function Field({ id, label, children }: { id: string; label: ReactNode; children: ReactNode }) {
  return (
    <div data-slot="field" className="flex flex-col gap-2">
      <Label htmlFor={id}>{label}</Label>
      {children}
    </div>
  );
}

/**
 * A form's error line, announced when it appears. It is brought into view whenever it appears
 * or its text changes, so an error below the window's edge (a long form, a small window) is
 * still seen.
 */
export function FormError({ children, small }: { children: ReactNode; small?: boolean }) {
  const ref = useRef<HTMLParagraphElement>(null);
  const text = typeof children === "string" ? children : null;
  useEffect(() => {
    ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [text]);
  return (
    <p ref={ref} role="alert" data-slot="form-error" className={small ? "text-xs text-destructive" : "text-sm text-destructive"}>
      {children}
    </p>
  );
}
