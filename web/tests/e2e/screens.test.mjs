// The box connection and sign-in screens in Chromium with the fake bridge.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { BOX, GRANT, callsOf, openInContext, openPage, pageEnvironment, shot } from "./harness.mjs";

const env = pageEnvironment();

const signedOut = { auth_ensure_fresh: [{ value: null }], auth_is_locked: [{ value: false }] };
const noBox = { ...signedOut, box_current: [{ value: null }], box_recents: [{ value: [] }], box_probe_recents: [{ value: [] }] };
const withBox = { ...signedOut, box_current: [{ value: BOX }] };
const noEnrolment = { totp_enroll: [{ error: { code: "bad_request", message: "Two-factor is already on" } }] };
const CERT = { sha256_hex: "ab01".repeat(16), subject: "dizad-ado.local", not_after: "Jan  5 09:03:07 2027 +00:00" };
const SESSION = { kind: "session", ...GRANT };
const MFA = { kind: "mfa_required", pre_auth_token: "pre", expires_in: 300 };
const RECENTS = [
  { name: "Studio", host: "studio.local", port: 443, scheme: "https", pinned: true, lan_host: "studio.local", public_host: null },
  { name: null, host: "10.0.0.9", port: 3000, scheme: "http", pinned: false, lan_host: null, public_host: null },
];
const SCHEMES = ["light", "dark"];

async function ready(page, selector) {
  await page.locator(selector).first().waitFor({ state: "visible" });
  await page.waitForFunction(() => document.fonts.status === "loaded");
}

/** Opens the page in both colour schemes, runs `steps` and takes its pictures with the scheme in the name. */
async function inBothSchemes(table, steps, options = {}) {
  for (const colorScheme of SCHEMES) {
    const { page, context, errors } = await openPage(env, table, { colorScheme, ...options });
    await steps(page, (name) => shot(page, `${name}-${colorScheme}`));
    assert.deepEqual(errors, []);
    await context.close();
  }
}

/** The fingerprint's "HH" pairs whose two characters stand on different lines. */
function pairsSplitAcrossLines(locator) {
  return locator.evaluate((el) => {
    const chars = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        chars.push({ ch: node.data[i], top: Math.round(range.getBoundingClientRect().top) });
      }
    }
    const split = [];
    for (let i = 0; i + 1 < chars.length; i += 3)
      if (chars[i].top !== chars[i + 1].top) split.push(chars[i].ch + chars[i + 1].ch);
    return split;
  });
}

describe("box connection", () => {
  it("a discovered box leads to its certificate and the trust view", async () => {
    await inBothSchemes(
      {
        ...noBox,
        mdns_browse: [{ value: [{ name: null, host: "h", port: 8443, public_host: null }] }],
        box_fetch_cert: [{ value: CERT }],
      },
      async (page, snap) => {
        await ready(page, '[data-view="main"]');
        const row = page.getByRole("button", { name: /Dizad Ado\s*h:8443/ });
        await row.waitFor();
        assert.equal(await row.getAttribute("aria-pressed"), "true", "the only result is selected");
        await snap("connect-scanned");
        await page.getByRole("button", { name: "Connect", exact: true }).click();
        await page.getByText("Trust this Dizad Ado?").waitFor();
        const calls = await callsOf(page, "box_fetch_cert");
        assert.deepEqual(calls.map((c) => c.args), [{ host: "h", port: 8443 }]);
        assert.match(await page.getByTestId("fingerprint").textContent(), /^AB:01:AB:01:/);
        const expiry = await page.getByTestId("certificate-expiry").textContent();
        assert.match(expiry, /2027/);
        assert.doesNotMatch(expiry, /\+00:00|09:03/, "the expiry reads as a date");
        for (const width of [1280, 900, 420]) {
          await page.setViewportSize({ width, height: 800 });
          assert.deepEqual(await pairsSplitAcrossLines(page.getByTestId("fingerprint")), [], `at ${width} px`);
        }
        await page.setViewportSize({ width: 1280, height: 800 });
        await snap("connect-trust");
      },
    );
  });

  it("a changed certificate is reported in the box's words", async () => {
    const mismatch = "Certificate fingerprint mismatch. The provided hash does not match the server's certificate.";
    const { page, context } = await openPage(env, {
      ...noBox,
      mdns_browse: [{ value: [{ name: "Den", host: "h", port: 8443, public_host: null }] }],
      box_fetch_cert: [{ value: CERT }],
      box_enrol: [{ error: { code: "bad_request", message: mismatch } }],
    });
    await ready(page, '[data-view="main"]');
    await page.getByRole("button", { name: /Den/ }).waitFor();
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByRole("button", { name: "Trust & connect" }).click();
    await page.getByText(mismatch).waitFor();
    assert.equal(await page.locator('[data-view="trust"]').count(), 1);
    await context.close();
  });

  it("an http:// address is added as a plain box at port 3000, without a trust view", async () => {
    const plain = { name: null, host: "10.0.0.5", port: 3000, scheme: "http", pinned: false, lan_host: null, public_host: null };
    const { page, context } = await openPage(env, {
      ...noBox,
      mdns_browse: [{ value: [] }],
      box_manual_add: [{ value: plain }],
      box_current: [{ value: null }, { value: plain }],
    });
    await ready(page, '[data-view="main"]');
    await page.getByRole("button", { name: "Enter address manually" }).click();
    await page.locator("#box-address").fill("http://10.0.0.5");
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await ready(page, '[data-stage="signIn"]');
    const calls = await callsOf(page, "box_manual_add");
    assert.deepEqual(calls.map((c) => c.args), [
      { host: "10.0.0.5", port: 3000, publicHost: null, name: null, scheme: "http" },
    ]);
    assert.equal((await callsOf(page, "box_fetch_cert")).length, 0);
    await context.close();
  });

  it("an error of the address form is scrolled into view at 1280 × 720 with two recent boxes", async () => {
    await inBothSchemes(
      {
        ...noBox,
        box_recents: [{ value: RECENTS }],
        box_probe_recents: [{ value: [{ host: "10.0.0.9", port: 3000, reachable: false }] }],
        mdns_browse: [{ value: [] }],
        box_fetch_cert: [{ error: { code: "network_error", message: "Could not reach box.example.com:8443" } }],
      },
      async (page, snap) => {
        await ready(page, '[data-view="main"]');
        await page.getByText("Cannot reach this Dizad Ado").waitFor();
        await page.getByRole("button", { name: "Enter address manually" }).click();
        await page.locator("#box-address").fill("box.example.com:8443");
        await page.getByRole("button", { name: "Connect", exact: true }).click();
        const error = page.getByRole("alert");
        await error.waitFor();
        await page.waitForFunction(() => {
          const r = document.querySelector('[role="alert"]').getBoundingClientRect();
          return r.top >= 0 && r.bottom <= window.innerHeight;
        }, null, { timeout: 5000 });
        await snap("connect-error");
      },
      { viewport: { width: 1280, height: 720 } },
    );
  });

  it("shows the main view with results, recents and the address form", async () => {
    await inBothSchemes(
      {
        ...noBox,
        box_recents: [{ value: RECENTS }],
        box_probe_recents: [{ value: [{ host: "10.0.0.9", port: 3000, reachable: false }] }],
        mdns_browse: [
          {
            value: [1, 2, 3, 4, 5].map((i) => ({ name: i === 1 ? null : `Box ${i}`, host: `b${i}.local`, port: 443, public_host: i === 2 ? "box2.example.com" : null })),
          },
        ],
      },
      async (page, snap) => {
        await ready(page, '[data-view="main"]');
        await page.getByText("More networks (2)").waitFor();
        await page.getByText("Cannot reach this Dizad Ado").waitFor();
        await page.getByRole("button", { name: "Enter address manually" }).click();
        await snap("connect-main");
      },
      { viewport: { width: 1280, height: 1000 } },
    );
  });
});

describe("sign-in", () => {
  it("an address signed in through the directory shows the box's label", async () => {
    const { page, context } = await openPage(env, {
      ...withBox,
      auth_identify: [{ value: { next: "provider", label: "Contoso ID" } }],
    });
    await ready(page, '[data-screen="password"]');
    await page.locator("#email").fill("ann@contoso.com");
    await page.getByRole("button", { name: "Continue with Contoso ID" }).waitFor();
    assert.equal(await page.locator("#password").count(), 0);
    assert.equal(await page.locator("#remember-account").count(), 0);
    await context.close();
  });

  it("rate_limited shows the countdown", async () => {
    // The page's clock is the test's: stopped before the answer, it moves only when told.
    const context = await env.browser.newContext();
    await context.clock.install();
    const { page } = await openInContext(env, context, {
      ...withBox,
      auth_identify: [{ value: { next: "password" } }],
      auth_password_login: [{ error: { code: "rate_limited", message: "Rate limit exceeded. Please try again later." } }],
    });
    await ready(page, '[data-screen="password"]');
    await page.locator("#email").fill("ann@example.com");
    await page.locator("#password").fill("wrong");
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.clock.runFor(10); // the bridge's answer
    await page.getByText("Too many attempts. You can try again shortly.").waitFor();
    // The clock stands still between the steps: each text waited for is the only one it can show.
    const button = (text) => page.locator('button[type="submit"]', { hasText: new RegExp(`^${text}$`) });
    await button("Try again in 60s").waitFor();
    assert.equal(await button("Try again in 60s").isDisabled(), true);
    // One tick a second, each set after the last one's text is drawn.
    for (let left = 59; left > 0; left--) {
      await page.clock.runFor(1000);
      await button(`Try again in ${left}s`).waitFor();
    }
    await page.clock.runFor(1000);
    await button("Sign in").waitFor();
    assert.equal(await button("Sign in").isDisabled(), false);
    await context.close();
  });

  it("six remembered sign-ins keep the five newest", async () => {
    const context = await env.browser.newContext();
    const emails = [1, 2, 3, 4, 5, 6].map((i) => `user${i}@example.com`);
    for (const email of emails) {
      const { page } = await openInContext(env, context, {
        ...withBox,
        ...noEnrolment,
        auth_identify: [{ value: { next: "password" } }],
        auth_password_login: [{ value: SESSION }],
      });
      await ready(page, '[data-screen="password"]');
      await page.locator("#email").fill(email.toUpperCase());
      await page.locator("#password").fill("pw");
      await page.locator("#remember-account").check();
      await page.getByRole("button", { name: "Sign in", exact: true }).click();
      await ready(page, '[data-stage="app"]');
      await page.close();
    }
    const { page } = await openInContext(env, context, withBox);
    await ready(page, '[data-testid="remembered-accounts"]');
    const shown = await page.locator('[data-testid="remembered-accounts"] li').allTextContents();
    assert.deepEqual(shown, emails.slice(1).reverse());
    await context.close();
  });

  it("pictures: the password screen with remembered accounts and a locked session", async () => {
    const remembered = { "box.local:443": [{ email: "ann@example.com", lastUsedAt: 2 }, { email: "bob@example.com", lastUsedAt: 1 }] };
    await inBothSchemes(
      {
        ...withBox,
        auth_is_locked: [{ value: true }],
        auth_capabilities: [{ value: { password: true, otp: true, totp: true, password_min_length: 8 } }],
        auth_identify: [{ value: { next: "password" } }],
      },
      async (page, snap) => {
        await page.evaluate((v) => localStorage.setItem("orvik.rememberedAccounts.v1", JSON.stringify(v)), remembered);
        await page.reload();
        await ready(page, '[data-screen="password"]');
        await page.getByRole("button", { name: "Sign in with Touch ID" }).waitFor();
        await page.getByRole("button", { name: "ann@example.com", exact: true }).click();
        await page.locator("#password").waitFor();
        await snap("sign-in-locked");
      },
    );
  });

  it("pictures: code request, code entry, two-factor", async () => {
    await inBothSchemes(
      {
        ...withBox,
        auth_capabilities: [{ value: { password: true, otp: true, totp: true, password_min_length: 8 } }],
        auth_request_otp: [{ value: null }],
        auth_verify_otp: [{ value: MFA }],
      },
      async (page, snap) => {
        await ready(page, '[data-screen="password"]');
        await page.getByRole("button", { name: "Sign in with a code instead" }).click();
        await page.locator("#email").fill("ann@example.com");
        await snap("sign-in-code-request");
        await page.getByRole("button", { name: "Send code" }).click();
        await ready(page, '[data-screen="code-entry"]');
        await page.locator("#code").fill("12345");
        await snap("sign-in-code-entry");
        await page.locator("#code").fill("123456");
        await page.getByRole("button", { name: "Verify & sign in" }).click();
        await ready(page, '[data-screen="two-factor"]');
        await page.locator("#totp-code").fill("abc123");
        assert.equal(await page.locator("#totp-code").inputValue(), "123");
        await snap("sign-in-two-factor");
      },
    );
  });

  it("pictures: enrolment and the forced password change", async () => {
    await inBothSchemes(
      {
        ...withBox,
        auth_enrolment_peek: [{ value: { email: "new@example.com", expires_at: "2030-01-01T12:00:00Z" } }],
      },
      async (page, snap) => {
        await ready(page, '[data-screen="password"]');
        await page.getByRole("button", { name: "Have an enrolment code?" }).click();
        await page.locator("#enrol-code").fill("WELCOME-2468");
        await snap("enrolment-code");
        await page.getByRole("button", { name: "Continue" }).click();
        await ready(page, '[data-screen="enrolment-password"]');
        await page.locator("#new-password").fill("Harbour7light");
        await page.locator("#confirm-password").fill("Harbour7");
        await snap("enrolment-password");
      },
    );
    await inBothSchemes(
      {
        auth_ensure_fresh: [{ value: { ...GRANT, must_set_password: true } }],
        box_current: [{ value: BOX }],
      },
      async (page, snap) => {
        await ready(page, '[data-stage="forcedPasswordChange"]');
        await page.locator("#current-password").fill("temporary");
        await page.locator("#new-password").fill("short");
        await page.locator("#confirm-password").fill("short");
        await snap("forced-password-change");
      },
    );
  });
});

describe("box settings", () => {
  it("pictures: the settings page with a trusted box, results and recents", async () => {
    const current = { ...RECENTS[0], lan_host: "studio.local", public_host: "studio.example.com" };
    await inBothSchemes(
      {
        auth_ensure_fresh: [{ value: GRANT }],
        ...noEnrolment,
        box_current: [{ value: current }],
        box_recents: [{ value: RECENTS }],
        mdns_browse: [{ value: [{ name: "Garage", host: "garage.local", port: 8443, public_host: null }] }],
      },
      async (page, snap) => {
        await ready(page, '[data-page="Box settings"]');
        await page.getByText("Garage").first().waitFor();
        await page.getByText("LAN · Public").first().waitFor();
        await snap("box-settings");
      },
      { path: "/settings/box" },
    );
  });

  it("in the smallest window the status row still shows the box's address beside its badges", async () => {
    const current = { ...RECENTS[0], host: "127.0.0.1", port: 34797, lan_host: "127.0.0.1", public_host: null };
    const { page, context, errors } = await openPage(
      env,
      {
        auth_ensure_fresh: [{ value: GRANT }],
        ...noEnrolment,
        box_current: [{ value: current }],
        box_recents: [{ value: RECENTS }],
        mdns_browse: [{ value: [] }],
      },
      { path: "/settings/box", viewport: { width: 420, height: 640 } },
    );
    await ready(page, '[data-testid="box-status"]');
    const label = page.getByTestId("box-status").getByText("127.0.0.1:34797", { exact: true });
    const { width, content } = await label.evaluate((e) => ({ width: e.clientWidth, content: e.scrollWidth }));
    assert.ok(width > 0 && content <= width, `the address is cut to ${width} of ${content} px`);
    await shot(page, "box-settings-narrow-light");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
