import * as React from "react";
import markUrl from "../../assets/orvik-mark.png";
import { cn } from "../utils";

export const brandGradient = "linear-gradient(135deg, #e74c3c, #8e44ad, #2980b9)";

export interface BrandMarkProps {
  className?: string;
  alt?: string;
}

/** The product's mark; inverted in the dark theme. */
export function BrandMark({ className, alt = "Orvik" }: BrandMarkProps) {
  return <img src={markUrl} alt={alt} draggable={false} data-slot="brand-mark" className={cn("shrink-0 dark:invert", className)} />;
}

export function AuthCardHeader({ title, subtitle }: { title: React.ReactNode; subtitle?: React.ReactNode }) {
  return (
    <div data-slot="auth-card-header" className="flex flex-col items-center gap-1.5 text-center">
      <div className="flex items-center gap-3">
        <BrandMark className="h-8 w-8" alt="" />
        <h2 data-slot="auth-card-title" className="text-2xl font-bold tracking-tight">{title}</h2>
      </div>
      {subtitle ? <p data-slot="auth-card-subtitle" className="text-sm text-muted-foreground">{subtitle}</p> : null}
    </div>
  );
}

export function GradientCard({ children, className }: { children?: React.ReactNode; className?: string }) {
  return (
    <div data-slot="gradient-card" className={cn("rounded-2xl p-[1.5px]", className)} style={{ background: brandGradient }}>
      <div data-slot="gradient-card-body" className="rounded-[15px] bg-background p-6">{children}</div>
    </div>
  );
}

const PAPERCLIP =
  "M5 9L5 15A7 7 0 0 0 19 15L19 7A5 5 0 0 0 9 7L9 15A3 3 0 0 0 15 15L15 9A1 1 0 0 0 13 9" +
  "L13 15A1 1 0 0 1 11 15L11 7A3 3 0 0 1 17 7L17 15A5 5 0 0 1 7 15L7 9A1 1 0 0 0 5 9Z";

export function PaperclipIcon({ className, ...props }: React.SVGProps<SVGSVGElement>) {
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      viewBox="0 0 24 24"
      width="24"
      height="24"
      fill="currentColor"
      aria-hidden="true"
      data-slot="paperclip-icon"
      className={cn("h-4 w-4", className)}
      {...props}
    >
      <path fillRule="evenodd" clipRule="evenodd" d={PAPERCLIP} />
    </svg>
  );
}
