import { describe, expect, it } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { CompactNumber, StatTile, UsageBars } from "../../console/widgets";
import { DashboardPage, greetingName, quickStartLines } from "../../console/dashboard-page";
import { roleLabel } from "../../console/profile-page";
import { renderFrame } from "./frame-harness";

const zero = (date: string) => ({ date, requests: 0, input_tokens: 0, output_tokens: 0, tokens: 0 });
const heights = () => [...document.querySelectorAll<HTMLElement>("[data-bar]")].map((b) => b.style.height);

const flush = async () => {
  for (let i = 0; i < 10; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
};

describe("console widgets", () => {
  it("UsageBars: zero days at 2% in the muted colour, the largest day full, a small one at least 4%", () => {
    const { unmount } = render(<UsageBars days={["2026-03-01", "2026-03-02"].map(zero)} field="requests" />);
    expect(heights()).toEqual(["2%", "2%"]);
    expect(document.querySelector("[data-bar]")!.className).toContain("bg-muted");
    unmount();
    render(<UsageBars days={[{ ...zero("2026-03-01"), requests: 1 }, { ...zero("2026-03-02"), requests: 200 }]} field="requests" />);
    expect(heights()).toEqual(["4%", "100%"]);
  });

  it("CompactNumber shows a hover label only when the short form differs", () => {
    const { container, unmount } = render(<CompactNumber value={999} />);
    expect(container.textContent).toBe("999");
    expect(screen.queryByRole("tooltip", { hidden: true })).toBeNull();
    unmount();
    render(<CompactNumber value={1500} />);
    expect(screen.getByRole("tooltip", { hidden: true }).textContent).toBe("1,500");
  });

  it("StatTile: error wins over a value; loading shows no value", () => {
    const { container, unmount } = render(<StatTile icon={null} label="Models" value="12" error />);
    expect(container.textContent).toBe("Models-");
    unmount();
    const again = render(<StatTile icon={null} label="Models" value="12" loading />);
    expect(again.container.textContent).toBe("Models");
    expect(again.container.querySelector('[data-slot="skeleton"]')).not.toBeNull();
  });
});

describe("dashboard", () => {
  it.each([
    [{ name: " Ann ", email: "ann@example.com" }, "Ann"],
    [{ name: "ann@example.com", email: "ann@example.com" }, "ann"],
    [{ name: null, email: "@example.com" }, "there"],
    [null, "there"],
  ])("greets %j as %s", (user, name) => expect(greetingName(user)).toBe(name));

  it("the quick start quotes the body for the shell", () => {
    expect(quickStartLines("https://YOUR_BOX/v1", "it's")).toEqual([
      "curl https://YOUR_BOX/v1/chat/completions \\",
      '  -H "Authorization: Bearer $ORVIK_API_KEY" \\',
      '  -H "Content-Type: application/json" \\',
      `  -d '{"model":"it'\\''s","messages":[{"role":"user","content":"Hello"}]}'`,
    ]);
  });

  it("works without a box: placeholder URL, no box line, MODEL, no keys", async () => {
    await renderFrame(<DashboardPage />, {
      path: "/dashboard",
      auth: { user: { id: "u1", email: "ann@example.com", name: "ann@example.com" } },
      handlers: {
        box_current: () => null,
        account_get_usage: () => ({ range_days: 7, total_requests: 0, total_tokens: 0, input_tokens: 0, output_tokens: 0, daily: [], models: [] }),
        account_list_api_keys: () => [],
        chat_list_models: () => ({ data: [] }),
      },
    });
    await flush();
    expect(screen.getByText("Hello, ann")).toBeTruthy();
    expect(screen.getByText("No box connected")).toBeTruthy();
    expect(document.querySelector('[data-slot="dashboard-info"]')!.textContent).toBe(
      "Base URLhttps://YOUR_BOX/v1No box connected",
    );
    expect(document.querySelector('[data-slot="quick-start"]')!.textContent).toContain('"model":"MODEL"');
    expect(screen.getByText("No API keys yet")).toBeTruthy();
    expect(document.querySelectorAll('[data-slot="usage-bars"] [data-bar]')).toHaveLength(7);
  });
});

it.each([
  [{ is_platform_admin: true, is_orvik_admin: true }, "Platform admin"],
  [{ is_platform_admin: false, is_orvik_admin: true }, "Orvik admin"],
  [{ is_platform_admin: false, is_orvik_admin: false }, "Member"],
])("roleLabel(%j)", (me, label) => expect(roleLabel(me)).toBe(label));
