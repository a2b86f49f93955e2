// Tool calls of an answer in words: where they fall in the text, how a call, a group of calls
// and a whole answer's calls are named, and how long they took.
import { parseToolName, type ToolCall } from "./messages";

export const toolDoneLabels: Record<string, string> = {
  read_skill: "Loaded a skill",
  list_skills: "Listed skills",
  search_web: "Searched the web",
  read_webpages: "Read a web page",
  get_date_and_time: "Checked the time",
  list_attachments: "Listed your files",
  read_attachment: "Read one of your files",
  export_file: "Created a file",
};

export const toolRunningLabels: Record<string, string> = {
  read_skill: "Loading a skill",
  list_skills: "Listing skills",
  search_web: "Searching the web",
  read_webpages: "Reading a web page",
  get_date_and_time: "Checking the time",
  list_attachments: "Listing your files",
  read_attachment: "Reading one of your files",
  export_file: "Creating a file",
};

export const toolHeadlineBases: Record<string, string> = {
  read_skill: "Loaded skill",
  search_web: "Searched the web",
  read_attachment: "Read file",
  export_file: "Created file",
};

export const toolDoneDetailLabels: Record<string, (detail: string) => string> = {
  read_skill: (d) => `Loaded the ${d} skill`,
  search_web: (d) => `Searched the web for “${d}”`,
};

export const toolRunningDetailLabels: Record<string, (detail: string) => string> = {
  read_skill: (d) => `Loading the ${d} skill`,
  search_web: (d) => `Searching the web for “${d}”`,
};

export const toolSummaryPhrases: Record<string, (n: number) => string> = {
  search_web: (n) => (n === 1 ? "searched the web" : `ran ${n} searches`),
  read_webpages: (n) => (n === 1 ? "read a page" : `read ${n} pages`),
  read_skill: (n) => (n === 1 ? "loaded a skill" : `loaded ${n} skills`),
  list_skills: () => "listed skills",
  get_date_and_time: () => "checked the time",
  list_attachments: () => "listed your files",
  read_attachment: (n) => (n === 1 ? "read one of your files" : `read ${n} of your files`),
  export_file: (n) => (n === 1 ? "created a file" : `created ${n} files`),
};

const own = <T>(table: Record<string, T>, key: string): T | undefined =>
  Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

export type Segment = { kind: "text"; text: string } | { kind: "tools"; tools: ToolCall[] };

const hasOffset = (c: ToolCall) => typeof c.contentOffset === "number" && Number.isFinite(c.contentOffset);

/** The answer cut into its text and the tool calls made at each place in it. */
export function splitByTools(text: string, calls: ToolCall[] | undefined): Segment[] {
  if (!calls?.length) return text ? [{ kind: "text", text }] : [];
  if (!calls.some(hasOffset)) {
    const out: Segment[] = [{ kind: "tools", tools: calls }];
    if (text) out.push({ kind: "text", text });
    return out;
  }
  const ordered = calls
    .map((call, i) => ({ call, i, offset: hasOffset(call) ? (call.contentOffset as number) : 0 }))
    .sort((a, b) => a.offset - b.offset || a.i - b.i);
  const out: Segment[] = [];
  let cut = 0;
  let k = 0;
  while (k < ordered.length) {
    const at = Math.min(Math.max(ordered[k].offset, 0), text.length);
    if (at > cut) {
      out.push({ kind: "text", text: text.slice(cut, at) });
      cut = at;
    }
    const tools: ToolCall[] = [];
    while (k < ordered.length && Math.min(Math.max(ordered[k].offset, 0), text.length) === at) tools.push(ordered[k++].call);
    out.push({ kind: "tools", tools });
  }
  if (cut < text.length) out.push({ kind: "text", text: text.slice(cut) });
  return out;
}

export function toolLabel(call: ToolCall, running: boolean): string {
  const parsed = parseToolName(call.name);
  if (parsed.external) return running ? `Calling ${parsed.connection}` : `${parsed.label} via ${parsed.connection}`;
  const base = own(running ? toolRunningLabels : toolDoneLabels, call.name) ?? call.name;
  if (!call.detail) return base;
  const build = own(running ? toolRunningDetailLabels : toolDoneDetailLabels, call.name);
  return build ? build(call.detail) : `${base}: ${call.detail}`;
}

/** Consecutive page reads that were not blocked form one group; every other call its own. */
export function groupTools(calls: ToolCall[]): ToolCall[][] {
  const groups: ToolCall[][] = [];
  for (const call of calls) {
    const last = groups[groups.length - 1];
    if (
      call.name === "read_webpages" &&
      !call.blocked &&
      last &&
      last.every((c) => c.name === "read_webpages" && !c.blocked)
    )
      last.push(call);
    else groups.push([call]);
  }
  return groups;
}

export function toolGroupLabel(group: ToolCall[], running: boolean): string {
  if (group.length === 1) return toolLabel(group[0], running);
  if (group.every((c) => c.name === "read_webpages"))
    return running ? `Reading ${group.length} pages` : `Read ${group.length} pages`;
  return `${toolLabel(group[0], running)} ×${group.length}`;
}

/** The group's time in seconds; nothing when a call has none. */
export function groupDuration(group: ToolCall[]): number | undefined {
  let total = 0;
  for (const c of group) {
    if (typeof c.durationSeconds !== "number") return undefined;
    total += c.durationSeconds;
  }
  return total;
}

export function formatDuration(seconds: number | undefined): string | undefined {
  if (seconds === undefined) return undefined;
  if (seconds < 1) return `${Math.round(seconds * 1000)}ms`;
  return `${seconds.toFixed(1)}s`;
}

/** One line for all the calls of an answer. */
export function toolSummary(calls: ToolCall[]): string {
  const counts = new Map<string, { external: boolean; name: string; n: number }>();
  let blocked = 0;
  for (const call of calls) {
    if (call.blocked) {
      blocked++;
      continue;
    }
    const parsed = parseToolName(call.name);
    const key = parsed.external ? `c:${parsed.connection}` : `t:${call.name}`;
    const entry = counts.get(key) ?? { external: parsed.external, name: parsed.external ? parsed.connection : call.name, n: 0 };
    entry.n++;
    counts.set(key, entry);
  }
  const phrases: string[] = [];
  for (const { external, name, n } of counts.values()) {
    if (external) phrases.push(n === 1 ? `called ${name}` : `called ${name} ${n} times`);
    else {
      const phrase = own(toolSummaryPhrases, name);
      phrases.push(phrase ? phrase(n) : n === 1 ? `used ${name}` : `used ${name} ${n} times`);
    }
  }
  if (blocked) phrases.push(blocked === 1 ? "1 call blocked" : `${blocked} calls blocked`);
  if (!phrases.length) return "Used tools";
  const line = phrases.join(", ");
  return line.charAt(0).toUpperCase() + line.slice(1);
}

/** The line for a single finished call: a base and, for some tools, the detail shown beside it. */
export function toolHeadline(call: ToolCall): { base: string; detail?: string } {
  const base = own(toolHeadlineBases, call.name);
  if (base && call.detail) return { base, detail: call.detail };
  return { base: toolLabel(call, false) };
}

/** A call is still running while it has no duration and was not blocked. */
export const isRunning = (call: ToolCall) => call.durationSeconds === undefined && !call.blocked;

/** What a message's tool calls look like, for deciding whether its bubble must render again. */
export function toolsSignature(tools: ToolCall[] | undefined): string {
  if (!tools?.length) return "";
  return tools.map((t) => `${t.callId}:${t.durationSeconds ?? ""}:${t.blocked ?? ""}`).join("|");
}
