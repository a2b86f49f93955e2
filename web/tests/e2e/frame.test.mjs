// The application frame in Chromium with the fake bridge: layout, sidebar, settings tabs, the
// update pill and dialog, the out-of-date page; each screen photographed in light and dark.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { threadRecord as thread } from "../chat-records.mjs";
import { BOX, GRANT, callsOf, openInContext, openPage, pageEnvironment, shot } from "./harness.mjs";

const env = pageEnvironment();

const THREADS = {
  data: [thread("t1", "Quarterly report outline"), thread("t2", "Trip to Lisbon"), thread("t3", "Regex for log lines"), thread("t4", null)],
  next_cursor: null,
};
const UPDATE = {
  version: "0.6.0",
  currentVersion: "0.5.0",
  date: "2025-02-01T10:00:00Z",
  body: "- Faster start-up\n- Search in recent chats\n- Fixes to the settings dialog",
  rawJson: {},
};

const signedIn = {
  auth_ensure_fresh: [{ value: GRANT }],
  totp_enroll: [{ error: { code: "bad_request", message: "Two-factor is already on" } }],
  box_current: [{ value: { ...BOX, name: "Studio box", host: "192.168.1.40", port: 3000, scheme: "http", pinned: false } }],
  "plugin:app|version": [{ value: "0.5.0" }],
  chat_list_threads: [{ value: THREADS }],
};

async function ready(page) {
  await page.locator('[data-stage="app"]').first().waitFor({ state: "visible" });
  await page.waitForFunction(() => document.fonts.status === "loaded");
  await page.waitForTimeout(350);
}

describe("application frame", () => {
  for (const scheme of ["light", "dark"]) {
    it(`the frame with the sidebar locked open and recent chats (${scheme})`, async () => {
      const { page, context, errors } = await openPage(env, signedIn, { colorScheme: scheme, path: "/files" });
      await page.evaluate(() => localStorage.setItem("orvik.sidebarLocked", "true"));
      await page.reload();
      await ready(page);
      assert.equal(await page.locator("[data-thread]").count(), 4);
      assert.equal(await page.locator('[data-connection-pill="connected"]').count(), 1);
      if (scheme === "dark") {
        const weight = await page.locator('[data-nav-item="/files"]').evaluate((a) => getComputedStyle(a).fontWeight);
        assert.ok(Number(weight) >= 600, `the active item's weight is ${weight}`);
      }
      await shot(page, `frame-${scheme}`);
      assert.deepEqual(errors, []);
      await context.close();
    });

    it(`the settings tabs (${scheme})`, async () => {
      const { page, context, errors } = await openPage(env, signedIn, { colorScheme: scheme, path: "/chat" });
      await ready(page);
      await page.locator("[data-connection-pill]").click();
      await page.locator("[data-settings-dialog]").waitFor();
      await page.getByText("Not encrypted (HTTP)").waitFor();
      await page.waitForTimeout(300);
      await shot(page, `settings-connection-${scheme}`);
      for (const tab of ["account", "appearance", "about"]) {
        await page.locator(`[data-settings-tab="${tab}"]`).click();
        await page.waitForTimeout(250);
        await shot(page, `settings-${tab}-${scheme}`);
      }
      assert.deepEqual(errors, []);
      await context.close();
    });

    it(`the update pill and its dialog (${scheme})`, async () => {
      const { page, context, errors } = await openPage(
        env,
        { ...signedIn, "plugin:updater|check": [{ value: UPDATE }] },
        { colorScheme: scheme, path: "/dashboard" },
      );
      await page.evaluate(() => localStorage.setItem("orvik.update.autoInstall", "false"));
      await page.reload();
      await ready(page);
      await page.locator("[data-update-pill]").hover();
      await page.waitForTimeout(300);
      await shot(page, `update-pill-${scheme}`);
      await page.locator("[data-update-pill]").click();
      await page.locator("[data-update-dialog]").waitFor();
      await page.waitForTimeout(300);
      await shot(page, `update-dialog-${scheme}`);
      assert.deepEqual(errors, []);
      await context.close();
    });

    it(`the out-of-date page (${scheme})`, async () => {
      const { page, context, errors } = await openPage(
        env,
        {
          ...signedIn,
          box_meta_version: [{ value: { backend_version: "2.4.1", os_version: null, min_app_version: "9.0.0", enforcement: "block" } }],
          "plugin:updater|check": [{ value: null }],
        },
        { colorScheme: scheme },
      );
      await page.locator('[data-stage="outOfDate"]').waitFor();
      await page.getByText("No update is available yet").waitFor();
      await page.waitForFunction(() => document.fonts.status === "loaded");
      if (scheme === "dark") {
        // On the light fill of a primary button the label is set in the heavier face.
        const weight = await page.getByRole("button", { name: "Check for updates" }).evaluate((b) => getComputedStyle(b).fontWeight);
        assert.ok(Number(weight) >= 600, `the label's weight is ${weight}`);
      }
      await shot(page, `out-of-date-${scheme}`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("with the box's warning about an old app the strip sits above the frame, which still fits the window", async () => {
    const { page, context, errors } = await openPage(
      env,
      {
        ...signedIn,
        box_meta_version: [{ value: { backend_version: "2.4.1", os_version: null, min_app_version: "9.0.0", enforcement: "warn" } }],
      },
      { path: "/chat" },
    );
    await ready(page);
    await page.getByText("Some features may not work correctly until you update.").waitFor();
    const fit = await page.evaluate(() => ({
      page: document.documentElement.scrollHeight,
      window: window.innerHeight,
      account: document.querySelector('[title="Account"]').getBoundingClientRect().bottom,
    }));
    assert.ok(fit.page <= fit.window, `the page is ${fit.page} px high in a window of ${fit.window}`);
    assert.ok(fit.account <= fit.window, `the account button ends at ${fit.account} px`);
    await shot(page, "frame-version-warning-light");
    assert.deepEqual(errors, []);
    await context.close();
  });

  for (const [scheme, width] of [["light", 1280], ["dark", 420]]) {
    it(`a box that answers with another certificate: the banner says so and leads to Box settings (${scheme}, ${width} px)`, async () => {
      const { page, context, errors } = await openPage(
        env,
        {
          ...signedIn,
          box_meta_version: [
            { value: { backend_version: "2.4.1", os_version: null, min_app_version: null, enforcement: "none" } },
            { error: { code: "network_error", message: "Request failed: invalid peer certificate: pinned cert mismatch" } },
          ],
        },
        { colorScheme: scheme, viewport: { width, height: 640 }, path: "/chat" },
      );
      await page.evaluate(() => localStorage.setItem("orvik.reachabilityIntervalMs", "200"));
      await page.reload();
      await ready(page);
      const banner = page.locator('[data-connection-lost="certificate"]');
      await banner.waitFor();
      assert.match(await banner.innerText(), /The certificate of 192\.168\.1\.40 has changed - trust it again in Box settings to reconnect/);
      const box = await banner.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return { x: r.x, width: r.width };
      });
      assert.ok(box.x >= 0 && box.x + box.width <= width, `the banner spans ${box.x}..${box.x + box.width}`);
      await shot(page, `frame-certificate-changed-${scheme}`);
      await banner.getByRole("button", { name: "Box settings" }).click();
      await page.waitForFunction(() => location.pathname === "/settings/box");
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("a narrow window shows the menu button; the menu opens the sidebar panel", async () => {
    const { page, context } = await openPage(env, signedIn, { viewport: { width: 800, height: 640 }, path: "/chat" });
    await ready(page);
    assert.equal(await page.locator("[data-sidebar]:visible").count(), 0);
    await page.getByRole("button", { name: "Open menu" }).click();
    await page.locator("[data-mobile-menu] [data-sidebar]").waitFor();
    await page.waitForTimeout(200);
    await shot(page, "frame-narrow-menu-light");
    await page.getByTitle("Close sidebar").click();
    assert.equal(await page.locator("[data-mobile-menu]").count(), 0);
    await context.close();
  });

  for (const scheme of ["light", "dark"]) {
    it(`the change-password form in the settings dialog is in view, and what is below shows it is there (${scheme})`, async () => {
      const { page, context, errors } = await openPage(env, signedIn, { colorScheme: scheme, path: "/chat" });
      await ready(page);
      await page.getByTitle("Account").click();
      await page.locator("[data-settings-dialog]").waitFor();
      await page.getByRole("button", { name: "Change", exact: true }).click();
      await page.locator("#sec-current").waitFor();
      await page.waitForTimeout(300);
      const view = () =>
        page.locator("[data-settings-pane]").evaluate((pane) => {
          const box = pane.getBoundingClientRect();
          const inside = (el) => {
            const r = el.getBoundingClientRect();
            return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
          };
          const submit = [...pane.querySelectorAll("button")].find((b) => b.textContent.trim() === "Change password");
          return {
            atEnd: pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 1,
            current: inside(document.getElementById("sec-current")),
            submit: !!submit && inside(submit),
            more: !!document.querySelector("[data-settings-more]"),
          };
        });
      const opened = await view();
      assert.equal(opened.current, true, "the first field is in view");
      // The submit is in view too, or the pane says there is more below.
      assert.ok(opened.submit || opened.more, JSON.stringify(opened));
      assert.equal(opened.more, !opened.atEnd, "more is announced while the pane is not at its end");
      await shot(page, `settings-change-password-${scheme}`);
      await page.locator("[data-settings-pane]").evaluate((pane) => pane.scrollTo(0, pane.scrollHeight));
      await page.waitForTimeout(200);
      const end = await view();
      assert.deepEqual([end.submit, end.more], [true, false], JSON.stringify(end));
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("the smallest window (420 × 640): every settings tab fits the dialog", async () => {
    const { page, context, errors } = await openPage(env, signedIn, { viewport: { width: 420, height: 640 }, path: "/chat" });
    await ready(page);
    await page.locator("[data-connection-pill]").click();
    await page.locator("[data-settings-dialog]").waitFor();
    for (const tab of ["account", "appearance", "connection", "about"]) {
      await page.locator(`[data-settings-tab="${tab}"]`).click();
      await page.waitForTimeout(250);
      // Nothing of the tab reaches past the dialog's right edge (where the dialog would cut it off).
      const cut = await page.locator('[data-settings-dialog] [role="tabpanel"][data-state="active"]').evaluate((panel) => {
        const edge = panel.closest("[data-settings-dialog]").getBoundingClientRect().right;
        return [panel, ...panel.querySelectorAll("*")]
          .filter((e) => e.getBoundingClientRect().right > edge + 0.5)
          .map((e) => e.textContent.trim().slice(0, 30) || e.tagName);
      });
      assert.deepEqual(cut, [], `the ${tab} tab is cut off`);
    }
    await page.locator('[data-settings-tab="account"]').click();
    await page.waitForTimeout(250);
    await shot(page, "settings-account-narrow-light");
    assert.deepEqual(errors, []);
    await context.close();
  });

  // The dialog, its title and its close button lie inside the window; with the password form
  // open and the pane scrolled to its end, the form's buttons are whole inside the pane.
  for (const viewport of [
    { width: 1280, height: 480 },
    { width: 720, height: 400 },
    { width: 420, height: 420 },
    { width: 420, height: 640 },
  ]) {
    it(`a window of ${viewport.width} × ${viewport.height}: the settings dialog fits it and scrolls inside`, async () => {
      const { page, context, errors } = await openPage(env, signedIn, { viewport, path: "/chat" });
      await ready(page);
      await page.locator("[data-connection-pill]").click();
      await page.locator("[data-settings-dialog]").waitFor();
      await page.locator('[data-settings-tab="account"]').click();
      await page.waitForTimeout(300);
      const where = () =>
        page.evaluate(() => {
          const within = (el, box) => {
            const r = el.getBoundingClientRect();
            return r.width > 0 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5 && r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
          };
          const win = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
          const dialog = document.querySelector("[data-settings-dialog]");
          const pane = document.querySelector("[data-settings-pane]").getBoundingClientRect();
          const buttons = [...document.querySelectorAll("[data-settings-pane] [data-testid=password-card] button")];
          return {
            dialog: within(dialog, win),
            title: within(dialog.querySelector("h2"), win),
            close: within(dialog.querySelector('[data-slot="dialog-close"]'), win),
            buttons: buttons.map((b) => `${b.textContent.trim()}:${within(b, pane) && within(b, win)}`),
          };
        });
      const opened = await where();
      assert.deepEqual([opened.dialog, opened.title, opened.close], [true, true, true], JSON.stringify(opened));
      await page.getByRole("button", { name: "Change", exact: true }).click();
      await page.locator("#sec-current").waitFor();
      await page.waitForTimeout(300);
      const form = await where();
      assert.deepEqual([form.dialog, form.title, form.close], [true, true, true], JSON.stringify(form));
      await shot(page, `settings-password-form-${viewport.width}x${viewport.height}`);
      await page.locator("[data-settings-pane]").evaluate((pane) => pane.scrollTo(0, pane.scrollHeight));
      await page.waitForTimeout(200);
      const end = await where();
      assert.deepEqual(end.buttons.slice(-2), ["Change password:true", "Cancel:true"], JSON.stringify(end));
      assert.deepEqual([end.title, end.close], [true, true], JSON.stringify(end));
      await shot(page, `settings-password-form-end-${viewport.width}x${viewport.height}`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("a chat picked in the narrow-screen menu closes the menu", async () => {
    const { page, context, errors } = await openPage(
      env,
      { ...signedIn, chat_list_messages: [{ value: { data: [], next_cursor: null } }] },
      { viewport: { width: 420, height: 640 }, path: "/files" },
    );
    await ready(page);
    await page.getByRole("button", { name: "Open menu" }).click();
    await page.locator('[data-mobile-menu] [data-thread="t2"]').click();
    await page.locator("[data-mobile-menu]").waitFor({ state: "detached" });
    assert.deepEqual((await callsOf(page, "chat_list_messages")).map((c) => c.args.threadId), ["t2"]);
    assert.equal(new URL(page.url()).pathname, "/chat");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("the search in recent chats asks the box once, with q", async () => {
    // The page's clock is the test's: it stands still while the word is typed, however slowly
    // the keys arrive, and then passes the search's delay at once.
    const context = await env.browser.newContext({ viewport: { width: 1280, height: 720 } });
    await context.clock.install();
    const { page } = await openInContext(env, context, signedIn, { path: "/chat" });
    await page.evaluate(() => localStorage.setItem("orvik.sidebarLocked", "true"));
    await page.reload();
    await ready(page);
    await page.getByTitle("Search chats").click();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.getByPlaceholder("Search chats…").pressSequentially("lisbon");
    await page.clock.runFor(2000);
    await page.waitForFunction(() => window.__fakeCalls.filter((m) => m.cmd === "chat_list_threads").length >= 2);
    const calls = (await callsOf(page, "chat_list_threads")).map((c) => c.args);
    assert.deepEqual(calls, [{ limit: 50 }, { q: "lisbon", limit: 50 }]);
    await context.close();
  });
});
