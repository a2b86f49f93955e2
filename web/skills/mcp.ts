// Helpers of the connections page: the texts of failed connections and calls, the import of a
// pasted mcp.json, server addresses, the pending personal tokens, and predicates over servers.
import { boxMessage, friendlyMessage } from "../shell/command";
import {
  readPendingTokensText,
  writePendingTokensText,
  type McpServerView,
  type McpUserVariable,
} from "./api";

export type CredentialKind = "personal" | "shared" | "none";

export const serverNamePattern = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;
export const apiKeyPlaceholder = "$API_KEY";
export const mcpJsonHelpText =
  "Paste mcp.json. Use $NAME (for example $API_KEY) for any secret a person must enter. The placeholder itself is never stored.";

type Headers = Record<string, string>;

/** A server read from a pasted mcp.json. */
export interface ParsedMcpServer {
  name: string;
  url: string;
  auth_token: string;
  extra_headers: Headers;
  oauth: boolean;
  skippedStdio: boolean;
}

export interface PastedCredentials {
  token: string;
  extra_headers: Headers;
  hasSecret: boolean;
  placeholderOnly: boolean;
}

export interface PendingCredential {
  token: string;
  extra_headers: Headers;
}

export type PendingTokens = Record<string, PendingCredential>;

// A JSON object (not null, not an array).
function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

const has = (o: object, key: string) => Object.prototype.hasOwnProperty.call(o, key);

// ---- Texts ------------------------------------------------------------------------------------

const TEST_RULES: Array<[RegExp, string | ((kind: CredentialKind) => string)]> = [
  [
    /oauth|www-authenticate|dynamic client registration/,
    "This server needs an interactive sign-in, which your Dizad Ado cannot do yet. A pasted token will not work.",
  ],
  [
    /invalid_token|401|unauthori[sz]ed/,
    (kind) =>
      kind === "personal"
        ? "The server rejected one of the values you entered. Check them and try again."
        : kind === "shared"
          ? "The server rejected the shared organisation credential. Ask an administrator to update it."
          : "Enter the required values for this connection, then test it.",
  ],
  [/403|forbidden/, "The server accepted the token but refused the request."],
  [/404|not found/, "That address returned nothing. An administrator may need to correct the URL."],
  [/timed out|timeout/, "The server did not respond in time."],
  [/enotfound|dns|getaddrinfo/, "The server could not be reached."],
  [/econnrefused|connection refused/, "The server refused the connection."],
  [/certificate|self-signed/, "The server's security certificate could not be verified."],
  [/could not be decrypted/, "A stored token could not be read on your Dizad Ado. An administrator needs to look at this."],
  [/\b(?:500|502|503|504)\b/, "The server returned an error and may be temporarily unavailable."],
];

/** The text shown for a failed connection of one server. */
export function mcpTestErrorText(message: string, kind: CredentialKind = "none"): string {
  const lower = message.toLowerCase();
  const trimmed = message.trim();
  // The box's own sentences are shown as they are.
  if (lower.includes("is not allowed")) return message;
  if (!/[\r\n]/.test(trimmed) && /^[A-Z]/.test(trimmed) && trimmed.endsWith(".") && !message.includes("{")) {
    return message;
  }
  for (const [test, text] of TEST_RULES) {
    if (test.test(lower)) return typeof text === "string" ? text : text(kind);
  }
  return "This connection is not working. An administrator can see the details.";
}

/** The text shown for a failed MCP call. */
export function mcpErrorText(error: unknown, fallback: string): string {
  const raw = typeof error === "object" && error !== null ? (error as { message?: unknown }).message : undefined;
  const message = typeof raw === "string" ? boxMessage(raw) : "";
  if (message === "Required") return "Those values could not be saved. Try again once the box is updated.";
  return message !== "" ? friendlyMessage(message, fallback) : fallback;
}

// ---- Import of a pasted configuration ----------------------------------------------------------

export function isHttpUrl(text: string): boolean {
  try {
    const u = new URL(text);
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}

export function slugifyServerName(text: string): string {
  const slug = text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return serverNamePattern.test(slug) ? slug : "";
}

const BEARER = /^bearer\s+(.+)$/i;

export function splitMcpHeaders(headers: unknown): { auth_token: string; extra_headers: Headers } {
  let authToken = "";
  const extra: Array<[string, string]> = [];
  if (isObject(headers)) {
    for (const [name, value] of Object.entries(headers)) {
      if (typeof value !== "string" || value.trim() === "") continue;
      const bearer = name.toLowerCase() === "authorization" ? BEARER.exec(value) : null;
      if (bearer) authToken = bearer[1].trim();
      else extra.push([name, value.trim()]);
    }
  }
  // fromEntries defines own members, so a header named "__proto__" stays a header
  return { auth_token: authToken, extra_headers: Object.fromEntries(extra) };
}

const quoted = (name: string) => `\u201c${name}\u201d`;

function isStdio(entry: Record<string, unknown>): boolean {
  if (has(entry, "command")) {
    const c = entry.command;
    if (!(c === false || c === null || c === 0 || c === "")) return true;
  }
  return entry.type === "stdio";
}

/** The servers of a pasted mcp.json, or the reason it cannot be used. Never throws. */
export function parseMcpJson(text: string): ParsedMcpServer[] | { error: string } {
  let root: unknown;
  try {
    root = JSON.parse(text);
  } catch {
    return { error: "Not valid JSON." };
  }
  if (!isObject(root)) return { error: "Expected an object." };

  let entries: Array<[string, unknown]>;
  if (isObject(root.mcpServers)) entries = Object.entries(root.mcpServers);
  else if (has(root, "url") || has(root, "command")) entries = [["server", root]];
  else return { error: "Expected mcpServers, or a single server with a url." };

  const servers: ParsedMcpServer[] = [];
  let sawStdio = false;
  for (const [entryName, value] of entries) {
    if (!isObject(value)) continue;
    if (isStdio(value)) {
      sawStdio = true;
      continue;
    }
    const url = typeof value.url === "string" ? value.url.trim() : "";
    if (!isHttpUrl(url)) return { error: `${quoted(entryName)} has no http(s) URL.` };
    const name = slugifyServerName(entryName);
    if (name === "") return { error: `${quoted(entryName)} is not a valid server name.` };
    const { auth_token, extra_headers } = splitMcpHeaders(value.headers);
    servers.push({ name, url, auth_token, extra_headers, oauth: isObject(value.auth), skippedStdio: false });
  }
  if (servers.length === 0) {
    return {
      error: sawStdio ? "That JSON is only local stdio servers, which this appliance cannot run." : "No servers in that JSON.",
    };
  }
  if (sawStdio) servers[0].skippedStdio = true;
  return servers;
}

export function usesApiKeyPlaceholder(parsed: ParsedMcpServer): boolean {
  return parsed.auth_token === apiKeyPlaceholder || Object.values(parsed.extra_headers).includes(apiKeyPlaceholder);
}

export function pastedCredentials(parsed: ParsedMcpServer): PastedCredentials {
  if (usesApiKeyPlaceholder(parsed)) {
    return { token: "", extra_headers: {}, hasSecret: false, placeholderOnly: true };
  }
  const token = parsed.auth_token.trim();
  const headers = parsed.extra_headers;
  return { token, extra_headers: headers, hasSecret: token !== "" || Object.keys(headers).length > 0, placeholderOnly: false };
}

// ---- Server addresses ------------------------------------------------------------------------

/** The comparable form of a server address; throws when the text is not a URL. */
export function normaliseServerUrl(text: string): string {
  const u = new URL(text.trim());
  const host = u.hostname.replace(/^\[(.*)\]$/, "$1").toLowerCase();
  const port = u.port ? `:${u.port}` : "";
  const path = u.pathname.replace(/\/+$/, "") || "/";
  return `${u.protocol}//${host}${port}${path}${u.search}`;
}

export function sameServerUrl(a: string, b: string): boolean {
  try {
    return normaliseServerUrl(a) === normaliseServerUrl(b);
  } catch {
    return a === b;
  }
}

// ---- Pending personal tokens ---------------------------------------------------------------------
// Kept in the system's secret store through two native commands; the page never writes them anywhere
// else. The store is read and written whole, so every change runs after the one before it.

const textMembers = (o: Record<string, unknown>): Headers =>
  Object.fromEntries(Object.entries(o).filter((e): e is [string, string] => typeof e[1] === "string"));

function readStore(text: unknown): PendingTokens {
  if (typeof text !== "string") return {};
  let root: unknown;
  try {
    root = JSON.parse(text);
  } catch {
    return {};
  }
  if (!isObject(root)) return {};
  const entries: Array<[string, PendingCredential]> = [];
  for (const [url, v] of Object.entries(root)) {
    if (typeof v === "string") {
      // the older form: the token alone
      if (v.trim() !== "") entries.push([url, { token: v.trim(), extra_headers: {} }]);
    } else if (isObject(v)) {
      entries.push([
        url,
        {
          token: typeof v.token === "string" ? v.token : "",
          extra_headers: isObject(v.extra_headers) ? textMembers(v.extra_headers) : {},
        },
      ]);
    }
  }
  return Object.fromEntries(entries);
}

// The store as read; throws the native error when the secret store cannot be read at all (a
// change then must not write over what it holds).
const readStoreStrict = async () => readStore(await readPendingTokensText());
const readStoreOrEmpty = () => readStoreStrict().catch((): PendingTokens => ({}));

let queue: Promise<unknown> = Promise.resolve();
function serial<T>(job: () => Promise<T>): Promise<T> {
  const run = queue.then(job, job);
  queue = run.catch(() => undefined);
  return run;
}

/** The whole store; an unreadable one reads as empty. */
export function loadPendingTokens(): Promise<PendingTokens> {
  return serial(readStoreOrEmpty);
}

export function savePendingTokens(store: PendingTokens): Promise<void> {
  return serial(async () => {
    await writePendingTokensText(JSON.stringify(store));
  });
}

function holdsSecret(c: PendingCredential): boolean {
  return c.token.trim() !== "" || Object.keys(c.extra_headers).length > 0;
}

function keyOf(url: string): string | null {
  try {
    return normaliseServerUrl(url);
  } catch {
    return null;
  }
}

/** Keeps a credential for a server address until it is used; nothing when it holds no secret. */
export function rememberPendingToken(url: string, token: string, extraHeaders: Headers = {}): Promise<void> {
  const entry: PendingCredential = { token: token.trim(), extra_headers: extraHeaders };
  if (!holdsSecret(entry)) return Promise.resolve();
  return serial(async () => {
    const key = normaliseServerUrl(url);
    const store = await readStoreStrict();
    const next = Object.fromEntries([...Object.entries(store).filter(([k]) => k !== key), [key, entry]]);
    await writePendingTokensText(JSON.stringify(next));
  });
}

/** The entry of a loaded store for a server address, or nothing. */
export function pendingEntryFor(store: PendingTokens, url: string): PendingCredential | undefined {
  const key = keyOf(url);
  return key !== null && has(store, key) ? store[key] : undefined;
}

export function peekPendingToken(url: string): Promise<PendingCredential | undefined> {
  const key = keyOf(url);
  if (key === null) return Promise.resolve(undefined);
  return serial(async () => pendingEntryFor(await readStoreOrEmpty(), url));
}

/** Like peek, and removes the entry it finds. */
export function takePendingToken(url: string): Promise<PendingCredential | undefined> {
  const key = keyOf(url);
  if (key === null) return Promise.resolve(undefined);
  return serial(async () => {
    const store = await readStoreOrEmpty();
    if (!has(store, key)) return undefined;
    const entry = store[key];
    const rest = Object.fromEntries(Object.entries(store).filter(([k]) => k !== key));
    await writePendingTokensText(JSON.stringify(rest));
    return entry;
  });
}

// ---- Server predicates ---------------------------------------------------------------------------

export const isActiveForMe = (server: McpServerView) => server.enabled && server.enabled_for_me;

export const userVariablesOf = (server: McpServerView): McpUserVariable[] => server.user_variables ?? [];

/** The default value of a person-level server without variables: its token. */
export const API_KEY_VALUE: McpUserVariable = { name: "API_KEY", header: "Authorization" };

export function requiredValuesOf(server: McpServerView): McpUserVariable[] {
  const vars = userVariablesOf(server);
  if (vars.length > 0) return vars;
  if (server.auth_mode === "organisation") return [];
  return [API_KEY_VALUE];
}

export const needsMyToken = (server: McpServerView) => server.auth_mode !== "organisation" && !server.has_my_token;

export function looksLikeCredentialProblem(text: string): boolean {
  const lower = text.toLowerCase();
  return ["token", "required value", "enter ", "sign in", "credential"].some((w) => lower.includes(w));
}

/** The name in "already registered as 'name'" of a refused request, or null. */
export function alreadyRegisteredName(error: unknown): string | null {
  return /already registered as '([^']+)'/.exec(mcpErrorText(error, ""))?.[1] ?? null;
}
