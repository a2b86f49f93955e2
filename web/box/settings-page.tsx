import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, type FormEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import { History, RefreshCw, Server, ShieldAlert } from "lucide-react";
import {
  Badge,
  BusyText,
  Button,
  Card,
  CardContent,
  CardDescription,
  CardHeader,
  CardTitle,
  Input,
  Label,
  Spinner,
} from "../shell/ui";
import { friendlyMessage, toCommandError } from "../shell/command";
import { cn } from "../shell/utils";
import { useSubmit } from "../shell/submit";
import {
  addBoxManually,
  boxReachabilityQueryOptions,
  clearBox,
  getCurrentBox,
  listRecentBoxes,
  reconnectBox,
  type BoxSummary,
  type BoxUnreachable,
  type DiscoveredBox,
} from "./api";
import { boxHostLabel, boxHostPortKey, boxNetworkLabel, boxOrigin, parseBoxAddress, startsWithHttp } from "./address";
import { CertificateDetails } from "./connect-screen";
import {
  CONNECT_FAILED,
  EMPTY_ADDRESS,
  messageOr,
  RECONNECT_FAILED,
  TRUST_FAILED,
  useBoxScan,
  useTrustPrompt,
} from "./use-box-connect";

/** How long the settings page listens for boxes on the network. */
export const SETTINGS_SCAN_MS = 3000;

/** Said at once for an address typed with "http://": switching here pins a certificate. */
export const HTTPS_ONLY =
  "Box settings connects only HTTPS boxes. To connect a box over plain HTTP, sign out (Settings, Connection) and enter its http:// address on the first screen.";

/**
 * Whether the paired box now shows another certificate than the one trusted (the regular check
 * of the box says so): it is not connected, and trusting it again is what helps.
 */
function useCertificateChanged(box: BoxSummary | null): boolean {
  const { error, isError } = useQuery(boxReachabilityQueryOptions());
  const unreachable = error as Partial<BoxUnreachable> | null;
  return (
    !!box &&
    isError &&
    !!unreachable?.certificateChanged &&
    unreachable.box?.host === box.host &&
    unreachable.box?.port === box.port
  );
}

export interface BoxSettingsPageProps {
  /** Called after every change of the current box (null: unpaired). */
  onBoxChange?: (box: BoxSummary | null) => void | Promise<void>;
}

interface SettingsScreen {
  currentBox: BoxSummary | null;
  recents: BoxSummary[];
  address: string;
  error: string | null;
  notice: string | null;
}

type SettingsAction =
  | { type: "loaded"; box: BoxSummary | null; recents: BoxSummary[] }
  | { type: "recents"; recents: BoxSummary[] }
  | { type: "begin" }
  | { type: "unpaired" }
  | { type: "connected"; box: BoxSummary }
  | { type: "address"; address: string }
  | { type: "error"; error: string | null };

const settingsScreenStart: SettingsScreen = { currentBox: null, recents: [], address: "", error: null, notice: null };

function settingsScreenReducer(state: SettingsScreen, action: SettingsAction): SettingsScreen {
  switch (action.type) {
    case "loaded":
      return { ...state, currentBox: action.box, recents: action.recents };
    case "recents":
      return { ...state, recents: action.recents };
    case "begin":
      return { ...state, error: null, notice: null };
    case "unpaired":
      return { ...state, currentBox: null, notice: "Dizad Ado unpaired" };
    case "connected":
      return { ...state, currentBox: action.box, notice: `Connected to ${boxHostLabel(action.box)}`, error: null };
    case "address":
      return { ...state, address: action.address, error: null };
    case "error":
      return { ...state, error: action.error };
  }
}

const column = "mx-auto flex h-full w-full max-w-[64rem] flex-col gap-4";

/** The stage that asks to trust a box's certificate before switching to it. */
function TrustStage({
  target,
  error,
  busy,
  onTrust,
  onCancel,
}: {
  target: NonNullable<ReturnType<typeof useTrustPrompt>["target"]>;
  error: string | null;
  busy: boolean;
  onTrust: () => void;
  onCancel: () => void;
}) {
  return (
    <div className={column} data-page="Box settings" data-view="trust">
      <p className="text-sm text-muted-foreground">Confirm this certificate before switching boxes</p>
      <Card className="flex min-h-0 flex-1 flex-col overflow-y-auto">
        <CardHeader>
          <CardTitle className="text-base">Trust this Dizad Ado?</CardTitle>
          <CardDescription>{boxHostLabel(target)}</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-4">
          <CertificateDetails certificate={target.certificate} />
          {error ? <p className="text-sm text-destructive">{error}</p> : null}
          <div className="flex gap-2">
            <Button disabled={busy} onClick={onTrust}>
              <BusyText busy={busy} busyText="Connecting…">
                Trust & connect
              </BusyText>
            </Button>
            <Button variant="outline" disabled={busy} onClick={onCancel}>
              Cancel
            </Button>
          </div>
        </CardContent>
      </Card>
    </div>
  );
}

/** "/settings/box": which box this app talks to, and switching to another. */
export function BoxSettingsPage({ onBoxChange }: BoxSettingsPageProps) {
  const [screen, dispatch] = useReducer(settingsScreenReducer, settingsScreenStart);
  const { currentBox, recents, address, error, notice } = screen;
  const connecting = useSubmit();
  const unpairing = useSubmit();
  const busy = connecting.busy;
  const setError = useCallback((text: string | null) => dispatch({ type: "error", error: text }), []);
  const prompt = useTrustPrompt();
  const certificateChanged = useCertificateChanged(currentBox);
  const { scanning, results, selectedKey, setSelectedKey, selected, scan } = useBoxScan(SETTINGS_SCAN_MS, setError);

  // The caller's latest callback, for changes that finish after a re-render.
  const onBoxChangeRef = useRef(onBoxChange);
  useLayoutEffect(() => {
    onBoxChangeRef.current = onBoxChange;
  });

  // The change is told to the page's own state; its failure is not the page's to show.
  const notifyBoxChange = (box: BoxSummary | null) => {
    void Promise.resolve()
      .then(() => onBoxChangeRef.current?.(box))
      .catch(() => undefined);
  };

  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        const [box, list] = await Promise.all([getCurrentBox(), listRecentBoxes()]);
        if (live) dispatch({ type: "loaded", box: box ?? null, recents: list });
      } catch (err) {
        console.error("Failed to load box settings:", err);
      }
      if (live) await scan();
    })();
    return () => {
      live = false;
    };
  }, [scan]);

  const unpair = () =>
    void unpairing.run(
      async () => {
        dispatch({ type: "begin" });
        await clearBox();
        dispatch({ type: "unpaired" });
        notifyBoxChange(null);
        dispatch({ type: "recents", recents: await listRecentBoxes() });
      },
      (err) => setError(friendlyMessage(toCommandError(err).message, "Could not unpair this Dizad Ado.")),
    );

  const connectedWith = async (box: BoxSummary) => {
    prompt.clear();
    dispatch({ type: "connected", box });
    notifyBoxChange(box);
    try {
      dispatch({ type: "recents", recents: await listRecentBoxes() });
    } catch {
      // the list stays as it was
    }
  };

  const connect = (host: string, port: number, preferHttps: boolean, publicHost: string | null, name: string | null) =>
    void connecting.run(
      async () => {
        dispatch({ type: "begin" });
        if (preferHttps || port === 443) {
          await prompt.ask(host, port, publicHost, name);
        } else {
          let added: BoxSummary | null = null;
          try {
            added = await addBoxManually(host, port, publicHost, name);
          } catch {
            // not answering as an unpinned box: its certificate is asked for instead
          }
          if (added) await connectedWith(added);
          else await prompt.ask(host, port === 3000 ? 443 : port, publicHost, name);
        }
      },
      (err) => setError(messageOr(err, CONNECT_FAILED)),
    );

  const reconnect = (box: BoxSummary) =>
    void connecting.run(
      async () => {
        dispatch({ type: "begin" });
        await connectedWith(await reconnectBox(box.host, box.port));
      },
      (err) => setError(messageOr(err, RECONNECT_FAILED)),
    );

  const connectSelected = () => {
    if (!selected || busy) return;
    connect(selected.host, selected.port, selected.port === 443, selected.public_host, selected.name);
  };

  const submitAddress = (e: FormEvent) => {
    e.preventDefault();
    if (address.trim() === "" || busy) return;
    if (startsWithHttp(address)) {
      setError(HTTPS_ONLY);
      return;
    }
    const parsed = parseBoxAddress(address);
    if (parsed.host === "") {
      setError(EMPTY_ADDRESS);
      return;
    }
    connect(parsed.host, parsed.port, parsed.preferHttps, null, null);
  };

  const trust = () => {
    const target = prompt.target;
    if (!target) return;
    void connecting.run(
      async () => {
        setError(null);
        await connectedWith(await prompt.enrol(target));
      },
      (err) => setError(messageOr(err, TRUST_FAILED)),
    );
  };

  // The paired box's new certificate shown, to be trusted again.
  const checkCertificate = () => {
    if (!currentBox || busy) return;
    void connecting.run(
      async () => {
        dispatch({ type: "begin" });
        await prompt.ask(currentBox.host, currentBox.port, currentBox.public_host, currentBox.name);
      },
      (err) => setError(messageOr(err, CONNECT_FAILED)),
    );
  };

  const cancelTrust = () => {
    prompt.clear();
    setError(null);
  };

  if (prompt.target) {
    return <TrustStage target={prompt.target} error={error} busy={busy} onTrust={trust} onCancel={cancelTrust} />;
  }

  return (
    <MainStage
      currentBox={currentBox}
      certificateChanged={certificateChanged}
      onCheckCertificate={checkCertificate}
      recents={recents}
      address={address}
      error={error}
      notice={notice}
      busy={busy}
      unpairing={unpairing.busy}
      scanning={scanning}
      results={results}
      selectedKey={selectedKey}
      onSelect={setSelectedKey}
      onScan={() => void scan()}
      onUnpair={unpair}
      onConnectSelected={connectSelected}
      onReconnect={reconnect}
      onAddress={(value) => dispatch({ type: "address", address: value })}
      onSubmitAddress={submitAddress}
    />
  );
}

/** The main stage: the current box, the boxes found on the network, recent boxes and an address. */
function MainStage({
  currentBox,
  certificateChanged,
  onCheckCertificate,
  recents,
  address,
  error,
  notice,
  busy,
  unpairing,
  scanning,
  results,
  selectedKey,
  onSelect,
  onScan,
  onUnpair,
  onConnectSelected,
  onReconnect,
  onAddress,
  onSubmitAddress,
}: SettingsScreen & {
  certificateChanged: boolean;
  onCheckCertificate: () => void;
  busy: boolean;
  unpairing: boolean;
  scanning: boolean;
  results: DiscoveredBox[];
  selectedKey: string | null;
  onSelect: (key: string) => void;
  onScan: () => void;
  onUnpair: () => void;
  onConnectSelected: () => void;
  onReconnect: (box: BoxSummary) => void;
  onAddress: (value: string) => void;
  onSubmitAddress: (e: FormEvent) => void;
}) {
  const controlsBusy = busy || unpairing || scanning;
  const canConnectSelected = selectedKey !== null && !busy && !scanning;
  const network = currentBox ? boxNetworkLabel(currentBox) : null;

  return (
    <div className={column} data-page="Box settings" data-view="main">
      <p className="text-sm text-muted-foreground">Which box this app talks to</p>
      <div className="flex items-center gap-3 rounded-lg border px-4 py-3 text-sm" data-testid="box-status">
        {certificateChanged ? (
          <ShieldAlert className="h-4 w-4 shrink-0 text-destructive" aria-hidden="true" />
        ) : (
          <Server className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden="true" />
        )}
        {currentBox && certificateChanged ? (
          <>
            <div className="flex min-w-0 flex-1 flex-wrap items-center gap-x-3 gap-y-1">
              <span className="flex min-w-0 items-center gap-3">
                <span className="shrink-0 text-destructive">Certificate changed ·</span>
                <span className="truncate font-medium" title={boxOrigin(currentBox)}>
                  {boxHostLabel(currentBox)}
                </span>
              </span>
              <span className="text-xs text-muted-foreground">Not connected until you trust its new certificate</span>
            </div>
            <div className="ml-auto flex flex-wrap justify-end gap-2">
              <Button size="sm" disabled={controlsBusy} onClick={onCheckCertificate}>
                <BusyText busy={busy} busyText="Checking…">
                  Check certificate
                </BusyText>
              </Button>
              <Button variant="outline" size="sm" disabled={controlsBusy} onClick={onUnpair}>
                {unpairing ? "Unpairing…" : "Unpair"}
              </Button>
            </div>
          </>
        ) : currentBox ? (
          <>
            {/* In a narrow window the badges move under the address rather than squeezing it away. */}
            <div className="flex min-w-0 flex-1 flex-wrap items-center gap-x-3 gap-y-1">
              <span className="flex min-w-0 items-center gap-3">
                <span className="shrink-0 text-muted-foreground">Connected ·</span>
                <span className="truncate font-medium" title={boxOrigin(currentBox)}>
                  {boxHostLabel(currentBox)}
                </span>
              </span>
              {network || currentBox.pinned ? (
                <span className="flex items-center gap-3">
                  {network ? <Badge variant="outline">{network}</Badge> : null}
                  {currentBox.pinned ? <Badge variant="secondary">Trusted</Badge> : null}
                </span>
              ) : null}
            </div>
            <Button
              variant="outline"
              size="sm"
              className="ml-auto"
              disabled={controlsBusy}
              onClick={onUnpair}
            >
              {unpairing ? "Unpairing…" : "Unpair"}
            </Button>
          </>
        ) : (
          <span className="text-muted-foreground">No Dizad Ado connected</span>
        )}
      </div>
      {error ? (
        <p className="text-sm text-destructive" role="alert">
          {error}
        </p>
      ) : notice ? (
        <p className="text-sm text-muted-foreground" role="status">
          {notice}
        </p>
      ) : null}
      <div className="grid min-h-0 flex-1 gap-4 lg:grid-cols-2">
        <Card className="flex min-h-0 flex-col">
          <CardHeader className="flex flex-row items-start justify-between gap-2">
            <div className="flex flex-col gap-1.5">
              <CardTitle className="text-base">On this network</CardTitle>
              <CardDescription>Boxes found via mDNS</CardDescription>
            </div>
            <Button variant="outline" size="sm" disabled={scanning || busy} onClick={onScan}>
              {scanning ? (
                <>
                  <Spinner /> Scanning…
                </>
              ) : (
                <>
                  <RefreshCw aria-hidden="true" /> Scan
                </>
              )}
            </Button>
          </CardHeader>
          <CardContent className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto">
            {scanning && results.length === 0 ? (
              <p className="flex items-center gap-2 text-sm text-muted-foreground">
                <Spinner /> Searching…
              </p>
            ) : results.length === 0 ? (
              <p className="text-sm text-muted-foreground">
                No Dizad Ados found. Try Scan, or use an address on the right.
              </p>
            ) : (
              <>
                <ul className="[&>*+*]:border-t rounded-lg border">
                  {results.map((box) => {
                    const key = boxHostPortKey(box);
                    return (
                      <li key={key}>
                        <button
                          type="button"
                          aria-pressed={key === selectedKey}
                          onClick={() => onSelect(key)}
                          className={cn(
                            "flex w-full items-center gap-3 px-3 py-2.5 text-left transition-colors",
                            key === selectedKey ? "bg-accent" : "hover:bg-muted",
                          )}
                        >
                          <Server className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden="true" />
                          <span className="flex min-w-0 flex-col">
                            <span className="truncate text-sm font-medium">{box.name ?? "Dizad Ado"}</span>
                            <span className="truncate text-xs text-muted-foreground">
                              {boxHostLabel(box)}
                              {box.public_host ? ` · ${box.public_host}` : null}
                            </span>
                          </span>
                        </button>
                      </li>
                    );
                  })}
                </ul>
                <div>
                  <Button size="sm" disabled={!canConnectSelected} onClick={onConnectSelected}>
                    <BusyText busy={busy} busyText="Connecting…">
                      Connect selected
                    </BusyText>
                  </Button>
                </div>
              </>
            )}
          </CardContent>
        </Card>
        <Card className="flex min-h-0 flex-col">
          <CardHeader>
            <CardTitle className="text-base">Reconnect or enter address</CardTitle>
            <CardDescription>Recent boxes and manual connect</CardDescription>
          </CardHeader>
          <CardContent className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto">
            {recents.length > 0 ? (
              <ul className="[&>*+*]:border-t rounded-lg border">
                {recents.map((box) => (
                  <li key={boxHostPortKey(box)} className="flex items-center gap-3 px-3 py-2.5">
                    <History className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden="true" />
                    <span className="flex min-w-0 flex-1 flex-col">
                      <span className="truncate text-sm font-medium">{box.name ?? "Dizad Ado"}</span>
                      <span className="truncate text-xs text-muted-foreground">{boxHostLabel(box)}</span>
                    </span>
                    <Button variant="outline" size="sm" disabled={controlsBusy} onClick={() => onReconnect(box)}>
                      Connect
                    </Button>
                  </li>
                ))}
              </ul>
            ) : null}
            <form className="flex flex-col gap-2" onSubmit={onSubmitAddress}>
              <Label htmlFor="box-address">Address</Label>
              <Input
                id="box-address"
                placeholder="Enter the Orvik address"
                autoComplete="off"
                disabled={busy}
                value={address}
                onChange={(e) => onAddress(e.target.value)}
              />
              <p className="text-xs text-muted-foreground">
                Port optional. On first HTTPS connect, you may be asked to confirm your Dizad Ado's certificate once.
              </p>
              <div>
                <Button type="submit" size="sm" disabled={busy || address.trim() === ""}>
                  <BusyText busy={busy} busyText="Connecting…">
                    Connect
                  </BusyText>
                </Button>
              </div>
            </form>
          </CardContent>
        </Card>
      </div>
    </div>
  );
}
