// The chat page in the real app against a scripted orvik-devbox (started by chat.sh).
// ORVIK_E2E_PRINT_SCRIPT=1 prints the box's script and stops.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { messageRecord, threadRecord } from "../../web/tests/chat-records.mjs";
import {
  addBox,
  call as bridgeCall,
  canonical,
  endSession,
  LONG_WAIT_MS,
  openSession,
  pageLoaded,
  present as presentIn,
  runTests,
  screenshot,
  sleep,
  textShown as textShownIn,
  waitFor,
  xdotool,
} from "./lib.mjs";

const USER = { id: "u-ann", email: "ann@example.com", name: "Ann Lee" };
const TITLE = "Packing for a rainy Lisbon weekend";

const at = { created_at: "2025-03-01T09:00:00Z" };
const thread = (id, name) => threadRecord(id, name, { user_id: USER.id, ...at, updated_at: at.created_at });
const message = (id, index, role, content, more = {}) =>
  messageRecord(id, index, role, content, { thread_id: "t-new", ...at, ...more });

const QUESTION = "What should I pack for a rainy weekend in Lisbon?";
const STORY = "Tell me a long story about the tram that climbs to the castle.";
const SEARCH = {
  call_id: "c1",
  name: "search_web",
  duration_seconds: 1.3,
  blocked: null,
  detail: "Lisbon weather this weekend",
  content_offset: 26,
  sources: [
    { url: "https://www.ipma.example/lisboa", title: "Lisbon forecast – IPMA", index: 1 },
    { url: "https://weather.example.com/pt/lisbon", title: "Lisbon, Portugal 10-day weather", index: 2 },
  ],
};
const ANSWER =
  "Let me check the forecast.\n\nShowers are likely on Saturday [1], clearing on Sunday [2]. Pack a light " +
  "waterproof jacket, shoes with grip for the cobbles, and a small umbrella for the viewpoints.";
const STORY_WORDS = ("Once upon a time the yellow tram number twenty eight climbed the hill every morning " +
  "past the laundry lines and the bakery where the old baker waved at the driver ").repeat(6).trim().split(" ");
const FUNICULAR = "Tell me about the funicular that climbs to the viewpoint.";
const FUNICULAR_WORDS = ("The little funicular leaves the square every ten minutes and creaks up the steep street " +
  "past the tiled houses while the brakeman rings the bell ").repeat(6).trim().split(" ");
const RETOLD = "The tram woke before the city did. It rattled up past the cathedral, rang its bell at the corner, and waited for the sun at the castle gate.";

const pieces = (text, size) => {
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
};
const sse = (type, data, delay_ms = 0) => ({ event: type, data: { ...data }, delay_ms });

function script() {
  const answer = [
    sse("start", { message_id: "a0" }, 300),
    // The waiting text (until the first piece) and the search are held for seconds, so that a
    // busy machine still sees them.
    ...pieces("The user is off to Lisbon; rain is possible, so check the forecast.", 12).map((p, i) =>
      sse("reasoning", { message_id: "a0", reasoning_content: p }, i ? 60 : 3000),
    ),
    ...pieces(ANSWER.slice(0, 26), 8).map((p) => sse("stream", { message_id: "a0", content: p }, 60)),
    sse("tool_start", { message_id: "a0", tool_call_id: "c1", tool_name: "search_web", content_offset: 26 }, 100),
    sse("tool_end", { message_id: "a0", tool_call_id: "c1", duration_seconds: 1.3, detail: SEARCH.detail, sources: SEARCH.sources }, 6000),
    ...pieces(ANSWER.slice(26), 10).map((p) => sse("stream", { message_id: "a0", content: p }, 70)),
    sse("end", { message_id: "a0" }),
    sse("done", {}),
  ];
  const story = [
    sse("start", { message_id: "a1" }, 200),
    ...STORY_WORDS.map((w, i) => sse("stream", { message_id: "a1", content: (i ? " " : "") + w }, 250)),
    sse("end", { message_id: "a1" }),
    sse("done", {}),
  ];
  const retold = [
    sse("start", { message_id: "a2" }, 200),
    ...pieces(RETOLD, 12).map((p) => sse("stream", { message_id: "a2", content: p }, 50)),
    sse("end", { message_id: "a2" }),
    sse("done", {}),
  ];
  const funicular = [
    sse("start", { message_id: "b1" }, 200),
    ...FUNICULAR_WORDS.map((w, i) => sse("stream", { message_id: "b1", content: (i ? " " : "") + w }, 250)),
    sse("end", { message_id: "b1" }),
    sse("done", {}),
  ];
  const chunk = (content) => ({ data: { choices: [{ delta: { content } }] }, delay_ms: 60 });
  const incognito = [
    ...pieces("From your notes: book the tram 28 tickets, and pack the blue raincoat. Have a lovely trip!", 14).map(chunk),
    { data: "[DONE]" },
  ];
  const u0 = message("u0", 0, "user", QUESTION);
  const a0 = message("a0", 1, "assistant", ANSWER, { reasoning_content: "The user is off to Lisbon.", tool_activity: [SEARCH] });
  const u1 = message("u1", 2, "user", STORY);
  // After the stop the box still calls the story streaming, with words it went on to make.
  const a1 = message("a1", 3, "assistant", STORY_WORDS.slice(0, 40).join(" "), { is_streaming: true, streaming_status: "streaming" });
  const a2 = message("a2", 3, "assistant", RETOLD);
  const older = thread("t-old", "Tram routes in Alfama");
  const inOld = (id, index, role, content, more = {}) => message(id, index, role, content, { thread_id: "t-old", ...more });
  const o0 = inOld("o0", 0, "user", "Which trams go through Alfama?");
  const o1 = inOld("o1", 1, "assistant", "The 28 and the 12 both wind through Alfama.");
  const ob = inOld("ob", 2, "user", FUNICULAR);
  // Stopped while another thread was shown, the box still calls it streaming.
  const b1 = inOld("b1", 3, "assistant", FUNICULAR_WORDS.slice(0, 30).join(" "), { is_streaming: true, streaming_status: "streaming" });
  const upload = {
    id: "up-1",
    filename: "notes.txt",
    mime: "text/plain",
    size_bytes: 71,
    created_at: "2025-03-01T09:05:00Z",
    extraction_status: "ok",
    source: "upload",
  };
  const list = (...threads) => ({ body: { data: threads, next_cursor: null } });
  return {
    routes: [
      {
        method: "POST",
        path: "/v1/auth/password/verify",
        body: { access_token: "e2e-access", refresh_token: "e2e-refresh", token_type: "Bearer", expires_in: 2592000, user: USER },
      },
      { path: "/v1/chat/threads", replies: [list(older), list(thread("t-new", null), older), list(thread("t-new", TITLE), older)] },
      { method: "POST", path: "/v1/chat/threads", body: { data: thread("t-new", null) } },
      { method: "PUT", path: "/v1/chat/threads/t-new", body: { data: thread("t-new", TITLE) } },
      { method: "POST", path: "/v1/chat/threads/t-new/rewind", body: { data: thread("t-new", TITLE) } },
      { method: "POST", path: "/v1/chat/threads/t-old/messages", events: funicular },
      {
        path: "/v1/chat/threads/t-old/messages",
        replies: [{ body: { data: [o0, o1], next_cursor: null } }, { body: { data: [o0, o1, ob, b1], next_cursor: null } }],
      },
      {
        method: "POST",
        path: "/v1/chat/threads/t-new/messages",
        replies: [{ events: answer }, { events: story }, { events: retold }],
      },
      {
        path: "/v1/chat/threads/t-new/messages",
        replies: [
          { body: { data: [u0, a0], next_cursor: null } },
          { body: { data: [u0, a0, u1, a1], next_cursor: null } },
          { body: { data: [u0, a0, u1, a2], next_cursor: null } },
        ],
      },
      {
        method: "POST",
        path: "/v1/chat/completions",
        replies: [{ body: { choices: [{ message: { content: `"${TITLE}"` } }] } }, { events: incognito }],
      },
      { path: "/v1/chat/capabilities", body: { data: { search: true, reasoning: true } } },
      {
        path: "/v1/models",
        body: {
          data: [
            { id: "dizadado/orvik-large", owned_by: "orvik", input_modalities: ["text", "image", "file"] },
            { id: "dizadado/orvik-small", owned_by: "orvik", input_modalities: ["text"] },
            { id: "acme/chat-pro", owned_by: "acme", input_modalities: ["text", "image"] },
          ],
        },
      },
      // The draft's file, the stored chat's draft kept through incognito, incognito's own.
      {
        method: "POST",
        path: "/v1/chat/uploads",
        replies: [{ body: { data: upload } }, { body: { data: { ...upload, id: "up-2" } } }, { body: { data: upload } }],
      },
      { path: "/v1/chat/uploads", body: { data: [], quota: null } },
      { path: "/v1/chat/uploads/up-1/preview", body: { data: { filename: "notes.txt", text: "Notes for the trip:\n- book the tram 28 tickets\n- pack the blue raincoat", truncated: false } } },
      { method: "DELETE", path: "/v1/chat/uploads/up-1/permanent", status: 204 },
      { method: "DELETE", path: "/v1/chat/uploads/up-1", status: 204 },
      { method: "DELETE", path: "/v1/chat/uploads/up-2", status: 204 },
    ],
  };
}

if (process.env.ORVIK_E2E_PRINT_SCRIPT) {
  process.stdout.write(JSON.stringify(script()));
  process.exit(0);
}

const box = new URL(process.env.ORVIK_E2E_BOX);
const notesFile = process.env.ORVIK_E2E_FILE;
const boxLog = process.env.ORVIK_E2E_BOX_LOG;

const windowOpen = () => {
  try {
    return xdotool("search", "--onlyvisible", "--name", "^Orvik$") !== "";
  } catch {
    return false; // xdotool answers 1 when it finds nothing
  }
};

// How light the window's title bar (where the menu bar sits) is drawn: 0 black to 1 white, the
// mean of a strip across its middle.
function barLightness() {
  const win = xdotool("search", "--onlyvisible", "--name", "^Orvik$").split("\n")[0];
  const geometry = Object.fromEntries(xdotool("getwindowgeometry", "--shell", win).split("\n").map((l) => l.split("=")));
  const width = Number(geometry.WIDTH);
  const strip = `${Math.round(width * 0.4)}x12+${Math.round(width * 0.3)}+8`;
  const out = execFileSync("sh", ["-c", `import -window ${win} png:- | convert png:- -crop ${strip} +repage -colorspace Gray -format '%[fx:mean]' info:`], {
    encoding: "utf8",
  });
  return Number(out);
}

/** Waits until the title bar is drawn in the theme `want` ("light" or "dark"). */
async function barIs(want) {
  let seen = NaN;
  for (let i = 0; i < 100; i++) {
    seen = barLightness();
    if (want === "dark" ? seen < 0.4 : seen > 0.6) return;
    await sleep(100);
  }
  throw new Error(`the title bar is not ${want}: lightness ${seen}`);
}

const present = (selector) => presentIn(browser, selector);
const gone = (selector, timeout = 15000) => waitFor(browser, (s) => !document.querySelector(s), `${selector} to go`, timeout, selector);
const textShown = (text, timeout) => textShownIn(browser, text, timeout);

function assert(ok, what) {
  if (!ok) throw new Error(what);
}

// Objects that cross WebDriver lose their member order: compared with their keys sorted.
const same = (a, b) => canonical(a) === canonical(b);

const call = (cmd, args = {}) => bridgeCall(browser, cmd, args);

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

async function send(text) {
  const input = await browser.$('[data-slot="composer-input"]');
  await input.waitForEnabled({ timeout: LONG_WAIT_MS });
  await input.setValue(text);
  await browser.keys("Enter");
}

const rowsText = () => browser.execute(() => [...document.querySelectorAll('[data-slot="message-row"]')].map((r) => r.innerText));

async function startApp(theme) {
  await browser.execute((theme) => {
    localStorage.setItem("orvik.sidebarLocked", "true");
    localStorage.setItem("theme", theme);
    location.reload();
  }, theme);
  await sleep(500);
  await pageLoaded(browser);
  await present('[data-slot="chat-page"]');
  await record();
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

test("a first message makes a thread: the answer streams with reasoning and a search, then the thread is titled", async () => {
  await addBox(browser, box);
  const signed = await call("auth_password_login", { email: USER.email, password: "e2e-password" });
  assert(signed.ok, `sign-in: ${JSON.stringify(signed)}`);
  await startApp("light");
  await waitFor(browser, () => !document.querySelector('[data-slot="greeting-caret"]'), "the greeting typed", 15000);
  await waitFor(browser, () => !document.querySelector('[data-slot="composer-model"]').disabled, "the model list");
  await barIs("light");
  screenshot("chat-empty-light");
  await send(QUESTION);
  await present('[data-slot="waiting-text"]');
  screenshot("chat-waiting-light");
  await textShown("Searching the web");
  screenshot("chat-streaming-light");
  await gone('[data-slot="composer-stop"]', 30000);
  await present('[aria-label="Regenerate"]');
  const [start] = await calls("chat_stream_start");
  assert(start.threadId === "t-new" && start.content === QUESTION && start.modelId === "dizadado/orvik-large", `stream start ${JSON.stringify(start)}`);
  assert(typeof start.timeZone === "string" && start.timeZone.length > 0, "the time zone goes with the message");
  await browser.$('[data-slot="sources-toggle"]').click();
  await browser.$('[data-slot="tool-activity-toggle"]').click();
  await textShown("Lisbon forecast – IPMA");
  screenshot("chat-answer-light");
  // A source opens in the system browser; the window stays on the app.
  await browser.$("a=Lisbon forecast – IPMA").click();
  const opened = process.env.ORVIK_E2E_OPENED;
  for (let i = 0; !(existsSync(opened) && readFileSync(opened, "utf8").includes("https://www.ipma.example/lisboa")); i++) {
    if (i > 50) throw new Error("the source did not go to the system browser");
    await sleep(100);
  }
  const here = await browser.execute(() => location.href);
  assert(here.startsWith("app://localhost/chat"), `the window left the app for ${here}`);
  await waitFor(browser, (t) => [...document.querySelectorAll("[data-thread]")].some((b) => b.title === t), "the titled thread in the sidebar", 15000, TITLE);
  const renamed = await calls("chat_update_thread");
  assert(same(renamed, [{ id: "t-new", name: TITLE }]), `rename ${JSON.stringify(renamed)}`);
  const texts = await rowsText();
  assert(texts.length === 2 && texts[1].includes("Showers are likely on Saturday"), `rows ${JSON.stringify(texts)}`);
});

test("stop ends a long answer at once; it stays as it was at the stop, finished, whatever the box reports", async () => {
  await send(STORY);
  await textShown("Once upon a time");
  await sleep(800);
  await browser.$('[data-slot="composer-stop"]').click();
  await present('[data-slot="composer-send"]');
  const stops = await calls("chat_stream_stop");
  assert(stops.length === 1 && typeof stops[0].streamId === "string", `stops ${JSON.stringify(stops)}`);
  const before = (await rowsText())[3];
  // The box's own page of messages after the stop's closing "done".
  await waitFor(browser, () => window.__e2eCalls.filter((m) => m.cmd === "chat_list_messages").length >= 2, "the reload");
  await sleep(1000);
  const texts = await rowsText();
  assert(texts.length === 4, `rows after the stop ${JSON.stringify(texts)}`);
  assert(!(await browser.execute(() => !!document.querySelector('[data-slot="composer-stop"]'))), "the page streams again");
  assert(texts[3] === before, `the stopped answer changed: ${JSON.stringify(before)} → ${JSON.stringify(texts[3])}`);
  const finished = await browser.execute(() => {
    const row = document.querySelectorAll('[data-slot="message-row"]')[3];
    return {
      copy: !!row.querySelector('[aria-label="Copy message"]'),
      regenerate: !!row.querySelector('[aria-label="Regenerate"]'),
      pulsing: !!row.querySelector('[data-slot="assistant-avatar"].animate-pulse'),
    };
  });
  assert(finished.copy && finished.regenerate && !finished.pulsing, `the stopped answer still streams: ${JSON.stringify(finished)}`);
  screenshot("chat-stopped-light");
});

test("regenerate answers the last question again after rewinding the thread", async () => {
  const buttons = await browser.$$('[aria-label="Regenerate"]');
  await buttons[buttons.length - 1].click();
  await textShown("The tram woke before the city did.");
  await gone('[data-slot="composer-stop"]', 20000);
  const rewinds = await calls("chat_rewind");
  assert(same(rewinds, [{ id: "t-new", toIndex: 2 }]), `rewind ${JSON.stringify(rewinds)}`);
  const texts = await rowsText();
  assert(texts.length === 4 && texts[2].includes(STORY) && texts[3].includes("The tram woke"), `rows ${JSON.stringify(texts)}`);
  screenshot("chat-regenerated-light");
});

test("a stop pressed while another thread is shown holds that answer: opened again it is finished", async () => {
  await browser.$('[data-thread="t-old"]').click();
  await textShown("The 28 and the 12 both wind through Alfama.");
  await send(FUNICULAR);
  await textShown("The little funicular leaves");
  await browser.$('[data-thread="t-new"]').click();
  await textShown("The tram woke before the city did.");
  await browser.$('[data-slot="composer-stop"]').click();
  await present('[data-slot="composer-send"]');
  await browser.$('[data-thread="t-old"]').click();
  await waitFor(browser, () => document.querySelectorAll('[data-slot="message-row"]').length === 4, "the stopped thread's four rows");
  await textShown("The little funicular leaves");
  const row = () =>
    browser.execute(() => {
      const last = document.querySelectorAll('[data-slot="message-row"]')[3];
      return {
        copy: !!last?.querySelector('[aria-label="Copy message"]'),
        regenerate: !!last?.querySelector('[aria-label="Regenerate"]'),
        pulsing: !!last?.querySelector('[data-slot="assistant-avatar"].animate-pulse'),
      };
    });
  await waitFor(browser, () => !!document.querySelectorAll('[data-slot="message-row"]')[3]?.querySelector('[aria-label="Copy message"]'), "the stopped answer finished", 15000).catch(() => undefined);
  const finished = await row();
  assert(finished.copy && finished.regenerate && !finished.pulsing, `the stopped answer still streams: ${JSON.stringify(finished)}`);
  assert(!(await browser.execute(() => !!document.querySelector('[data-slot="composer-stop"]'))), "the page streams again");
  screenshot("chat-stopped-elsewhere-light");
  await browser.$('[data-thread="t-new"]').click();
  await textShown("The tram woke before the city did.");
});

test("the draft and its file stay through New chat and opening the thread again; a removed file is deleted", async () => {
  const input = await browser.$('[data-slot="composer-input"]');
  await input.waitForEnabled({ timeout: 15000 });
  await input.setValue("Which tram goes to Belém?");
  await (await browser.$('[data-slot="composer-file-input"]')).addValue(notesFile);
  await present('[data-slot="composer-chip"][data-status="ready"]');
  const draft = () =>
    browser.execute(() => ({
      text: document.querySelector('[data-slot="composer-input"]').value,
      chips: [...document.querySelectorAll('[data-slot="composer-chip"]')].map((c) => c.dataset.status),
    }));
  const kept = (where, d) =>
    assert(d.text === "Which tram goes to Belém?" && same(d.chips, ["ready"]), `the draft after ${where}: ${JSON.stringify(d)}`);
  await browser.$('[data-nav-item="/chat"]').click();
  await present('[data-slot="greeting"]');
  kept("New chat", await draft());
  screenshot("chat-draft-greeting-light");
  await browser.$('[data-thread="t-new"]').click();
  await present('[data-slot="message-list"]');
  await textShown("The tram woke before the city did.");
  kept("opening the thread", await draft());
  await browser.$('[aria-label="Remove notes.txt"]').click();
  await gone('[data-slot="composer-chip"]');
  await waitFor(browser, () => window.__e2eCalls.some((m) => m.cmd === "chat_uploads_delete"), "the upload's delete");
  assert(same(await calls("chat_uploads_delete"), [{ id: "up-1" }]), "the removed file was not deleted");
  await input.clearValue();
});

const draftNow = () =>
  browser.execute(() => ({
    text: document.querySelector('[data-slot="composer-input"]').value,
    chips: [...document.querySelectorAll('[data-slot="composer-chip"]')].map((c) => c.dataset.status),
  }));

test("incognito with an attachment: its own draft; the file's text goes with the message and the upload is deleted for good", async () => {
  await browser.$('[data-nav-item="/chat"]').click();
  await present('[data-slot="start-incognito"]');
  // A draft of the stored chat, with a file, waits while the incognito chat has its own.
  const stored = await browser.$('[data-slot="composer-input"]');
  await stored.waitForEnabled({ timeout: LONG_WAIT_MS });
  await stored.setValue("Which tram goes to Belém?");
  await (await browser.$('[data-slot="composer-file-input"]')).addValue(notesFile);
  await present('[data-slot="composer-chip"][data-status="ready"]');
  await browser.$('[data-slot="start-incognito"]').click();
  await present('[data-slot="incognito-banner"]');
  const fresh = await draftNow();
  assert(fresh.text === "" && fresh.chips.length === 0, `the incognito chat starts with the stored chat's draft: ${JSON.stringify(fresh)}`);
  const input = await browser.$('[data-slot="composer-file-input"]');
  await input.addValue(notesFile);
  await present('[data-slot="composer-chip"][data-status="ready"]');
  screenshot("chat-incognito-attached-light");
  await send("What is on my list?");
  await textShown("Have a lovely trip!", 20000);
  await gone('[data-slot="composer-stop"]', 20000);
  const [start] = await calls("incognito_stream_start");
  const content = start.messages[0].content;
  assert(content.startsWith("What is on my list?\n\n--- notes.txt ---\nNotes for the trip:"), `model text ${JSON.stringify(content)}`);
  await present('[data-slot="local-file-chip"]');
  const deleted = await calls("chat_uploads_delete_permanent");
  assert(same(deleted, [{ id: "up-1" }]), `deleted ${JSON.stringify(deleted)}`);
  assert((await calls("chat_create_thread")).length === 1, "an incognito chat made a thread");
  screenshot("chat-incognito-light");
});

test("leaving an incognito chat with content asks first", async () => {
  await browser.$("button=Leave").click();
  await textShown("Leave this incognito chat?");
  await sleep(400);
  screenshot("chat-leave-dialog-light");
  await browser.$("button=Stay").click();
  await gone('[data-slot="dialog-content"]');
  await present('[data-slot="incognito-banner"]');
  await browser.$("button=Leave").click();
  await browser.$("button=Discard and leave").click();
  await gone('[data-slot="incognito-banner"]');
  await present('[data-slot="greeting"]');
  // The stored chat's draft is back as it was; its file was never deleted.
  const back = await draftNow();
  assert(back.text === "Which tram goes to Belém?" && same(back.chips, ["ready"]), `the stored chat's draft after incognito: ${JSON.stringify(back)}`);
  assert(same(await calls("chat_uploads_delete_permanent"), [{ id: "up-1" }]), "a file was deleted for good");
  assert(same(await calls("chat_uploads_delete"), [{ id: "up-1" }]), "the stored draft's file was deleted");
  await browser.$('[aria-label="Remove notes.txt"]').click();
  await gone('[data-slot="composer-chip"]');
  await (await browser.$('[data-slot="composer-input"]')).clearValue();
});

test("dark: the thread, the model menu and an incognito chat", async () => {
  await startApp("dark");
  await present('[data-thread="t-new"]');
  await browser.$('[data-thread="t-new"]').click();
  await textShown("The tram woke before the city did.");
  assert(await browser.execute(() => document.documentElement.classList.contains("dark")), "not dark");
  // The window's title and menu bar follow the page's theme.
  await barIs("dark");
  screenshot("chat-thread-dark");
  await browser.$('[data-nav-item="/chat"]').click();
  await present('[data-slot="greeting"]');
  await waitFor(browser, () => !document.querySelector('[data-slot="composer-model"]').disabled, "the model list");
  await browser.$('[data-slot="composer-model"]').click();
  await present('[data-slot="model-popover"]');
  screenshot("chat-model-menu-dark");
  await browser.$('[data-slot="composer-model"]').click();
  await browser.$('[data-slot="start-incognito"]').click();
  await send("Any tips for Sintra?");
  await textShown("Have a lovely trip!", 20000);
  await gone('[data-slot="composer-stop"]', 20000);
  screenshot("chat-incognito-dark");
});

test("against the demo box: an answer streams and its thread is titled, a stop ends the next, incognito reads a file", async () => {
  const demo = new URL(process.env.ORVIK_E2E_DEMO_BOX);
  await addBox(browser, demo);
  const signed = await call("auth_password_login", { email: "ann@example.com", password: "orvik-demo-1" });
  assert(signed.ok, `sign-in: ${JSON.stringify(signed)}`);
  await startApp("light");
  await waitFor(browser, () => !document.querySelector('[data-slot="composer-model"]').disabled, "the model list");
  await send("Plan a rainy weekend in Lisbon with a packing list");
  await present('[data-slot="composer-stop"]');
  await gone('[data-slot="composer-stop"]', 60000);
  await waitFor(browser, () => [...document.querySelectorAll("[data-thread]")].some((b) => b.title !== "Untitled"), "the titled thread", 15000);
  screenshot("chat-demo-answer-light");
  await send("Now tell me a long story about the tram");
  await textShown("You asked: Now tell me a long story", 20000);
  await browser.$('[data-slot="composer-stop"]').click();
  await present('[data-slot="composer-send"]');
  assert((await rowsText()).length === 4, "the stopped answer is not in the list");
  // The demo box stopped generating it too: opened again, seconds apart, it reads the same and is finished.
  const reopen = async () => {
    const loads = (await calls("chat_list_messages")).length;
    await browser.$("[data-thread]").click();
    await waitFor(browser, (n) => window.__e2eCalls.filter((m) => m.cmd === "chat_list_messages").length > n, "the reload", 15000, loads);
    await waitFor(browser, () => !!document.querySelectorAll('[data-slot="message-row"]')[3]?.querySelector('[aria-label="Copy message"]'), "the stopped answer finished", 15000);
    // Read once the answer is parsed and every block drawn: a block still waiting for its turn
    // keeps an empty place.
    await waitFor(
      browser,
      () => {
        const row = document.querySelectorAll('[data-slot="message-row"]')[3];
        return !!row?.querySelector('[data-parse="current"]') && !row.querySelector('[data-parse="waiting"], [data-slot="markdown-pending"]');
      },
      "the stopped answer drawn",
      15000,
    );
    return browser.execute(() => {
      const row = document.querySelectorAll('[data-slot="message-row"]')[3];
      return { text: row?.innerText ?? "", copy: !!row?.querySelector('[aria-label="Copy message"]') };
    });
  };
  const threadId = await browser.execute(() => document.querySelector("[data-thread]")?.dataset.thread);
  let stored = null;
  for (let i = 0; i < 200 && (!stored || stored.is_streaming); i++) {
    const listed = await call("chat_list_messages", { threadId });
    stored = listed.ok ? listed.value.data[3] : null;
    if (!stored || stored.is_streaming) await sleep(100);
  }
  assert(stored && !stored.is_streaming && !stored.content.includes("Would you like another one?"), `the box went on with the stopped answer: ${JSON.stringify(stored)}`);
  const first = await reopen();
  await sleep(2500);
  const second = await reopen();
  assert(first.copy && second.copy && first.text === second.text, `the stopped answer went on: ${JSON.stringify([first, second])}`);
  await browser.$('[data-nav-item="/chat"]').click();
  await browser.$('[data-slot="start-incognito"]').click();
  await (await browser.$('[data-slot="composer-file-input"]')).addValue(notesFile);
  await present('[data-slot="composer-chip"][data-status="ready"]');
  await send("What is on my list?");
  await present('[data-slot="composer-stop"]');
  await gone('[data-slot="composer-stop"]', 60000);
  const started = await calls("incognito_stream_start");
  assert(started.at(-1).messages[0].content.includes("--- notes.txt ---\nNotes for the trip:"), "the file's text did not go with the message");
  assert(!(await browser.execute(() => document.querySelector('[data-slot="chat-error"]'))), "an error shows");
  screenshot("chat-demo-incognito-light");
});

// Last: it ends the app.
test("closing the window with an incognito chat asks; Discard and quit closes the window", async () => {
  const win = xdotool("search", "--onlyvisible", "--name", "^Orvik$").split("\n")[0];
  const geometry = Object.fromEntries(xdotool("getwindowgeometry", "--shell", win).split("\n").map((l) => l.split("=")));
  const closeButton = () => xdotool("mousemove", "--window", win, String(Number(geometry.WIDTH) - 22), "22", "click", "1");
  closeButton();
  await textShown("Quit and discard this incognito chat?");
  await sleep(400);
  screenshot("chat-quit-dialog-light");
  await browser.$("button=Keep it open").click();
  await gone('[data-slot="dialog-content"]');
  await sleep(300);
  assert(windowOpen(), "the window closed on Keep it open");
  closeButton();
  await textShown("Quit and discard this incognito chat?");
  // The click closes the window and with it the WebDriver session: sent from the page after this answer.
  await browser.execute(() => {
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Discard and quit");
    setTimeout(() => button.click(), 100);
  });
  for (let i = 0; windowOpen(); i++) {
    if (i > 50) throw new Error("the window is still open after Discard and quit");
    await sleep(100);
  }
});

await runTests("e2e-chat", tests, {
  start: async () => {
    browser = await openSession();
    await browser.setTimeout({ script: 60000 });
  },
  stop: () => endSession(browser),
  failShot: "chat-fail",
  onFail: () => {
    if (boxLog) console.log(readFileSync(boxLog, "utf8").split("\n").slice(-15).join("\n"));
  },
});
