import type { CSSProperties } from "react";
import { Toaster as Sonner, type ToasterProps } from "sonner";
import { usePageTheme } from "../theme";

const tokens = {
  "--normal-bg": "hsl(var(--popover))",
  "--normal-text": "hsl(var(--popover-foreground))",
  "--normal-border": "hsl(var(--border))",
} as CSSProperties;

/**
 * The page's toast container. Toasts take the theme the page shows (light or dark, as the
 * root element says) and its colour tokens, so they never stay white on the dark page.
 */
export function Toaster(props: ToasterProps) {
  const theme = usePageTheme();
  return <Sonner theme={theme} className="toaster group" style={tokens} {...props} />;
}
