import { QueryClient } from "@tanstack/react-query";
import { invoke } from "./bridge";
import type { CommandArgs, CommandName, CommandReplies } from "./commands.gen";

export type { CommandArgs, CommandName, CommandReplies } from "./commands.gen";

export interface CommandError {
  code: string;
  message: string;
}

/** Any rejection as a CommandError: objects with a string `code` pass unchanged. */
export function toCommandError(e: unknown): CommandError {
  if (typeof e === "object" && e !== null && typeof (e as { code?: unknown }).code === "string") {
    return e as CommandError;
  }
  return { code: "unknown_error", message: String(e) };
}

export function isCommandError(e: unknown): e is CommandError {
  return typeof e === "object" && e !== null && typeof (e as { code?: unknown }).code === "string";
}

// The empty argument object.
type NoArgs = Record<never, never>;

/** The commands whose arguments may all be left out. */
export type NoArgCommand = { [K in CommandName]: NoArgs extends CommandArgs[K] ? K : never }[CommandName];

/**
 * One call: a command name of the native table and its argument object, with the keys and
 * types the table declares (the object may be left out when every argument is optional).
 */
export type CommandCall = {
  [K in CommandName]: NoArgs extends CommandArgs[K] ? [cmd: K, args?: CommandArgs[K]] : [cmd: K, args: CommandArgs[K]];
}[CommandName];

const networkErrorListeners = new Set<(cmd: CommandName) => void>();

/** Calls `listener` after every command that fails with "network_error"; answers the function that stops it. */
export function onNetworkError(listener: (cmd: CommandName) => void): () => void {
  networkErrorListeners.add(listener);
  return () => networkErrorListeners.delete(listener);
}

const unauthorizedListeners = new Set<(cmd: CommandName) => void>();

/**
 * Calls `listener` after every command that fails with "unauthorized" (no session, or the box
 * refused the session); answers the function that stops it.
 */
export function onUnauthorized(listener: (cmd: CommandName) => void): () => void {
  unauthorizedListeners.add(listener);
  return () => unauthorizedListeners.delete(listener);
}

// The session layer's answer, after the box refused a request's session, to whether the
// session goes on (its renewal was accepted, or the box could not be asked) or has ended.
let sessionCheck: (() => Promise<boolean>) | null = null;

/** Installs (or, with null, removes) the check `withSessionRetry` waits for after a refusal. */
export function setSessionCheck(check: (() => Promise<boolean>) | null): void {
  sessionCheck = check;
}

const refusedSession = async (e: unknown) =>
  isCommandError(e) && e.code === "unauthorized" && sessionCheck !== null && (await sessionCheck());

/**
 * Runs `call`, and once more when the box refused its session ("unauthorized") and the session
 * went on (the session's own check renewed it): a request refused only because its token had
 * run out is not a session that ended. Refused again while the session goes on, it fails with
 * "refused_after_renewal"; any other failure, and a refusal that ended the session, is thrown as
 * it came. For requests the box refuses without doing anything.
 */
export async function withSessionRetry<T>(call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (e) {
    if (!(await refusedSession(e))) throw e;
  }
  try {
    return await call();
  } catch (e) {
    if (!(await refusedSession(e))) throw e;
    throw { code: "refused_after_renewal", message: (e as CommandError).message } satisfies CommandError;
  }
}

/** Invokes a native command; every failure is thrown as a CommandError. The answer has the type
 * the command table gives it. */
export async function invokeCommand<C extends CommandCall>(...[cmd, args]: C): Promise<CommandReplies[C[0]]> {
  try {
    return await invoke<CommandReplies[C[0]]>(cmd, (args ?? {}) as Record<string, unknown>);
  } catch (e) {
    const error = toCommandError(e);
    if (error.code === "network_error") for (const listener of [...networkErrorListeners]) listener(cmd);
    if (error.code === "unauthorized") for (const listener of [...unauthorizedListeners]) listener(cmd);
    throw error;
  }
}

/** Invokes a command whose failure the caller does not see: any failure answers `fallback`. */
export async function invokeOr<K extends NoArgCommand, F = CommandReplies[K]>(
  cmd: K,
  fallback: F,
): Promise<CommandReplies[K] | F> {
  try {
    return (await invokeCommand(...([cmd] as CommandCall))) as CommandReplies[K];
  } catch {
    return fallback;
  }
}

/** The sentence for a request that never reached the box. */
export const BOX_UNREACHABLE = "Cannot reach your Dizad Ado. Check that it is on and connected, then try again.";

/** Whether a failed command could not reach the box at all. */
export const isUnreachable = (e: unknown): boolean => isCommandError(e) && e.code === "network_error";

/**
 * The text of a stream's "error" event. A request that never reached the box ("transport") says
 * that it cannot be reached; an answer the box broke off ("broken") and the box's own failures
 * come with their sentence.
 */
export function streamErrorText(event: { error?: unknown; error_code?: unknown }, fallback: string): string {
  if (event.error_code === "transport") return BOX_UNREACHABLE;
  return typeof event.error === "string" && event.error !== "" ? event.error : fallback;
}

/**
 * An upload whose file stopped reaching the app ("upload_interrupted": the file could not be read
 * to the end, or its reading stalled): nothing is wrong with the box.
 */
export const UPLOAD_INTERRUPTED = "The file could not be read to the end, so it was not uploaded. Try attaching it again.";

/** The sentence for a failed upload: the interrupted one in words, any other by `text`. */
export const uploadFailureText = (e: unknown, text: (e: unknown) => string): string =>
  isCommandError(e) && e.code === "upload_interrupted" ? UPLOAD_INTERRUPTED : text(e);

const UNFIT_MESSAGE = /internal server error|could not finish that request/i;
// The message of a refusal whose body said nothing that can be shown: only its status.
const STATUS_ONLY = /^HTTP (\d{3})$/;
// A page of markup (a proxy's error page) rather than words of the box's.
const MARKUP = /^\s*</;

/** The fallback sentence with the status: "Could not load (HTTP 502)." */
function withStatus(fallback: string, status: number): string {
  const text = fallback.trimEnd();
  return text.endsWith(".") ? `${text.slice(0, -1)} (HTTP ${status}).` : `${text} (HTTP ${status})`;
}
const REFERENCE = /Quote this reference when you report it: ([^.]+)\./;

function textMember(value: unknown, key: string): string | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const member = (value as Record<string, unknown>)[key];
  return typeof member === "string" ? member : null;
}

/** The texts of a list of validation errors: each item's `msg` (or `message`), joined. */
function listMessage(value: unknown): string | null {
  if (!Array.isArray(value)) return null;
  const texts = value
    .map((item) => (typeof item === "string" ? item : (textMember(item, "msg") ?? textMember(item, "message"))))
    .filter((t): t is string => t !== null && t.trim() !== "")
    .map((t) => t.trim());
  return texts.length > 0 ? texts.join("; ") : null;
}

/**
 * The message a box error body carries. A text that is JSON is never shown as it is: an object
 * gives the first text that is not blank of `error.message`, `message`, `detail`, `error` (a
 * text) and the `msg` texts of a `detail` list; any other JSON, or an object without one, gives
 * an empty text (so the caller's fallback is shown). Any other text is the message itself.
 */
export function boxMessage(text: string): string {
  const trimmed = text.trim();
  if (MARKUP.test(trimmed)) return "";
  if (!trimmed.startsWith("{") && !trimmed.startsWith("[")) return text;
  let body: unknown;
  try {
    body = JSON.parse(trimmed);
  } catch {
    return text;
  }
  if (typeof body !== "object" || body === null || Array.isArray(body)) return "";
  const error = (body as { error?: unknown }).error;
  const detail = (body as { detail?: unknown }).detail;
  const found = [
    textMember(error, "message"),
    textMember(body, "message"),
    textMember(body, "detail"),
    typeof error === "string" ? error : null,
    listMessage(detail),
  ];
  return found.find((m): m is string => m !== null && m.trim() !== "") ?? "";
}

/** The sentence shown to the user for a failure message (a box error body by its own message). */
export function friendlyMessage(
  raw: string | null | undefined,
  fallback: string,
  reference?: string | null,
  status?: number | null,
): string {
  const message = typeof raw === "string" ? boxMessage(raw) : raw;
  const statusOnly = typeof message === "string" ? STATUS_ONLY.exec(message.trim()) : null;
  if (statusOnly && !reference) return withStatus(fallback, Number(statusOnly[1]));
  const unfit =
    typeof message !== "string" || message === "" || statusOnly !== null || UNFIT_MESSAGE.test(message) || status === 500;
  if (!unfit) return message as string;
  // A body with nothing to show (a page of markup, say): the fallback, with the status when known.
  if (typeof raw === "string" && MARKUP.test(raw) && typeof status === "number" && !reference) return withStatus(fallback, status);
  const ref =
    reference ||
    (typeof message === "string" && message ? (REFERENCE.exec(message)?.[1] ?? null) : null) ||
    (typeof raw === "string" && raw ? (REFERENCE.exec(raw)?.[1] ?? null) : null);
  if (!ref || fallback.includes(ref)) return fallback;
  return `${fallback} Quote this reference when you report it: ${ref}.`;
}

function messageOf(e: unknown): unknown {
  return typeof e === "object" && e !== null ? (e as { message?: unknown }).message : undefined;
}

// The sentence shown for a failure. Each takes its message from a different kind of thrown
// value; for a CommandError they all give friendlyMessage(error.message, fallback).

/** A CommandError's message; anything else gives the fallback. */
export function errorText(e: unknown, fallback: string): string {
  if (isCommandError(e)) return friendlyMessage(e.message, fallback);
  return fallback;
}

/** The `message` of any object or Error, even empty or missing (then the fallback). Chat and files. */
export function errorTextFromAnyMessage(e: unknown, fallback: string): string {
  const m = messageOf(e);
  if (typeof m === "string") return friendlyMessage(m, fallback);
  if (e instanceof Error) return friendlyMessage(e.message, fallback);
  return friendlyMessage(undefined, fallback);
}

/** Any value's non-empty `message` member; without one, the fallback as it is. Skills. */
export function errorTextFromNonEmptyMessage(e: unknown, fallback: string): string {
  const m = messageOf(e);
  if (typeof m === "string" && m !== "") return friendlyMessage(m, fallback);
  return fallback;
}

/** A CommandError's message, else an Error's non-empty message; otherwise the fallback as it is. Playground. */
export function errorTextFromCommandOrError(e: unknown, fallback: string): string {
  if (isCommandError(e)) return friendlyMessage(e.message, fallback);
  if (e instanceof Error && e.message !== "") return friendlyMessage(e.message, fallback);
  return fallback;
}

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 30_000,
        gcTime: 300_000,
        refetchOnWindowFocus: false,
        retry: 1,
      },
    },
  });
}

/** The page's one query cache. */
export const queryClient = createQueryClient();
