// Query keys and options of the box area. Every useQuery, invalidation and setQueryData of
// these entries goes through here.
import { queryOptions } from "@tanstack/react-query";
import { getBoxMetaVersion, getCurrentBox, type BoxSummary } from "./api";

// The current box is cached under three spellings, one per group of screens that reads it,
// and they stay apart: writing or invalidating one leaves the others as they are.
//   current            the root gate and the sign-in screen; signing out sets it to null
//   currentConnection  the connection pill, the lost-connection banner and the Connection tab
//   currentEndpoint    the tool-connection pages, for the endpoint address only
export const boxKeys = {
  current: ["box", "current"] as const,
  currentConnection: ["boxCurrent"] as const,
  currentEndpoint: ["box-current"] as const,
  metaVersion: ["box", "meta-version"] as const,
};

/** The gate's current box: null when none is paired, and when box_current fails. */
export const currentBoxQuery = () =>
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

/** The box's version record (null when it cannot be read), for the version gate. */
export const boxMetaVersionQuery = () =>
  queryOptions({ queryKey: boxKeys.metaVersion, queryFn: getBoxMetaVersion });
