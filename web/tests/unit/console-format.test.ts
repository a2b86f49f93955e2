// Formatting of the console pages, with a fixed clock, the en-US locale and a time zone far
// from UTC (UTC+14, where the local date runs a day ahead of UTC for most of the day).
process.env.TZ = "Pacific/Kiritimati";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  apiKeyStatus,
  dayLabel,
  expiryFromOption,
  fillDays,
  formatCompactNumber,
  formatDate,
  formatExpiresIn,
  formatKeyDate,
  formatRelativeTime,
  groupWeeks,
  lastSevenDays,
  shortDate,
  weekdayLabel,
} from "../../console/format";

// 2026-03-10 20:00 local (UTC+14) is 06:00 UTC the same day; at 09:00 local it is the day before in UTC.
const NOW = new Date("2026-03-10T06:00:00Z");
const NOW_MS = NOW.getTime();
const MIN = 60_000;
const DAY = 86_400_000;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

it("runs in en-US, UTC+14", () => {
  expect(Intl.DateTimeFormat().resolvedOptions().locale).toBe("en-US");
  expect(new Date(NOW_MS).getTimezoneOffset()).toBe(-14 * 60);
});

describe("formatCompactNumber", () => {
  it.each([
    [Number.NaN, "-"],
    [Number.POSITIVE_INFINITY, "-"],
    ["12" as unknown as number, "-"],
    [0, "0"],
    [999, "999"],
    [-999, "-999"],
    [1000, "1 K"],
    [1500, "1.5 K"],
    [-2500, "-2.5 K"],
    [1234567, "1.235 M"],
    [999999999, "1000 M"],
    [2_000_000_000, "2 B"],
    [12.5, "12.5"],
  ])("%s → %s", (value, text) => expect(formatCompactNumber(value)).toBe(text));
});

describe("dates", () => {
  it.each([
    ["not a date", "not a date"],
    ["2026-03-09T23:30:00Z", "Mar 10, 2026"],
    ["2026-01-05", "Jan 5, 2026"],
  ])("formatDate(%s)", (text, out) => expect(formatDate(text)).toBe(out));

  it.each([
    ["soon", "soon"],
    [new Date(NOW_MS - 90_000).toISOString(), "1 minute ago"],
    [new Date(NOW_MS - 30_000).toISOString(), "30 seconds ago"],
    [new Date(NOW_MS - DAY).toISOString(), "yesterday"],
    [new Date(NOW_MS + 3 * 3_600_000).toISOString(), "in 3 hours"],
    [new Date(NOW_MS - 40 * DAY).toISOString(), "last month"],
    [new Date(NOW_MS - 800 * DAY).toISOString(), "2 years ago"],
  ])("formatRelativeTime(%s)", (text, out) => expect(formatRelativeTime(text)).toBe(out));
});

describe("day series", () => {
  it("lastSevenDays keys are UTC dates of the local days, zeros filled, old entries left out", () => {
    const days = lastSevenDays([
      { date: "2026-03-10", requests: 4, input_tokens: 1, output_tokens: 2, tokens: 3 },
      { date: "2026-03-02", requests: 9, input_tokens: 9, output_tokens: 9, tokens: 9 },
    ]);
    expect(days.map((d) => d.date)).toEqual([
      "2026-03-04",
      "2026-03-05",
      "2026-03-06",
      "2026-03-07",
      "2026-03-08",
      "2026-03-09",
      "2026-03-10",
    ]);
    expect(days[6].requests).toBe(4);
    expect(days.slice(0, 6).every((d) => d.requests === 0 && d.tokens === 0)).toBe(true);
    expect(lastSevenDays(undefined)).toHaveLength(7);
  });

  it("fillDays ends at the current UTC date, as lastSevenDays does, whatever the local date", () => {
    const daily = [{ date: "2026-03-10", requests: 2, input_tokens: 0, output_tokens: 0, tokens: 0 }];
    const days = fillDays(3, daily);
    expect(days.map((d) => d.date)).toEqual(["2026-03-08", "2026-03-09", "2026-03-10"]);
    expect(days[2].requests).toBe(2);
    expect(fillDays(7, daily)).toEqual(lastSevenDays(daily));
    // 09:00 local on 11 March is still 10 March in UTC.
    expect(fillDays(1, daily, new Date("2026-03-10T19:00:00Z")).map((d) => d.date)).toEqual(["2026-03-10"]);
  });

  it("groupWeeks: 90 days give 12 weeks of 7 and one of 6, summed", () => {
    const days = fillDays(90, null).map((d) => ({ ...d, requests: 1, tokens: 2 }));
    const weeks = groupWeeks(days);
    expect(weeks).toHaveLength(13);
    expect(weeks[0]).toMatchObject({ date: days[0].date, requests: 7, tokens: 14 });
    expect(weeks[12]).toMatchObject({ date: days[84].date, requests: 6 });
  });

  it.each([
    ["2026-03-10", "Today"],
    ["2026-03-09", "Yesterday"],
    ["2026-03-08", "Mar 8"],
    ["garbage", "garbage"],
  ])("dayLabel(%s)", (key, out) => expect(dayLabel(key)).toBe(out));

  it("weekday and short date labels", () => {
    expect(weekdayLabel("2026-03-10")).toBe("Tue");
    expect(shortDate("2026-03-10")).toBe("Mar 10");
    expect(weekdayLabel("x")).toBe("x");
  });
});

describe("API key texts", () => {
  const at = (ms: number) => new Date(NOW_MS + ms).toISOString();
  it.each([
    [null, "Never"],
    ["whenever", "Unknown"],
    [at(-MIN), "Expired"],
    [at(0), "Expired"],
    [at(90_000), "in under a minute"],
    [at(2 * MIN), "in 2 minutes"],
    [at(60 * MIN), "in 1 hour"],
    [at(5 * 60 * MIN + 30 * MIN), "in 5 hours"],
    [at(DAY), "in 1 day"],
    [at(6 * DAY + 23 * 60 * MIN), "in 6 days"],
    [at(7 * DAY + 60 * MIN), "in 7 days"],
    [at(45 * DAY), "in 1 month"],
    [at(364 * DAY), "in 12 months"],
    [at(400 * DAY), "in 1 year"],
    [at(800 * DAY), "in 2 years"],
  ])("formatExpiresIn(%s)", (text, out) => expect(formatExpiresIn(text, NOW_MS)).toBe(out));

  it.each([
    [{ is_active: false, expires_at: at(DAY) }, "revoked"],
    [{ is_active: true, expires_at: at(-MIN) }, "expired"],
    [{ is_active: true, expires_at: "someday" }, "active"],
    [{ is_active: true, expires_at: null }, "active"],
  ])("apiKeyStatus(%j)", (key, status) => expect(apiKeyStatus(key, NOW_MS)).toBe(status));

  it("expiry choices are days of 24 hours after now, in UTC", () => {
    expect(expiryFromOption("30", NOW_MS)).toBe("2026-04-09T06:00:00.000Z");
    expect(expiryFromOption("never", NOW_MS)).toBeNull();
    expect(expiryFromOption("12", NOW_MS)).toBeNull();
  });

  it.each([
    [null, "Never"],
    ["", "Never"],
    ["soon", "soon"],
    ["2026-03-09T12:00:00Z", "Mar 10, 2026"],
  ])("formatKeyDate(%j)", (text, out) => expect(formatKeyDate(text)).toBe(out));
});
