// The developer console in Chromium, signed in, with a stateful double of the account commands:
// activity over 7/30/90 days, the dashboard when the box answers nothing, API keys created,
// copied and revoked (each failing once first), and the playground streamed and whole.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { BOX, GRANT, callsOf, openPage, pageEnvironment, shot } from "./harness.mjs";

const env = pageEnvironment();

const signedIn = {
  auth_ensure_fresh: [{ value: GRANT }],
  box_current: [{ value: BOX }],
  totp_enroll: [{ error: { code: "bad_request", message: "Two-factor is already on" } }],
  chat_list_threads: [{ value: { data: [], next_cursor: null } }],
};

const MODELS = { data: [{ id: "dizadado/qwen3-8b", owned_by: "orvik" }, { id: "dizadado/llama-3.1-8b", owned_by: "orvik" }] };

// Runs in the page: a stateful double of the account and playground commands, wrapped around
// the harness's table.
function accountDouble(init) {
  const state = structuredClone(init);
  window.__box = state;
  const fail = (code, message) => {
    throw { code, message };
  };
  // The box keys its days by the UTC date.
  const dayKey = (back) => {
    const d = new Date();
    return new Date(Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate() - back)).toISOString().slice(0, 10);
  };
  const handlers = {
    account_get_usage: ({ days }) => {
      const n = days ?? 7;
      const daily = [];
      for (let b = n - 1; b >= 0; b--) {
        if (b % 3 === 1) continue;
        const requests = 5 + ((b * 37) % 41);
        const t = state.tokensScale ?? 1;
        daily.push({ date: dayKey(b), requests, input_tokens: requests * 410 * t, output_tokens: requests * 260 * t, tokens: requests * 670 * t });
      }
      const sum = (f) => daily.reduce((a, d) => a + d[f], 0);
      return {
        range_days: n,
        total_requests: sum("requests"),
        total_tokens: sum("tokens"),
        input_tokens: sum("input_tokens"),
        output_tokens: sum("output_tokens"),
        daily,
        models: n === 90 ? [] : [
          { model: "dizadado/qwen3-8b", requests: 120, input_tokens: 51000, output_tokens: 30500, tokens: 81500 },
          { model: "dizadado/llama-3.1-8b", requests: 31, input_tokens: 9000, output_tokens: 4100, tokens: 13100 },
        ],
      };
    },
    account_list_api_keys: () => state.keys,
    account_create_api_key: ({ name, expiresAt }) => {
      state.createCalls += 1;
      if (state.createCalls === 1) fail("bad_request", "A key with that name already exists.");
      const key = {
        id: `k${state.keys.length + 1}`,
        user_id: "u1",
        name,
        prefix: "ok_live_9fX2",
        is_active: true,
        created_at: new Date().toISOString(),
        expires_at: expiresAt ?? null,
        last_used_at: null,
      };
      state.keys.unshift(key);
      return { ...key, full_api_key: "ok_live_9fX2q7Lm3VtR8sWc1ZbN4yHd" };
    },
    copy_api_key_30s: () => {
      state.copyCalls += 1;
      if (state.copyCalls === 1) fail("upstream_error", "Clipboard write failed: no display");
      return null;
    },
    account_revoke_api_key: ({ keyId }) => {
      state.revokeCalls += 1;
      if (state.revokeCalls === 1) fail("not_found", "API key not found on this box.");
      const k = state.keys.find((x) => x.id === keyId);
      k.is_active = false;
      return null;
    },
    chat_list_models: () => state.models,
    chat_completions: () => state.completion,
    playground_stream_start: () => `pg-${(state.streams += 1)}`,
    chat_stream_stop: () => null,
  };
  const post = window.__ORVIK_IPC__.post.bind(window.__ORVIK_IPC__);
  window.__ORVIK_IPC__.post = (message) => {
    const handler = handlers[message.cmd];
    if (!handler || message.key !== window.__ORVIK_IPC__.key) return post(message);
    window.__fakeCalls.push(message);
    return new Promise((resolve) =>
      setTimeout(() => {
        try {
          resolve({ ok: true, value: handler(message.args ?? {}) ?? null });
        } catch (error) {
          resolve({ ok: false, error });
        }
      }, state.delay),
    );
  };
  // What native does with a stream's messages: a batch on the page's channel.
  window.__send = (channel, messages) =>
    window.__ORVIK_IPC__.deliver(JSON.stringify(messages.map((m) => ({ c: channel, m }))));
}

const isoIn = (ms) => new Date(Date.now() + ms).toISOString();
const DAY = 86_400_000;
const KEYS = [
  { id: "k3", user_id: "u1", name: "CI pipeline", prefix: "ok_live_7aQ1", is_active: true, created_at: "2026-11-02T09:14:00Z", expires_at: isoIn(3 * DAY), last_used_at: isoIn(-2 * 3_600_000) },
  { id: "k2", user_id: "u1", name: "Notebook", prefix: "ok_live_c4Lp", is_active: true, created_at: "2026-10-18T16:40:00Z", expires_at: null, last_used_at: null },
  { id: "k1", user_id: "u1", name: "Old laptop", prefix: "ok_live_Zt0e", is_active: false, created_at: "2026-06-01T08:00:00Z", expires_at: null, last_used_at: "2026-07-12T10:00:00Z" },
];

const initial = (over = {}) => ({
  keys: structuredClone(KEYS),
  models: MODELS,
  createCalls: 0,
  copyCalls: 0,
  revokeCalls: 0,
  streams: 0,
  delay: 60,
  completion: null,
  ...over,
});

async function open(path, { colorScheme = "light", state = initial(), table = {}, viewport } = {}) {
  const opened = await openPage(env, { ...signedIn, ...table }, { path, colorScheme, viewport, script: accountDouble, scriptArg: state });
  await opened.page.locator(`[data-page]`).first().waitFor();
  await opened.page.waitForFunction(() => document.fonts.status === "loaded");
  return opened;
}

const choose = async (page, trigger, option) => {
  await page.locator(trigger).click();
  await page.getByRole("option", { name: option }).click();
};

describe("developer console", () => {
  for (const scheme of ["light", "dark"]) {
    it(`activity over 7, 30 and 90 days (${scheme})`, async () => {
      const { page, context, errors } = await open("/me/activity", { colorScheme: scheme });
      const bars = page.locator('[data-slot="activity-chart"] > div');
      await page.getByText("Daily requests").waitFor();
      assert.equal(await bars.count(), 7);
      assert.match(await page.locator('[data-page="activity"]').innerText(), /of 7 days with activity/);
      await shot(page, `console-activity-7-${scheme}`);

      await choose(page, '[aria-label="Range"]', "Last 30 days");
      await page.getByText("of 30 days with activity").waitFor();
      assert.equal(await bars.count(), 30);
      // a short date under every fifth column counted back from today
      const captions = await bars.evaluateAll((cols) => cols.map((c) => c.lastElementChild.textContent));
      assert.deepEqual(
        captions.map((t, i) => (t ? 29 - i : null)).filter((x) => x !== null),
        [25, 20, 15, 10, 5, 0],
      );
      await shot(page, `console-activity-30-${scheme}`);

      await choose(page, '[aria-label="Range"]', "Last 90 days");
      await page.getByText("Weekly requests").waitFor();
      assert.equal(await bars.count(), 13);
      await page.getByText("No model usage in this period.").waitFor();
      await page.getByText("By tokens, last 90 days").waitFor();
      await shot(page, `console-activity-90-${scheme}`);

      // back to a range already read: its figures from the cache, no new call
      await choose(page, '[aria-label="Range"]', "Last 7 days");
      await page.getByText("Daily requests").waitFor();
      assert.deepEqual((await callsOf(page, "account_get_usage")).map((c) => c.args.days), [7, 30, 90]);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  for (const scheme of ["light", "dark"]) {
    it(`the dashboard when the box answers nothing, then with figures (${scheme})`, async () => {
      const unreachable = { error: { code: "network_error", message: "Request failed: Couldn't connect to server" } };
      const { page, context, errors } = await openPage(
        env,
        {
          ...signedIn,
          account_get_usage: [unreachable],
          account_list_api_keys: [unreachable],
          chat_list_models: [unreachable],
        },
        { path: "/dashboard", colorScheme: scheme },
      );
      await page.getByText("No usage data").waitFor();
      await page.getByText("Hello, Ann").waitFor();
      await page.getByText("No API keys yet").waitFor();
      const tiles = await page.locator('[data-slot="stat-tile"]').allInnerTexts();
      assert.deepEqual(tiles.map((t) => t.split("\n").pop()), ["-", "-", "-", "-"]);
      const info = await page.locator('[data-slot="dashboard-info"]').innerText();
      assert.match(info, /Base URL\s+https:\/\/box\.local\/v1/);
      assert.doesNotMatch(info, /Active model/);
      assert.match(await page.locator('[data-slot="quick-start"]').innerText(), /"model":"MODEL"/);
      await shot(page, `console-dashboard-unreachable-${scheme}`);
      assert.deepEqual(errors, []);
      await context.close();

      const ok = await open("/dashboard", { colorScheme: scheme });
      await ok.page.locator('[data-slot="usage-bars"]').waitFor();
      await ok.page.locator('[data-slot="dashboard-keys"]').waitFor();
      assert.equal(await ok.page.locator('[data-slot="usage-bars"] [data-bar]').count(), 7);
      assert.match(await ok.page.locator('[data-slot="dashboard-info"]').innerText(), /Active model\s+dizadado\/qwen3-8b/);
      await ok.page.getByText("Revoked").waitFor();
      await shot(ok.page, `console-dashboard-${scheme}`);
      assert.deepEqual(ok.errors, []);
      await ok.context.close();
    });
  }

  it("API keys in the smallest window: the table scrolls sideways and keeps each name, key and date on one line", async () => {
    const { page, context, errors } = await open("/me/api-keys", { viewport: { width: 420, height: 640 } });
    await page.locator("[data-key-id]").first().waitFor();
    const wrapped = await page.locator("[data-key-id] td:nth-child(-n+4)").evaluateAll((cells) =>
      cells
        .filter((c) => {
          const range = document.createRange();
          range.selectNodeContents(c);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1;
        })
        .map((c) => c.textContent),
    );
    assert.deepEqual(wrapped, []);
    await shot(page, "console-api-keys-narrow-light");
    assert.deepEqual(errors, []);
    await context.close();
  });

  for (const path of ["/dashboard", "/me/activity"]) {
    it(`${path} 400 px wide: the figures and the cards stay within the page`, async () => {
      // figures of six digits and more, written out ("147.502 K")
      const { page, context, errors } = await open(path, { viewport: { width: 400, height: 700 }, state: initial({ tokensScale: 3.3 }) });
      await page.locator('[data-slot="usage-bars"], [data-slot="activity-chart"]').first().waitFor();
      await page.locator('[data-slot="stat-tile"] .tabular-nums, [data-page] .tabular-nums').first().waitFor();
      const outside = await page.evaluate(() => {
        const main = document.querySelector("[data-main]");
        // Beyond the page, or a figure beyond its tile; within a box that scrolls sideways on
        // purpose (a code line) a line may be wider.
        const beyond = (within, what) =>
          [...within.querySelectorAll("*")]
            .filter((e) => {
              const r = e.getBoundingClientRect();
              return r.width > 0 && r.right > within.getBoundingClientRect().right + 0.5 && !e.closest("pre");
            })
            .slice(0, 3)
            .map((e) => `${what}: ${e.tagName} ${e.textContent.slice(0, 30)}`);
        return {
          beyond: [main, ...document.querySelectorAll('[data-slot="stat-tile"]')].flatMap((e) => beyond(e, e === main ? "page" : "tile")),
          scrolls: main.scrollWidth > main.clientWidth,
        };
      });
      assert.deepEqual(outside, { beyond: [], scrolls: false });
      await shot(page, `console-${path.split("/").pop()}-400-light`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("the playground in the smallest window: every output tab is within reach", async () => {
    const { page, context, errors } = await open("/me/api-playground", { viewport: { width: 420, height: 640 } });
    const tabs = page.locator('[data-slot="tabs-list"] [role="tab"]');
    await tabs.first().waitFor();
    const outside = await tabs.evaluateAll((list) => {
      const card = list[0].closest('[data-slot="tabs-list"]').parentElement.getBoundingClientRect();
      return list.filter((t) => t.getBoundingClientRect().right > card.right + 0.5).map((t) => t.textContent);
    });
    assert.deepEqual(outside, []);
    assert.equal(await tabs.count(), 5);
    await tabs.first().scrollIntoViewIfNeeded();
    await shot(page, "console-playground-narrow-light");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("API keys: a failed then a passing create, a failed then a passing copy, a failed then a passing revoke", async () => {
    const { page, context, errors } = await open("/me/api-keys");
    await page.locator("table").waitFor();
    await shot(page, "console-api-keys-light");
    assert.equal(await page.locator("tbody tr").count(), 3);
    assert.match(await page.locator('tr[data-key-id="k1"]').innerText(), /Revoked\s+—/);
    assert.match(await page.locator('tr[data-key-id="k3"]').innerText(), /in (2|3) days\s+Active/);

    await page.getByRole("button", { name: "Create API key" }).first().click();
    const create = page.getByRole("button", { name: "Create", exact: true });
    await page.locator("#key-name").fill("   ");
    assert.equal(await create.isDisabled(), true);
    await page.locator("#key-name").fill("  Staging  ");
    await choose(page, "#key-expiry", "30 days");
    const clicked = Date.now();
    await create.click();
    await page.getByText("The box refused that name or expiry date. Check them and try again.").waitFor();
    await shot(page, "console-api-key-create-failed-light");
    await create.click();
    await page.getByText("API key created").waitFor();
    const answered = Date.now();
    const calls = (await callsOf(page, "account_create_api_key")).map((c) => c.args);
    assert.equal(calls.length, 2);
    assert.equal(calls[1].name, "Staging");
    const sent = Date.parse(calls[1].expiresAt);
    // 30 days from the moment of the click, which lies between these two readings of the clock
    assert.ok(sent >= clicked + 30 * DAY - 1000 && sent <= answered + 30 * DAY + 1000, calls[1].expiresAt);
    assert.match(calls[1].expiresAt, /Z$/);
    assert.equal(await page.locator("#created-key").inputValue(), "ok_live_9fX2q7Lm3VtR8sWc1ZbN4yHd");
    await shot(page, "console-api-key-created-light");

    // the first copy fails: its text waits for the page, the dialog does not show it
    await page.getByRole("button", { name: "Copy", exact: true }).click();
    await page.waitForTimeout(200);
    assert.equal(await page.getByText("Clipboard write failed: no display").count(), 0);
    await page.getByRole("button", { name: "Copy", exact: true }).click();
    await page.getByRole("button", { name: "Copied!" }).waitFor();
    assert.deepEqual((await callsOf(page, "copy_api_key_30s")).map((c) => c.args), [
      { value: "ok_live_9fX2q7Lm3VtR8sWc1ZbN4yHd" },
      { value: "ok_live_9fX2q7Lm3VtR8sWc1ZbN4yHd" },
    ]);
    await page.getByRole("button", { name: "Done" }).click();
    await page.locator('tr[data-key-id="k4"]').waitFor();
    // the failed copy's text shows on the page once the dialog is gone
    await page.getByRole("alert").getByText("Clipboard write failed: no display").waitFor();
    assert.equal(await page.getByText("ok_live_9fX2q7Lm3VtR8sWc1ZbN4yHd").count(), 0);

    await page.locator('tr[data-key-id="k3"]').getByRole("button", { name: "Revoke" }).click();
    await page.getByText('Revoke "CI pipeline"? This cannot be undone').waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Revoke" }).click();
    await page.getByRole("dialog").getByText("API key not found on this box.").waitFor();
    await shot(page, "console-api-key-revoke-failed-light");
    await page.getByRole("dialog").getByRole("button", { name: "Revoke" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.locator('tr[data-key-id="k3"]').getByText("Revoked").waitFor();
    assert.deepEqual((await callsOf(page, "account_revoke_api_key")).map((c) => c.args), [{ keyId: "k3" }, { keyId: "k3" }]);
    await shot(page, "console-api-keys-after-light");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("API keys in dark", async () => {
    const { page, context } = await open("/me/api-keys", { colorScheme: "dark" });
    await page.locator("table").waitFor();
    await shot(page, "console-api-keys-dark");
    await context.close();
  });

  for (const scheme of ["light", "dark"]) {
    it(`playground streamed, stopped and whole (${scheme})`, async () => {
      const { page, context, errors } = await open("/me/api-playground", {
        colorScheme: scheme,
        state: initial({
          completion: {
            id: "c1",
            choices: [{ index: 0, message: { role: "assistant", content: "Oslo is the capital of Norway." }, finish_reason: "stop" }],
            usage: { prompt_tokens: 12, completion_tokens: 8 },
          },
        }),
      });
      await page.locator("#pg-model").waitFor();
      await page.locator("#pg-user").fill("What is the capital of Norway?");
      await page.getByRole("button", { name: "Send" }).click();
      await page.getByRole("button", { name: "Stop" }).waitFor();
      const [first] = await callsOf(page, "playground_stream_start");
      assert.equal(first.args.body.stream, true);
      await page.evaluate((c) => window.__send(c, [{ type: "reasoning", reasoning_content: "The user asks about Norway." }, { type: "stream", content: "Oslo" }]), first.channel);
      await page.getByTestId("playground-answer").getByText("Oslo").waitFor();
      await page.evaluate((c) => window.__send(c, [{ type: "stream", content: " is the capital." }, { type: "done" }]), first.channel);
      await page.getByRole("button", { name: "Send" }).waitFor();
      assert.match(await page.getByTestId("playground-answer").innerText(), /Oslo is the capital\./);
      // The answer reads as the model wrote it: "->" stays two signs, as in code.
      const signs = await page.getByTestId("playground-answer").evaluate((answer) => {
        const p = answer.querySelector("p");
        const width = (text) => {
          const span = document.createElement("span");
          span.textContent = text;
          p.appendChild(span);
          const w = span.getBoundingClientRect().width;
          span.remove();
          return w;
        };
        return { together: width("->"), apart: width("-") + width(">") };
      });
      assert.ok(Math.abs(signs.together - signs.apart) < 0.5, JSON.stringify(signs));
      await page.getByText("Streamed as server-sent events.").waitFor();
      await shot(page, `console-playground-streamed-${scheme}`);

      // a stopped stream's late messages never touch (or end) the next one
      await page.getByRole("button", { name: "Send" }).click();
      await page.getByRole("button", { name: "Stop" }).waitFor();
      await page.waitForFunction(() => window.__fakeCalls.filter((m) => m.cmd === "playground_stream_start").length === 2);
      await page.waitForTimeout(100);
      const second = (await callsOf(page, "playground_stream_start"))[1];
      await page.getByRole("button", { name: "Stop" }).click();
      await page.getByRole("button", { name: "Send" }).waitFor();
      assert.deepEqual((await callsOf(page, "chat_stream_stop")).map((c) => c.args), [{ streamId: "pg-2" }]);
      await page.getByRole("button", { name: "Send" }).click();
      await page.getByRole("button", { name: "Stop" }).waitFor();
      await page.waitForFunction(() => window.__fakeCalls.filter((m) => m.cmd === "playground_stream_start").length === 3);
      const third = (await callsOf(page, "playground_stream_start"))[2];
      await page.evaluate((c) => window.__send(c, [{ type: "stream", content: "LATE" }, { type: "done" }]), second.channel);
      await page.waitForTimeout(150);
      await page.getByRole("button", { name: "Stop" }).waitFor();
      assert.equal(await page.getByText("LATE").count(), 0);
      await page.evaluate((c) => window.__send(c, [{ type: "error", error: "HTTP 503: model is loading" }]), third.channel);
      await page.getByText("HTTP 503: model is loading").waitFor();
      await page.getByRole("button", { name: "Send" }).waitFor();

      // Stop before the start answered: idle at once, and the stream is stopped once its id arrives
      await page.evaluate(() => (window.__box.delay = 400));
      await page.getByRole("button", { name: "Send" }).click();
      await page.getByRole("button", { name: "Stop" }).click();
      await page.getByRole("button", { name: "Send" }).waitFor();
      await page.waitForFunction(() => window.__fakeCalls.some((m) => m.cmd === "chat_stream_stop" && m.args.streamId === "pg-4"));
      await page.evaluate(() => (window.__box.delay = 60));

      // whole
      await choose(page, "#pg-streaming", "Off");
      await page.locator("#pg-temperature").fill("");
      await page.getByRole("tab", { name: "cURL" }).click();
      const curl = await page.getByTestId("sample-curl").innerText();
      assert.doesNotMatch(curl, /temperature|"stream"/);
      await page.getByRole("tab", { name: "Response" }).click();
      await page.getByRole("button", { name: "Send" }).click();
      await page.getByTestId("playground-answer").getByText("Oslo is the capital of Norway.").waitFor();
      await page.getByText("Raw response").click();
      await shot(page, `console-playground-whole-${scheme}`);
      const [whole] = (await callsOf(page, "chat_completions")).map((c) => c.args.body);
      assert.equal("stream" in whole, false);
      assert.equal("temperature" in whole, false);
      assert.equal(await page.getByText("HTTP 503: model is loading").count(), 0);

      await page.getByRole("tab", { name: "Python" }).click();
      await shot(page, `console-playground-python-${scheme}`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("profile: sign-out everywhere fails, then the dialog reopens clean", async () => {
    const me = {
      id: "u1", email: "ann@example.com", name: "  ", is_active: true, is_verified: true, is_platform_admin: true, is_orvik_admin: true,
      custom_rate_limit_per_minute: null, created_at: "2026-01-01T00:00:00Z", last_login: null, totp_enabled: true, password_set_at: null, must_set_password: false,
    };
    const { page, context, errors } = await open("/me/profile", {
      table: {
        account_get_me: [{ value: me }],
        auth_logout_all: [{ error: { code: "network_error", message: "Request failed: timed out" }, delay: 100 }],
        auth_capabilities: [{ value: { password: true, otp: false, totp: true, password_min_length: 8 } }],
      },
    });
    const rows = page.locator('[data-slot="profile-rows"]');
    await rows.waitFor();
    assert.match(await rows.innerText(), /Name\s+-\s+Email\s+ann@example\.com\s+Role\s+Platform admin\s+Status\s+Verified/);
    await shot(page, "console-profile-light");
    await page.getByRole("button", { name: "Sign out everywhere" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Sign out everywhere" }).click();
    await page.getByRole("dialog").getByText("Request failed: timed out").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Sign out everywhere" }).click();
    await page.getByRole("dialog").waitFor();
    assert.equal(await page.getByText("Request failed: timed out").count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("two-factor set-up in dark", () => {
  it("the enrolment with a failed code, then the recovery codes", async () => {
    const { page, context, errors } = await openPage(
      env,
      {
        ...signedIn,
        totp_enroll: [{ value: { secret: "JBSWY3DPEHPK3PXP", otpauth_uri: "otpauth://totp/Orvik:ann?secret=JBSWY3DPEHPK3PXP" } }],
        totp_confirm: [{ error: { code: "bad_request", message: "Invalid code" } }, { value: { recovery_codes: ["7f3a-91c2", "0b6e-44d8"] } }],
      },
      { colorScheme: "dark" },
    );
    await page.locator('[data-testid="totp-qr"] svg').waitFor();
    await page.locator("#totp-code").fill("000000");
    await page.locator("#totp-code").press("Enter");
    await page.getByText("Incorrect code. Please try again.").waitFor();
    await page.waitForFunction(() => document.fonts.status === "loaded");
    await shot(page, "two-factor-failed-dark");
    await page.locator("#totp-code").fill("123456");
    await page.getByRole("button", { name: "Verify" }).click();
    await page.getByText("Save your recovery codes").waitFor();
    await shot(page, "two-factor-codes-dark");
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("two-factor set-up after too many codes", () => {
  it("says to start again and offers it; a new enrolment replaces the old one", async () => {
    const first = { secret: "JBSWY3DPEHPK3PXP", otpauth_uri: "otpauth://totp/Orvik:ann?secret=JBSWY3DPEHPK3PXP" };
    const second = { secret: "KRSXG5CTMVRXEZLU", otpauth_uri: "otpauth://totp/Orvik:ann?secret=KRSXG5CTMVRXEZLU" };
    const { page, context, errors } = await openPage(env, {
      ...signedIn,
      totp_enroll: [{ value: first }, { value: second }],
      totp_confirm: [{ error: { code: "too_many_attempts", message: "HTTP 429" } }],
    });
    await page.locator('[data-testid="totp-qr"] svg').waitFor();
    await page.locator("#totp-code").fill("000000");
    await page.locator("#totp-code").press("Enter");
    await page.getByText("Too many incorrect codes. Start the set-up again to get a new secret.").waitFor();
    await page.waitForFunction(() => document.fonts.status === "loaded");
    await shot(page, "two-factor-start-again-light");
    await page.getByRole("button", { name: "Start again" }).click();
    await page.waitForFunction((s) => document.querySelector("#totp-secret")?.value === s, second.secret);
    assert.equal(await page.getByRole("alert").count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
