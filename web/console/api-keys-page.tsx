import { useEffect, useRef, useState } from "react";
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
import { friendlyMessage, isCommandError } from "../shell/command";
import { cn } from "../shell/utils";
import {
  API_KEYS_KEY,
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

/** The user's API keys: list, create (the whole key shown once), copy and revoke. */
export function ApiKeysPage() {
  const queryClient = useQueryClient();
  const now = useNow();
  const keys = useQuery(apiKeysQueryOptions());
  const box = useQuery(endpointBoxQueryOptions());
  const models = useQuery(keysPageModelsQueryOptions());

  const [error, setError] = useState<string | null>(null);
  const [createOpen, setCreateOpen] = useState(false);
  const [revokeOpen, setRevokeOpen] = useState(false);
  const [chosen, setChosen] = useState<{ id: string; name: string } | null>(null);
  const [name, setName] = useState("");
  const [expiry, setExpiry] = useState("never");
  const [created, setCreated] = useState<CreatedApiKeyView | null>(null);
  const [creating, setCreating] = useState(false);
  const [revoking, setRevoking] = useState(false);
  const keyCopied = useCopied(3000);
  // Counts the create dialog's closings: a creation answered after its dialog closed keeps
  // nothing, so a key is held only while the dialog that asked for it is open.
  const createRun = useRef(0);

  const endpoint = box.data ? boxUrl(box.data, "/v1") : null;
  const reply = models.data as { data?: Array<{ id?: unknown }> } | undefined;
  const modelIds = Array.isArray(reply?.data) ? reply.data.map((m) => m?.id).filter((id): id is string => typeof id === "string") : [];
  const modelId = modelIds[0] ?? null;
  const list = keys.data ?? [];

  const openCreate = () => {
    setError(null);
    setCreateOpen(true);
  };

  const create = async () => {
    const trimmed = name.trim();
    if (trimmed === "" || creating) return;
    setCreating(true);
    setError(null);
    const run = createRun.current;
    try {
      const key = await createApiKey(trimmed, expiryFromOption(expiry, Date.now()));
      void queryClient.invalidateQueries({ queryKey: API_KEYS_KEY });
      if (run !== createRun.current) return;
      setCreated(key);
      setName("");
      setExpiry("never");
    } catch (err) {
      // A refusal's own words are not passed on (a creation's reply may hold the key).
      if (run === createRun.current) {
        setError(
          isCommandError(err) && err.code === "bad_request"
            ? "The box refused that name or expiry date. Check them and try again."
            : apiKeyErrorText(err, "Could not create that API key."),
        );
      }
    } finally {
      if (run === createRun.current) setCreating(false);
    }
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

  const endCreateRun = () => {
    createRun.current += 1;
    setCreating(false);
  };

  const onCreateOpenChange = (next: boolean) => {
    if (next) return setCreateOpen(true);
    endCreateRun();
    setCreateOpen(false);
    setCreated(null);
    keyCopied.clear();
    setName("");
    setError(null);
  };

  const cancelCreate = () => {
    endCreateRun();
    setCreateOpen(false);
    setName("");
    setExpiry("never");
    setError(null);
  };

  const done = () => {
    endCreateRun();
    setCreated(null);
    setCreateOpen(false);
    setName("");
  };

  const revoke = async () => {
    if (!chosen) return;
    setRevoking(true);
    setError(null);
    try {
      await revokeApiKey(chosen.id);
      setRevokeOpen(false);
      setChosen(null);
      void queryClient.invalidateQueries({ queryKey: API_KEYS_KEY });
    } catch (err) {
      setError(apiKeyErrorText(err, "Could not revoke that API key."));
    } finally {
      setRevoking(false);
    }
  };

  const onRevokeOpenChange = (next: boolean) => {
    if (next) return setRevokeOpen(true);
    setRevokeOpen(false);
    setChosen(null);
    setError(null);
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
                            onClick={() => {
                              setChosen({ id: k.id, name: k.name });
                              setRevokeOpen(true);
                            }}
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
                  <Button variant="outline" onClick={() => void copyKey()}>
                    {keyCopied.copied ? "Copied!" : "Copy"}
                  </Button>
                </div>
              </Field>
              <DialogFooter>
                <Button onClick={done}>Done</Button>
              </DialogFooter>
            </>
          ) : (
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
                  onChange={(e) => setName(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") {
                      e.preventDefault();
                      void create();
                    }
                  }}
                />
              </Field>
              <Field id="key-expiry" label="Expires">
                <Select value={expiry} onValueChange={setExpiry}>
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
                <Button variant="outline" disabled={creating} onClick={cancelCreate}>
                  Cancel
                </Button>
                <Button disabled={creating || name.trim() === ""} onClick={() => void create()}>
                  {creating ? "Creating…" : "Create"}
                </Button>
              </DialogFooter>
            </>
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
        onConfirm={() => void revoke()}
      />
    </div>
  );
}
