import * as React from "react";
import { cn } from "../utils";

/**
 * A plain kit element: `tag` with the base classes, the caller's className merged last, the ref
 * passed on with the other properties, and `data-slot` naming the part ("CardHeader" ->
 * "card-header").
 */
export function styled<E extends HTMLElement, P extends React.HTMLAttributes<E> = React.HTMLAttributes<E>>(
  name: string,
  tag: keyof React.JSX.IntrinsicElements,
  base: string,
) {
  const slot = slotName(name);
  function Part({ className, ...props }: P & { ref?: React.Ref<E> }) {
    return React.createElement(tag, { "data-slot": slot, className: cn(base, className), ...props });
  }
  Part.displayName = name;
  return Part;
}

/** The `data-slot` of a kit part: its component name in kebab case. */
export function slotName(name: string): string {
  return name.replace(/([a-z0-9])([A-Z])/g, "$1-$2").toLowerCase();
}
