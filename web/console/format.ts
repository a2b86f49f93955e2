// Number, date and key texts of the console pages, in the web view's own locale.
import type { ApiKeyView, UsageDaily } from "./api";

const DAY_MS = 86_400_000;

const trimmed = (n: number) => n.toFixed(3).replace(/\.?0+$/, "");

/** A number in a short form: 1.5 K, 1.235 M, 2 B; smaller ones grouped; "-" when not finite. */
export function formatCompactNumber(value: number): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return "-";
  const a = Math.abs(value);
  const sign = value < 0 ? "-" : "";
  if (a >= 1e9) return `${sign}${trimmed(a / 1e9)} B`;
  if (a >= 1e6) return `${sign}${trimmed(a / 1e6)} M`;
  if (a >= 1e3) return `${sign}${trimmed(a / 1e3)} K`;
  return value.toLocaleString();
}

export const formatGrouped = (value: number) => value.toLocaleString();

const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;

// A date alone ("2026-12-14") is a calendar day: local midnight of that day, where `new Date`
// would take UTC midnight (the evening before, west of UTC).
const parse = (text: string | null | undefined): Date | null => {
  if (text === null || text === undefined || text === "") return null;
  const day = DATE_ONLY.exec(text);
  if (day) {
    const [y, m, d] = [Number(day[1]), Number(day[2]), Number(day[3])];
    const local = new Date(y, m - 1, d);
    local.setFullYear(y); // years below 100 are not read as 19xx
    return local.getFullYear() === y && local.getMonth() === m - 1 && local.getDate() === d ? local : null;
  }
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
};

/** The local date (day, short month, year); a text that is not a date stays as it is. */
export function formatDate(text: string): string {
  const d = parse(text);
  return d ? d.toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" }) : text;
}

const UNITS: Array<[Intl.RelativeTimeFormatUnit, number]> = [
  ["year", 365 * DAY_MS],
  ["month", 30 * DAY_MS],
  ["day", DAY_MS],
  ["hour", 3_600_000],
  ["minute", 60_000],
];

/** "2 hours ago", "yesterday", "in 3 days"; a text that is not a date stays as it is. */
export function formatRelativeTime(text: string, now: number = Date.now()): string {
  const d = parse(text);
  if (!d) return text;
  const delta = d.getTime() - now;
  const rtf = new Intl.RelativeTimeFormat(undefined, { numeric: "auto" });
  for (const [unit, length] of UNITS) {
    if (length <= Math.abs(delta)) return rtf.format(Math.round(delta / length), unit);
  }
  return rtf.format(Math.round(delta / 1000), "second");
}

const zeroDay = (date: string): UsageDaily => ({ date, requests: 0, input_tokens: 0, output_tokens: 0, tokens: 0 });

/** The UTC date of `now` moved back `days` whole days, as the box keys its days ("2026-12-14"). */
function utcDayKey(now: Date, days: number): string {
  return new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate() - days)).toISOString().slice(0, 10);
}

/**
 * The day keys of n days ending today, oldest first. Today is the box's: the current UTC date,
 * whatever the local one (west of UTC in the evening, east of it in the morning, they differ).
 */
function dayKeys(n: number, now: Date): string[] {
  const keys: string[] = [];
  for (let t = n - 1; t >= 0; t--) keys.push(utcDayKey(now, t));
  return keys;
}

function byDate(daily: UsageDaily[] | null | undefined): Map<string, UsageDaily> {
  const map = new Map<string, UsageDaily>();
  for (const day of daily ?? []) map.set(day.date, day);
  return map;
}

/** Seven entries ending today, oldest first; days without figures are zero. */
export function lastSevenDays(daily?: UsageDaily[] | null, now: Date = new Date()): UsageDaily[] {
  const map = byDate(daily);
  return dayKeys(7, now).map((k) => map.get(k) ?? zeroDay(k));
}

/** n entries ending today (the current UTC date, as for lastSevenDays), oldest first; days without figures are zero. */
export function fillDays(n: number, daily: UsageDaily[] | null | undefined, now: Date = new Date()): UsageDaily[] {
  const map = byDate(daily);
  return dayKeys(n, now).map((k) => map.get(k) ?? zeroDay(k));
}

/** Groups of seven days, oldest first, each dated by its first day; the last may be shorter. */
export function groupWeeks(days: UsageDaily[]): UsageDaily[] {
  const weeks: UsageDaily[] = [];
  for (let i = 0; i < days.length; i += 7) {
    const group = days.slice(i, i + 7);
    const week = zeroDay(group[0].date);
    for (const d of group) {
      week.requests += d.requests;
      week.input_tokens += d.input_tokens;
      week.output_tokens += d.output_tokens;
      week.tokens += d.tokens;
    }
    weeks.push(week);
  }
  return weeks;
}

const dayAtNoon = (key: string) => parse(`${key}T12:00:00`);

export function shortDate(key: string): string {
  const d = dayAtNoon(key);
  return d ? d.toLocaleDateString(undefined, { day: "numeric", month: "short" }) : key;
}

export function weekdayLabel(key: string): string {
  const d = dayAtNoon(key);
  return d ? d.toLocaleDateString(undefined, { weekday: "short" }) : key;
}

/** "Today" for the current UTC date, "Yesterday" for the UTC date before it, else the short date. */
export function dayLabel(key: string, now: Date = new Date()): string {
  if (!dayAtNoon(key)) return key;
  if (key === utcDayKey(now, 0)) return "Today";
  if (key === utcDayKey(now, 1)) return "Yesterday";
  return shortDate(key);
}

/** The first letter of the short weekday of a day key, at local noon. */
export function weekdayInitial(key: string): string {
  const d = parse(`${key}T12:00`);
  return d ? d.toLocaleDateString(undefined, { weekday: "short" }).charAt(0) : "";
}

// API keys.

export const apiKeyExpiryOptions = [
  { value: "never", label: "Never expires", days: null },
  { value: "7", label: "7 days", days: 7 },
  { value: "30", label: "30 days", days: 30 },
  { value: "90", label: "90 days", days: 90 },
  { value: "365", label: "1 year", days: 365 },
] as const;

export type ApiKeyStatus = "active" | "expired" | "revoked";

export function isApiKeyExpired(expiresAt: string | null | undefined, now: number = Date.now()): boolean {
  const d = parse(expiresAt);
  return d !== null && d.getTime() <= now;
}

export function apiKeyStatus(key: Pick<ApiKeyView, "is_active" | "expires_at">, now: number = Date.now()): ApiKeyStatus {
  if (!key.is_active) return "revoked";
  return isApiKeyExpired(key.expires_at, now) ? "expired" : "active";
}

/** The time left until an expiry: "Never", "Unknown", "Expired", "in 3 days", "in 1 year". */
export function formatExpiresIn(expiresAt: string | null | undefined, now: number = Date.now()): string {
  if (expiresAt === null || expiresAt === undefined || expiresAt === "") return "Never";
  const d = parse(expiresAt);
  if (!d) return "Unknown";
  const left = d.getTime() - now;
  if (left <= 0) return "Expired";
  const m = Math.floor(left / 60_000);
  if (m < 60) return m <= 1 ? "in under a minute" : `in ${m} minutes`;
  const h = Math.floor(m / 60);
  if (h < 24) return h === 1 ? "in 1 hour" : `in ${h} hours`;
  const days = Math.floor(h / 24);
  if (days < 31) return days === 1 ? "in 1 day" : `in ${days} days`;
  if (days < 365) {
    const months = Math.floor(days / 30);
    return months === 1 ? "in 1 month" : `in ${months} months`;
  }
  const years = Math.floor(days / 365);
  return years === 1 ? "in 1 year" : `in ${years} years`;
}

/** The expiry sent for a choice of the select: now plus its days in UTC, or none. */
export function expiryFromOption(value: string, now: number = Date.now()): string | null {
  const option = apiKeyExpiryOptions.find((o) => o.value === value);
  if (!option || option.days === null) return null;
  return new Date(now + option.days * DAY_MS).toISOString();
}

export function formatKeyDate(text: string | null | undefined): string {
  if (text === null || text === undefined || text === "") return "Never";
  return formatDate(text);
}
