import { invokeCommand, invokeOr } from "../shell/command";

export interface BoxSummary {
  name: string;
  host: string;
  port: number;
  scheme: string;
  pinned: boolean;
  lan_host?: string | null;
  public_host?: string | null;
}

export const getCurrentBox = () => invokeCommand<BoxSummary | null>("box_current");
export const clearBox = () => invokeCommand<void>("box_clear");

/** The box's version record, or null when it cannot be read. */
export const getBoxMetaVersion = () => invokeOr<Record<string, unknown> | null>("box_meta_version", null);
