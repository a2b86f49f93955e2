// Web sources of an answer: the list of a message's sources and how a source is named.
import type { SearchSource, ToolCall } from "./messages";

/** The sources of a message's tool calls in first-seen order, each address once. */
export function collectSources(tools: ToolCall[] | undefined): SearchSource[] {
  if (!tools) return [];
  const seen = new Set<string>();
  const out: SearchSource[] = [];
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
export function linkableUrl(url: string): string | undefined {
  try {
    const parsed = new URL(url);
    return parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed.href : undefined;
  } catch {
    return undefined;
  }
}
