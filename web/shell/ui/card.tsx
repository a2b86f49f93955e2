import { styled } from "./styled";

export const Card = styled<HTMLDivElement>("Card", "div", "rounded-lg border bg-card text-card-foreground shadow-sm");
export const CardHeader = styled<HTMLDivElement>("CardHeader", "div", "flex flex-col gap-1.5 p-6");
export const CardTitle = styled<HTMLHeadingElement>(
  "CardTitle",
  "h3",
  "text-2xl font-semibold leading-none tracking-tight",
);
export const CardDescription = styled<HTMLParagraphElement>("CardDescription", "p", "text-sm text-muted-foreground");
export const CardContent = styled<HTMLDivElement>("CardContent", "div", "p-6 pt-0");
export const CardFooter = styled<HTMLDivElement>("CardFooter", "div", "flex items-center p-6 pt-0");
