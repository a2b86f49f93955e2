// A code block of an answer: its language, a copy button, and the code with wrapped lines.
import { isValidElement, useEffect, useRef, useState, type ReactNode } from "react";
import { Check, Copy } from "lucide-react";
import { cn } from "../shell/utils";
import { markdownIdle } from "./markdown/frames";

// The frames Copy waits at most for a long code block still being drawn.
const COPY_WAIT_FRAMES = 300;

/** The plain text of rendered content (highlighted spans included). */
export function plainText(node: ReactNode): string {
  if (node === null || node === undefined || typeof node === "boolean") return "";
  if (typeof node === "string" || typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(plainText).join("");
  if (isValidElement<{ children?: ReactNode }>(node)) return plainText(node.props.children);
  return "";
}

/** The label of a block's language: its first letter in upper case, or "Text". */
export function languageLabel(language: string | undefined): string {
  if (!language) return "Text";
  return language.charAt(0).toUpperCase() + language.slice(1);
}

export const COPIED_MS = 1500;

/**
 * A code block. `longLines`: its code holds thousands of characters, and stands as a block of its
 * own, holding its lines in blocks of their own (an inline box around such code is laid out
 * again whole whenever the block grows).
 */
export function CodeBlock({ language, longLines = false, children }: { language?: string; longLines?: boolean; children?: ReactNode }) {
  const [copied, setCopied] = useState(false);
  const code = useRef<HTMLElement>(null);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = async () => {
    try {
      // the code as drawn: a long one is drawn by parts that hold their text themselves, so one
      // still being drawn is copied once it is whole (within a few seconds)
      for (let frame = 0; frame < COPY_WAIT_FRAMES && !markdownIdle(); frame++) await new Promise((done) => requestAnimationFrame(done));
      const text = code.current?.textContent ?? plainText(children);
      await navigator.clipboard.writeText(text.replace(/\n$/, ""));
      setCopied(true);
    } catch {
      // nothing copied: nothing changes
    }
  };

  // The label and the button stand in a row of their own above the code, in the flow: placed
  // over the block instead, each would be a layer the engine walks on every frame a thread of
  // many blocks scrolls. The button is hidden by its colour, not its opacity, for the same reason
  // (and stays reachable by the keyboard, shown when it has the focus).
  return (
    <div data-slot="code-block" className="group my-3 rounded-lg border bg-[#f8f8f8] first:mt-0 last:mb-0 dark:bg-muted">
      <div className="flex h-7 items-start justify-between">
        <span className="ml-3 mt-1.5 text-[11px] font-medium text-muted-foreground" data-slot="code-language">
          {languageLabel(language)}
        </span>
        <button
          type="button"
          aria-label="Copy code"
          data-slot="code-copy"
          onClick={() => void copy()}
          className="mr-1.5 mt-1.5 rounded-md p-1 text-muted-foreground transition-colors hover:bg-background hover:text-foreground min-[40rem]:text-transparent min-[40rem]:group-hover:text-muted-foreground min-[40rem]:focus-visible:text-muted-foreground min-[40rem]:hover:text-foreground"
        >
          {copied ? <Check className="h-3.5 w-3.5" data-copied="" /> : <Copy className="h-3.5 w-3.5" />}
        </button>
      </div>
      <pre className="whitespace-pre-wrap break-words px-3 pb-3 font-mono text-[13px] leading-relaxed [overflow-wrap:anywhere]">
        <code ref={code} className={cn(language ? `language-${language} hljs` : "hljs", longLines && "block")}>{children}</code>
      </pre>
    </div>
  );
}
