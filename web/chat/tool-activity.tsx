// The tool calls of an answer where they happened in its text: a compact line that opens into
// one row per step, and the web sources found.
import { useState, type ElementType } from "react";
import { Check, ChevronRight, ExternalLink, Globe, LoaderCircle, ShieldOff, Wrench } from "lucide-react";
import { cn } from "../shell/utils";
import { collectSources, hostLabel, linkableUrl } from "./citations";
import { parseToolName, type ToolCall } from "./messages";
import {
  formatDuration,
  groupDuration,
  groupTools,
  isRunning,
  toolGroupLabel,
  toolHeadline,
  toolSummary,
} from "./tools";

function Chevron({ open }: { open: boolean }) {
  return <ChevronRight aria-hidden className={cn("h-3.5 w-3.5 shrink-0 transition-transform", open && "rotate-90")} />;
}

function ExternalPill({ count }: { count: number }) {
  if (!count) return null;
  return (
    <span
      data-slot="tool-external-pill"
      className="inline-flex shrink-0 items-center gap-1 rounded-full bg-amber-500/15 px-1.5 py-0.5 text-[11px] font-medium text-amber-700 dark:text-amber-400"
    >
      <Globe aria-hidden className="h-3 w-3" />
      {count} external
    </span>
  );
}

export function ToolGroupRow({ items, running, as = "li" }: { items: ToolCall[]; running: boolean; as?: ElementType }) {
  const Row = as;
  const first = items[0];
  const parsed = parseToolName(first.name);
  const external = parsed.external && !first.blocked;
  let icon;
  if (first.blocked) icon = <ShieldOff aria-hidden className="h-3.5 w-3.5 text-destructive" />;
  else if (running) icon = <LoaderCircle aria-hidden className="h-3.5 w-3.5 animate-spin" />;
  else if (parsed.external) icon = <Globe aria-hidden className="h-3.5 w-3.5 text-amber-600 dark:text-amber-400" />;
  else if (first.durationSeconds === undefined) icon = <Wrench aria-hidden className="h-3.5 w-3.5 text-muted-foreground" />;
  else icon = <Check aria-hidden className="h-3.5 w-3.5 text-muted-foreground" />;
  const duration = formatDuration(groupDuration(items));
  let right;
  if (first.blocked) right = <span className="text-destructive">blocked</span>;
  else if (duration) right = <span>{duration}</span>;
  else if (!running) right = <span className="italic">didn’t finish</span>;
  return (
    <Row data-slot="tool-row" className="flex min-w-0 items-center gap-2 text-sm">
      <span className="flex h-4 w-4 shrink-0 items-center justify-center">{icon}</span>
      <span className={cn("min-w-0 truncate", !running && "text-muted-foreground")} data-slot="tool-row-label">
        {toolGroupLabel(items, running)}
      </span>
      {external && parsed.external ? (
        <span className="shrink-0 rounded-full bg-amber-500/15 px-1.5 py-0.5 text-[11px] text-amber-700 dark:text-amber-400">
          sent to {parsed.connection}
        </span>
      ) : null}
      <span className="ml-auto shrink-0 pl-2 text-xs tabular-nums text-muted-foreground" data-slot="tool-row-time">
        {right}
      </span>
    </Row>
  );
}

export function ToolActivity({ tools, messageStreaming = false }: { tools: ToolCall[]; messageStreaming?: boolean }) {
  const [open, setOpen] = useState(false);
  if (!tools.length) return null;
  const groups = groupTools(tools);
  const externals = tools.filter((t) => parseToolName(t.name).external).length;

  if (messageStreaming) {
    const current = groups[groups.length - 1];
    const finished = groups.slice(0, -1);
    const last = current[current.length - 1];
    return (
      <div data-slot="tool-activity" data-streaming="" className="my-2 flex flex-col gap-1.5">
        <div className="flex min-w-0 items-center gap-2">
          {finished.length ? (
            <button
              type="button"
              data-slot="tool-activity-toggle"
              onClick={() => setOpen((o) => !o)}
              aria-label={open ? "Hide finished steps" : `Show ${finished.length} finished steps`}
              aria-expanded={open}
              className="text-muted-foreground hover:text-foreground"
            >
              <Chevron open={open} />
            </button>
          ) : null}
          <div className="min-w-0 flex-1">
            <ToolGroupRow items={current} running={isRunning(last)} as="div" />
          </div>
          <ExternalPill count={externals} />
          {!open && finished.length ? (
            <span className="shrink-0 text-xs text-muted-foreground">{finished.length} done</span>
          ) : null}
        </div>
        {open && finished.length ? (
          <ul className="ml-1.5 flex flex-col gap-1 border-l pl-3">
            {finished.map((g) => (
              <ToolGroupRow key={g[0].callId} items={g} running={false} />
            ))}
          </ul>
        ) : null}
      </div>
    );
  }

  const single = groups.length === 1 && groups[0].length === 1 && !!groups[0][0].detail && !groups[0][0].blocked;
  const headline = single ? toolHeadline(groups[0][0]) : null;
  return (
    <div data-slot="tool-activity" className="my-2 flex flex-col gap-1.5">
      <div className="flex min-w-0 items-center gap-2">
        <button
          type="button"
          data-slot="tool-activity-toggle"
          onClick={() => setOpen((o) => !o)}
          aria-expanded={open}
          className="flex min-w-0 items-center gap-1.5 text-sm text-muted-foreground hover:text-foreground"
        >
          <Chevron open={open} />
          <span className="min-w-0 truncate" data-slot="tool-activity-label">
            {headline ? (
              <>
                {headline.base}
                {headline.detail ? <span className="text-foreground"> {headline.detail}</span> : null}
              </>
            ) : (
              toolSummary(tools)
            )}
          </span>
        </button>
        <ExternalPill count={externals} />
      </div>
      {open ? (
        <ul className="ml-1.5 flex flex-col gap-1 border-l pl-3">
          {groups.map((g) => (
            <ToolGroupRow key={g[0].callId} items={g} running={false} />
          ))}
        </ul>
      ) : null}
    </div>
  );
}

/** The web sources found by the calls; each opens in the system browser, http(s) addresses only. */
export function SourcesPanel({ tools }: { tools: ToolCall[] }) {
  const [open, setOpen] = useState(false);
  const sources = collectSources(tools);
  if (!sources.length) return null;
  return (
    <div data-slot="sources-panel" className="my-2 rounded-lg border">
      <button
        type="button"
        data-slot="sources-toggle"
        onClick={() => setOpen((o) => !o)}
        aria-expanded={open}
        className="flex w-full items-center gap-1.5 px-3 py-2 text-sm text-muted-foreground hover:text-foreground"
      >
        <Chevron open={open} />
        {sources.length === 1 ? "1 source" : `${sources.length} sources`}
      </button>
      {open ? (
        <ol className="flex flex-col gap-2 border-t px-3 py-2">
          {sources.map((s, i) => {
            const href = linkableUrl(s.url);
            const title = s.title || s.url;
            return (
              <li key={s.url} data-slot="source-item" className="flex min-w-0 gap-2 text-sm">
                <span className="shrink-0 tabular-nums text-muted-foreground">{s.index ?? i + 1}.</span>
                <div className="min-w-0">
                  {href ? (
                    <a
                      href={href}
                      target="_blank"
                      rel="noopener noreferrer"
                      title={s.url}
                      className="group flex min-w-0 items-center gap-1"
                    >
                      <span className="truncate group-hover:underline">{title}</span>
                      <ExternalLink aria-hidden className="h-3 w-3 shrink-0 opacity-0 group-hover:opacity-100" />
                    </a>
                  ) : (
                    <span title={s.url} className="block truncate">
                      {title}
                    </span>
                  )}
                  <div className="truncate text-xs text-muted-foreground">{hostLabel(s.url)}</div>
                </div>
              </li>
            );
          })}
        </ol>
      ) : null}
    </div>
  );
}
