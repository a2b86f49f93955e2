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

  return (
    <div
      data-slot="code-block"
      className="group relative my-3 rounded-lg border bg-[#f8f8f8] pt-7 first:mt-0 last:mb-0 dark:bg-muted"
    >
      <span className="absolute left-3 top-1.5 text-[11px] font-medium text-muted-foreground" data-slot="code-language">
        {languageLabel(language)}
      </span>
      <button
        type="button"
        aria-label="Copy code"
        data-slot="code-copy"
        onClick={() => void copy()}
        className="absolute right-1.5 top-1.5 rounded-md p-1 text-muted-foreground transition-opacity hover:bg-background hover:text-foreground focus-visible:opacity-100 min-[40rem]:opacity-0 min-[40rem]:group-hover:opacity-100"
      >
        {copied ? <Check className="h-3.5 w-3.5" data-copied="" /> : <Copy className="h-3.5 w-3.5" />}
      </button>
      <pre className="overflow-x-hidden whitespace-pre-wrap break-words px-3 pb-3 font-mono text-[13px] leading-relaxed [overflow-wrap:anywhere]">
        <code ref={code} className={cn(language ? `language-${language} hljs` : "hljs", longLines && "block")}>{children}</code>
      </pre>
    </div>
  );
}
