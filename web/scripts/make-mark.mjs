#!/usr/bin/env node
// Draws the product mark (assets/orvik-mark.png, 1024 x 1024 RGBA) with headless Chromium.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const out = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../assets/orvik-mark.png");
const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">
  <path d="M 836 394 A 345 345 0 1 1 658 199" fill="none" stroke="#000" stroke-width="110" stroke-linecap="round"/>
  <circle cx="790" cy="258" r="64" fill="#000"/>
  <circle cx="512" cy="512" r="96" fill="#000"/>
</svg>`;

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu"],
});
const page = await browser.newPage({ viewport: { width: 1024, height: 1024 } });
await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
await page.screenshot({ path: out, omitBackground: true });
await browser.close();
console.log(out);
