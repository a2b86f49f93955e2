// The activity page in the evening west of UTC, when the box (which counts days in UTC) is
// already a day ahead of the local date.
process.env.TZ = "America/Los_Angeles";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "@testing-library/react";
import { ActivityPage } from "../../console/activity-page";
import { renderFrame } from "./frame-harness";

const day = (date: string, requests: number) => ({ date, requests, input_tokens: requests, output_tokens: requests, tokens: 2 * requests });

// 17:00 on Monday 14 December in Los Angeles: 01:00 on 15 December in UTC.
const NOW = new Date("2026-12-15T01:00:00Z");
// The box's seven days, 9 to 15 December, newest with 4 requests.
const DAILY = [day("2026-12-09", 10), day("2026-12-10", 20), day("2026-12-12", 30), day("2026-12-14", 43), day("2026-12-15", 4)];
const TOTAL = DAILY.reduce((sum, d) => sum + d.requests, 0);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
});
afterEach(() => {
  vi.useRealTimers();
});

const flush = async () => {
  for (let i = 0; i < 10; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
};

describe("the activity page west of UTC in the evening", () => {
  it("runs west of UTC, a local day behind the box", () => {
    expect(new Date().getTimezoneOffset()).toBe(8 * 60);
    expect(new Date().getDate()).toBe(14);
  });

  it("its columns are the box's seven days, summing to the tile; the box's today reads Today", async () => {
    await renderFrame(<ActivityPage />, {
      path: "/me/activity",
      handlers: {
        account_get_usage: () => ({
          range_days: 7,
          total_requests: TOTAL,
          total_tokens: 2 * TOTAL,
          input_tokens: TOTAL,
          output_tokens: TOTAL,
          daily: DAILY,
          models: [],
        }),
      },
    });
    await flush();
    const columns = [...document.querySelectorAll<HTMLElement>('[data-slot="activity-chart"] [data-date]')];
    expect(columns.map((c) => c.dataset.date)).toEqual([
      "2026-12-09",
      "2026-12-10",
      "2026-12-11",
      "2026-12-12",
      "2026-12-13",
      "2026-12-14",
      "2026-12-15",
    ]);
    // Each column's hover: its label, then its counts.
    const hover = (c: HTMLElement) => [...c.querySelectorAll("span.block")].map((s) => s.textContent ?? "");
    const requestsOf = (c: HTMLElement) => Number(/^([\d,]+) requests/.exec(hover(c)[1])![1].replace(/,/g, ""));
    expect(columns.reduce((sum, c) => sum + requestsOf(c), 0)).toBe(TOTAL);
    expect(document.querySelector('[data-slot="stat-tile"]')!.textContent).toBe(`Requests${TOTAL}`);
    expect(hover(columns[6])[0]).toBe("Today");
    expect(hover(columns[5])[0]).toBe("Yesterday");
    // Captions name each column's own weekday: 15 December is a Tuesday.
    expect(columns[6].textContent).toContain("Tue");
  });
});
