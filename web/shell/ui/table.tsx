import * as React from "react";
import { cn } from "../utils";
import { styled } from "./styled";

export function Table({ className, ...props }: React.ComponentProps<"table">) {
  return (
    <div data-slot="table-container" className="relative w-full overflow-auto">
      <table data-slot="table" className={cn("w-full caption-bottom text-sm", className)} {...props} />
    </div>
  );
}

type Section = HTMLTableSectionElement;
export const TableHeader = styled<Section>("TableHeader", "thead", "[&_tr]:border-b");
export const TableBody = styled<Section>("TableBody", "tbody", "[&_tr:last-child]:border-0");
export const TableFooter = styled<Section>(
  "TableFooter",
  "tfoot",
  "border-t bg-muted/50 font-medium [&>tr]:last:border-b-0",
);
export const TableRow = styled<HTMLTableRowElement>(
  "TableRow",
  "tr",
  "border-b transition-colors hover:bg-muted/50 data-[state=selected]:bg-muted",
);
export const TableHead = styled<HTMLTableCellElement, React.ThHTMLAttributes<HTMLTableCellElement>>(
  "TableHead",
  "th",
  "h-12 px-4 text-left align-middle font-medium text-muted-foreground [&:has([role=checkbox])]:pr-0",
);
export const TableCell = styled<HTMLTableCellElement, React.TdHTMLAttributes<HTMLTableCellElement>>(
  "TableCell",
  "td",
  "p-4 align-middle [&:has([role=checkbox])]:pr-0",
);
export const TableCaption = styled<HTMLTableCaptionElement>(
  "TableCaption",
  "caption",
  "mt-4 text-sm text-muted-foreground",
);
