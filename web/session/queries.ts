// Query keys and options of the sign-in area.
import { queryOptions } from "@tanstack/react-query";
import { authCapabilities } from "./api";

export const sessionKeys = {
  /** The box's sign-in methods and password minimum. */
  capabilities: ["capabilities"] as const,
};

/** Sign-in capabilities; a failing command reads as password sign-in only. Fresh for 5 minutes. */
export const capabilitiesQuery = () =>
  queryOptions({ queryKey: sessionKeys.capabilities, queryFn: authCapabilities, staleTime: 300_000 });
