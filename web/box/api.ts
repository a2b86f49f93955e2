import { queryOptions } from "@tanstack/react-query";
import { invokeCommand, invokeOr, toCommandError, type CommandError } from "../shell/command";
import { readStorage } from "../shell/storage";
import type { BoxSummary } from "../shell/commands.gen";
export type {
  BoxSummary,
  DiscoveredBox,
  RecentProbe,
  CertificateInfo,
  BoxVersionView,
} from "../shell/commands.gen";

export const addBoxManually = (
  host: string,
  port: number,
  publicHost?: string | null,
  name?: string | null,
  scheme?: string | null,
) =>
  invokeCommand("box_manual_add", {
    host,
    port,
    publicHost: publicHost ?? null,
    name: name ?? null,
    scheme: scheme ?? null,
  });
export const getCurrentBox = () => invokeCommand("box_current");
export const clearBox = () => invokeCommand("box_clear");
export const listRecentBoxes = () => invokeCommand("box_recents");
export const probeRecentBoxes = () => invokeCommand("box_probe_recents");
export const reconnectBox = (host: string, port: number) =>
  invokeCommand("box_reconnect", { host, port });
export const fetchBoxCertificate = (host: string, port: number) =>
  invokeCommand("box_fetch_cert", { host, port });
export const enrolBox = (
  host: string,
  port: number,
  expectedSha256: string,
  publicHost?: string | null,
  name?: string | null,
) =>
  invokeCommand("box_enrol", {
    host,
    port,
    expectedSha256,
    publicHost: publicHost ?? null,
    name: name ?? null,
  });
export const forgetRecentBox = (host: string, port: number) =>
  invokeCommand("box_forget_recent", { host, port });
export const browseBoxes = (timeoutMs: number) => invokeCommand("mdns_browse", { timeoutMs });

/** The box's version record, or null when it cannot be read. */
export const getBoxMetaVersion = () => invokeOr("box_meta_version", null);

/**
 * Query keys of the box area. The current box is cached under three spellings, one per group
 * of screens that reads it, and they stay apart: writing or invalidating one leaves the others.
 */
export const boxKeys = {
  /** The root gate and the sign-in screen; signing out sets it to null. */
  current: ["box", "current"] as const,
  /** The connection pill, the lost-connection banner and the Connection tab. */
  connection: ["boxCurrent"] as const,
  /** The tool-connection pages, for the endpoint address only. */
  endpoint: ["box-current"] as const,
  /** The box's version record, for the version gate. */
  version: ["box", "meta-version"] as const,
  /** The paired box while it answers: the connection pill and the lost-connection banner. */
  reachable: ["box", "reachable"] as const,
};

/** The paired box, as the gate and the sign-in screen read it: any failure counts as none. */
export const currentBoxQueryOptions = () =>
  queryOptions<BoxSummary | null>({
    queryKey: boxKeys.current,
    queryFn: async () => {
      try {
        return (await getCurrentBox()) ?? null;
      } catch {
        return null;
      }
    },
  });

/** The box's version record (null when it cannot be read, kept like any answer): fresh a minute, never retried. */
export const boxVersionQueryOptions = () =>
  queryOptions({ queryKey: boxKeys.version, queryFn: getBoxMetaVersion, staleTime: 60_000, retry: false });

/** The paired box as the Connection tab reads it. */
export const connectionBoxQueryOptions = () =>
  queryOptions<BoxSummary | null>({ queryKey: boxKeys.connection, queryFn: getCurrentBox });

/** How often the paired box is asked whether it still answers; "orvik.reachabilityIntervalMs" may shorten it. */
export function reachabilityIntervalMs(): number {
  const stored = Number(readStorage("orvik.reachabilityIntervalMs"));
  return Number.isFinite(stored) && stored >= 100 ? stored : 30_000;
}

/** A box that stopped answering: the "network_error" of the light request, with the box it was for. */
export interface BoxUnreachable extends CommandError {
  box: BoxSummary;
  /** It answers with another certificate than the one trusted: no retry will get through. */
  certificateChanged: boolean;
}

/** Whether a failure is a trusted box presenting another certificate than the one trusted. */
export const isCertificateChange = (error: CommandError) =>
  error.code === "network_error" && error.message.includes("pinned cert mismatch");

/**
 * The paired box, read and then asked for its version (a request without sign-in). The read
 * fails with a `BoxUnreachable` when the box does not answer at all; any answer, even an
 * error status, counts as answering.
 */
export async function reachableBox(): Promise<BoxSummary | null> {
  const box = await getCurrentBox();
  if (!box) return null;
  try {
    await invokeCommand("box_meta_version");
  } catch (e) {
    const error = toCommandError(e);
    if (error.code === "network_error")
      throw { ...error, box, certificateChanged: isCertificateChange(error) } satisfies BoxUnreachable;
  }
  return box;
}

export const boxReachabilityQueryOptions = () =>
  queryOptions<BoxSummary | null>({
    queryKey: boxKeys.reachable,
    queryFn: reachableBox,
    retry: false,
    refetchInterval: reachabilityIntervalMs(),
    refetchIntervalInBackground: true,
  });
