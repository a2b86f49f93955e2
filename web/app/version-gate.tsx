import { useEffect, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Download, RefreshCw, TriangleAlert } from "lucide-react";
import {
  boxKeys,
  boxVersionQueryOptions,
  type BoxSummary,
  type BoxVersionView,
} from "../box/api";
import { getAppVersion } from "../shell/bridge";
import { downloadingText, useAppUpdate } from "../shell/update";
import { Alert, AlertDescription, AlertTitle, Button } from "../shell/ui";

export interface ParsedVersion {
  major: number;
  minor: number;
  patch: number;
  prerelease: Array<number | string>;
}

export type VersionVerdict =
  | { action: "ok" }
  | { action: "warn" | "block"; appVersion: string; minVersion: string; backendVersion?: string | null };

const OK: VersionVerdict = { action: "ok" };
const VERSION_PATTERN = /^v?(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$/;

/** A semantic version ("v" prefix and build suffix allowed), or null. */
export function parseVersion(value: unknown): ParsedVersion | null {
  if (typeof value !== "string") return null;
  const m = VERSION_PATTERN.exec(value.trim());
  if (!m) return null;
  const prerelease = (m[4] ?? "")
    .split(".")
    .filter((part) => part !== "")
    .map((part) => (/^\d+$/.test(part) ? Number(part) : part));
  return { major: Number(m[1]), minor: Number(m[2]), patch: Number(m[3]), prerelease };
}

function comparePart(a: number | string, b: number | string): number {
  if (typeof a === "number" && typeof b === "number") return a < b ? -1 : a > b ? 1 : 0;
  if (typeof a === "number") return -1;
  if (typeof b === "number") return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

/** -1, 0 or 1; throws when either side is not a version. */
export function compareVersions(a: string, b: string): -1 | 0 | 1 {
  const pa = parseVersion(a);
  const pb = parseVersion(b);
  if (!pa || !pb) throw new Error(`cannot compare versions: ${a} / ${b}`);
  for (const key of ["major", "minor", "patch"] as const) {
    if (pa[key] !== pb[key]) return pa[key] < pb[key] ? -1 : 1;
  }
  const ra = pa.prerelease;
  const rb = pb.prerelease;
  if (ra.length === 0 && rb.length === 0) return 0;
  if (ra.length === 0) return 1;
  if (rb.length === 0) return -1;
  for (let i = 0; i < Math.min(ra.length, rb.length); i++) {
    const c = comparePart(ra[i], rb[i]);
    if (c !== 0) return c < 0 ? -1 : 1;
  }
  if (ra.length === rb.length) return 0;
  return ra.length < rb.length ? -1 : 1;
}

/** Whether a is older than b; false when either is not a version. */
export function isVersionOlder(a: string, b: string): boolean {
  if (!parseVersion(a) || !parseVersion(b)) return false;
  return compareVersions(a, b) === -1;
}

/** What the box's version requirement means for this app. Anything unreadable lets it through. */
export function versionVerdict(
  appVersion: string,
  record: Partial<BoxVersionView> | null | undefined,
): VersionVerdict {
  if (!record) return OK;
  const min = record.min_app_version;
  if (typeof min !== "string" || min.trim() === "") return OK;
  const enforcement = record.enforcement;
  if (enforcement !== "warn" && enforcement !== "block") return OK;
  const minVersion = min.trim();
  if (!isVersionOlder(appVersion, minVersion)) return OK;
  return { action: enforcement, appVersion: String(appVersion), minVersion, backendVersion: record.backend_version };
}

/** The verdict for the known box; "ok" until the app's version and the box's record are both in. */
export function useVersionGate(boxKnown: boolean): VersionVerdict {
  const [appVersion, setAppVersion] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    getAppVersion().then(
      (v) => {
        if (alive && typeof v === "string") setAppVersion(v);
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  const { data } = useQuery({ ...boxVersionQueryOptions(), enabled: boxKnown });
  if (!boxKnown || appVersion === null || data === undefined || data === null) return OK;
  return versionVerdict(appVersion, data);
}

function boxIdentity(box: BoxSummary | null | undefined): string | null | undefined {
  return box ? `${box.scheme}://${box.host}:${box.port}` : box;
}

/**
 * What the page knows about one box stays with that box: whenever the paired box changes
 * (paired, switched, unpaired, signed out with the box cleared), its version record and
 * reachability are dropped, and read again from the new box while they are in use.
 */
export function useForgetBoxOnChange() {
  const queryClient = useQueryClient();
  useEffect(() => {
    const current = () => boxIdentity(queryClient.getQueryData<BoxSummary | null>(boxKeys.current));
    let last = current();
    return queryClient.getQueryCache().subscribe((event) => {
      if (event.type !== "updated" || event.query.queryHash !== JSON.stringify(boxKeys.current)) return;
      const now = current();
      if (now === last) return;
      last = now;
      void queryClient.resetQueries({ queryKey: boxKeys.version, exact: true });
      void queryClient.resetQueries({ queryKey: boxKeys.reachable, exact: true });
    });
  }, [queryClient]);
}

export interface OutOfDatePageProps {
  verdict: VersionVerdict;
  onSignOutBox?: () => Promise<void>;
}

function VersionRow({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex items-center justify-between py-1" data-version-row={label}>
      <span className="text-muted-foreground">{label}</span>
      <span className="font-mono">{value}</span>
    </div>
  );
}

/** Shown in place of sign-in and the application while the box requires a newer app. */
export function OutOfDatePage({ verdict, onSignOutBox }: OutOfDatePageProps) {
  const { status, update, progress, error, checkNow, install, restartNow } = useAppUpdate();
  const details = verdict.action === "ok" ? null : verdict;
  const installing = status === "installing";
  const checking = status === "checking";
  return (
    <div className="flex min-h-screen items-center justify-center bg-background p-6" data-stage="outOfDate">
      <div className="flex w-full max-w-md flex-col gap-5">
        <div className="flex gap-3">
          <TriangleAlert className="h-6 w-6 shrink-0 text-destructive" />
          <div>
            <h1 className="text-lg font-semibold">This app is out of date</h1>
            <p className="mt-1 text-sm text-muted-foreground">
              Your Dizad Ado requires a newer version of the desktop app before it can be used.
            </p>
          </div>
        </div>
        <div className="rounded-lg border bg-muted/40 p-4 text-sm">
          <VersionRow label="This app" value={details?.appVersion || "unknown"} />
          <VersionRow label="Required" value={details?.minVersion || "-"} />
          {details?.backendVersion ? <VersionRow label="Your Dizad Ado" value={details.backendVersion} /> : null}
        </div>
        {status === "ready" ? (
          <Alert>
            <AlertTitle>Update installed</AlertTitle>
            <AlertDescription>Restart to finish updating and get back in.</AlertDescription>
          </Alert>
        ) : null}
        {error ? (
          <Alert variant="destructive">
            <AlertTitle>Update failed</AlertTitle>
            <AlertDescription>
              <p>{error}</p>
              <p>
                If this keeps failing, ask whoever administers your Dizad Ado - they can lower or lift the version
                requirement.
              </p>
            </AlertDescription>
          </Alert>
        ) : null}
        {installing ? (
          <p className="text-sm text-muted-foreground">
            {downloadingText(progress)}
          </p>
        ) : null}
        <div className="flex flex-col gap-2">
          {status === "ready" ? (
            <Button onClick={() => void restartNow()}>
              <RefreshCw />
              Restart now
            </Button>
          ) : update ? (
            <Button disabled={installing} onClick={() => void install({ relaunchAfter: true })}>
              <Download />
              {installing ? "Installing…" : `Update to ${update.version} and restart`}
            </Button>
          ) : (
            <Button disabled={checking} onClick={() => void checkNow()}>
              <RefreshCw />
              {checking ? "Checking…" : "Check for updates"}
            </Button>
          )}
          {onSignOutBox ? (
            <Button variant="ghost" disabled={installing} onClick={() => void onSignOutBox()}>
              Connect to a different Dizad Ado
            </Button>
          ) : null}
        </div>
        {status === "unconfigured" ? (
          <p className="text-sm text-muted-foreground" data-update-note="unconfigured">
            Updates are not configured for this build
          </p>
        ) : null}
        {status === "current" && !update ? (
          <p className="text-sm text-muted-foreground">
            No update is available yet from this app&apos;s update service. Ask whoever administers your Dizad Ado -
            they can lower the required version, or point you at a newer build.
          </p>
        ) : null}
      </div>
    </div>
  );
}
