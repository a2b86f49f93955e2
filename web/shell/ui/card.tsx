import * as React from "react";
import { cn } from "../utils";

function make<E extends HTMLElement>(name: string, base: string, Tag: "div" | "h3" | "p" = "div") {
  const C = React.forwardRef<E, React.HTMLAttributes<E>>(({ className, ...props }, ref) =>
    React.createElement(Tag, { ref, className: cn(base, className), ...props }),
  );
  C.displayName = name;
  return C;
}

export const Card = make<HTMLDivElement>("Card", "rounded-lg border bg-card text-card-foreground shadow-sm");
export const CardHeader = make<HTMLDivElement>("CardHeader", "flex flex-col gap-1.5 p-6");
export const CardTitle = make<HTMLHeadingElement>(
  "CardTitle",
  "text-2xl font-semibold leading-none tracking-tight",
  "h3",
);
export const CardDescription = make<HTMLParagraphElement>("CardDescription", "text-sm text-muted-foreground", "p");
export const CardContent = make<HTMLDivElement>("CardContent", "p-6 pt-0");
export const CardFooter = make<HTMLDivElement>("CardFooter", "flex items-center p-6 pt-0");
