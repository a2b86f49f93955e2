// Day texts west of UTC, where UTC midnight of a day is the evening before.
process.env.TZ = "America/Los_Angeles";
import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { formatDate } from "../../console/format";
import { UsageBars } from "../../console/widgets";

describe("a day given as a date alone, in Los Angeles", () => {
  it("runs west of UTC", () => {
    expect(new Date(2026, 11, 14).getTimezoneOffset()).toBe(8 * 60);
  });

  it.each([
    ["2026-12-14", "Dec 14, 2026"],
    ["2026-01-01", "Jan 1, 2026"],
    ["2026-02-30", "2026-02-30"],
    ["2026-12-14T06:00:00Z", "Dec 13, 2026"],
  ])("formatDate(%s) is %s", (text, shown) => {
    expect(formatDate(text)).toBe(shown);
  });

  it("the usage bar's hover names the same day as its weekday", () => {
    const day = { date: "2026-12-14", requests: 3, input_tokens: 1, output_tokens: 2, tokens: 3 };
    const { container } = render(<UsageBars days={[day]} field="requests" />);
    const column = container.querySelector('[data-date="2026-12-14"]')!;
    expect(column.textContent).toBe("Dec 14, 20263 requests · 1 in · 2 out · 3 totalM");
  });
});
