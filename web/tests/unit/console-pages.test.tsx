import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { CompactNumber, StatTile, UsageBars } from "../../console/widgets";
import { DashboardPage, greetingName, quickStartLines } from "../../console/dashboard-page";
import { roleLabel } from "../../console/profile-page";
import { ApiKeysPage, createKeyErrorText } from "../../console/api-keys-page";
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

describe("API keys page", () => {
  it("a key answered after Escape closed its dialog is not kept, nor shown by the next Create API key", async () => {
    const answers: Array<(key: unknown) => void> = [];
    const key = (id: string) => ({
      id,
      name: "ci",
      prefix: "ovk_" + id,
      created_at: "2026-03-10T06:00:00Z",
      last_used_at: null,
      expires_at: null,
      is_active: true,
    });
    await renderFrame(<ApiKeysPage />, {
      path: "/me/api-keys",
      handlers: {
        account_list_api_keys: () => [],
        box_current: () => null,
        chat_list_models: () => ({ data: [] }),
        account_create_api_key: () => new Promise((resolve) => answers.push(resolve)),
      },
    });
    const createKey = async () => {
      fireEvent.click(screen.getAllByRole("button", { name: "Create API key" })[0]);
      fireEvent.change(await screen.findByPlaceholderText("Enter a name for this key"), { target: { value: "ci" } });
      fireEvent.click(screen.getByRole("button", { name: "Create" }));
      await flush();
    };

    await createKey();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => answers[0]({ ...key("k1"), full_api_key: "ovk_k1_secret" }));
    await flush();
    expect(document.body.textContent).not.toContain("ovk_k1_secret");

    await createKey();
    expect(screen.getByRole("dialog").textContent).not.toContain("ovk_k1_secret");
    await act(async () => answers[1]({ ...key("k2"), full_api_key: "ovk_k2_secret" }));
    await flush();
    expect(screen.getByRole("dialog").textContent).toContain("API key created");
    expect((screen.getByDisplayValue("ovk_k2_secret") as HTMLInputElement).readOnly).toBe(true);
  }, 30_000);

  it.each([
    ["api_key_limit_reached", "HTTP 409", "Nightly", "You have reached the limit of API keys. Revoke a key you no longer use, then create a new one."],
    ["name_too_short", "HTTP 400", "ab", "Name must be at least 3 characters."],
    ["name_too_long", "HTTP 400", "x".repeat(80), "That name is too long. Choose a shorter one."],
    ["bad_request", "HTTP 400", "ab", "Name must be at least 3 characters."],
    ["bad_request", "HTTP 400", "Nightly", "The box refused that name or expiry date. Check them and try again."],
    ["rate_limited", "HTTP 429", "Nightly", "Too many requests. Wait a moment, then try again."],
    ["unauthorized", "HTTP 401", "Nightly", "Your session has ended. Please sign in again."],
    ["upstream_error", "HTTP 409", "Nightly", "Could not create that API key."],
    ["upstream_error", "HTTP 500", "Nightly", "Could not create that API key."],
  ])("a creation refused with %s (%s) for the name %j reads its own sentence", (code, message, name, text) => {
    expect(createKeyErrorText({ code, message }, name)).toBe(text);
  });

  it("the 51st key: the dialog says the limit and what to do, never the box's status", async () => {
    await renderFrame(<ApiKeysPage />, {
      path: "/me/api-keys",
      handlers: {
        account_list_api_keys: () => [],
        box_current: () => null,
        chat_list_models: () => ({ data: [] }),
        account_create_api_key: () => Promise.reject({ code: "api_key_limit_reached", message: "HTTP 409" }),
      },
    });
    fireEvent.click(screen.getAllByRole("button", { name: "Create API key" })[0]);
    fireEvent.change(await screen.findByPlaceholderText("Enter a name for this key"), { target: { value: "Nightly" } });
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    await flush();
    const dialog = screen.getByRole("dialog").textContent!;
    expect(dialog).toContain("You have reached the limit of API keys. Revoke a key you no longer use, then create a new one.");
    expect(dialog).not.toContain("HTTP");
  });

  it("a revoke answered after Escape closed its dialog leaves the next key's dialog as it is", async () => {
    const answers: Array<{ resolve: (v: null) => void; reject: (e: unknown) => void }> = [];
    const key = (id: string, name: string) => ({
      id,
      name,
      prefix: "ovk_" + id,
      created_at: "2026-03-10T06:00:00Z",
      last_used_at: null,
      expires_at: null,
      is_active: true,
    });
    await renderFrame(<ApiKeysPage />, {
      path: "/me/api-keys",
      handlers: {
        account_list_api_keys: () => [key("k1", "first"), key("k2", "second"), key("k3", "third")],
        box_current: () => null,
        chat_list_models: () => ({ data: [] }),
        account_revoke_api_key: () => new Promise((resolve, reject) => answers.push({ resolve, reject })),
      },
    });
    await flush();
    const revokeRow = async (id: string) => {
      fireEvent.click(document.querySelector(`[data-key-id="${id}"] button`)!);
      await flush();
    };
    const confirm = async () => {
      fireEvent.click(screen.getByRole("button", { name: "Revoke" }));
      await flush();
    };
    const escape = async () => {
      fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
      await flush();
    };

    // Answered with success: the second key's dialog stays open, ready to confirm.
    await revokeRow("k1");
    await confirm();
    await escape();
    expect(screen.queryByRole("dialog")).toBeNull();
    await revokeRow("k2");
    await act(async () => answers[0].resolve(null));
    await flush();
    expect(screen.getByRole("dialog").textContent).toContain('Revoke "second"?');
    expect((screen.getByRole("button", { name: "Revoke" }) as HTMLButtonElement).disabled).toBe(false);

    // Answered with a failure: its text is not put in the third key's dialog.
    await confirm();
    await escape();
    await revokeRow("k3");
    await act(async () => answers[1].reject({ code: "not_found", message: "API key not found." }));
    await flush();
    expect(screen.getByRole("dialog").textContent).toContain('Revoke "third"?');
    expect(document.querySelector('[data-slot="confirm-dialog-error"]')).toBeNull();
  }, 30_000);
});
