import { Fragment, useCallback, useEffect, useState, type FormEvent, type MouseEvent, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { ChevronDown, ChevronUp, History, RefreshCw, Server, X } from "lucide-react";
import { AuthCardHeader, BusyText, Button, Field, FormError, GradientCard, Input, OnboardingSteps, Spinner } from "../shell/ui";
import { cn } from "../shell/utils";
import {
  addBoxManually,
  boxKeys,
  forgetRecentBox,
  listRecentBoxes,
  probeRecentBoxes,
  reconnectBox,
  type BoxSummary,
  type CertificateInfo,
  type DiscoveredBox,
} from "./api";
import {
  CONNECT_FAILED,
  EMPTY_ADDRESS,
  messageOr,
  RECONNECT_FAILED,
  TRUST_FAILED,
  useBoxScan,
  useTrustPrompt,
} from "./use-box-connect";
import {
  boxDisplayName,
  boxHostLabel,
  boxHostPortKey,
  formatCertificateExpiry,
  formatFingerprint,
  parseBoxAddress,
  recentBoxSubtitle,
  startsWithHttp,
} from "./address";

/** How long the pairing screen listens for boxes on the network. */
export const CONNECT_SCAN_MS = 1500;
/** Scan results shown before "More networks". */
const FIRST_RESULTS = 3;

const discoveredName = (box: { name: string | null }) => box.name ?? "Dizad Ado";

/** The rows "Subject", "Expires" and "Fingerprint" of a certificate. */
export function CertificateDetails({ certificate }: { certificate: CertificateInfo }) {
  const pairs = formatFingerprint(certificate.sha256_hex).split(":");
  return (
    <div className="flex flex-col gap-3 rounded-lg border bg-muted p-4 text-sm" data-testid="certificate">
      <div className="flex justify-between gap-4">
        <span className="text-muted-foreground">Subject</span>
        <span className="break-all text-right">{certificate.subject}</span>
      </div>
      <div className="flex justify-between gap-4">
        <span className="text-muted-foreground">Expires</span>
        <span className="text-right" title={certificate.not_after} data-testid="certificate-expiry">
          {formatCertificateExpiry(certificate.not_after)}
        </span>
      </div>
      <div className="flex flex-col gap-1">
        <span className="text-muted-foreground">Fingerprint</span>
        {/* Lines break only between pairs, so each pair reads whole when compared. */}
        <span
          className="font-mono text-sm font-medium leading-relaxed tracking-wide text-foreground [overflow-wrap:normal] [word-break:normal]"
          data-testid="fingerprint"
        >
          {pairs.map((pair, i) => (
            <Fragment key={i}>
              {i > 0 ? (
                <>
                  :<wbr />
                </>
              ) : null}
              {pair}
            </Fragment>
          ))}
        </span>
      </div>
    </div>
  );
}

export interface DiscoveredBoxRowProps {
  box: DiscoveredBox;
  selectedKey: string | null;
  onSelect: (key: string) => void;
}

export function DiscoveredBoxRow({ box, selectedKey, onSelect }: DiscoveredBoxRowProps) {
  const key = boxHostPortKey(box);
  const selected = key === selectedKey;
  return (
    <li>
      <button
        type="button"
        onClick={() => onSelect(key)}
        aria-pressed={selected}
        className={cn(
          "flex w-full items-center gap-3 rounded-lg border px-3 py-2.5 text-left transition-colors",
          selected ? "border-foreground bg-accent" : "hover:bg-muted",
        )}
      >
        <Server className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden="true" />
        <span className="flex min-w-0 flex-col">
          <span className="truncate font-medium">{discoveredName(box)}</span>
          <span className="truncate text-sm text-muted-foreground">
            {boxHostLabel(box)}
            {box.public_host ? ` · ${box.public_host}` : null}
          </span>
        </span>
      </button>
    </li>
  );
}

export interface BoxConnectProps {
  /** The gate's box-changed step: it refreshes what hangs on the box (its sign-in methods, the session). */
  onConnected: (box: BoxSummary) => void | Promise<void>;
}

/** The first step of the gate: choosing and trusting a box. */
export function BoxConnectStep({ onConnected }: BoxConnectProps) {
  return (
    <OnboardingSteps step={1}>
      <BoxConnectScreen onConnected={onConnected} />
    </OnboardingSteps>
  );
}

function SectionHeading({ children }: { children: ReactNode }) {
  return <h3 className="text-xs font-medium uppercase tracking-wide text-muted-foreground">{children}</h3>;
}

export function BoxConnectScreen({ onConnected }: BoxConnectProps) {
  const queryClient = useQueryClient();
  const [manualOpen, setManualOpen] = useState(false);
  const [showMore, setShowMore] = useState(false);
  const [address, setAddress] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const prompt = useTrustPrompt();
  const [recents, setRecents] = useState<BoxSummary[]>([]);
  const [unreachable, setUnreachable] = useState<Set<string>>(() => new Set());
  const [probing, setProbing] = useState(false);

  const loadRecents = useCallback(async () => {
    try {
      setRecents(await listRecentBoxes());
    } catch {
      setRecents([]);
    }
  }, []);

  const checkRecents = useCallback(async () => {
    setProbing(true);
    try {
      const probes = await probeRecentBoxes();
      setUnreachable(new Set(probes.filter((p) => !p.reachable).map(boxHostPortKey)));
    } catch {
      setUnreachable(new Set());
    }
    setProbing(false);
  }, []);

  const { scanning, results, selectedKey, setSelectedKey, selected, scan } = useBoxScan(
    CONNECT_SCAN_MS,
    setError,
    checkRecents,
  );

  useEffect(() => {
    const timer = setTimeout(() => {
      void loadRecents();
      void scan();
    }, 0);
    return () => clearTimeout(timer);
  }, [loadRecents, scan]);

  const finish = async (box: BoxSummary) => {
    prompt.clear();
    void queryClient.invalidateQueries({ queryKey: boxKeys.current });
    await onConnected(box);
  };

  const reconnect = async (box: BoxSummary) => {
    setBusy(true);
    setError(null);
    try {
      await finish(await reconnectBox(box.host, box.port));
    } catch (err) {
      const key = boxHostPortKey(box);
      setUnreachable((set) => new Set(set).add(key));
      setError(messageOr(err, RECONNECT_FAILED));
    }
    setBusy(false);
  };

  const connect = async (
    host: string,
    port: number,
    publicHost: string | null,
    name: string | null,
    scheme: string | null,
  ) => {
    setBusy(true);
    setError(null);
    const target = publicHost || host;
    try {
      if (scheme === "http") {
        await finish(await addBoxManually(target, port, publicHost, name, "http"));
      } else {
        await prompt.ask(target, port, publicHost, name);
      }
    } catch (err) {
      setError(messageOr(err, CONNECT_FAILED));
    }
    setBusy(false);
  };

  const connectSelected = () => {
    if (!selected || busy) return;
    void connect(selected.host, selected.port, selected.public_host, selected.name, null);
  };

  const submitAddress = (e: FormEvent) => {
    e.preventDefault();
    const text = address.trim();
    if (text === "" || busy) return;
    const parsed = parseBoxAddress(text);
    if (parsed.host === "") {
      setError(EMPTY_ADDRESS);
      return;
    }
    void connect(parsed.host, parsed.port, null, null, startsWithHttp(text) ? "http" : null);
  };

  const trust = async () => {
    const target = prompt.target;
    if (!target || busy) return;
    setBusy(true);
    setError(null);
    try {
      await finish(await prompt.enrol(target));
    } catch (err) {
      setError(messageOr(err, TRUST_FAILED));
    }
    setBusy(false);
  };

  const back = () => {
    prompt.clear();
    setError(null);
  };

  const removeRecent = async (e: MouseEvent, box: BoxSummary) => {
    e.stopPropagation();
    try {
      setRecents(await forgetRecentBox(box.host, box.port));
    } catch {
      await loadRecents();
    }
  };

  if (prompt.target) {
    return (
      <div className="flex flex-col gap-6" data-stage="connectBox" data-view="trust">
        <AuthCardHeader
          title="Trust this Dizad Ado?"
          subtitle={boxHostLabel(prompt.target)}
        />
        <GradientCard>
          <div className="flex flex-col gap-4">
            <CertificateDetails certificate={prompt.target.certificate} />
            {error ? <FormError>{error}</FormError> : null}
            <Button className="w-full" disabled={busy} onClick={() => void trust()}>
              <BusyText busy={busy} busyText="Connecting…">
                Trust & connect
              </BusyText>
            </Button>
            <Button variant="outline" className="w-full" disabled={busy} onClick={back}>
              Back
            </Button>
          </div>
        </GradientCard>
      </div>
    );
  }

  const shown = showMore ? results : results.slice(0, FIRST_RESULTS);
  const hidden = results.length - FIRST_RESULTS;

  return (
    <div className="flex flex-col gap-6" data-stage="connectBox" data-view="main">
      <AuthCardHeader title="Connect to your Dizad Ado" subtitle="We'll find it on your network." />
      <GradientCard>
        <div className="flex flex-col gap-4">
          <section className="flex flex-col gap-3">
            {recents.length > 0 ? <SectionHeading>On this network</SectionHeading> : null}
            {scanning && results.length === 0 ? (
              <div className="flex items-center justify-center gap-2 rounded-lg border border-dashed p-4 text-sm text-muted-foreground">
                <Spinner /> Searching for boxes…
              </div>
            ) : results.length === 0 ? (
              <div className="rounded-lg border border-dashed p-4 text-center text-sm text-muted-foreground">
                No Dizad Ados found on this network.
                <br />
                Try scanning again, or enter an address below.
              </div>
            ) : (
              <ul className="flex flex-col gap-2">
                {shown.map((box) => (
                  <DiscoveredBoxRow
                    key={boxHostPortKey(box)}
                    box={box}
                    selectedKey={selectedKey}
                    onSelect={setSelectedKey}
                  />
                ))}
                {results.length > FIRST_RESULTS ? (
                  <li>
                    <button
                      type="button"
                      onClick={() => setShowMore((v) => !v)}
                      className="flex w-full items-center justify-center gap-1 rounded-lg border border-dashed px-3 py-2 text-sm text-muted-foreground hover:bg-muted"
                    >
                      {showMore ? (
                        <>
                          Show fewer <ChevronUp className="h-4 w-4" aria-hidden="true" />
                        </>
                      ) : (
                        <>
                          More networks ({hidden}) <ChevronDown className="h-4 w-4" aria-hidden="true" />
                        </>
                      )}
                    </button>
                  </li>
                ) : null}
              </ul>
            )}
            <Button variant="outline" className="w-full" disabled={scanning || busy} onClick={() => void scan()}>
              {scanning ? (
                <>
                  <Spinner /> Scanning…
                </>
              ) : (
                <>
                  <RefreshCw aria-hidden="true" /> Scan again
                </>
              )}
            </Button>
          </section>

          {results.length > 0 ? (
            <Button className="w-full" disabled={selectedKey === null || busy || scanning} onClick={connectSelected}>
              <BusyText busy={busy} busyText="Connecting…">
                Connect
              </BusyText>
            </Button>
          ) : null}

          {recents.length > 0 ? (
            <section className="flex flex-col gap-2">
              <SectionHeading>Recently connected</SectionHeading>
              {/* its line is kept while no check runs: the boxes and buttons below never move
                  under the pointer as a check begins or ends */}
              <p className={cn("flex items-center gap-2 text-xs text-muted-foreground", !probing && "invisible")} aria-hidden={!probing}>
                <Spinner className="h-3 w-3" /> Checking which ones you can open…
              </p>
              <ul className="flex flex-col gap-2">
                {recents.map((box) => {
                  const key = boxHostPortKey(box);
                  const down = unreachable.has(key);
                  const subtitle = down ? "Cannot reach this Dizad Ado" : recentBoxSubtitle(box);
                  return (
                    <li key={key} className="group relative">
                      <button
                        type="button"
                        disabled={busy || down}
                        onClick={() => void reconnect(box)}
                        className={cn(
                          "flex w-full items-center gap-3 rounded-lg border px-3 py-2.5 pr-10 text-left transition-colors hover:bg-muted",
                          down && "cursor-not-allowed opacity-50",
                          busy && !down && "cursor-default",
                        )}
                      >
                        <History className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden="true" />
                        <span className="flex min-w-0 flex-col">
                          <span className="truncate font-medium">{boxDisplayName(box)}</span>
                          {subtitle ? (
                            <span className="truncate text-sm text-muted-foreground">{subtitle}</span>
                          ) : null}
                        </span>
                      </button>
                      <button
                        type="button"
                        aria-label={`Remove ${box.name === null ? "Dizad Ado" : box.name.trim() || box.host} from recents`}
                        onClick={(e) => void removeRecent(e, box)}
                        className="absolute right-2 top-1/2 flex h-6 w-6 -translate-y-1/2 items-center justify-center rounded-md text-muted-foreground opacity-0 transition-opacity hover:bg-accent hover:text-foreground focus:opacity-100 group-hover:opacity-100"
                      >
                        <X className="h-3.5 w-3.5" aria-hidden="true" />
                      </button>
                    </li>
                  );
                })}
              </ul>
            </section>
          ) : null}

          <div className="flex items-center gap-3">
            <div className="h-px flex-1 bg-border" />
            <span className="text-xs font-medium uppercase tracking-wide text-muted-foreground">Can't find it?</span>
            <div className="h-px flex-1 bg-border" />
          </div>

          {manualOpen ? (
            <form className="flex flex-col gap-3" onSubmit={submitAddress}>
              <Field id="box-address" label="Address">
                <Input
                  id="box-address"
                  placeholder="Enter the Orvik address"
                  autoComplete="off"
                  autoFocus
                  disabled={busy}
                  value={address}
                  onChange={(e) => {
                    setAddress(e.target.value);
                    setError(null);
                  }}
                />
              </Field>
              <Button type="submit" className="w-full" disabled={busy || address.trim() === ""}>
                <BusyText busy={busy} busyText="Connecting…">
                  Connect
                </BusyText>
              </Button>
            </form>
          ) : (
            <Button variant="link" className="w-full" disabled={busy} onClick={() => setManualOpen(true)}>
              Enter address manually
            </Button>
          )}

          {error ? <FormError>{error}</FormError> : null}
        </div>
      </GradientCard>
    </div>
  );
}
