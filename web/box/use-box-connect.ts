import { useCallback, useState } from "react";
import { toCommandError } from "../shell/command";
import { browseBoxes, enrolBox, fetchBoxCertificate, type BoxSummary, type CertificateInfo, type DiscoveredBox } from "./api";
import { boxHostPortKey } from "./address";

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

/**
 * The boxes found on the network for `scanMs` and the one chosen among them. A scan clears the
 * error, reports its own failure through `setError`, then runs `afterScan`.
 */
export function useBoxScan(scanMs: number, setError: (error: string | null) => void, afterScan?: () => Promise<void>) {
  const [scanning, setScanning] = useState(false);
  const [results, setResults] = useState<DiscoveredBox[]>([]);
  const [selectedKey, setSelectedKey] = useState<string | null>(null);

  const scan = useCallback(async () => {
    setScanning(true);
    setError(null);
    try {
      const found = await browseBoxes(scanMs);
      setResults(found);
      setSelectedKey((selected) => selectionAfterScan(found, selected));
    } catch (err) {
      setError(messageOr(err, SCAN_FAILED));
    }
    setScanning(false);
    await afterScan?.();
  }, [scanMs, setError, afterScan]);

  const selected = results.find((b) => boxHostPortKey(b) === selectedKey);
  return { scanning, results, selectedKey, setSelectedKey, selected, scan };
}

interface TrustTarget {
  host: string;
  port: number;
  publicHost: string | null;
  name: string | null;
  certificate: CertificateInfo;
}

/** A box's certificate shown for the person to trust, and the enrolment that trusts it. */
export function useTrustPrompt() {
  const [target, setTarget] = useState<TrustTarget | null>(null);

  /** Fetches the certificate of `host`:`port` and asks about it. */
  const ask = async (host: string, port: number, publicHost: string | null, name: string | null) => {
    const certificate = await fetchBoxCertificate(host, port);
    setTarget({ host, port, publicHost: publicHost ?? null, name: name ?? null, certificate });
  };

  /** Pins the shown certificate; the box as the app now knows it. */
  const enrol = (t: TrustTarget): Promise<BoxSummary> =>
    enrolBox(t.host, t.port, t.certificate.sha256_hex, t.publicHost, t.name);

  return { target, ask, enrol, clear: () => setTarget(null) };
}
