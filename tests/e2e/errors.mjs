// Failures as the user reads them, in the real app against a scripted orvik-devbox (started by
// errors.sh): answers the box broke off (cut mid-body, not UTF-8, a line over the limit, silence)
// are said to be cut off with their reason, never that the box cannot be reached; values of
// one's own for a shared connection can be corrected after a failed test.
// ORVIK_E2E_PRINT_SCRIPT=1 prints the box's script and stops.
import { messageRecord, threadRecord } from "../../web/tests/chat-records.mjs";
import {
  endSession,
  LONG_WAIT_MS,
  openSession,
  present,
  runTests,
  screenshot,
  signInWithSidebar,
  sleep,
  waitFor,
} from "./lib.mjs";

const USER = { id: "u-ann", email: "ann@example.com", name: "Ann Lee" };
const UNREACHABLE = "Cannot reach your Dizad Ado. Check that it is on and connected, then try again.";
const sse = (type, data, delay_ms = 0) => ({ event: type, data, delay_ms });
const opening = (id) => [sse("start", { message_id: id }), sse("stream", { message_id: id, content: "Lisbon in the rain: " }, 100)];

// Each message the chat sends is answered by the next of these, and what the chat then shows.
const BROKEN = [
  {
    what: "an answer cut mid-body",
    reply: { events: opening("a1"), stream_end: "cut" },
    shown: "The answer was cut off before it was complete. Please try again.",
  },
  {
    what: "an answer holding bytes that are not UTF-8",
    reply: { events: [...opening("a2"), { raw_hex: "646174613a20c3280a0a" }] },
    shown: "The answer was cut off: the box sent text that is not valid UTF-8. Please try again.",
  },
  {
    what: "an answer with a line over the limit",
    reply: { generated: { pattern: "x", size: 5 << 20, piece: 1 << 16 }, content_type: "text/event-stream" },
    shown: "The answer was cut off: the box sent a line longer than 4 MiB. Please try again.",
  },
  {
    what: "an answer followed by 15 s of silence",
    reply: { events: opening("a4"), stream_end: "hold" },
    shown: "The answer was cut off: the box sent nothing more for 15 seconds. Please try again.",
  },
];

// A shared server whose sign-in is the organisation's, with a value of each person's own.
const WIKI = {
  id: "mcp-wiki",
  name: "wiki",
  description: "The team wiki.",
  url: "https://wiki.example.com/mcp",
  transport: "streamable-http",
  auth_mode: "organisation",
  has_extra_headers: false,
  has_auth_token: true,
  has_my_token: true,
  user_variables: [{ name: "WIKI_USER", header: "X-Wiki-User" }],
  enabled_for_me: false,
  effective_credential: "shared",
  enabled: true,
  last_connected_at: null,
  last_error: null,
  tools: [],
  created_at: "2025-03-01T09:00:00Z",
  updated_at: "2025-03-01T09:00:00Z",
};
const WRONG_VALUE = "The server rejected one of the values you entered. Check them and try again.";

function script() {
  const thread = threadRecord("t-err", null, { user_id: USER.id });
  return {
    routes: [
      {
        method: "POST",
        path: "/v1/auth/password/verify",
        body: { access_token: "e2e-access", refresh_token: "e2e-refresh", token_type: "Bearer", expires_in: 2592000, user: USER },
      },
      { path: "/v1/chat/threads", body: { data: [thread], next_cursor: null } },
      { method: "POST", path: "/v1/chat/threads", body: { data: thread } },
      { method: "PUT", path: "/v1/chat/threads/t-err", body: { data: thread } },
      { method: "POST", path: "/v1/chat/threads/t-err/messages", replies: BROKEN.map((b) => b.reply) },
      {
        path: "/v1/chat/threads/t-err/messages",
        body: { data: [messageRecord("u1", 0, "user", "What should I pack?", { thread_id: "t-err" })], next_cursor: null },
      },
      { method: "POST", path: "/v1/chat/completions", body: { choices: [{ message: { content: "Packing" } }] } },
      { path: "/v1/chat/capabilities", body: { data: { search: false, reasoning: false } } },
      { path: "/v1/models", body: { data: [{ id: "dizadado/orvik-large", owned_by: "orvik", input_modalities: ["text"] }] } },
      { path: "/v1/me/mcp/servers", body: { data: [WIKI], outbound_enabled: true } },
      { path: "/v1/me/mcp/requests", body: { data: [] } },
      { method: "PUT", path: "/v1/me/mcp/servers/wiki/enabled", body: { data: { ...WIKI, enabled_for_me: true } } },
      { method: "PUT", path: "/v1/me/mcp/servers/wiki/my-token", body: { data: WIKI } },
      {
        method: "POST",
        path: "/v1/me/mcp/servers/wiki/test",
        replies: [
          { body: { data: { ok: false, tools: 0, tool_list: [], error: "401 Unauthorized: invalid_token", credential: "personal" } } },
          { body: { data: { ok: true, tools: 1, tool_list: [{ name: "search_pages", description: "Search the wiki." }], error: null, credential: "personal" } } },
        ],
      },
    ],
  };
}

if (process.env.ORVIK_E2E_PRINT_SCRIPT) {
  process.stdout.write(JSON.stringify(script()));
  process.exit(0);
}

const box = new URL(process.env.ORVIK_E2E_BOX);

function assert(ok, what) {
  if (!ok) throw new Error(what);
}

// The commands the page calls, recorded from here on.
const record = () =>
  browser.execute(() => {
    const host = window.__ORVIK_IPC__;
    if (window.__e2eCalls) return;
    window.__e2eCalls = [];
    const post = host.post.bind(host);
    host.post = (m) => {
      window.__e2eCalls.push({ cmd: m.cmd, args: m.args });
      return post(m);
    };
  });
const calls = (cmd) => browser.execute((c) => window.__e2eCalls.filter((m) => m.cmd === c).map((m) => m.args), cmd);

const chatError = () => browser.execute(() => document.querySelector('[data-slot="chat-error"]')?.textContent ?? null);

async function goTo(path) {
  await browser.execute((p) => {
    history.pushState({}, "", p);
    dispatchEvent(new PopStateEvent("popstate", { state: {} }));
  }, path);
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

test("answers the box broke off say they were cut off, and why; never that the box cannot be reached", async () => {
  await signInWithSidebar(browser, box, USER.email, "e2e-password");
  await present(browser, '[data-slot="chat-page"]');
  await record();
  for (const [i, broken] of BROKEN.entries()) {
    const input = await browser.$('[data-slot="composer-input"]');
    await input.waitForEnabled({ timeout: LONG_WAIT_MS });
    await input.setValue(`What should I pack? (${i + 1})`);
    await browser.keys("Enter");
    // The silence is the box's real limit: 15 s after the last byte.
    await waitFor(browser, (t) => document.querySelector('[data-slot="chat-error"]')?.textContent === t, broken.what, 60_000, broken.shown).catch(
      async () => {
        throw new Error(`${broken.what}: the chat shows ${JSON.stringify(await chatError())}`);
      },
    );
    assert(!(await browser.execute((u) => document.body.innerText.includes(u), UNREACHABLE)), `${broken.what}: called unreachable`);
    await waitFor(browser, () => !document.querySelector('[data-slot="composer-stop"]'), "the answer to end", 30_000);
    if (i === 0) screenshot("errors-cut-off");
  }
  assert((await calls("chat_stream_start")).length === BROKEN.length, "a message was not sent");
});

test("a shared server's own values: a failed test asks for them again, and the row opens them", async () => {
  await record();
  await goTo("/me/connections");
  await waitFor(browser, () => !!document.querySelector('[data-server="wiki"]'), "the wiki row");
  const row = await browser.execute(() => document.querySelector('[data-server="wiki"]').innerText);
  assert(row.includes("Shared") && row.includes("Values saved"), `the row offers no way to its values: ${JSON.stringify(row)}`);
  // Turned on with a wrong value saved: the test fails, and the values are asked for again.
  await browser.$('[aria-label="Use wiki"]').click();
  await waitFor(browser, () => !!document.querySelector('[data-dialog="token"]'), "the values dialog after the failed test", 30_000).catch(
    async () => {
      throw new Error(`no values dialog; the page shows: ${await browser.execute(() => document.body.innerText)}`);
    },
  );
  const error = await browser.execute(() => document.querySelector('[data-slot="dialog-error"]')?.textContent ?? null);
  assert(error === WRONG_VALUE, `the dialog says ${JSON.stringify(error)}`);
  await sleep(300);
  screenshot("errors-shared-values-dialog");
  await (await browser.$("#var-WIKI_USER")).setValue("ann.lee");
  await browser.$('[data-dialog="token"] button[type="submit"]').click();
  await waitFor(browser, () => !document.querySelector('[data-dialog="token"]'), "the dialog to close", 30_000);
  await waitFor(browser, () => window.__e2eCalls.filter((m) => m.cmd === "mcp_test_own_server").length === 2, "the second test", 30_000);
  const saved = await calls("mcp_set_my_token");
  assert(saved.length === 1 && saved[0].values?.WIKI_USER === "ann.lee", `values sent: ${JSON.stringify(saved.map((s) => Object.keys(s.values ?? {})))}`);
  // And the row opens them whenever the user wants to correct them.
  await browser.execute(() => [...document.querySelectorAll('[data-server="wiki"] button')].find((b) => b.innerText === "Values saved").click());
  await waitFor(browser, () => !!document.querySelector('[data-dialog="token"]'), "the values dialog from the row");
  const title = await browser.execute(() => document.querySelector('[data-dialog="token"]').innerText);
  assert(title.includes("WIKI_USER"), `the dialog asks for ${JSON.stringify(title)}`);
});

await runTests("e2e-errors", tests, {
  start: async () => {
    browser = await openSession();
    await browser.setTimeout({ script: 60000 });
  },
  stop: () => endSession(browser),
  failShot: "errors-fail",
});
