import { useEffect, useLayoutEffect, useRef, useState, type FormEvent } from "react";
import { History, RefreshCw, Server } from "lucide-react";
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
import {
  addBoxManually,
  clearBox,
  getCurrentBox,
  listRecentBoxes,
  reconnectBox,
  type BoxSummary,
} from "./api";
import { boxHostLabel, boxHostPortKey, boxNetworkLabel, boxOrigin, parseBoxAddress } from "./address";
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

export interface BoxSettingsPageProps {
  /** Called after every change of the current box (null: unpaired). */
  onBoxChange?: (box: BoxSummary | null) => void | Promise<void>;
}

/** "/settings/box": which box this app talks to, and switching to another. */
export function BoxSettingsPage({ onBoxChange }: BoxSettingsPageProps) {
  const [currentBox, setCurrentBox] = useState<BoxSummary | null>(null);
  const [recents, setRecents] = useState<BoxSummary[]>([]);
  const [busy, setBusy] = useState(false);
  const [unpairing, setUnpairing] = useState(false);
  const [address, setAddress] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const prompt = useTrustPrompt();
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

  const controlsBusy = busy || unpairing || scanning;
  const canConnectSelected = selectedKey !== null && !busy && !scanning;

  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        const [box, list] = await Promise.all([getCurrentBox(), listRecentBoxes()]);
        if (live) {
          setCurrentBox(box ?? null);
          setRecents(list);
        }
      } catch (err) {
        console.error("Failed to load box settings:", err);
      }
      if (live) await scan();
    })();
    return () => {
      live = false;
    };
  }, [scan]);

  const unpair = async () => {
    setUnpairing(true);
    setError(null);
    setNotice(null);
    try {
      await clearBox();
      setCurrentBox(null);
      notifyBoxChange(null);
      setNotice("Dizad Ado unpaired");
      setRecents(await listRecentBoxes());
    } catch (err) {
      setError(friendlyMessage(toCommandError(err).message, "Could not unpair this Dizad Ado."));
    }
    setUnpairing(false);
  };

  const connectedWith = async (box: BoxSummary) => {
    setCurrentBox(box);
    prompt.clear();
    setNotice(`Connected to ${boxHostLabel(box)}`);
    setError(null);
    notifyBoxChange(box);
    try {
      setRecents(await listRecentBoxes());
    } catch {
      // the list stays as it was
    }
  };

  const connect = async (
    host: string,
    port: number,
    preferHttps: boolean,
    publicHost: string | null,
    name: string | null,
  ) => {
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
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
    } catch (err) {
      setError(messageOr(err, CONNECT_FAILED));
    }
    setBusy(false);
  };

  const reconnect = async (box: BoxSummary) => {
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      await connectedWith(await reconnectBox(box.host, box.port));
    } catch (err) {
      setError(messageOr(err, RECONNECT_FAILED));
    }
    setBusy(false);
  };

  const connectSelected = () => {
    if (!selected || busy) return;
    void connect(selected.host, selected.port, selected.port === 443, selected.public_host, selected.name);
  };

  const submitAddress = (e: FormEvent) => {
    e.preventDefault();
    if (address.trim() === "" || busy) return;
    const parsed = parseBoxAddress(address);
    if (parsed.host === "") {
      setError(EMPTY_ADDRESS);
      return;
    }
    void connect(parsed.host, parsed.port, parsed.preferHttps, null, null);
  };

  const trust = async () => {
    const target = prompt.target;
    if (!target || busy) return;
    setBusy(true);
    setError(null);
    try {
      await connectedWith(await prompt.enrol(target));
    } catch (err) {
      setError(messageOr(err, TRUST_FAILED));
    }
    setBusy(false);
  };

  const cancelTrust = () => {
    prompt.clear();
    setError(null);
  };

  const column = "mx-auto flex h-full w-full max-w-[64rem] flex-col gap-4";

  if (prompt.target) {
    return (
      <div className={column} data-page="Box settings" data-view="trust">
        <p className="text-sm text-muted-foreground">Confirm this certificate before switching boxes</p>
        <Card className="flex min-h-0 flex-1 flex-col overflow-y-auto">
          <CardHeader>
            <CardTitle className="text-base">Trust this Dizad Ado?</CardTitle>
            <CardDescription>{boxHostLabel(prompt.target)}</CardDescription>
          </CardHeader>
          <CardContent className="flex flex-col gap-4">
            <CertificateDetails certificate={prompt.target.certificate} />
            {error ? <p className="text-sm text-destructive">{error}</p> : null}
            <div className="flex gap-2">
              <Button disabled={busy} onClick={() => void trust()}>
                <BusyText busy={busy} busyText="Connecting…">
                  Trust & connect
                </BusyText>
              </Button>
              <Button variant="outline" disabled={busy} onClick={cancelTrust}>
                Cancel
              </Button>
            </div>
          </CardContent>
        </Card>
      </div>
    );
  }

  const network = currentBox ? boxNetworkLabel(currentBox) : null;

  return (
    <div className={column} data-page="Box settings" data-view="main">
      <p className="text-sm text-muted-foreground">Which box this app talks to</p>
      <div className="flex items-center gap-3 rounded-lg border px-4 py-3 text-sm" data-testid="box-status">
        <Server className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden="true" />
        {currentBox ? (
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
              onClick={() => void unpair()}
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
          <CardHeader className="flex flex-row items-start justify-between gap-2 space-y-0">
            <div className="flex flex-col gap-1.5">
              <CardTitle className="text-base">On this network</CardTitle>
              <CardDescription>Boxes found via mDNS</CardDescription>
            </div>
            <Button variant="outline" size="sm" disabled={scanning || busy} onClick={() => void scan()}>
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
                <ul className="divide-y rounded-lg border">
                  {results.map((box) => {
                    const key = boxHostPortKey(box);
                    return (
                      <li key={key}>
                        <button
                          type="button"
                          aria-pressed={key === selectedKey}
                          onClick={() => setSelectedKey(key)}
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
                  <Button size="sm" disabled={!canConnectSelected} onClick={connectSelected}>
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
              <ul className="divide-y rounded-lg border">
                {recents.map((box) => (
                  <li key={boxHostPortKey(box)} className="flex items-center gap-3 px-3 py-2.5">
                    <History className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden="true" />
                    <span className="flex min-w-0 flex-1 flex-col">
                      <span className="truncate text-sm font-medium">{box.name ?? "Dizad Ado"}</span>
                      <span className="truncate text-xs text-muted-foreground">{boxHostLabel(box)}</span>
                    </span>
                    <Button variant="outline" size="sm" disabled={controlsBusy} onClick={() => void reconnect(box)}>
                      Connect
                    </Button>
                  </li>
                ))}
              </ul>
            ) : null}
            <form className="flex flex-col gap-2" onSubmit={submitAddress}>
              <Label htmlFor="box-address">Address</Label>
              <Input
                id="box-address"
                placeholder="Enter the Orvik address"
                autoComplete="off"
                disabled={busy}
                value={address}
                onChange={(e) => {
                  setAddress(e.target.value);
                  setError(null);
                }}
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
