import { useEffect, useReducer, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Check, Copy } from "lucide-react";
import { boxUrl } from "../box/address";
import {
  Alert,
  AlertDescription,
  AlertTitle,
  Badge,
  Button,
  Card,
  CardContent,
  ConfirmDialog,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  Input,
  Field,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
  Skeleton,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableHeader,
  TableRow,
  PageHeader,
} from "../shell/ui";
import { friendlyMessage, isCommandError, withSessionRetry } from "../shell/command";
import { REFUSED_AFTER_RENEWAL, SESSION_ENDED_NOTICE } from "../session/auth-provider";
import { cn } from "../shell/utils";
import { useSubmit } from "../shell/submit";
import {
  consoleKeys,
  apiKeysQueryOptions,
  copyApiKey30s,
  createApiKey,
  endpointBoxQueryOptions,
  keysPageModelsQueryOptions,
  revokeApiKey,
  type CreatedApiKeyView,
} from "./api";
import { apiKeyExpiryOptions, apiKeyStatus, expiryFromOption, formatExpiresIn, formatKeyDate, type ApiKeyStatus } from "./format";
import { useCopied, writeClipboard } from "./widgets";

const CODE_TEXTS: Record<string, string> = {
  invalid_name: "Name is required.",
  name_too_short: "Name must be at least 3 characters.",
  api_key_not_found: "API key not found.",
  api_key_already_revoked: "API key is already revoked.",
  api_key_expired: "That API key has expired. Create a new one to continue.",
  api_key_revoked: "That API key has been revoked.",
  invalid_expires_at: "That expiry date is not valid.",
  expires_at_in_past: "The expiry must be in the future.",
  expires_at_too_far: "That expiry is too far in the future.",
  expiry_immutable: "A key's expiry cannot be changed after it is created. Create a new key instead.",
};

export function apiKeyErrorText(error: unknown, fallback: string): string {
  if (!isCommandError(error)) return fallback;
  return CODE_TEXTS[error.code] ?? friendlyMessage(error.message, fallback);
}

/** The shortest name the box takes for a key. */
export const MIN_KEY_NAME = 3;

// A creation's reply may hold the new key, so the box's words never reach the page: a known
// refusal comes by its code alone, anything else by its status's code.
const CREATE_TEXTS: Record<string, string> = {
  ...CODE_TEXTS,
  name_too_long: "That name is too long. Choose a shorter one.",
  api_key_limit_reached: "You have reached the limit of API keys. Revoke a key you no longer use, then create a new one.",
  rate_limited: "Too many requests. Wait a moment, then try again.",
  unauthorized: SESSION_ENDED_NOTICE,
  refused_after_renewal: REFUSED_AFTER_RENEWAL,
};

/** The text for a failed creation of a key named `name` (trimmed). */
export function createKeyErrorText(error: unknown, name: string): string {
  const fallback = "Could not create that API key.";
  if (!isCommandError(error)) return fallback;
  const known = CREATE_TEXTS[error.code];
  if (known) return known;
  if (error.code !== "bad_request") return fallback;
  // A refusal that does not say why: the rule the form knows, when the name breaks it.
  if (name.length < MIN_KEY_NAME) return CODE_TEXTS.name_too_short;
  return "The box refused that name or expiry date. Check them and try again.";
}

/** The current time, renewed every interval. */
export function useNow(intervalMs = 60_000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(t);
  }, [intervalMs]);
  return now;
}

const WEEK_MS = 7 * 86_400_000;

export function ApiKeyExpiry({ expiresAt, now }: { expiresAt: string | null; now: number }) {
  if (!expiresAt) return <span className="text-muted-foreground">Never</span>;
  const text = formatExpiresIn(expiresAt, now);
  const left = new Date(expiresAt).getTime() - now;
  const tone =
    text === "Expired" ? "text-destructive" : left > 0 && left < WEEK_MS ? "text-amber-600 dark:text-amber-500" : "text-muted-foreground";
  return (
    <div className="flex flex-col">
      <span>{formatKeyDate(expiresAt)}</span>
      <span className={cn("text-xs", tone)}>{text}</span>
    </div>
  );
}

export function ApiKeyStatusBadge({ status }: { status: ApiKeyStatus }) {
  if (status === "active") return <Badge>Active</Badge>;
  if (status === "expired")
    return (
      <Badge variant="outline" className="border-destructive text-destructive">
        Expired
      </Badge>
    );
  return <span className="text-muted-foreground">Revoked</span>;
}

function CopyIconButton({ text, title }: { text: string; title: string }) {
  const { copied, mark } = useCopied(3000);
  return (
    <Button
      variant="outline"
      size="icon"
      className="h-7 w-7"
      title={title}
      aria-label={title}
      onClick={async () => {
        if (await writeClipboard(text)) mark();
      }}
    >
      {copied ? <Check className="h-3.5 w-3.5" /> : <Copy className="h-3.5 w-3.5" />}
    </Button>
  );
}

interface KeysScreen {
  createOpen: boolean;
  revokeOpen: boolean;
  /** The key the revoke dialog asks about. */
  chosen: { id: string; name: string } | null;
  name: string;
  expiry: string;
  /** The key just created, shown once while its dialog stays open. */
  created: CreatedApiKeyView | null;
  error: string | null;
}

type KeysAction =
  | { type: "openCreate" }
  | { type: "showCreate" }
  | { type: "closeCreate" }
  | { type: "cancelCreate" }
  | { type: "done" }
  | { type: "created"; key: CreatedApiKeyView }
  | { type: "name"; name: string }
  | { type: "expiry"; expiry: string }
  | { type: "chooseRevoke"; key: { id: string; name: string } }
  | { type: "showRevoke" }
  | { type: "closeRevoke" }
  | { type: "revoked" }
  | { type: "error"; error: string | null };

const keysScreenStart: KeysScreen = {
  createOpen: false,
  revokeOpen: false,
  chosen: null,
  name: "",
  expiry: "never",
  created: null,
  error: null,
};

function keysScreenReducer(state: KeysScreen, action: KeysAction): KeysScreen {
  switch (action.type) {
    case "openCreate":
      return { ...state, error: null, createOpen: true };
    case "showCreate":
      return { ...state, createOpen: true };
    case "closeCreate":
      return { ...state, createOpen: false, created: null, name: "", error: null };
    case "cancelCreate":
      return { ...state, createOpen: false, name: "", expiry: "never", error: null };
    case "done":
      return { ...state, created: null, createOpen: false, name: "" };
    case "created":
      return { ...state, created: action.key, name: "", expiry: "never" };
    case "name":
      return { ...state, name: action.name };
    case "expiry":
      return { ...state, expiry: action.expiry };
    case "chooseRevoke":
      return { ...state, chosen: action.key, revokeOpen: true };
    case "showRevoke":
      return { ...state, revokeOpen: true };
    case "closeRevoke":
      return { ...state, revokeOpen: false, chosen: null, error: null };
    case "revoked":
      return { ...state, revokeOpen: false, chosen: null };
    case "error":
      return { ...state, error: action.error };
  }
}

/** The create dialog's first stage: a name and an expiry. */
function CreateKeyForm({
  name,
  expiry,
  error,
  creating,
  dispatch,
  onCreate,
  onCancel,
}: {
  name: string;
  expiry: string;
  error: string | null;
  creating: boolean;
  dispatch: (action: KeysAction) => void;
  onCreate: () => void;
  onCancel: () => void;
}) {
  return (
    <>
      <DialogHeader>
        <DialogTitle>Create API key</DialogTitle>
        <DialogDescription>Give it a name. You&apos;ll see the full key only once after creation.</DialogDescription>
      </DialogHeader>
      <Field id="key-name" label="Name">
        <Input
          id="key-name"
          placeholder="Enter a name for this key"
          value={name}
          onChange={(e) => dispatch({ type: "name", name: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              onCreate();
            }
          }}
        />
      </Field>
      <Field id="key-expiry" label="Expires">
        <Select value={expiry} onValueChange={(value) => dispatch({ type: "expiry", expiry: value })}>
          <SelectTrigger id="key-expiry">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            {apiKeyExpiryOptions.map((o) => (
              <SelectItem key={o.value} value={o.value}>
                {o.label}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        <p className="text-xs text-muted-foreground">
          An expiry cannot be changed later. To change it, create a new key and revoke this one.
        </p>
      </Field>
      {error ? <p className="text-sm text-destructive">{error}</p> : null}
      <DialogFooter>
        <Button variant="outline" disabled={creating} onClick={onCancel}>
          Cancel
        </Button>
        <Button disabled={creating || name.trim() === ""} onClick={onCreate}>
          {creating ? "Creating…" : "Create"}
        </Button>
      </DialogFooter>
    </>
  );
}

/** The create dialog's second stage: the whole key, shown this once. */
function CreatedKey({ created, copied, onCopy, onDone }: { created: CreatedApiKeyView; copied: boolean; onCopy: () => void; onDone: () => void }) {
  return (
    <>
      <DialogHeader>
        <DialogTitle>API key created</DialogTitle>
        <DialogDescription>Copy it now — you won&apos;t be able to see it again.</DialogDescription>
      </DialogHeader>
      <Alert>
        <AlertTitle>Important</AlertTitle>
        <AlertDescription>This key is shown only once. Store it somewhere safe.</AlertDescription>
      </Alert>
      <Field id="created-key" label="Your API key">
        <div className="flex gap-2">
          <Input
            id="created-key"
            readOnly
            className="font-mono"
            value={created.full_api_key}
            onClick={(e) => e.currentTarget.select()}
          />
          <Button variant="outline" onClick={onCopy}>
            {copied ? "Copied!" : "Copy"}
          </Button>
        </div>
      </Field>
      <DialogFooter>
        <Button onClick={onDone}>Done</Button>
      </DialogFooter>
    </>
  );
}

/** The user's API keys: list, create (the whole key shown once), copy and revoke. */
export function ApiKeysPage() {
  const queryClient = useQueryClient();
  const now = useNow();
  const keys = useQuery(apiKeysQueryOptions());
  const box = useQuery(endpointBoxQueryOptions());
  const models = useQuery(keysPageModelsQueryOptions());

  const [screen, dispatch] = useReducer(keysScreenReducer, keysScreenStart);
  const { createOpen, revokeOpen, chosen, name, expiry, created, error } = screen;
  // A creation answered after its dialog closed keeps nothing (the submission is dropped), so a
  // key is held only while the dialog that asked for it is open.
  const creation = useSubmit();
  const revocation = useSubmit();
  const creating = creation.busy;
  const revoking = revocation.busy;
  const keyCopied = useCopied(3000);
  const setError = (text: string | null) => dispatch({ type: "error", error: text });

  const endpoint = box.data ? boxUrl(box.data, "/v1") : null;
  const reply = models.data as { data?: Array<{ id?: unknown }> } | undefined;
  const modelIds = Array.isArray(reply?.data) ? reply.data.map((m) => m?.id).filter((id): id is string => typeof id === "string") : [];
  const modelId = modelIds[0] ?? null;
  const list = keys.data ?? [];

  const openCreate = () => dispatch({ type: "openCreate" });

  const create = () => {
    const trimmed = name.trim();
    if (trimmed === "") return;
    void creation.run(
      async (live) => {
        setError(null);
        const expires = expiryFromOption(expiry, Date.now());
        // A refusal of the session is sent again once the session is renewed: nothing was made.
        const key = await withSessionRetry(() => createApiKey(trimmed, expires));
        void queryClient.invalidateQueries({ queryKey: consoleKeys.apiKeys });
        if (live()) dispatch({ type: "created", key });
      },
      (err) => setError(createKeyErrorText(err, trimmed)),
    );
  };

  const copyKey = async () => {
    if (!created) return;
    keyCopied.clear();
    try {
      await copyApiKey30s(created.full_api_key);
      keyCopied.mark();
    } catch (err) {
      setError(apiKeyErrorText(err, "Could not copy that API key."));
    }
  };

  const onCreateOpenChange = (next: boolean) => {
    if (next) return dispatch({ type: "showCreate" });
    creation.drop();
    dispatch({ type: "closeCreate" });
    keyCopied.clear();
  };

  const cancelCreate = () => {
    creation.drop();
    dispatch({ type: "cancelCreate" });
  };

  const done = () => {
    creation.drop();
    dispatch({ type: "done" });
  };

  const revoke = () => {
    if (!chosen) return;
    void revocation.run(
      async (live) => {
        setError(null);
        await revokeApiKey(chosen.id);
        void queryClient.invalidateQueries({ queryKey: consoleKeys.apiKeys });
        // Answered after its dialog closed: the dialog open now (another key's, perhaps) is left alone.
        if (live()) dispatch({ type: "revoked" });
      },
      (err) => setError(apiKeyErrorText(err, "Could not revoke that API key.")),
    );
  };

  const onRevokeOpenChange = (next: boolean) => {
    if (!next) revocation.drop();
    dispatch({ type: next ? "showRevoke" : "closeRevoke" });
  };

  const pageError = error ?? (keys.isError ? apiKeyErrorText(keys.error, "Could not load your API keys.") : null);

  return (
    <div className="mx-auto flex h-full min-h-0 w-full max-w-5xl flex-col gap-4" data-page="api-keys">
      <PageHeader description="Keys for programmatic access to your Dizad Ado">
        <Button size="sm" onClick={openCreate}>
          Create API key
        </Button>
      </PageHeader>

      {!createOpen && !revokeOpen && pageError ? (
        <Alert variant="destructive">
          <AlertDescription>{pageError}</AlertDescription>
        </Alert>
      ) : null}

      <Card>
        <CardContent className="grid gap-4 pt-6 sm:grid-cols-2">
          <div className="flex min-w-0 flex-col gap-1">
            <span className="text-xs font-medium text-muted-foreground">Box Endpoint</span>
            {box.isPending ? (
              <Skeleton className="h-7 w-56" />
            ) : endpoint ? (
              <div className="flex items-center gap-2">
                <code className="truncate font-mono text-sm" data-testid="endpoint-url">
                  {endpoint}
                </code>
                <CopyIconButton text={endpoint} title="Copy endpoint URL" />
              </div>
            ) : (
              <span className="text-sm text-muted-foreground">No box connected</span>
            )}
          </div>
          <div className="flex min-w-0 flex-col gap-1">
            <span className="text-xs font-medium text-muted-foreground">Active Model</span>
            {modelId ? (
              <div className="flex items-center gap-2">
                <code className="truncate font-mono text-sm">{modelId}</code>
                <CopyIconButton text={modelId} title="Copy model ID" />
              </div>
            ) : (
              <span className="text-sm text-muted-foreground">
                {!models.isPending && !box.isPending ? "No models available" : "Loading…"}
              </span>
            )}
          </div>
        </CardContent>
      </Card>

      <Card className="min-h-0 flex-1 overflow-y-auto">
        <CardContent className="pt-6">
          {keys.isPending ? (
            <div className="flex flex-col gap-3">
              <Skeleton className="h-8 w-full" />
              <Skeleton className="h-8 w-full" />
              <Skeleton className="h-8 w-2/3" />
            </div>
          ) : list.length === 0 ? (
            <div className="flex flex-col items-center gap-3 py-8">
              <p className="text-sm text-muted-foreground">No API keys yet.</p>
              <Button size="sm" onClick={openCreate}>
                Create API key
              </Button>
            </div>
          ) : (
            <Table className="whitespace-nowrap">
              <TableHeader>
                <TableRow>
                  <TableHead>Name</TableHead>
                  <TableHead>Key</TableHead>
                  <TableHead>Created</TableHead>
                  <TableHead>Last used</TableHead>
                  <TableHead>Expires</TableHead>
                  <TableHead>Status</TableHead>
                  <TableHead className="text-right">Actions</TableHead>
                </TableRow>
              </TableHeader>
              <TableBody>
                {list.map((k) => {
                  const status = apiKeyStatus(k, now);
                  return (
                    <TableRow key={k.id} data-key-id={k.id}>
                      <TableCell className="font-medium">{k.name}</TableCell>
                      <TableCell className="font-mono text-muted-foreground">{k.prefix}…</TableCell>
                      <TableCell className="tabular-nums">{formatKeyDate(k.created_at)}</TableCell>
                      <TableCell className="tabular-nums">{formatKeyDate(k.last_used_at)}</TableCell>
                      <TableCell className="tabular-nums">
                        <ApiKeyExpiry expiresAt={k.expires_at} now={now} />
                      </TableCell>
                      <TableCell>
                        <ApiKeyStatusBadge status={status} />
                      </TableCell>
                      <TableCell className="text-right">
                        {status === "revoked" ? (
                          "—"
                        ) : (
                          <Button
                            size="sm"
                            variant="destructive"
                            onClick={() => dispatch({ type: "chooseRevoke", key: { id: k.id, name: k.name } })}
                          >
                            Revoke
                          </Button>
                        )}
                      </TableCell>
                    </TableRow>
                  );
                })}
              </TableBody>
            </Table>
          )}
        </CardContent>
      </Card>

      <Dialog open={createOpen} onOpenChange={onCreateOpenChange}>
        <DialogContent>
          {created ? (
            <CreatedKey created={created} copied={keyCopied.copied} onCopy={() => void copyKey()} onDone={done} />
          ) : (
            <CreateKeyForm
              name={name}
              expiry={expiry}
              error={error}
              creating={creating}
              dispatch={dispatch}
              onCreate={create}
              onCancel={cancelCreate}
            />
          )}
        </DialogContent>
      </Dialog>

      <ConfirmDialog
        open={revokeOpen}
        onOpenChange={onRevokeOpenChange}
        title="Revoke API key"
        description={
          <>
            Revoke &quot;{chosen?.name ?? ""}&quot;? This cannot be undone and any app using it will stop working immediately.
          </>
        }
        error={error}
        cancelDisabled={revoking}
        confirmDisabled={revoking}
        confirmLabel={revoking ? "Revoking…" : "Revoke"}
        onConfirm={revoke}
      />
    </div>
  );
}
