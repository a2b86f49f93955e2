import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { BOX, GRANT, callsOf, openPage, pageEnvironment, shot } from "./harness.mjs";

const env = pageEnvironment();

const signedOut = { auth_ensure_fresh: [{ value: null }], auth_is_locked: [{ value: false }] };
const signedIn = { auth_ensure_fresh: [{ value: GRANT }] };
const noEnrolment = { totp_enroll: [{ error: { code: "bad_request", message: "Two-factor is already on" } }] };

async function stageOf(page, stage) {
  await page.locator(`[data-stage="${stage}"]`).first().waitFor({ state: "visible" });
}

describe("root gate", () => {
  it("shows the spinner while the box is not known", async () => {
    const { page, context, errors } = await openPage(env, {
      ...signedOut,
      box_current: [{ hang: true }],
    });
    await stageOf(page, "loading");
    assert.equal(await page.locator(".animate-spin").count(), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  const screens = [
    ["the box connection when no box is paired", "connectBox", "connect-box", { ...signedIn, box_current: [{ value: null }] }, 0],
    ["sign-in with a box and no session", "signIn", "sign-in", { ...signedOut, box_current: [{ value: BOX }] }, 1],
  ];
  for (const [what, stage, name, table, backSteps] of screens) {
    for (const scheme of ["light", "dark"]) {
      it(`shows ${what} (${scheme})`, async () => {
        const { page, context, errors } = await openPage(env, table, { colorScheme: scheme });
        await stageOf(page, stage);
        await page.waitForFunction(() => document.fonts.status === "loaded");
        await shot(page, `${name}-${scheme}`);
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), scheme === "dark");
        assert.equal(await page.locator('[aria-label^="Go back to step"]').count(), backSteps);
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }

  it("a failing box_current counts as no box", async () => {
    const { page, context } = await openPage(env, {
      ...signedOut,
      box_current: [{ error: { code: "internal_error", message: "disk" } }],
    });
    await stageOf(page, "connectBox");
    await context.close();
  });

  it("shows the application when signed in; the probe is called once; / lands on /chat", async () => {
    const { page, context, errors } = await openPage(env, {
      ...signedIn,
      ...noEnrolment,
      box_current: [{ value: BOX }],
    });
    await stageOf(page, "app");
    await page.waitForURL(/\/chat$/);
    await shot(page, "app-light");
    assert.equal((await callsOf(page, "totp_enroll")).length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("shows two-factor set-up when the box hands out an enrolment, then the app", async () => {
    const { page, context } = await openPage(env, {
      ...signedIn,
      box_current: [{ value: BOX }],
      totp_enroll: [{ value: { secret: "JBSWY3DPEHPK3PXP", otpauth_uri: "otpauth://totp/Orvik:ann%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=Orvik" } }],
      totp_confirm: [
        { error: { code: "bad_request", message: "Invalid code" }, delay: 150 },
        { value: { recovery_codes: ["7f3a-91c2", "0b6e-44d8", "c1d9-2a7f", "e85b-3f10"] }, delay: 150 },
      ],
    });
    await stageOf(page, "twoFactorSetup");
    await page.locator('[data-testid="totp-qr"] svg').waitFor();
    await shot(page, "two-factor-light");
    assert.equal(await page.locator('[aria-label="Go back to step 1"]').count(), 1);
    assert.equal(await page.locator('[aria-label="Go back to step 2"]').count(), 1);
    const code = page.locator("#totp-code");
    await code.fill("000000");
    await page.getByRole("button", { name: "Verify" }).click();
    await page.getByRole("button", { name: "Verifying…" }).waitFor();
    await page.getByText("Incorrect code. Please try again.").waitFor();
    await shot(page, "two-factor-failed-light");
    await code.fill("123456");
    await page.getByRole("button", { name: "Verify" }).click();
    await page.getByText("Save your recovery codes").waitFor();
    assert.equal(await page.getByText("Incorrect code. Please try again.").count(), 0);
    assert.deepEqual(await page.locator('[data-testid="recovery-codes"] li').allTextContents(), [
      "7f3a-91c2",
      "0b6e-44d8",
      "c1d9-2a7f",
      "e85b-3f10",
    ]);
    assert.deepEqual(
      (await callsOf(page, "totp_confirm")).map((c) => c.args),
      [{ code: "000000" }, { code: "123456" }],
    );
    await shot(page, "two-factor-codes-light");
    await page.getByRole("button", { name: "Done" }).click();
    await stageOf(page, "app");
    assert.equal((await callsOf(page, "totp_enroll")).length, 1);
    await context.close();
  });

  it("an unauthorized probe refreshes the session and tries exactly once more", async () => {
    const unauthorized = { error: { code: "unauthorized", message: "Authentication required" } };
    const { page, context } = await openPage(env, {
      ...signedIn,
      box_current: [{ value: BOX }],
      totp_enroll: [unauthorized, unauthorized, unauthorized],
    });
    await stageOf(page, "app");
    await page.waitForTimeout(300);
    assert.equal((await callsOf(page, "totp_enroll")).length, 2);
    assert.equal((await callsOf(page, "auth_ensure_fresh")).length, 2); // start-up + one refresh
    await context.close();
  });

  it("an unauthorized probe followed by an enrolment shows the set-up step", async () => {
    const { page, context } = await openPage(env, {
      ...signedIn,
      box_current: [{ value: BOX }],
      totp_enroll: [{ error: { code: "unauthorized", message: "x" } }, { value: { secret: "S" } }],
    });
    await stageOf(page, "twoFactorSetup");
    assert.equal((await callsOf(page, "totp_enroll")).length, 2);
    await context.close();
  });

  it("clicking step 1 on the two-factor step signs out, clears the box and shows the connection", async () => {
    const { page, context } = await openPage(env, {
      ...signedIn,
      box_current: [{ value: BOX }],
      totp_enroll: [{ value: { secret: "S" } }],
      auth_logout: [{ value: null }],
      box_clear: [{ value: null }],
    });
    await stageOf(page, "twoFactorSetup");
    await page.locator('[aria-label="Go back to step 1"]').click();
    await stageOf(page, "connectBox");
    assert.equal((await callsOf(page, "auth_logout")).length, 1);
    assert.equal((await callsOf(page, "box_clear")).length, 1);
    await context.close();
  });

  it("a forced password change wins over the two-factor probe", async () => {
    const { page, context } = await openPage(env, {
      auth_ensure_fresh: [{ value: { ...GRANT, must_set_password: true } }],
      box_current: [{ value: BOX }],
      totp_enroll: [{ value: { secret: "S" } }],
    });
    await stageOf(page, "forcedPasswordChange");
    await page.waitForTimeout(200);
    assert.equal((await callsOf(page, "totp_enroll")).length, 0);
    await context.close();
  });
});

describe("page start", () => {
  it("new-chat navigates to /chat, and does nothing on /chat", async () => {
    const table = { ...signedIn, ...noEnrolment, box_current: [{ value: BOX }] };
    const { page, context } = await openPage(env, table, { path: "/dashboard" });
    await stageOf(page, "app");
    assert.match(page.url(), /\/dashboard$/);
    await page.evaluate(() => window.__fakeEmit("new-chat"));
    await page.waitForURL(/\/chat$/);
    await page.evaluate(() => (window.__marker = 1));
    await page.evaluate(() => window.__fakeEmit("new-chat"));
    await page.waitForTimeout(100);
    assert.match(page.url(), /\/chat$/);
    assert.equal(await page.evaluate(() => window.__marker), 1, "no reload");
    const listens = await callsOf(page, "plugin:event|listen");
    assert.ok(listens.some((c) => c.args.event === "new-chat"));
    await context.close();
  });

  it("opening index.html lands on /chat, and on the test page with e2e=1", async () => {
    const table = { ...signedIn, ...noEnrolment, box_current: [{ value: BOX }] };
    const { page, context } = await openPage(env, table, { path: "/index.html" });
    await stageOf(page, "app");
    await page.waitForURL(/\/chat$/);
    await page.goto(env.base + "/index.html?e2e=1");
    await page.locator("#e2e-call").waitFor();
    await context.close();
  });

  it("check-for-updates from the menu checks and reports with a toast on any stage", async () => {
    const { page, context } = await openPage(env, {
      ...signedOut,
      box_current: [{ value: BOX }],
      // the background check at start, then the menu's two
      "plugin:updater|check": [{ value: null }, { value: null }, { error: "update server unreachable" }],
    });
    await stageOf(page, "signIn");
    await page.waitForFunction(() =>
      window.__fakeCalls.some((m) => m.cmd === "plugin:event|listen" && m.args.event === "check-for-updates"),
    );
    await page.evaluate(() => window.__fakeEmit("check-for-updates"));
    await page.getByText("Orvik is up to date").waitFor();
    await page.evaluate(() => window.__fakeEmit("check-for-updates"));
    await page.getByText("update server unreachable").waitFor();
    assert.equal((await callsOf(page, "plugin:updater|check")).length, 3);
    await context.close();
  });

  for (const scheme of ["light", "dark"]) {
    it(`a toast on the first screen takes the page's theme (${scheme})`, async () => {
      const { page, context, errors } = await openPage(
        env,
        { ...signedOut, box_current: [{ value: null }], "plugin:updater|check": [{ value: null }] },
        { colorScheme: scheme },
      );
      await stageOf(page, "connectBox");
      await page.waitForFunction(() =>
        window.__fakeCalls.some((m) => m.cmd === "plugin:event|listen" && m.args.event === "check-for-updates"),
      );
      await page.evaluate(() => window.__fakeEmit("check-for-updates"));
      const toast = page.locator("[data-sonner-toast]").filter({ hasText: "Orvik is up to date" });
      await toast.waitFor();
      await page.waitForFunction(() => document.fonts.status === "loaded");
      await page.waitForTimeout(500); // the toast's entry animation
      await shot(page, `first-screen-toast-${scheme}`);
      assert.equal(await page.locator("[data-sonner-toaster]").getAttribute("data-sonner-theme"), scheme);
      // The toast's background is the page's popover colour, not white on the dark page.
      const colours = await toast.evaluate((e) => {
        const probe = document.createElement("div");
        probe.style.background = "hsl(var(--popover))";
        document.body.append(probe);
        const popover = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return { toast: getComputedStyle(e).backgroundColor, popover };
      });
      assert.equal(colours.toast, colours.popover);
      assert.equal(colours.toast === "rgb(255, 255, 255)", scheme === "light");
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("in dark mode the first paint is dark before any module runs", async () => {
    const context = await env.browser.newContext({ colorScheme: "dark" });
    const page = await context.newPage();
    await page.route(/\/assets\/.*\.js$/, (route) => route.abort());
    await page.goto(env.base + "/");
    assert.equal(await page.evaluate(() => document.documentElement.className), "dark");
    await context.close();
    const light = await env.browser.newContext({ colorScheme: "light" });
    const p2 = await light.newPage();
    await p2.route(/\/assets\/.*\.js$/, (route) => route.abort());
    await p2.goto(env.base + "/");
    assert.equal(await p2.evaluate(() => document.documentElement.className), "");
    await light.close();
  });

  it("a broken stored theme falls back to the system theme", async () => {
    const table = { ...signedOut, box_current: [{ value: BOX }] };
    const { page, context, errors } = await openPage(env, table, { colorScheme: "dark" });
    await page.evaluate(() => localStorage.setItem("theme", '{"not a theme'));
    await page.reload();
    await stageOf(page, "signIn");
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
    assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "system");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("exposes the test hook and the /__e2e page only with e2e=1", async () => {
    const table = { ...signedOut, box_current: [{ value: BOX }] };
    const { page, context } = await openPage(env, table, { path: "/__e2e?e2e=1" });
    await page.locator("#e2e-call").click();
    await page.waitForFunction(() => document.getElementById("e2e-result")?.textContent !== "");
    assert.deepEqual(JSON.parse(await page.locator("#e2e-result").textContent()), {
      name: "Home box",
      host: "box.local",
      port: 443,
      scheme: "https",
      pinned: true,
      lan_host: null,
      public_host: null,
    });
    assert.equal(await page.evaluate(() => typeof window.__orvikTest?.invokeCommand), "function");
    await page.goto(env.base + "/__e2e");
    await stageOf(page, "signIn");
    assert.equal(await page.locator("#e2e-call").count(), 0);
    assert.equal(await page.evaluate(() => typeof window.__orvikTest), "undefined");
    await context.close();
  });
});
