// The citation pill of an answer and its hover card.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { CARD_WIDTH, citationCardPosition, hostLabel, linkableUrl, siteName, type CitedSource } from "./citations";

/** The sources of the message being rendered, by address. */
export const CitationContext = createContext<ReadonlyMap<string, CitedSource>>(new Map());

/** The context value for a message's sources. */
export function citationMap(sources: ReadonlyArray<CitedSource>): Map<string, CitedSource> {
  return new Map(sources.map((s) => [s.url, s]));
}

type CardPosition = ReturnType<typeof citationCardPosition>;

function CitationCard({ url, source, position }: { url: string; source: CitedSource; position: CardPosition }) {
  const site = siteName(url) || hostLabel(url);
  return createPortal(
    <div
      role="tooltip"
      data-slot="citation-card"
      className="pointer-events-none fixed z-50 flex flex-col gap-1 rounded-lg border bg-popover p-3 text-popover-foreground shadow-lg"
      style={{
        top: position.top,
        left: position.left,
        width: CARD_WIDTH,
        transform: position.above ? "translateY(-100%)" : undefined,
      }}
    >
      <div className="flex items-center justify-between gap-2 text-[11px] font-medium uppercase tracking-wide text-muted-foreground">
        <span className="truncate">{site}</span>
        {typeof source.index === "number" ? <span className="shrink-0">{source.index}</span> : null}
      </div>
      {source.title ? <div className="line-clamp-3 text-sm font-medium leading-snug">{source.title}</div> : null}
      <div className="truncate text-xs text-muted-foreground">{url}</div>
    </div>,
    document.body,
  );
}

/**
 * A cited source as a small pill linking to it; hover or focus shows a card with the site, the
 * source's number, its title and address. Only http(s) addresses are linked: any other target
 * is shown as the pill alone.
 */
export function CitationChip({ url, children }: { url: string; children?: ReactNode }) {
  const source = useContext(CitationContext).get(url);
  const [position, setPosition] = useState<CardPosition | null>(null);
  const ref = useRef<HTMLElement | null>(null);
  const href = linkableUrl(url);

  const show = useCallback(() => {
    if (!source || !ref.current) return;
    setPosition(citationCardPosition(ref.current.getBoundingClientRect()));
  }, [source]);
  const hide = useCallback(() => setPosition(null), []);

  const open = position !== null;
  useEffect(() => {
    if (!open) return;
    window.addEventListener("scroll", hide, true);
    window.addEventListener("resize", hide);
    return () => {
      window.removeEventListener("scroll", hide, true);
      window.removeEventListener("resize", hide);
    };
  }, [open, hide]);

  const label = source?.title ? `${source.title} - ${hostLabel(url)}` : url;
  const className =
    "mx-0.5 inline-flex max-w-[12rem] items-center truncate rounded-full bg-muted px-2 py-px align-baseline text-[11px] font-medium leading-5 text-muted-foreground no-underline transition-colors hover:bg-accent hover:text-foreground";
  const events = { onMouseEnter: show, onMouseLeave: hide, onFocus: show, onBlur: hide };
  return (
    <>
      {href ? (
        <a
          ref={(el) => {
            ref.current = el;
          }}
          href={href}
          target="_blank"
          rel="noopener noreferrer"
          aria-label={label}
          data-slot="citation-chip"
          className={className}
          {...events}
        >
          {children}
        </a>
      ) : (
        <span
          ref={(el) => {
            ref.current = el;
          }}
          tabIndex={source ? 0 : undefined}
          aria-label={label}
          data-slot="citation-chip"
          className={className}
          {...events}
        >
          {children}
        </span>
      )}
      {position && source ? <CitationCard url={url} source={source} position={position} /> : null}
    </>
  );
}
