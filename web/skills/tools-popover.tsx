import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { ChevronDown } from "lucide-react";
import { Button } from "../shell/ui";
import type { McpListedTool } from "./api";

/** The tools of one server: a small button with the count that opens the list below it. */
export function ToolsPopover({ tools }: { tools: McpListedTool[] }) {
  const [pos, setPos] = useState<{ top: number; left: number } | null>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const open = pos !== null;

  useEffect(() => {
    if (!open) return;
    const close = () => setPos(null);
    const inside = (target: EventTarget | null) =>
      target instanceof Node && (buttonRef.current?.contains(target) || listRef.current?.contains(target));
    const onDown = (e: MouseEvent) => {
      if (!inside(e.target)) close();
    };
    // Scrolling the page moves the button away from the list; scrolling the list itself does not.
    const onScroll = (e: Event) => {
      if (!(e.target instanceof Node && listRef.current?.contains(e.target))) close();
    };
    document.addEventListener("mousedown", onDown);
    window.addEventListener("resize", close);
    window.addEventListener("scroll", onScroll, true);
    return () => {
      document.removeEventListener("mousedown", onDown);
      window.removeEventListener("resize", close);
      window.removeEventListener("scroll", onScroll, true);
    };
  }, [open]);

  if (tools.length === 0) return null;

  const toggle = () => {
    if (open || !buttonRef.current) {
      setPos(null);
      return;
    }
    const r = buttonRef.current.getBoundingClientRect();
    setPos({ top: r.bottom + 4, left: r.left });
  };

  return (
    <>
      <Button
        ref={buttonRef}
        type="button"
        variant="outline"
        size="sm"
        className="h-7 gap-1 px-2 text-xs"
        aria-expanded={open}
        data-slot="tools-button"
        onClick={toggle}
      >
        {tools.length} tool{tools.length === 1 ? "" : "s"}
        <ChevronDown className="size-3" />
      </Button>
      {pos &&
        createPortal(
          <div
            ref={listRef}
            role="listbox"
            data-slot="tools-list"
            style={{ position: "fixed", top: pos.top, left: pos.left }}
            className="z-50 max-h-64 w-72 overflow-y-auto rounded-md border bg-popover p-1 text-popover-foreground shadow-md"
          >
            {tools.map((tool, i) => (
              <div key={`${tool.name}-${i}`} role="option" aria-selected={false} className="rounded-sm px-2 py-1.5">
                <div className="font-mono text-xs">{tool.name}</div>
                {tool.description ? (
                  <div className="line-clamp-2 text-xs text-muted-foreground">{tool.description}</div>
                ) : null}
              </div>
            ))}
          </div>,
          document.body,
        )}
    </>
  );
}
