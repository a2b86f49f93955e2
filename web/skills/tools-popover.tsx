import { useRef, useState, type KeyboardEvent } from "react";
import { ChevronDown } from "lucide-react";
import { Button, Popover, PopoverContent, PopoverTrigger } from "../shell/ui";
import type { McpListedTool } from "./api";

/**
 * The tools of one server: a small button with the count that opens the list below it. The
 * kit's popover closes it on Escape, a press outside or the button; the list takes focus as it
 * opens, and the arrow keys, Home, End and Tab go from tool to tool.
 */
export function ToolsPopover({ tools }: { tools: McpListedTool[] }) {
  const [open, setOpen] = useState(false);
  const listRef = useRef<HTMLDivElement>(null);

  if (tools.length === 0) return null;

  const items = () => [...(listRef.current?.querySelectorAll<HTMLElement>('[role="option"]') ?? [])];
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const all = items();
    const at = all.indexOf(document.activeElement as HTMLElement);
    const next =
      e.key === "ArrowDown" ? Math.min(all.length - 1, at + 1)
      : e.key === "ArrowUp" ? Math.max(0, at - 1)
      : e.key === "Home" ? 0
      : e.key === "End" ? all.length - 1
      : null;
    if (next === null) return;
    e.preventDefault();
    all[next]?.focus();
  };

  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button type="button" variant="outline" size="sm" className="h-7 gap-1 px-2 text-xs" data-slot="tools-button">
          {tools.length} tool{tools.length === 1 ? "" : "s"}
          <ChevronDown className="size-3" />
        </Button>
      </PopoverTrigger>
      <PopoverContent
        side="bottom"
        align="start"
        sideOffset={4}
        className="w-72 p-1"
        onOpenAutoFocus={(e) => {
          e.preventDefault();
          items()[0]?.focus();
        }}
      >
        <div
          ref={listRef}
          role="listbox"
          aria-label="Tools"
          data-slot="tools-list"
          className="max-h-64 overflow-y-auto"
          onKeyDown={onKeyDown}
        >
          {tools.map((tool, i) => (
            <div
              key={`${tool.name}-${i}`}
              role="option"
              aria-selected={false}
              tabIndex={0}
              className="rounded-sm px-2 py-1.5 outline-none focus-visible:bg-accent focus-visible:text-accent-foreground focus-visible:ring-1 focus-visible:ring-ring"
            >
              <div className="font-mono text-xs">{tool.name}</div>
              {tool.description ? (
                <div className="line-clamp-2 text-xs text-muted-foreground">{tool.description}</div>
              ) : null}
            </div>
          ))}
        </div>
      </PopoverContent>
    </Popover>
  );
}
