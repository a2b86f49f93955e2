import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { openPage, pageEnvironment, shot } from "./harness.mjs";

const env = pageEnvironment();

describe("interface kit", () => {
  for (const scheme of ["light", "dark"]) {
    it(`renders every component (${scheme})`, async () => {
      const { page, context, errors } = await openPage(env, {}, {
        path: "/__e2e/kit?e2e=1",
        colorScheme: scheme,
        viewport: { width: 1280, height: 900 },
      });
      await page.getByTestId("kit").waitFor();
      await page.waitForFunction(() => document.fonts.status === "loaded");
      const family = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
      assert.match(family, /^Symbol/);
      assert.ok(await page.evaluate(() => document.fonts.check('300 16px "Symbol"')));
      // tokens: the success badge is live green at 10 %
      const badgeBg = await page.getByText("Connected").evaluate((e) => getComputedStyle(e).backgroundColor);
      assert.match(badgeBg, scheme === "light" ? /0\.1\)$/ : /0\.1\)$/);
      await shot(page, `kit-${scheme}`);
      await page.locator("#kit-open-dialog").click();
      await page.getByRole("dialog").waitFor();
      await page.waitForTimeout(250);
      await shot(page, `kit-dialog-${scheme}`);
      await page.getByRole("button", { name: "Close" }).click();
      await page.getByRole("dialog").waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("the brand mark is inverted only in dark mode", async () => {
    for (const scheme of ["light", "dark"]) {
      const { page, context } = await openPage(env, {}, { path: "/__e2e/kit?e2e=1", colorScheme: scheme });
      const filter = await page.locator('[data-slot="brand-mark"]').first().evaluate((e) => getComputedStyle(e).filter);
      assert.equal(filter, scheme === "dark" ? "invert(1)" : "none");
      await context.close();
    }
  });
});
