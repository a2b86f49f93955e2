import { styled } from "./styled";

// The card's shadow is a sharp line, not a blurred one: the webview draws a blurred shadow again,
// over the whole card, each time anything inside it changes (a keystroke in a field cost a frame
// of 150-400 ms on a card the size of the playground's), while a sharp one costs a fill.
export const Card = styled<HTMLDivElement>(
  "Card",
  "div",
  "rounded-lg border bg-card text-card-foreground shadow-[0_1px_0_0_rgb(0_0_0/0.05)]",
);
export const CardHeader = styled<HTMLDivElement>("CardHeader", "div", "flex flex-col gap-1.5 p-6");
export const CardTitle = styled<HTMLHeadingElement>(
  "CardTitle",
  "h3",
  "text-2xl font-semibold leading-none tracking-tight",
);
export const CardDescription = styled<HTMLParagraphElement>("CardDescription", "p", "text-sm text-muted-foreground");
export const CardContent = styled<HTMLDivElement>("CardContent", "div", "p-6 pt-0");
export const CardFooter = styled<HTMLDivElement>("CardFooter", "div", "flex items-center p-6 pt-0");
