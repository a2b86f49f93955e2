// Web sources of an answer: the list of a message's sources, how a source is named, and the
// numbered markers of the answer rewritten into links of the private scheme "orvik-cite:".
import { defaultUrlTransform } from "react-markdown";

/** A web source as a tool call holds it. */
export interface CitedSource {
  url: string;
  title?: string | null;
  /** The number the answer cites it by. */
  index?: number | null;
}

export const CITE_SCHEME = "orvik-cite:";

/** The sources of a message's tool calls in first-seen order, each address once. */
export function collectSources<S extends { url: string }>(
  tools: ReadonlyArray<{ sources?: ReadonlyArray<S> | null }> | null | undefined,
): S[] {
  if (!tools) return [];
  const seen = new Set<string>();
  const out: S[] = [];
  for (const call of tools)
    for (const source of call.sources ?? []) {
      if (seen.has(source.url)) continue;
      seen.add(source.url);
      out.push(source);
    }
  return out;
}

/** The host of an address (with its port) without a leading "www."; the text itself when it is no address. */
export function hostLabel(url: string): string {
  try {
    return new URL(url).host.replace(/^www\./, "");
  } catch {
    return url;
  }
}

/** The address to link to: only http and https addresses get one. */
export function linkableUrl(url: string | null | undefined): string | undefined {
  if (!url) return undefined;
  try {
    const parsed = new URL(url);
    return parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed.href : undefined;
  } catch {
    return undefined;
  }
}

const COUNTRY_SECOND_LEVEL = /\.(?:co|com|org|net|gov|edu|ac|or|ne|go)\.[a-z]{2,3}$/i;
const TOP_LEVEL = /\.[a-z]{2,24}$/i;

/** The short name of a site: en.example.org gives example, news.example.co.uk gives news; "" for no address. */
export function siteName(url: string): string {
  let host: string;
  try {
    host = new URL(url).host.replace(/^www\./, "");
  } catch {
    return "";
  }
  if (!host) return "";
  if (!/[a-z]/i.test(host)) return host;
  const rest = host.replace(COUNTRY_SECOND_LEVEL, "").replace(TOP_LEVEL, "");
  const pieces = rest.split(".").filter((p) => p !== "");
  return pieces[pieces.length - 1] ?? "";
}

/** The first `max` characters and "…" when the text is longer, else the text. */
export function truncateLabel(text: string, max: number): string {
  const chars = Array.from(text);
  if (chars.length <= max) return text;
  return `${chars.slice(0, max).join("").trimEnd()}…`;
}

const clean = (text: string) => text.replace(/[[\]]/g, "").replace(/\s+/g, " ").trim();
const TITLE_SEPARATOR = /\s+[-—–|·]\s+/;

/** The chip's label: the site name, else the title's head, else the host. */
export function citationLabel(source: CitedSource): string {
  const name = clean(siteName(source.url));
  if (name) return truncateLabel(name, 22);
  const title = clean(source.title ?? "");
  const head = title.split(TITLE_SEPARATOR)[0] || title;
  if (head) return truncateLabel(head, 28);
  return clean(hostLabel(source.url));
}

// Code that the rewrite leaves alone: fenced blocks of backticks or tildes (across lines) and
// inline spans on one line, whichever starts first.
const CODE = /```[\s\S]*?```|~~~[\s\S]*?~~~|`[^`\n]*`/g;
const MARKER = /\[(\d{1,3})\](?![([])/g;

/** The answer with each numbered marker of a known source made a citation link; code untouched. */
export function linkCitations(text: string, sources: ReadonlyArray<CitedSource>): string {
  if (!text || sources.length === 0) return text;
  const byNumber = new Map<number, CitedSource>();
  sources.forEach((source, i) => {
    const n = typeof source.index === "number" ? source.index : i + 1;
    if (!byNumber.has(n)) byNumber.set(n, source);
  });
  if (byNumber.size === 0) return text;
  const link = (prose: string) =>
    prose.replace(MARKER, (marker, digits: string) => {
      const source = byNumber.get(Number(digits));
      if (!source) return marker;
      return `[${citationLabel(source)}](${CITE_SCHEME}${encodeURIComponent(source.url)})`;
    });
  let out = "";
  let last = 0;
  for (const m of text.matchAll(CODE)) {
    out += link(text.slice(last, m.index)) + m[0];
    last = m.index + m[0].length;
  }
  return out + link(text.slice(last));
}

/** The source address of a citation link; null for any other target or a malformed one. */
export function citationUrl(href: string | null | undefined): string | null {
  if (!href || !href.startsWith(CITE_SCHEME)) return null;
  try {
    return decodeURIComponent(href.slice(CITE_SCHEME.length));
  } catch {
    return null;
  }
}

/** Link targets of rendered Markdown: citation links as they are, the rest through the safe default. */
export function markdownUrlTransform(href: string): string {
  if (href.startsWith(CITE_SCHEME)) return href;
  return defaultUrlTransform(href) ?? "";
}

export const CARD_WIDTH = 288;
const CARD_MARGIN = 8;
const CARD_THRESHOLD = 160;

/** Where a chip's card goes: centred on the chip, inside the window, above it when there is room. */
export function citationCardPosition(rect: { top: number; bottom: number; left: number; width: number }): {
  top: number;
  left: number;
  above: boolean;
} {
  const max = Math.max(CARD_MARGIN, window.innerWidth - CARD_WIDTH - CARD_MARGIN);
  const left = Math.min(max, Math.max(CARD_MARGIN, rect.left + rect.width / 2 - CARD_WIDTH / 2));
  const above = rect.top > CARD_THRESHOLD;
  return { top: above ? rect.top - CARD_MARGIN : rect.bottom + CARD_MARGIN, left, above };
}
