import type { ReactNode } from "react";
import { LoaderCircle } from "lucide-react";
import { cn } from "../utils";

export function Spinner({ className }: { className?: string }) {
  return <LoaderCircle data-slot="spinner" className={cn("h-4 w-4 animate-spin", className)} aria-hidden="true" />;
}

/** A button's text: the spinner and `busyText` while it works, its own text otherwise. */
export function BusyText({ busy, busyText, children }: { busy: boolean; busyText: ReactNode; children: ReactNode }) {
  return busy ? (
    <>
      <Spinner /> {busyText}
    </>
  ) : (
    <>{children}</>
  );
}
