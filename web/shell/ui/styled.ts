import * as React from "react";
import { cn } from "../utils";

/** A plain kit element: `tag` with the base classes, the caller's className merged last, the ref forwarded. */
export function styled<E extends HTMLElement, P extends React.HTMLAttributes<E> = React.HTMLAttributes<E>>(
  name: string,
  tag: keyof React.JSX.IntrinsicElements,
  base: string,
) {
  const C = React.forwardRef<E, P>(({ className, ...props }, ref) =>
    React.createElement(tag, { ref, className: cn(base, className), ...props }),
  );
  C.displayName = name;
  return C;
}
