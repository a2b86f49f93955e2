// The connections and skills pages in Chromium, signed in, with a stateful double of the box's
// MCP and skills commands and of the device's secret store.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { BOX, GRANT, callsOf, openPage, pageEnvironment, shot } from "./harness.mjs";

const env = pageEnvironment();

const signedIn = {
  auth_ensure_fresh: [{ value: GRANT }],
  box_current: [{ value: BOX }],
  totp_enroll: [{ error: { code: "bad_request", message: "Two-factor is already on" } }],
};
const NEEDS_TOKEN = "This server needs a token. Enter it to turn the connection on.";

// Runs in the page. The double's state lives in session storage, so it survives a reload the way
// the box and the secret store survive a restart of the app.
function boxDouble(init) {
  const KEY = "__boxDouble";
  const saved = sessionStorage.getItem(KEY);
  const state = saved ? JSON.parse(saved) : init;
  const persist = () => sessionStorage.setItem(KEY, JSON.stringify(state));
  persist();
  window.__box = state;
  window.__boxSave = persist;
  const server = (name) => state.servers.find((s) => s.name === name);
  const skill = (name) => state.skills.find((s) => s.name === name);
  const fail = (code, message) => {
    throw { code, message };
  };
  const handlers = {
    mcp_list_own_servers: () => ({ data: state.servers, outbound_enabled: state.outbound }),
    mcp_list_requests: () => state.requests,
    mcp_set_enabled: ({ name, enabled }) => {
      server(name).enabled_for_me = enabled;
      return server(name);
    },
    mcp_set_my_token: ({ name, token, extraHeaders, values }) => {
      const s = server(name);
      s.has_my_token = values != null || (token != null && token !== "") || (extraHeaders != null && Object.keys(extraHeaders).length > 0);
      return s;
    },
    mcp_test_own_server: ({ name }) => {
      const result = state.tests[name] ?? { ok: true, tools: 0, tool_list: [], error: null, credential: null };
      if (result.ok) server(name).tools = result.tool_list;
      return result;
    },
    mcp_create_request: ({ name, url, personalTokenIntended }) => {
      const r = {
        id: `r${state.requests.length + 1}`,
        name,
        url,
        host: new URL(url).host,
        status: "pending",
        personal_token_intended: personalTokenIntended,
        requester_user_id: "u1",
        requester_email: "ann@example.com",
        requester_name: "Ann",
        server_id: null,
        created_at: "2026-03-02T10:00:00Z",
        resolved_at: null,
      };
      state.requests.push(r);
      return r;
    },
    mcp_pending_tokens_read: () => state.secret,
    mcp_pending_tokens_write: ({ value }) => {
      state.secret = value;
      return null;
    },
    skills_list_own: () => state.skills,
    skills_list: () => state.catalogue,
    skills_get_own: ({ name }) => skill(name) ?? fail("not_found", "HTTP 404"),
    skills_create_own: (a) => {
      const s = {
        id: `sk-${a.name}`,
        name: a.name,
        description: a.description,
        version: a.version ?? "1",
        tags: a.tags ?? [],
        content: a.content ?? "",
        revision: 1,
        enabled: a.enabled ?? true,
        organization_id: null,
        created_by: "u1",
        created_at: "2026-03-02T10:00:00Z",
        updated_at: "2026-03-02T10:00:00Z",
        resources: [],
        resource_count: 0,
      };
      state.skills.push(s);
      return s;
    },
    skills_update_own: ({ name, ...fields }) => {
      Object.assign(skill(name), fields);
      return skill(name);
    },
    skills_delete_own: ({ name }) => {
      state.skills = state.skills.filter((s) => s.name !== name);
      return null;
    },
  };
  const ipc = window.__ORVIK_IPC__;
  const post = ipc.post.bind(ipc);
  ipc.post = (message) => {
    const handler = handlers[message.cmd];
    if (!handler || message.key !== ipc.key) return post(message);
    window.__fakeCalls.push(message);
    let reply;
    try {
      reply = { ok: true, value: structuredClone(handler(message.args ?? {}) ?? null) };
    } catch (error) {
      reply = { ok: false, error };
    }
    persist();
    return new Promise((r) => setTimeout(() => r(reply), 30));
  };
}

const mcpServer = (over) => ({
  id: over.name,
  name: "s",
  description: "",
  url: `https://${over.name}.example.com/mcp`,
  transport: "streamable_http",
  auth_mode: "person",
  has_extra_headers: false,
  has_auth_token: false,
  has_my_token: false,
  user_variables: [],
  enabled_for_me: false,
  effective_credential: "",
  enabled: true,
  last_connected_at: null,
  last_error: null,
  tools: [],
  created_at: "2026-02-01T09:00:00Z",
  updated_at: "2026-02-01T09:00:00Z",
  ...over,
});

const tools = (n) =>
  Array.from({ length: n }, (_, i) => ({ name: `tool_${i + 1}`, description: i % 2 ? "" : `Does the ${i + 1}th thing on the server, described at some length so that it needs two lines.` }));

const ownSkill = (over) => ({
  id: `sk-${over.name}`,
  name: "s",
  description: "",
  version: "1",
  tags: [],
  content: "",
  revision: 1,
  enabled: true,
  organization_id: null,
  created_by: "u1",
  created_at: "2026-02-01T09:00:00Z",
  updated_at: "2026-02-01T09:00:00Z",
  resources: [],
  resource_count: 0,
  ...over,
});

const emptyBox = { servers: [], requests: [], outbound: true, tests: {}, secret: null, skills: [], catalogue: [] };

async function openAt(path, init, options = {}) {
  const opened = await openPage(env, signedIn, { path, script: boxDouble, scriptArg: { ...emptyBox, ...init }, ...options });
  await opened.page.locator(`[data-page="${path === "/me/skills" ? "Skills" : "Connections"}"]`).waitFor();
  await opened.page.waitForFunction(() => document.fonts.status === "loaded");
  return opened;
}

const boxState = (page) => page.evaluate(() => window.__box);
const toast = (page, text) => page.locator("[data-sonner-toast]").filter({ hasText: text }).first().waitFor();
const argsOf = async (page, cmd) => (await callsOf(page, cmd)).map((c) => c.args);

describe("connections page", () => {
  it("turning on a server whose test fails with 401 switches it off again and asks for its token", async () => {
    const { page, context, errors } = await openAt("/me/connections", {
      servers: [mcpServer({ name: "notes" })],
      tests: { notes: { ok: false, tools: 0, tool_list: [], error: "401 unauthorized", credential: null } },
    });
    await page.getByRole("switch", { name: "Use notes" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Sign in to notes").waitFor();
    assert.equal((await callsOf(page, "mcp_set_enabled")).length, 0, "the switch alone sends nothing");

    await dialog.getByRole("button", { name: "Turn on" }).click();
    await dialog.getByText(NEEDS_TOKEN).waitFor();
    assert.deepEqual(await argsOf(page, "mcp_set_enabled"), [
      { name: "notes", enabled: true },
      { name: "notes", enabled: false },
    ]);
    assert.equal((await callsOf(page, "mcp_test_own_server")).length, 1);
    assert.equal((await boxState(page)).servers[0].enabled_for_me, false);
    const turnOn = dialog.getByRole("button", { name: "Turn on" });
    assert.equal(await turnOn.isDisabled(), true, "waits for a token");
    await page.waitForTimeout(250);
    await shot(page, "connections-needs-token-light");

    // with a token the server turns on and its tools show at once
    await page.evaluate(() => {
      window.__box.tests.notes = {
        ok: true,
        tools: 3,
        tool_list: [
          { name: "search_notes", description: "Full-text search over your notes." },
          { name: "create_note", description: "" },
          { name: "append", description: "Appends text to a note." },
        ],
        error: null,
        credential: "personal",
      };
      window.__boxSave();
    });
    await page.locator("#var-API_KEY").fill("sk-notes-123");
    assert.equal(await turnOn.isDisabled(), false);
    await turnOn.click();
    await toast(page, "notes is on");
    assert.deepEqual(await argsOf(page, "mcp_set_my_token"), [{ name: "notes", token: "sk-notes-123" }]);
    assert.equal(await page.locator("[data-sonner-toast]").filter({ hasText: "Your values saved" }).count(), 0);
    // The token dialog is gone (its closing animation too, slow on a busy machine) before the
    // tools list opens, so the list is the top layer that Escape closes.
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: /3 tools/ }).click();
    await page.getByRole("listbox").getByText("search_notes").waitFor();
    assert.equal(await page.getByRole("button", { name: /3 tools/ }).getAttribute("aria-expanded"), "true");
    // The list takes focus; the keys go from tool to tool and Escape closes it, back on the button.
    const focusedTool = () => page.evaluate(() => document.activeElement?.querySelector(".font-mono")?.textContent ?? null);
    assert.equal(await focusedTool(), "search_notes");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focusedTool(), "create_note");
    await page.keyboard.press("End");
    assert.equal(await focusedTool(), "append");
    await page.keyboard.press("ArrowUp");
    assert.equal(await focusedTool(), "create_note");
    await shot(page, "connections-tools-light");
    await page.keyboard.press("Escape");
    await page.getByRole("listbox").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "3 tools");
    // From the keyboard alone: Enter on the button opens it again; a press outside closes it.
    await page.keyboard.press("Enter");
    await page.getByRole("listbox").waitFor();
    assert.equal(await focusedTool(), "search_notes");
    await page.mouse.click(5, 700);
    await page.getByRole("listbox").waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a pasted secret for an unlisted server waits on the device and is applied once the server is listed", async () => {
    const { page, context, errors } = await openAt("/me/connections", {});
    await page.getByRole("button", { name: "Ask to add" }).click();
    const dialog = page.getByRole("dialog");
    await page.locator("#mcp-json").fill(
      JSON.stringify(
        { mcpServers: { "Linear Issues": { url: "https://mcp.linear.example/sse", headers: { Authorization: "Bearer lin_sk_42" } } } },
        null,
        2,
      ),
    );
    await page.waitForTimeout(250);
    await shot(page, "connections-ask-light");
    await dialog.getByRole("button", { name: "Ask administrator" }).click();
    await toast(page, "Asked your administrator to add this server.");
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await argsOf(page, "mcp_create_request"), [
      { name: "linear-issues", url: "https://mcp.linear.example/sse", personalTokenIntended: true },
    ]);
    assert.deepEqual(JSON.parse((await boxState(page)).secret), {
      "https://mcp.linear.example/sse": { token: "lin_sk_42", extra_headers: {} },
    });
    await page.getByText("Waiting for approval").waitFor();
    assert.equal((await callsOf(page, "mcp_set_my_token")).length, 0);

    // The administrator approves; the next time the page is opened the server is listed.
    const approved = mcpServer({
      id: "lin",
      name: "linear-issues",
      description: "Issues",
      url: "https://MCP.linear.example/sse/",
      created_at: "2026-03-02T11:00:00Z",
      updated_at: "2026-03-02T11:00:00Z",
    });
    await page.evaluate((server) => {
      const b = window.__box;
      b.requests[0].status = "approved";
      b.servers.push(server);
      window.__boxSave();
    }, approved);
    await page.reload();
    await toast(page, "Your saved credentials were added to the new server.");
    assert.deepEqual(await argsOf(page, "mcp_set_my_token"), [{ name: "linear-issues", token: "lin_sk_42", extraHeaders: {} }]);
    assert.deepEqual(JSON.parse((await boxState(page)).secret), {});
    await page.locator('[data-server="linear-issues"]').getByText("Values saved").waitFor();
    assert.equal(await page.getByText("Waiting for approval").count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  for (const scheme of ["light", "dark"]) {
    it(`shows every kind of row (${scheme})`, async () => {
      const { page, context, errors } = await openAt(
        "/me/connections",
        {
          outbound: false,
          servers: [
            mcpServer({ name: "company-wiki", auth_mode: "organisation", enabled_for_me: true, tools: tools(12) }),
            mcpServer({ name: "github", has_my_token: true, enabled_for_me: true, tools: tools(1), last_error: "401 unauthorized" }),
            mcpServer({ name: "linear", url: "https://mcp.linear.example/a/very/long/path/that/does/not/fit/in/the/column/sse" }),
            mcpServer({ name: "calendar", enabled_for_me: true, last_error: "upstream answered 503" }),
            mcpServer({ name: "legacy-crm", enabled: false }),
          ],
          requests: [
            {
              id: "r1",
              name: "weather",
              url: "https://weather.example/mcp",
              host: "weather.example",
              status: "pending",
              personal_token_intended: false,
              requester_user_id: "u1",
              requester_email: null,
              requester_name: null,
              server_id: null,
              created_at: "2026-03-02T10:00:00Z",
              resolved_at: null,
            },
          ],
        },
        { colorScheme: scheme, viewport: { width: 1280, height: 900 } },
      );
      await page.getByText("External connections are turned off").waitFor();
      await page.locator('[data-server="legacy-crm"]').waitFor();
      await shot(page, `connections-${scheme}`);
      await page.locator('[data-server="github"]').getByText("Values saved").click();
      await page.getByRole("dialog").getByRole("button", { name: "Remove mine" }).waitFor();
      await page.waitForTimeout(250);
      await shot(page, `connections-token-dialog-${scheme}`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("in the smallest window the table scrolls sideways and keeps a server's error readable", async () => {
    const { page, context, errors } = await openAt(
      "/me/connections",
      {
        servers: [
          mcpServer({ name: "translation-memory", auth_mode: "organisation", enabled_for_me: true, tools: tools(2) }),
          mcpServer({ name: "crm", auth_mode: "organisation", enabled_for_me: true, last_error: "The CRM server refused the connection on port 8443." }),
        ],
      },
      { viewport: { width: 420, height: 640 } },
    );
    const error = page.locator('[data-server="crm"] [data-slot="server-error"]');
    await error.waitFor();
    const width = await error.evaluate((e) => e.getBoundingClientRect().width);
    assert.ok(width >= 150, `the error is squeezed to ${width} px`);
    await shot(page, "connections-narrow-light");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("shows the empty page", async () => {
    const { page, context } = await openAt("/me/connections", {});
    await page.getByText("No connections").waitFor();
    await shot(page, "connections-empty-light");
    await context.close();
  });
});

describe("skills page", () => {
  it("the editor refuses bad names and blank descriptions and sends the fields as the box expects", async () => {
    const { page, context, errors } = await openAt("/me/skills", {});
    await page.getByText("No skills yet").waitFor();
    await page.getByRole("button", { name: "New skill" }).click();
    const dialog = page.getByRole("dialog");
    const create = dialog.getByRole("button", { name: "Create" });
    const note = dialog.getByText("Use lowercase letters, numbers and single hyphens.");
    for (const bad of ["Release Notes", "-notes", "notes-", "release--notes"]) {
      await page.locator("#skill-name").fill(bad);
      await note.waitFor();
    }
    await page.locator("#skill-description").fill("Drafts release notes from merged changes.");
    assert.equal(await create.isDisabled(), true);
    await page.locator("#skill-name").fill("release-notes");
    await note.waitFor({ state: "detached" });
    assert.equal(await create.isDisabled(), false);
    await page.locator("#skill-description").fill("   ");
    assert.equal(await create.isDisabled(), true);
    await page.locator("#skill-description").fill("x".repeat(1100));
    await dialog.getByText("1100/1024").waitFor();
    assert.match(await dialog.locator('[data-slot="description-counter"]').getAttribute("class"), /text-destructive/);
    await page.locator("#skill-description").fill("Drafts release notes from merged changes.");
    await page.locator("#skill-content").fill("# Release notes\n\n1. Group changes by area.\n2. Lead with what users notice.");
    await page.locator("#skill-tags").fill(" writing, , release ,");
    await page.waitForTimeout(250);
    await shot(page, "skills-editor-light");
    await create.click();
    await toast(page, "Skill created");
    assert.deepEqual(await argsOf(page, "skills_create_own"), [
      {
        name: "release-notes",
        description: "Drafts release notes from merged changes.",
        content: "# Release notes\n\n1. Group changes by area.\n2. Lead with what users notice.",
        tags: ["writing", "release"],
        enabled: true,
      },
    ]);

    // edit: fetched afresh, the name fixed, no name among the fields
    const row = page.locator('tr[data-skill="release-notes"]');
    await row.getByRole("button", { name: "Edit" }).click();
    await dialog.getByText("Edit skill").waitFor();
    assert.equal(await page.locator("#skill-name").isDisabled(), true);
    await dialog.getByText("Names cannot be changed - delete and recreate instead.").waitFor();
    await page.locator("#skill-content").fill("");
    await page.locator("#skill-tags").fill("");
    await dialog.getByRole("switch").click();
    await dialog.getByRole("button", { name: "Save" }).click();
    await toast(page, "Skill updated");
    assert.deepEqual(await argsOf(page, "skills_update_own"), [
      { name: "release-notes", description: "Drafts release notes from merged changes.", content: "", tags: [], enabled: false },
    ]);
    assert.equal((await callsOf(page, "skills_get_own")).length, 1);
    await row.getByRole("switch").waitFor();
    assert.equal(await row.getByRole("switch").getAttribute("aria-checked"), "false");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("in the smallest window the table keeps its columns apart and scrolls sideways", async () => {
    const { page, context, errors } = await openAt(
      "/me/skills",
      { skills: [ownSkill({ name: "weekly-report", description: "Writes my Friday status report from the week's notes." })] },
      { viewport: { width: 420, height: 640 } },
    );
    await page.locator('tr[data-skill="weekly-report"]').waitFor();
    const heads = await page.locator("thead th").evaluateAll((cells) =>
      cells.map((c) => ({ text: c.textContent, width: c.clientWidth, content: c.scrollWidth })),
    );
    for (const h of heads) assert.ok(h.content <= h.width, `the head "${h.text}" does not fit its column: ${JSON.stringify(h)}`);
    assert.ok(heads[1].width >= 120, `the description column is ${heads[1].width} px wide`);
    await shot(page, "skills-narrow-light");
    assert.deepEqual(errors, []);
    await context.close();
  });

  for (const scheme of ["light", "dark"]) {
    it(`shows the lists, the files and the delete confirmation (${scheme})`, async () => {
      const { page, context, errors } = await openAt(
        "/me/skills",
        {
          skills: [
            ownSkill({
              name: "release-notes",
              description: "Drafts release notes from the merged changes of a sprint, grouped by area, in our house style.",
              tags: ["writing"],
              resource_count: 2,
              resources: [
                { id: "f1", filename: "house-style.md", mime: "text/markdown", size_bytes: 1536, sha256: "a".repeat(64) },
                { id: "f2", filename: "template-with-a-rather-long-file-name-for-release-notes.docx", mime: "application/octet-stream", size_bytes: 5 * 1024 * 1024, sha256: "b".repeat(64) },
              ],
            }),
            ownSkill({ name: "invoice-check", description: "Checks invoices against the purchase order.", enabled: false }),
          ],
          catalogue: [
            { name: "invoice-check", description: "Checks invoices against the purchase order.", version: "1", tags: ["finance"] },
            { name: "pdf-forms", description: "Fills in PDF forms from structured data.", version: "3", tags: ["pdf", "documents"] },
            { name: "release-notes", description: "Drafts release notes from merged changes.", version: "1", tags: ["writing"] },
          ],
        },
        { colorScheme: scheme },
      );
      await page.locator('tr[data-skill="invoice-check"]').waitFor();
      await shot(page, `skills-${scheme}`);
      await page.getByRole("tab", { name: "Available" }).click();
      await page.locator('li[data-skill="pdf-forms"]').getByText("Provided").waitFor();
      assert.equal(await page.locator('li[data-skill="invoice-check"]').getByText("Yours").count(), 1);
      await shot(page, `skills-available-${scheme}`);
      await page.getByRole("tab", { name: "My skills" }).click();
      await page.locator('tr[data-skill="release-notes"]').getByRole("button", { name: "Files" }).click();
      await page.getByRole("dialog").getByText("house-style.md").waitFor();
      await page.getByRole("dialog").getByText("5.0 MB").waitFor();
      await page.waitForTimeout(250);
      await shot(page, `skills-files-${scheme}`);
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Delete invoice-check" }).click();
      await page.getByRole("dialog").getByText("Delete invoice-check?").waitFor();
      await page.waitForTimeout(250);
      await shot(page, `skills-delete-${scheme}`);
      await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
      await toast(page, "Skill deleted");
      await page.locator('tr[data-skill="invoice-check"]').waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
