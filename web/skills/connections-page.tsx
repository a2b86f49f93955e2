import { useEffect, useLayoutEffect, useReducer, useRef } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { LoaderCircle, Plug, Plus, TriangleAlert } from "lucide-react";
import { toast } from "sonner";
import {
  Alert,
  AlertDescription,
  AlertTitle,
  Badge,
  Button,
  Card,
  CardContent,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  Field,
  Label,
  PasswordInput,
  Skeleton,
  Switch,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableHeader,
  TableRow,
  Textarea,
  PageHeader,
} from "../shell/ui";
import {
  createMcpRequest,
  listOwnMcpServers,
  mcpKeys,
  mcpRequestsQueryOptions,
  ownMcpServersQueryOptions,
  setMcpServerEnabled,
  setMyMcpToken,
  testOwnMcpServer,
  type McpListedTool,
  type McpServerRequestView,
  type McpServerView,
} from "./api";
import {
  alreadyRegisteredName,
  isActiveForMe,
  loadPendingTokens,
  looksLikeCredentialProblem,
  mcpErrorText,
  mcpJsonHelpText,
  mcpTestErrorText,
  needsMyToken,
  parseMcpJson,
  pastedCredentials,
  peekPendingToken,
  pendingEntryFor,
  rememberPendingToken,
  requiredValuesOf,
  sameServerUrl,
  takePendingToken,
  userVariablesOf,
  API_KEY_VALUE,
  type CredentialKind,
} from "./mcp";
import { ToolsPopover } from "./tools-popover";

const NEEDS_TOKEN = "This server needs a token. Enter it to turn the connection on.";
const q = (name: string) => `\u201c${name}\u201d`;

type Values = Record<string, string>;
type Failure = { code: string; message: string };
const fail = (code: string, message: string): Failure => ({ code, message });
const codeOf = (e: unknown) => (typeof e === "object" && e !== null ? (e as { code?: unknown }).code : undefined);
const blank = (values: Values, name: string) => (values[name] ?? "").trim() === "";

interface ToggleVars {
  server: McpServerView;
  on: boolean;
  values: Values;
}

interface SaveVars {
  name: string;
  token: string | null;
  extraHeaders?: Record<string, string>;
  values?: Values;
}

/** A request waiting for an administrator, shown above the servers. */
export function McpRequestRow({ request }: { request: McpServerRequestView }) {
  return (
    <TableRow data-slot="mcp-request-row">
      <TableCell>
        <div className="flex items-center gap-2">
          <span className="font-mono text-sm">{request.name}</span>
          <Badge variant="outline">Waiting for approval</Badge>
        </div>
        <div className="max-w-80 truncate text-xs text-muted-foreground">{request.url}</div>
      </TableCell>
      <TableCell>-</TableCell>
      <TableCell />
    </TableRow>
  );
}

interface ConnectionsScreen {
  /** The server the token dialog asks about, and whether saving turns it on. */
  dialogServer: McpServerView | null;
  turnOn: boolean;
  entered: Values;
  dialogError: string | null;
  askOpen: boolean;
  pasted: string;
  pasteError: string | null;
  /** The switch being turned, shown in its new place until the change ends. */
  toggling: { name: string; on: boolean } | null;
  testedTools: Record<string, McpListedTool[]>;
}

type ConnectionsAction =
  | { type: "openToken"; server: McpServerView; turnOn: boolean; error: string | null }
  | { type: "closeToken" }
  | { type: "tokenDone" }
  | { type: "enter"; name: string; value: string }
  | { type: "dialogError"; error: string | null }
  | { type: "openAsk" }
  | { type: "askOpen"; open: boolean }
  | { type: "asked"; clear: boolean }
  | { type: "paste"; text: string }
  | { type: "pasteError"; error: string | null }
  | { type: "toggling"; toggling: { name: string; on: boolean } | null }
  | { type: "tested"; name: string; tools: McpListedTool[] };

const connectionsStart: ConnectionsScreen = {
  dialogServer: null,
  turnOn: false,
  entered: {},
  dialogError: null,
  askOpen: false,
  pasted: "",
  pasteError: null,
  toggling: null,
  testedTools: {},
};

function connectionsReducer(state: ConnectionsScreen, action: ConnectionsAction): ConnectionsScreen {
  switch (action.type) {
    case "openToken":
      return { ...state, turnOn: action.turnOn, dialogServer: action.server, entered: {}, dialogError: action.error };
    case "closeToken":
      // What was typed belongs to that server alone: nothing of it outlives the dialog.
      return { ...state, turnOn: false, dialogServer: null, entered: {}, dialogError: null };
    case "tokenDone":
      return { ...state, turnOn: false, dialogServer: null, entered: {}, dialogError: null };
    case "enter":
      return { ...state, entered: { ...state.entered, [action.name]: action.value }, dialogError: null };
    case "dialogError":
      return { ...state, dialogError: action.error };
    case "openAsk":
      return { ...state, pasteError: null, askOpen: true };
    case "askOpen":
      return { ...state, askOpen: action.open, pasteError: action.open ? state.pasteError : null };
    case "asked":
      return { ...state, askOpen: false, pasted: action.clear ? "" : state.pasted };
    case "paste":
      return { ...state, pasted: action.text, pasteError: null };
    case "pasteError":
      return { ...state, pasteError: action.error };
    case "toggling":
      return { ...state, toggling: action.toggling };
    case "tested":
      return { ...state, testedTools: { ...state.testedTools, [action.name]: action.tools } };
  }
}

export function ConnectionsPage() {
  const qc = useQueryClient();
  const own = useQuery(ownMcpServersQueryOptions());
  const requests = useQuery(mcpRequestsQueryOptions());
  const servers = own.data?.data;
  const outboundEnabled = own.data?.outbound_enabled ?? false;

  const [screen, dispatch] = useReducer(connectionsReducer, connectionsStart);
  const { dialogServer, turnOn, entered, dialogError, askOpen, pasted, pasteError, toggling, testedTools } = screen;
  // Read when a save ends: the dialog may have been closed while it was under way.
  const turnOnNow = useRef(false);
  useLayoutEffect(() => {
    turnOnNow.current = turnOn;
  });
  const toggleBusy = useRef(false);
  const applying = useRef(false);
  const applyAgain = useRef(false);
  const latestServers = useRef<McpServerView[] | undefined>(undefined);

  const openTokenDialog = (server: McpServerView, turnOnMode: boolean, error: string | null) =>
    dispatch({ type: "openToken", server, turnOn: turnOnMode, error });

  const toggle = useMutation({
    mutationFn: async ({ server, on, values }: ToggleVars): Promise<McpServerView> => {
      if (!on) return setMcpServerEnabled(server.name, false);
      const vars = userVariablesOf(server);
      if (vars.length > 0 && !server.has_my_token) {
        const missing = vars.filter((v) => blank(values, v.name)).map((v) => v.name);
        if (missing.length > 0) throw fail("missing_values", `Enter ${missing.join(", ")} before turning this on.`);
        await setMyMcpToken(server.name, null, undefined, Object.fromEntries(vars.map((v) => [v.name, values[v.name]])));
      }
      await setMcpServerEnabled(server.name, true);
      const test = await testOwnMcpServer(server.name);
      if (!test.ok) {
        await setMcpServerEnabled(server.name, false);
        const kind: CredentialKind =
          test.credential === "personal" || test.credential === "shared" ? test.credential : "none";
        throw fail("test_failed", mcpTestErrorText(test.error || "Connection failed", kind));
      }
      if (test.tool_list.length > 0) dispatch({ type: "tested", name: server.name, tools: test.tool_list });
      const list = await listOwnMcpServers();
      return list.data.find((s) => s.name === server.name) ?? server;
    },
    onSuccess: async (server) => {
      await qc.invalidateQueries({ queryKey: mcpKeys.all });
      toast.success(`${server.name} is ${server.enabled_for_me ? "on" : "off"}`);
    },
    onError: (error, { server, on }) => {
      const text = mcpErrorText(error, "Could not change that");
      const code = codeOf(error);
      const credential = code === "missing_values" || (code === "test_failed" && looksLikeCredentialProblem(text));
      // Values the user still has to enter are asked for whatever the server's sign-in.
      if (on && (code === "missing_values" || (server.auth_mode !== "organisation" && credential))) {
        openTokenDialog(server, true, code === "test_failed" ? NEEDS_TOKEN : null);
      } else if (on && code === "test_failed" && userVariablesOf(server).length > 0) {
        // A server with values of the user's own, shared ones included: the test may have failed
        // on what was entered, so the values are asked for again, with the reason.
        openTokenDialog(server, true, text);
      } else {
        toast.error(text);
      }
    },
    onSettled: () => {
      toggleBusy.current = false;
      dispatch({ type: "toggling", toggling: null });
    },
  });

  const startToggle = (server: McpServerView, on: boolean, values: Values) => {
    if (toggleBusy.current) return;
    toggleBusy.current = true;
    dispatch({ type: "toggling", toggling: { name: server.name, on } });
    toggle.mutate({ server, on, values });
  };

  const save = useMutation({
    mutationFn: ({ name, token, extraHeaders, values }: SaveVars) => setMyMcpToken(name, token, extraHeaders, values),
    onSuccess: async (server) => {
      await qc.invalidateQueries({ queryKey: mcpKeys.all });
      const wasTurnOn = turnOnNow.current;
      turnOnNow.current = false;
      dispatch({ type: "tokenDone" });
      if (wasTurnOn) startToggle({ ...server, has_my_token: true }, true, {});
      else toast.success(server.has_my_token ? "Your values saved" : "Your values removed");
    },
    onError: (error) => {
      toast.error(mcpErrorText(error, "Could not save"));
    },
  });

  const onSwitch = (server: McpServerView, checked: boolean) => {
    if (toggleBusy.current) return;
    // A server with values of the user's own, shared ones included, asks for them first.
    const needsValues = userVariablesOf(server).length > 0 && !server.has_my_token;
    if (checked && (needsMyToken(server) || needsValues)) {
      const credential = server.last_error != null && looksLikeCredentialProblem(server.last_error);
      openTokenDialog(server, true, credential ? NEEDS_TOKEN : null);
      return;
    }
    // Values are only ever sent from the dialog of the server they were typed for.
    startToggle(server, checked, {});
  };

  // ---- asking for a server ----

  const submitRequest = async (
    name: string,
    url: string,
    token: string,
    extraHeaders: Record<string, string>,
    placeholderOnly: boolean,
  ) => {
    const listed = (servers ?? []).find((s) => sameServerUrl(s.url, url));
    const hasSecret = token.trim() !== "" || Object.keys(extraHeaders).length > 0;
    const saveJson = async (serverName: string) => {
      await setMyMcpToken(serverName, token.trim(), extraHeaders);
      await qc.invalidateQueries({ queryKey: mcpKeys.all });
      toast.success("Your JSON saved");
    };
    if (listed) {
      if (listed.auth_mode === "organisation") {
        toast.success(`${q(listed.name)} is already available. An administrator manages its sign-in.`);
      } else if (hasSecret) {
        await saveJson(listed.name);
      } else {
        toast.success(`${q(listed.name)} is already available. Add your JSON if it needs a sign-in.`);
      }
      dispatch({ type: "asked", clear: false });
      return;
    }
    // Kept on this device until the server appears for this user.
    if (hasSecret) await rememberPendingToken(url, token, extraHeaders);
    try {
      await createMcpRequest(name, url, hasSecret || placeholderOnly);
    } catch (error) {
      const existing = alreadyRegisteredName(error);
      if (existing !== null && hasSecret) {
        await saveJson(existing);
        dispatch({ type: "asked", clear: false });
      } else {
        toast.error(mcpErrorText(error, "Could not send that request"));
      }
      return;
    }
    await qc.invalidateQueries({ queryKey: mcpKeys.requests });
    toast.success("Asked your administrator to add this server. It will appear for everyone if they approve it.");
    dispatch({ type: "asked", clear: true });
  };

  const send = useMutation({
    mutationFn: async (text: string) => {
      const parsed = parseMcpJson(text);
      if (!Array.isArray(parsed)) {
        dispatch({ type: "pasteError", error: parsed.error });
        return;
      }
      const [first] = parsed;
      const creds = pastedCredentials(first);
      dispatch({ type: "pasteError", error: null });
      if (parsed.length > 1) toast.success(`Using ${q(first.name)}. ${parsed.length - 1} more in the paste.`);
      if (first.oauth) toast.error("OAuth from that JSON is not applied.");
      if (first.skippedStdio) toast.error("Local stdio servers in that file were skipped.");
      await submitRequest(first.name, first.url, creds.token, creds.extra_headers, creds.placeholderOnly);
    },
    onError: (error) => {
      toast.error(mcpErrorText(error, "Could not send that"));
    },
  });

  // ---- credentials kept for requested servers, applied once those appear ----

  // One run at a time; a list that changes while a run is under way (even while it is still
  // reading the store) is looked at again as soon as that run ends.
  useEffect(() => {
    latestServers.current = servers;
    if (applying.current) {
      applyAgain.current = true;
      return;
    }
    const applyOnce = async (list: McpServerView[]) => {
      const store = await loadPendingTokens();
      const candidates = list.filter(
        (s) => s.auth_mode !== "organisation" && !s.has_my_token && pendingEntryFor(store, s.url) !== undefined,
      );
      if (candidates.length === 0) return;
      for (const s of candidates) {
        const entry = await peekPendingToken(s.url);
        if (!entry) continue;
        await setMyMcpToken(s.name, entry.token.trim(), entry.extra_headers);
        await takePendingToken(s.url);
      }
      await qc.invalidateQueries({ queryKey: mcpKeys.all });
      toast.success("Your saved credentials were added to the new server.");
    };
    applying.current = true;
    void (async () => {
      try {
        do {
          applyAgain.current = false;
          const list = latestServers.current;
          if (!list || list.length === 0) continue;
          try {
            await applyOnce(list);
          } catch (error) {
            toast.error(mcpErrorText(error, "Could not save your credentials"));
          }
        } while (applyAgain.current);
      } finally {
        applying.current = false;
      }
    })();
  }, [servers, qc]);

  // ---- derived ----

  const list = servers ?? [];
  const pendingRequests = (requests.data ?? []).filter(
    (r) => r.status === "pending" && !list.some((s) => sameServerUrl(s.url, r.url)),
  );
  const empty = list.length === 0 && pendingRequests.length === 0;
  const toolsOf = (s: McpServerView) => testedTools[s.name] ?? s.tools ?? [];

  // ---- token dialog ----

  const required = dialogServer ? requiredValuesOf(dialogServer) : [];
  const hasVars = dialogServer ? userVariablesOf(dialogServer).length > 0 : false;
  const busy = save.isPending || toggling !== null;
  const mainDisabled =
    busy ||
    (hasVars && required.some((v) => blank(entered, v.name))) ||
    (dialogError !== null && blank(entered, API_KEY_VALUE.name));

  const onMain = () => {
    const server = dialogServer;
    if (!server) return;
    if (hasVars) {
      const missing = required.filter((v) => blank(entered, v.name)).map((v) => v.name);
      if (missing.length > 0) dispatch({ type: "dialogError", error: `Enter ${missing.join(", ")}.` });
      else save.mutate({ name: server.name, token: null, values: Object.fromEntries(required.map((v) => [v.name, entered[v.name]])) });
    } else if (!blank(entered, API_KEY_VALUE.name)) {
      save.mutate({ name: server.name, token: entered[API_KEY_VALUE.name].trim() });
    } else if (turnOn) {
      dispatch({ type: "tokenDone" });
      startToggle(server, true, {});
    } else {
      dispatch({ type: "dialogError", error: "Enter a token." });
    }
  };

  const credentialKind = (s: McpServerView): CredentialKind =>
    s.auth_mode === "organisation" ? "shared" : s.has_my_token ? "personal" : "none";

  return (
    <div className="mx-auto flex w-full max-w-4xl flex-col gap-6 p-6" data-page="Connections">
      <PageHeader title="Connections">
        <Button
          onClick={() => dispatch({ type: "openAsk" })}
        >
          <Plus />
          Ask to add
        </Button>
      </PageHeader>

      {!own.isLoading && !outboundEnabled ? (
        <Alert data-slot="outbound-alert">
          <TriangleAlert className="h-4 w-4" />
          <AlertTitle>External connections are turned off</AlertTitle>
          <AlertDescription>
            Your Dizad Ado does not currently allow the assistant to contact external tools. You can still save your
            values here for person-level servers - they will be used once an administrator turns outbound on.
          </AlertDescription>
        </Alert>
      ) : null}

      {own.isLoading ? (
        <Skeleton className="h-32 w-full" />
      ) : own.isError ? (
        <Alert variant="destructive">
          <AlertDescription>{mcpErrorText(own.error, "Could not load connections.")}</AlertDescription>
        </Alert>
      ) : empty ? (
        <Card data-slot="connections-empty">
          <CardContent className="flex flex-col items-center gap-2 p-10 text-center">
            <Plug className="h-8 w-8 text-muted-foreground" />
            <div className="font-medium">No connections</div>
            <p className="max-w-md text-sm text-muted-foreground">
              Ask to add one - paste an mcp.json. An administrator has to approve it before it appears for everyone. If
              it needs values from you, enter them after they approve, then turn it on.
            </p>
          </CardContent>
        </Card>
      ) : (
        <Card>
          <Table className="min-w-[36rem]">
            <TableHeader>
              <TableRow>
                <TableHead>Name</TableHead>
                <TableHead>Tools</TableHead>
                <TableHead className="w-24">On</TableHead>
              </TableRow>
            </TableHeader>
            <TableBody>
              {pendingRequests.map((r) => (
                <McpRequestRow key={`request-${r.id}`} request={r} />
              ))}
              {list.map((s) => {
                const tools = toolsOf(s);
                const thisToggling = toggling?.name === s.name;
                return (
                  <TableRow key={`server-${s.id}`} data-slot="mcp-server-row" data-server={s.name}>
                    <TableCell>
                      <div className="flex items-center gap-2">
                        <span className="font-mono text-sm">{s.name}</span>
                        {s.auth_mode === "organisation" ? <Badge variant="secondary">Shared</Badge> : null}
                        {/* A shared server's sign-in is an administrator's; values of the user's own are theirs to correct. */}
                        {s.auth_mode === "organisation" && userVariablesOf(s).length === 0 ? null : s.has_my_token ? (
                          <button type="button" onClick={() => openTokenDialog(s, false, null)}>
                            <Badge variant="outline">Values saved</Badge>
                          </button>
                        ) : !s.enabled_for_me ? (
                          <button type="button" onClick={() => openTokenDialog(s, true, null)}>
                            <Badge variant="secondary">Needs a token</Badge>
                          </button>
                        ) : null}
                      </div>
                      <div className="max-w-80 truncate text-xs text-muted-foreground">{s.url}</div>
                    </TableCell>
                    <TableCell>
                      {tools.length > 0 ? <ToolsPopover tools={tools} /> : "-"}
                      {isActiveForMe(s) && s.last_error != null ? (
                        <div className="mt-1 text-xs text-destructive" data-slot="server-error">
                          {mcpTestErrorText(s.last_error, credentialKind(s))}
                        </div>
                      ) : null}
                    </TableCell>
                    <TableCell className="w-24">
                      {s.enabled ? (
                        <div className="flex items-center gap-2">
                          <Switch
                            checked={thisToggling ? toggling.on : s.enabled_for_me}
                            disabled={toggling !== null}
                            aria-label={`Use ${s.name}`}
                            onCheckedChange={(checked) => onSwitch(s, checked)}
                          />
                          {thisToggling ? <LoaderCircle className="h-4 w-4 animate-spin text-muted-foreground" /> : null}
                        </div>
                      ) : (
                        <span className="text-sm text-muted-foreground">Off</span>
                      )}
                    </TableCell>
                  </TableRow>
                );
              })}
            </TableBody>
          </Table>
        </Card>
      )}

      <AskDialog
        open={askOpen}
        pasted={pasted}
        pasteError={pasteError}
        sending={send.isPending}
        dispatch={dispatch}
        onSend={() => send.mutate(pasted)}
      />

      <TokenDialog
        server={dialogServer}
        required={required}
        hasVars={hasVars}
        entered={entered}
        error={dialogError}
        turnOn={turnOn}
        busy={busy}
        saving={save.isPending}
        mainDisabled={mainDisabled}
        dispatch={dispatch}
        onMain={onMain}
        onRemove={() => {
          if (dialogServer) save.mutate({ name: dialogServer.name, token: null });
        }}
      />
    </div>
  );
}

/** Asking an administrator to add a server: a pasted mcp.json. */
function AskDialog({
  open: askOpen,
  pasted,
  pasteError,
  sending,
  dispatch,
  onSend,
}: {
  open: boolean;
  pasted: string;
  pasteError: string | null;
  sending: boolean;
  dispatch: (action: ConnectionsAction) => void;
  onSend: () => void;
}) {
  return (
    <Dialog
      open={askOpen}
      onOpenChange={(open) => dispatch({ type: "askOpen", open })}
    >
      <DialogContent className="max-w-lg" data-dialog="ask">
        <DialogHeader>
          <DialogTitle>Ask to add a server</DialogTitle>
          <DialogDescription>
            {mcpJsonHelpText} An administrator has to allow the host. A real secret in this paste stays on this device
            until they approve it, and is only used if they keep person-level sign-in.
          </DialogDescription>
        </DialogHeader>
        <Field id="mcp-json" label="mcp.json">
          <Textarea
            id="mcp-json"
            rows={10}
            placeholder="Paste the server configuration"
            className="font-mono text-xs"
            value={pasted}
            onChange={(e) => dispatch({ type: "paste", text: e.target.value })}
          />
          {pasteError ? <p className="text-sm text-destructive" data-slot="paste-error">{pasteError}</p> : null}
        </Field>
        <DialogFooter className="gap-2">
          <Button variant="outline" onClick={() => dispatch({ type: "asked", clear: false })}>
            Cancel
          </Button>
          <Button disabled={sending} onClick={onSend}>
            {sending ? "Sending…" : "Ask administrator"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

/** The values a server needs from this user, saved (and, in turn-on mode, the server turned on). */
function TokenDialog({
  server: dialogServer,
  required,
  hasVars,
  entered,
  error: dialogError,
  turnOn,
  busy,
  saving,
  mainDisabled,
  dispatch,
  onMain,
  onRemove,
}: {
  server: McpServerView | null;
  required: ReturnType<typeof requiredValuesOf>;
  hasVars: boolean;
  entered: Values;
  error: string | null;
  turnOn: boolean;
  busy: boolean;
  saving: boolean;
  mainDisabled: boolean;
  dispatch: (action: ConnectionsAction) => void;
  onMain: () => void;
  onRemove: () => void;
}) {
  return (
    <Dialog
      open={dialogServer !== null && required.length > 0}
      onOpenChange={(open) => {
        if (!open) dispatch({ type: "closeToken" });
      }}
    >
      <DialogContent className="max-w-lg" data-dialog="token">
        <DialogHeader>
          <DialogTitle>Sign in to {dialogServer?.name}</DialogTitle>
          <DialogDescription>
            Enter the secret this server expects. It is stored against your account on this Dizad Ado. An
            administrator cannot read it.
          </DialogDescription>
        </DialogHeader>
        <form
          className="flex flex-col gap-4"
          onSubmit={(e) => {
            e.preventDefault();
            if (!mainDisabled) onMain();
          }}
        >
          {required.map((v) => (
            <div key={v.name} className="flex flex-col gap-2">
              <Label htmlFor={`var-${v.name}`}>{hasVars ? `${v.name} (${v.header})` : "Token"}</Label>
              <PasswordInput
                id={`var-${v.name}`}
                autoComplete="off"
                placeholder="Paste the secret if this server needs one"
                value={entered[v.name] ?? ""}
                onChange={(e) => dispatch({ type: "enter", name: v.name, value: e.target.value })}
              />
            </div>
          ))}
          {dialogError ? <p className="text-sm text-destructive" data-slot="dialog-error">{dialogError}</p> : null}
          <DialogFooter className="gap-2">
            {dialogServer?.has_my_token ? (
              <Button
                type="button"
                variant="outline"
                className="sm:mr-auto"
                disabled={saving}
                onClick={onRemove}
              >
                Remove mine
              </Button>
            ) : null}
            <Button
              type="button"
              variant="outline"
              disabled={busy}
              onClick={() => dispatch({ type: "closeToken" })}
            >
              Cancel
            </Button>
            <Button type="submit" disabled={mainDisabled}>
              {busy ? "Working…" : turnOn ? "Turn on" : "Save"}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
