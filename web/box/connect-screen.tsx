import { useCallback, useEffect, useState, type FormEvent, type MouseEvent, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { ChevronDown, ChevronUp, History, LoaderCircle, RefreshCw, Server, X } from "lucide-react";
import { AuthCardHeader, Button, GradientCard, Input, Label, OnboardingSteps } from "../shell/ui";
import { toCommandError } from "../shell/command";
import { cn } from "../shell/utils";
import {
  addBoxManually,
  browseBoxes,
  CURRENT_BOX_KEY,
  enrolBox,
  fetchBoxCertificate,
  forgetRecentBox,
  listRecentBoxes,
  probeRecentBoxes,
  reconnectBox,
  type BoxSummary,
  type CertificateInfo,
  type DiscoveredBox,
} from "./api";
import { CAPABILITIES_KEY } from "../session/api";
import {
  boxDisplayName,
  boxHostLabel,
  boxHostPortKey,
  formatFingerprint,
  parseBoxAddress,
  recentBoxSubtitle,
  startsWithHttp,
} from "./address";

/** How long the pairing screen listens for boxes on the network. */
export const CONNECT_SCAN_MS = 1500;
/** Scan results shown before "More networks". */
const FIRST_RESULTS = 3;

export const SCAN_FAILED = "Could not scan for boxes on this network.";
export const CONNECT_FAILED = "Could not connect to that box.";
export const RECONNECT_FAILED = "Could not reconnect to that box.";
export const TRUST_FAILED = "Could not trust this Dizad Ado.";
export const EMPTY_ADDRESS = "Enter an address for your Dizad Ado.";

/** The command's own message, or the action's fallback when it has none. */
export function messageOr(err: unknown, fallback: string): string {
  const message = toCommandError(err).message;
  return typeof message === "string" && message !== "" ? message : fallback;
}

/** The selection after a scan: one result is chosen, a vanished choice is dropped. */
export function selectionAfterScan(found: DiscoveredBox[], selected: string | null): string | null {
  if (found.length === 1) return boxHostPortKey(found[0]);
  if (found.length > 1 && selected !== null && !found.some((b) => boxHostPortKey(b) === selected)) return null;
  return selected;
}

const discoveredName = (box: { name: string | null }) => box.name ?? "Dizad Ado";

export function Spinner({ className }: { className?: string }) {
  return <LoaderCircle className={cn("h-4 w-4 animate-spin", className)} aria-hidden="true" />;
}

export function FormError({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <p role="alert" className={cn("text-sm text-destructive", className)}>
      {children}
    </p>
  );
}

/** The rows "Subject", "Expires" and "Fingerprint" of a certificate. */
export function CertificateDetails({ certificate }: { certificate: CertificateInfo }) {
  return (
    <div className="flex flex-col gap-3 rounded-lg border bg-muted p-4 text-sm" data-testid="certificate">
      <div className="flex justify-between gap-4">
        <span className="text-muted-foreground">Subject</span>
        <span className="break-all text-right">{certificate.subject}</span>
      </div>
      <div className="flex justify-between gap-4">
        <span className="text-muted-foreground">Expires</span>
        <span className="text-right">{certificate.not_after}</span>
      </div>
      <div className="flex flex-col gap-1">
        <span className="text-muted-foreground">Fingerprint</span>
        <span className="break-all font-mono text-xs" data-testid="fingerprint">
          {formatFingerprint(certificate.sha256_hex)}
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
  const [scanning, setScanning] = useState(false);
  const [results, setResults] = useState<DiscoveredBox[]>([]);
  const [selectedKey, setSelectedKey] = useState<string | null>(null);
  const [manualOpen, setManualOpen] = useState(false);
  const [showMore, setShowMore] = useState(false);
  const [address, setAddress] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [trustHost, setTrustHost] = useState("");
  const [trustPort, setTrustPort] = useState(443);
  const [trustPublicHost, setTrustPublicHost] = useState<string | null>(null);
  const [trustName, setTrustName] = useState<string | null>(null);
  const [certificate, setCertificate] = useState<CertificateInfo | null>(null);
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

  const scan = useCallback(async () => {
    setScanning(true);
    setError(null);
    try {
      const found = await browseBoxes(CONNECT_SCAN_MS);
      setResults(found);
      setSelectedKey((selected) => selectionAfterScan(found, selected));
    } catch (err) {
      setError(messageOr(err, SCAN_FAILED));
    }
    setScanning(false);
    await checkRecents();
  }, [checkRecents]);

  useEffect(() => {
    const timer = setTimeout(() => {
      void loadRecents();
      void scan();
    }, 0);
    return () => clearTimeout(timer);
  }, [loadRecents, scan]);

  const finish = async (box: BoxSummary) => {
    setCertificate(null);
    void queryClient.invalidateQueries({ queryKey: CURRENT_BOX_KEY });
    void queryClient.invalidateQueries({ queryKey: CAPABILITIES_KEY });
    await onConnected(box);
  };

  const reconnect = async (box: BoxSummary) => {
    setBusy(true);
    setError(null);
    try {
      const connected = await reconnectBox(box.host, box.port);
      void queryClient.invalidateQueries({ queryKey: CURRENT_BOX_KEY });
      void queryClient.invalidateQueries({ queryKey: CAPABILITIES_KEY });
      await onConnected(connected);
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
        const cert = await fetchBoxCertificate(target, port);
        setTrustHost(target);
        setTrustPort(port);
        setTrustPublicHost(publicHost ?? null);
        setTrustName(name ?? null);
        setCertificate(cert);
      }
    } catch (err) {
      setError(messageOr(err, CONNECT_FAILED));
    }
    setBusy(false);
  };

  const connectSelected = () => {
    const box = results.find((b) => boxHostPortKey(b) === selectedKey);
    if (!box || busy) return;
    void connect(box.host, box.port, box.public_host, box.name, null);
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
    if (!certificate || busy) return;
    setBusy(true);
    setError(null);
    try {
      await finish(await enrolBox(trustHost, trustPort, certificate.sha256_hex, trustPublicHost, trustName));
    } catch (err) {
      setError(messageOr(err, TRUST_FAILED));
    }
    setBusy(false);
  };

  const back = () => {
    setCertificate(null);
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

  if (certificate) {
    return (
      <div className="flex flex-col gap-6" data-stage="connectBox" data-view="trust">
        <AuthCardHeader
          title="Trust this Dizad Ado?"
          subtitle={boxHostLabel({ host: trustHost, port: trustPort })}
        />
        <GradientCard>
          <div className="flex flex-col gap-4">
            <CertificateDetails certificate={certificate} />
            {error ? <FormError>{error}</FormError> : null}
            <Button className="w-full" disabled={busy} onClick={() => void trust()}>
              {busy ? (
                <>
                  <Spinner /> Connecting…
                </>
              ) : (
                "Trust & connect"
              )}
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
              {busy ? (
                <>
                  <Spinner /> Connecting…
                </>
              ) : (
                "Connect"
              )}
            </Button>
          ) : null}

          {recents.length > 0 ? (
            <section className="flex flex-col gap-2">
              <SectionHeading>Recently connected</SectionHeading>
              {probing ? (
                <p className="flex items-center gap-2 text-xs text-muted-foreground">
                  <Spinner className="h-3 w-3" /> Checking which ones you can open…
                </p>
              ) : null}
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
                        aria-label={`Remove ${box.name ?? "Dizad Ado"} from recents`}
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
              <div className="flex flex-col gap-2">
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
              </div>
              <Button type="submit" className="w-full" disabled={busy || address.trim() === ""}>
                {busy ? (
                  <>
                    <Spinner /> Connecting…
                  </>
                ) : (
                  "Connect"
                )}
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
