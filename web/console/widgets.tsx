// Small display pieces of the console pages: compact numbers, figure tiles, copy buttons and
// the seven-day bar chart.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Check, Copy } from "lucide-react";
import { Skeleton } from "../shell/ui";
import { cn } from "../shell/utils";
import type { UsageDaily } from "./api";
import { formatCompactNumber, formatDate, formatGrouped, weekdayInitial } from "./format";

/** A one-line label shown while the pointer is over the surrounding `group`. */
export function HoverTip({ children, side = "bottom" }: { children: ReactNode; side?: "bottom" | "top" }) {
  return (
    <span
      role="tooltip"
      data-slot="hover-tip"
      className={cn(
        "pointer-events-none absolute left-1/2 z-50 hidden -translate-x-1/2 whitespace-nowrap rounded-md bg-foreground px-2 py-1 text-xs text-background shadow-md group-hover:block",
        side === "bottom" ? "top-full mt-1" : "bottom-full mb-1",
      )}
    >
      {children}
    </span>
  );
}

export function CompactNumber({ value }: { value: number }) {
  const full = formatGrouped(value);
  const short = formatCompactNumber(value);
  if (full === short) return <span className="whitespace-nowrap">{full}</span>;
  return (
    <span className="group relative inline-block whitespace-nowrap">
      {short}
      <HoverTip>{full}</HoverTip>
    </span>
  );
}

export interface StatTileProps {
  icon: ReactNode;
  label: string;
  value: ReactNode;
  loading?: boolean;
  error?: boolean;
}

export function StatTile({ icon, label, value, loading, error }: StatTileProps) {
  return (
    <div data-slot="stat-tile" className="rounded-lg border p-4">
      <div className="flex items-center gap-2 text-sm text-muted-foreground [&_svg]:h-4 [&_svg]:w-4 [&_svg]:shrink-0">
        {icon}
        <span className="truncate">{label}</span>
      </div>
      <div className="mt-2">
        {loading ? (
          <Skeleton className="h-9 w-24" />
        ) : error ? (
          <span className="text-3xl font-semibold text-muted-foreground">-</span>
        ) : (
          <span className="text-3xl font-semibold tabular-nums">{value}</span>
        )}
      </div>
    </div>
  );
}

/** A copied flag for a while after a successful copy. */
export function useCopied(ms: number) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const mark = () => {
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), ms);
  };
  const clear = () => {
    if (timer.current) clearTimeout(timer.current);
    setCopied(false);
  };
  return { copied, mark, clear };
}

/** Writes a text with the page's clipboard; false when the write failed. */
export async function writeClipboard(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export function CopyButton({ text, className }: { text: string; className?: string }) {
  const { copied, mark } = useCopied(2000);
  return (
    <button
      type="button"
      aria-label="Copy to clipboard"
      className={cn(
        "inline-flex h-5 w-5 shrink-0 items-center justify-center rounded text-muted-foreground hover:text-foreground",
        className,
      )}
      onClick={async () => {
        if (await writeClipboard(text)) mark();
      }}
    >
      {copied ? <Check className="h-3.5 w-3.5 text-green-600" /> : <Copy className="h-3.5 w-3.5" />}
    </button>
  );
}

export function InfoRow({ label, value }: { label: string; value: string }) {
  return (
    <div data-slot="info-row" className="flex items-center gap-3 px-4 py-2.5">
      <span className="w-24 shrink-0 text-sm text-muted-foreground">{label}</span>
      <code className="min-w-0 flex-1 truncate font-mono text-sm">{value}</code>
      <CopyButton text={value} />
    </div>
  );
}

type UsageField = "requests" | "input_tokens" | "output_tokens" | "tokens";

export const countsLine = (d: UsageDaily) =>
  `${formatGrouped(d.requests)} requests · ${formatGrouped(d.input_tokens)} in · ${formatGrouped(d.output_tokens)} out · ${formatGrouped(d.tokens)} total`;

export function UsageBars({ days, field }: { days: UsageDaily[]; field: UsageField }) {
  const scale = Math.max(1, ...days.map((d) => d[field]));
  return (
    <div data-slot="usage-bars" className="flex h-40 items-stretch gap-3 sm:gap-5">
      {days.map((d) => {
        const value = d[field];
        const height = value === 0 ? 2 : Math.max(4, (value / scale) * 100);
        return (
          <div key={d.date} className="group relative flex flex-1 flex-col items-center gap-1" data-date={d.date}>
            <HoverTip side="top">
              <span className="block">{formatDate(d.date)}</span>
              <span className="block">{countsLine(d)}</span>
            </HoverTip>
            <div className="flex w-full flex-1 items-end">
              <div
                data-bar
                className={cn("w-full rounded-md", value === 0 ? "bg-muted" : "bg-foreground")}
                style={{ height: `${height}%` }}
              />
            </div>
            <span className="text-[10px] text-muted-foreground">{weekdayInitial(d.date)}</span>
          </div>
        );
      })}
    </div>
  );
}
