// Texts the box screens show for a box record.

export interface BoxAddress {
  host: string;
  port: number;
  scheme?: string;
  name?: string | null;
  lan_host?: string | null;
  public_host?: string | null;
}

export interface ParsedBoxAddress {
  host: string;
  port: number;
  preferHttps: boolean;
}

/** The key of a box in lists: "{host}:{port}". */
export function boxHostPortKey(box: Pick<BoxAddress, "host" | "port">): string {
  return `${box.host}:${box.port}`;
}

/** "ab01…" -> "AB:01:…"; an odd last character is dropped. */
export function formatFingerprint(hex: string): string {
  const pairs: string[] = [];
  for (let i = 0; i + 1 < hex.length; i += 2) pairs.push(hex.slice(i, i + 2));
  return pairs.join(":").toUpperCase();
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const NOT_AFTER = /^([A-Z][a-z]{2}) +(\d{1,2}) (\d{2}):(\d{2}):(\d{2}) (\d{4}) \+00:00$/;

/**
 * A certificate's end date ("Jan  5 09:03:07 2027 +00:00", in UTC) as a date in the user's
 * time zone and language; any other text (the shell's "Invalid date: …") is shown as it is.
 */
export function formatCertificateExpiry(notAfter: string, locale?: string): string {
  const m = NOT_AFTER.exec(notAfter);
  const month = m ? MONTHS.indexOf(m[1]) : -1;
  if (!m || month < 0) return notAfter;
  const at = new Date(Date.UTC(Number(m[6]), month, Number(m[2]), Number(m[3]), Number(m[4]), Number(m[5])));
  if (Number.isNaN(at.getTime())) return notAfter;
  return at.toLocaleDateString(locale, { year: "numeric", month: "long", day: "numeric" });
}

const HTTPS_PREFIX = /^https:\/\//i;
const HTTP_PREFIX = /^http:\/\//i;

/** True when the typed text asks for plain HTTP. */
export function startsWithHttp(text: string): boolean {
  return HTTP_PREFIX.test(text.trim());
}

/** A typed address: an optional http(s):// prefix, a host, an optional ":port"; any path is dropped. */
export function parseBoxAddress(text: string): ParsedBoxAddress {
  let rest = text.trim();
  let preferHttps = false;
  if (HTTPS_PREFIX.test(rest)) {
    preferHttps = true;
    rest = rest.slice("https://".length);
  } else if (HTTP_PREFIX.test(rest)) {
    rest = rest.slice("http://".length);
  }
  const slash = rest.indexOf("/");
  if (slash >= 0) rest = rest.slice(0, slash);
  const colon = rest.lastIndexOf(":");
  if (colon > 0 && /^[0-9]+$/.test(rest.slice(colon + 1))) {
    return { host: rest.slice(0, colon), port: Number.parseInt(rest.slice(colon + 1), 10), preferHttps };
  }
  return { host: rest, port: preferHttps ? 443 : 3000, preferHttps };
}

/** The host alone for the ports 443 and 80, else "{host}:{port}". */
export function boxHostLabel(box: Pick<BoxAddress, "host" | "port">): string {
  return box.port === 443 || box.port === 80 ? box.host : `${box.host}:${box.port}`;
}

export function boxOrigin(box: Pick<BoxAddress, "host" | "port" | "scheme">): string {
  return `${box.scheme}://${boxHostLabel(box)}`;
}

export function boxUrl(box: Pick<BoxAddress, "host" | "port" | "scheme">, path = ""): string {
  const p = path !== "" && !path.startsWith("/") ? `/${path}` : path;
  return boxOrigin(box) + p;
}

/** Which networks the box is known on: "LAN · Public", "LAN", "Public" or null. */
export function boxNetworkLabel(box: Pick<BoxAddress, "lan_host" | "public_host">): string | null {
  const lan = !!box.lan_host;
  const pub = !!box.public_host;
  if (lan && pub) return "LAN · Public";
  if (lan) return "LAN";
  if (pub) return "Public";
  return null;
}

/** The box's own name, unless it has none or keeps the product's default name. */
export function boxDisplayName(box: Pick<BoxAddress, "host" | "port" | "name">): string {
  const name = (box.name ?? "").trim();
  if (name === "" || name.toLowerCase() === "dizad ado") return boxHostLabel(box);
  return name;
}

/**
 * The address under a recent box's name, with its scheme: two boxes on one host (plain and
 * secure) read apart.
 */
export function recentBoxSubtitle(box: Pick<BoxAddress, "host" | "port" | "name" | "scheme">): string {
  return boxOrigin(box);
}
