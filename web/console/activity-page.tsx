import { useState, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import { Activity, ArrowDownToLine, ArrowUpFromLine, Hash } from "lucide-react";
import {
  Alert,
  AlertDescription,
  Card,
  CardContent,
  CardDescription,
  CardHeader,
  CardTitle,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
  Skeleton,
  PageHeader,
} from "../shell/ui";
import { errorText } from "../shell/command";
import { cn } from "../shell/utils";
import { activityQueryOptions, type UsageDaily, type UsageModel } from "./api";
import { dayLabel, fillDays, groupWeeks, shortDate, weekdayLabel } from "./format";
import { CompactNumber, HoverTip, countsLine } from "./widgets";

export function ActivityStatTile({ icon, label, value }: { icon: ReactNode; label: string; value: ReactNode }) {
  return (
    <div data-slot="stat-tile" className="rounded-lg border p-4">
      <div className="flex items-center gap-2 text-sm text-muted-foreground [&_svg]:h-4 [&_svg]:w-4">
        {icon}
        <span className="truncate">{label}</span>
      </div>
      <div className="mt-2 text-3xl font-semibold tabular-nums">{value}</div>
    </div>
  );
}

function CountsRow({ row }: { row: Pick<UsageDaily | UsageModel, "requests" | "input_tokens" | "output_tokens"> }) {
  return (
    <span className="text-xs">
      <CompactNumber value={row.requests} /> requests · <CompactNumber value={row.input_tokens} /> in ·{" "}
      <CompactNumber value={row.output_tokens} /> out
    </span>
  );
}

/** A row's token total, right-aligned above its unit. */
function TokenTotal({ value }: { value: number }) {
  return (
    <div className="flex flex-col items-end">
      <span className="text-sm font-semibold tabular-nums">
        <CompactNumber value={value} />
      </span>
      <span className="text-xs text-muted-foreground">tokens</span>
    </div>
  );
}

const RANGES = [
  { value: "7", label: "Last 7 days" },
  { value: "30", label: "Last 30 days" },
  { value: "90", label: "Last 90 days" },
];

/** Usage over the last 7, 30 or 90 days. */
export function ActivityPage() {
  const [range, setRange] = useState(7);
  const query = useQuery(activityQueryOptions(range));
  const usage = query.data?.usage;

  const series = usage ? fillDays(range, usage.daily) : [];
  const weeks = range >= 90;
  const points = weeks ? groupWeeks(series) : series;
  const unitWord = weeks ? "weeks" : "days";
  const active = points.filter((p) => p.requests > 0);
  const scale = Math.max(1, ...points.map((p) => p.requests));
  const step = points.length <= 10 ? 1 : Math.ceil(points.length / 6);
  const pointLabel = (p: UsageDaily) => (weeks ? `Week of ${shortDate(p.date)}` : dayLabel(p.date));
  const rowLabel = (p: UsageDaily) => (weeks ? shortDate(p.date) : dayLabel(p.date));
  const caption = (p: UsageDaily) => (weeks || points.length > 10 ? shortDate(p.date) : weekdayLabel(p.date));

  return (
    <div className="mx-auto flex h-full w-full max-w-5xl flex-col gap-4" data-page="activity">
      <PageHeader>
        <Select value={String(range)} onValueChange={(v) => setRange(Number(v))}>
          <SelectTrigger className="w-[8.5rem]" aria-label="Range">
            <SelectValue placeholder="Select a range" />
          </SelectTrigger>
          <SelectContent>
            {RANGES.map((r) => (
              <SelectItem key={r.value} value={r.value}>
                {r.label}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
      </PageHeader>

      {query.isError ? (
        <Alert variant="destructive">
          <AlertDescription>{errorText(query.error, "Could not load your activity.")}</AlertDescription>
        </Alert>
      ) : null}

      {query.isPending ? (
        <div className="flex flex-col gap-4" data-loading>
          <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-4">
            {[0, 1, 2, 3].map((i) => (
              <Skeleton key={i} className="h-[5.5rem]" />
            ))}
          </div>
          <Skeleton className="h-56" />
          <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
            <Skeleton className="min-h-48" />
            <Skeleton className="min-h-48" />
          </div>
        </div>
      ) : usage ? (
        <>
          <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-4">
            <ActivityStatTile icon={<Activity />} label="Requests" value={<CompactNumber value={usage.total_requests} />} />
            <ActivityStatTile icon={<Hash />} label="Total tokens" value={<CompactNumber value={usage.total_tokens} />} />
            <ActivityStatTile icon={<ArrowDownToLine />} label="Input" value={<CompactNumber value={usage.input_tokens} />} />
            <ActivityStatTile icon={<ArrowUpFromLine />} label="Output" value={<CompactNumber value={usage.output_tokens} />} />
          </div>

          <Card>
            <CardHeader>
              <CardTitle className="text-base">{weeks ? "Weekly requests" : "Daily requests"}</CardTitle>
            </CardHeader>
            <CardContent>
              <div
                data-slot="activity-chart"
                className={cn("flex h-40 items-stretch pb-5", points.length > 14 ? "gap-[2px]" : "gap-2")}
              >
                {points.map((p, i) => {
                  const labelled = (points.length - 1 - i) % step === 0;
                  return (
                    <div key={p.date} className="group relative flex flex-1 flex-col" data-date={p.date}>
                      <HoverTip side="top">
                        <span className="block">{pointLabel(p)}</span>
                        <span className="block">{countsLine(p)}</span>
                      </HoverTip>
                      <div className="flex flex-1 items-end">
                        {p.requests > 0 ? (
                          <div
                            data-bar
                            className="w-full rounded-t-[3px] bg-foreground"
                            style={{ height: `${Math.max(3, (p.requests / scale) * 100)}%` }}
                          />
                        ) : (
                          <div data-bar className="h-px w-full bg-border" />
                        )}
                      </div>
                      <span className="absolute -bottom-5 left-1/2 -translate-x-1/2 whitespace-nowrap text-[10px] text-muted-foreground">
                        {labelled ? caption(p) : ""}
                      </span>
                    </div>
                  );
                })}
              </div>
            </CardContent>
          </Card>

          <div className="grid min-h-0 grid-cols-1 gap-4 lg:grid-cols-2">
            <Card className="flex min-h-48 flex-col">
              <CardHeader>
                <CardTitle className="text-base">{weeks ? "Weekly usage detail" : "Daily usage detail"}</CardTitle>
                <CardDescription>
                  {active.length} of {points.length} {unitWord} with activity
                </CardDescription>
              </CardHeader>
              <CardContent className="max-h-80 overflow-y-auto">
                <ul className="flex flex-col [&>*+*]:border-t" data-slot="usage-detail">
                  {(active.length ? active : points).map((p) => (
                    <li
                      key={p.date}
                      className={cn("flex items-center justify-between py-2", p.requests === 0 && "text-muted-foreground")}
                    >
                      <div className="flex flex-col">
                        <span className="text-sm font-medium">{rowLabel(p)}</span>
                        <CountsRow row={p} />
                      </div>
                      <TokenTotal value={p.tokens} />
                    </li>
                  ))}
                </ul>
              </CardContent>
            </Card>
            <Card className="flex min-h-48 flex-col">
              <CardHeader>
                <CardTitle className="text-base">Top models</CardTitle>
                <CardDescription>By tokens, last {range} days</CardDescription>
              </CardHeader>
              <CardContent className="max-h-80 overflow-y-auto">
                {usage.models.length ? (
                  <ul className="flex flex-col [&>*+*]:border-t" data-slot="top-models">
                    {usage.models.map((m, i) => (
                      <li key={`${m.model}-${i}`} className="flex items-center justify-between gap-3 py-2">
                        <div className="flex min-w-0 flex-col">
                          <span className="truncate text-sm font-medium" title={m.model}>
                            {m.model}
                          </span>
                          <CountsRow row={m} />
                        </div>
                        <TokenTotal value={m.tokens} />
                      </li>
                    ))}
                  </ul>
                ) : (
                  <p className="text-sm text-muted-foreground">No model usage in this period.</p>
                )}
              </CardContent>
            </Card>
          </div>
        </>
      ) : null}
    </div>
  );
}
