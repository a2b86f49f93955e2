// The connections page of the real app against the demo box. Started by connections.sh inside a
// private D-Bus session whose keyring holds the pending personal tokens.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { addBox, call, endSession, openSession, runTests, screenshot, sleep, waitFor } from "./lib.mjs";

const box = new URL(process.env.ORVIK_E2E_BOX);
const work = process.env.ORVIK_E2E_WORK;
const dataDir = process.env.ORVIK_DATA_DIR;

const kEntry = "orvik.mcp.pending-personal-tokens";
const kSecret = "tok-e2e-7f3a9c51d2";

// Every file under `dir` whose bytes hold `needle`.
function filesHolding(dir, needle) {
  const found = [];
  const walk = (d) => {
    let names;
    try {
      names = readdirSync(d);
    } catch {
      return;
    }
    for (const name of names) {
      const p = join(d, name);
      let st;
      try {
        st = statSync(p);
      } catch {
        continue;
      }
      if (st.isDirectory()) walk(p);
      else if (st.isFile() && readFileSync(p).includes(needle)) found.push(p);
    }
  };
  walk(dir);
  return found;
}

const bodyText = (browser) => browser.execute(() => document.body.innerText);

async function clickButton(browser, text) {
  const clicked = await browser.execute(
    (text) => {
      const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
      if (!b) return false;
      b.click();
      return true;
    },
    text,
  );
  if (!clicked) throw new Error(`no button "${text}"`);
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

test("signed in, the page lists the demo box's servers with the failing one's reason", async () => {
  await addBox(browser, box);
  const signed = await call(browser, "auth_password_login", { email: "ann@example.com", password: "orvik-demo-1" });
  if (!signed.ok || signed.value.kind !== "session") throw new Error(`sign-in: ${JSON.stringify(signed)}`);
  await browser.execute(() => location.reload());
  await sleep(300);
  await waitFor(browser, () => !!document.querySelector('[data-stage="app"]'), "the application");
  // To the page as the router goes there (the sidebar may be folded away).
  await browser.execute(() => {
    history.pushState({}, "", "/me/connections");
    dispatchEvent(new PopStateEvent("popstate", { state: {} }));
  });
  await waitFor(browser, () => document.body.innerText.includes("issue-tracker"), "the server list");
  // The earlier requests come from a request of their own, which may answer later than the list.
  await waitFor(browser, () => document.body.innerText.includes("translation-memory"), "the earlier requests");
  const text = await bodyText(browser);
  for (const part of ["company-wiki", "issue-tracker", "build-status", "crm", "code-search", "Shared", "Needs a token",
                      "The CRM server refused the connection on port 8443.", "translation-memory"])
    if (!text.includes(part)) throw new Error(`the page lacks "${part}": ${text}`);
  await waitFor(browser, () => document.fonts.status === "loaded", "fonts");
  await sleep(300);
  screenshot("connections-list");
});

test("a request with a pasted secret keeps it in the Secret Service only", async () => {
  await clickButton(browser, "Ask to add");
  await waitFor(browser, () => !!document.querySelector("#mcp-json"), "the ask dialog");
  const paste = JSON.stringify({
    mcpServers: { "Status Page": { url: "https://status.example.com/mcp", headers: { Authorization: `Bearer ${kSecret}` } } },
  });
  await (await browser.$("#mcp-json")).setValue(paste);
  screenshot("connections-ask");
  await clickButton(browser, "Ask administrator");
  await waitFor(browser, () => !document.querySelector("#mcp-json"), "the dialog to close");
  await waitFor(browser, () => document.body.innerText.includes("status-page"), "the pending request");
  await sleep(300);
  screenshot("connections-requested");

  // The system's own tool finds the credential under the store's name, keyed by the address.
  const stored = execFileSync("secret-tool", ["lookup", "name", kEntry]).toString();
  const store = JSON.parse(stored);
  const entry = store["https://status.example.com/mcp"];
  if (!entry || entry.token !== kSecret) throw new Error(`the store holds ${stored.replace(kSecret, "<secret>")}`);
  // Nowhere under the data folder (session, box files, the webview's local storage and caches)
  // nor the app's other folders.
  await browser.execute(() => localStorage.setItem("orvik.e2e.flush", String(Date.now())));
  await sleep(500);
  const copies = [...filesHolding(dataDir, kSecret), ...filesHolding(work, kSecret)];
  if (copies.length) throw new Error(`copies of the secret: ${copies.join(", ")}`);
  const inStorage = await browser.execute(
    (s) => Object.keys(localStorage).some((k) => (localStorage.getItem(k) ?? "").includes(s)),
    kSecret,
  );
  if (inStorage) throw new Error("the secret is in the webview's local storage");
});

test("a personal token saved for a server reaches the box, and the test passes", async () => {
  const saved = await call(browser, "mcp_set_my_token", { name: "issue-tracker", token: "tracker-token-e2e" });
  if (!saved.ok || saved.value.has_my_token !== true) throw new Error(`mcp_set_my_token: ${JSON.stringify(saved)}`);
  const tested = await call(browser, "mcp_test_own_server", { name: "issue-tracker" });
  if (!tested.ok || tested.value.ok !== true) throw new Error(`mcp_test_own_server: ${JSON.stringify(tested)}`);
  await browser.execute(() => location.reload());
  await sleep(300);
  await waitFor(browser, () => !!document.querySelector('[data-stage="app"]'), "the application");
  await browser.execute(() => {
    history.pushState({}, "", "/me/connections");
    dispatchEvent(new PopStateEvent("popstate", { state: {} }));
  });
  await waitFor(browser, () => document.body.innerText.includes("Values saved"), "the saved badge");
  await sleep(300);
  screenshot("connections-token-saved");
});

await runTests("e2e-connections", tests, {
  start: async () => {
    browser = await openSession();
  },
  stop: () => endSession(browser),
  failShot: "connections-fail",
});
