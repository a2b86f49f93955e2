import { beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../../shell/command";
import { ConnectionsPage } from "../../skills/connections-page";
import { mcpKeys, type McpServerRequestView, type McpServerView, type McpTestResult } from "../../skills/api";
import { callsOf, installFakeIpc, type Handler } from "./fake-ipc";

const flush = async () => {
  for (let i = 0; i < 12; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
};

export const server = (over: Partial<McpServerView>): McpServerView => ({
  id: over.name ?? "s",
  name: "s",
  description: "",
  url: "https://s.example/mcp",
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
  created_at: "2026-01-01T00:00:00Z",
  updated_at: "2026-01-01T00:00:00Z",
  ...over,
});

const request = (over: Partial<McpServerRequestView>): McpServerRequestView => ({
  id: "r1",
  name: "wanted",
  url: "https://wanted.example/mcp",
  host: "wanted.example",
  status: "pending",
  personal_token_intended: false,
  requester_user_id: "u1",
  requester_email: null,
  requester_name: null,
  server_id: null,
  created_at: "2026-01-01T00:00:00Z",
  resolved_at: null,
  ...over,
});

const passed: McpTestResult = { ok: true, tools: 0, tool_list: [], error: null, credential: "personal" };

/** A box that keeps the user's servers, requests and the device's secret store. */
function fakeBox(initial: { servers?: McpServerView[]; requests?: McpServerRequestView[]; outbound?: boolean; store?: string | null }) {
  const state = {
    servers: initial.servers ?? [],
    requests: initial.requests ?? [],
    outbound: initial.outbound ?? true,
    store: initial.store ?? null,
    test: passed as McpTestResult,
  };
  const find = (name: unknown) => state.servers.find((s) => s.name === name)!;
  const handlers: Record<string, Handler> = {
    mcp_list_own_servers: () => ({ data: state.servers.map((s) => ({ ...s })), outbound_enabled: state.outbound }),
    mcp_list_requests: () => state.requests,
    mcp_set_enabled: (a) => {
      find(a.name).enabled_for_me = a.enabled as boolean;
      return { ...find(a.name) };
    },
    mcp_set_my_token: (a) => {
      const s = find(a.name);
      s.has_my_token = a.values !== undefined || (typeof a.token === "string" && a.token !== "") || a.extraHeaders !== undefined;
      return { ...s };
    },
    mcp_test_own_server: () => state.test,
    mcp_create_request: (a) => request({ name: a.name as string, url: a.url as string }),
    mcp_pending_tokens_read: () => state.store,
    mcp_pending_tokens_write: (a) => {
      state.store = a.value as string;
      return null;
    },
  };
  return { state, handlers };
}

let client = createQueryClient();

async function renderPage(box: ReturnType<typeof fakeBox>, extra: Record<string, Handler> = {}) {
  const ipc = installFakeIpc({ ...box.handlers, ...extra });
  client = createQueryClient();
  render(
    <QueryClientProvider client={client}>
      <ConnectionsPage />
    </QueryClientProvider>,
  );
  await flush();
  return ipc;
}

const row = (name: string) => document.querySelector(`[data-server="${name}"]`) as HTMLElement;
const dialog = () => document.querySelector('[data-dialog="token"]') as HTMLElement | null;
const askDialog = () => document.querySelector('[data-dialog="ask"]') as HTMLElement | null;
// The toasts shown, in order (plain, success and error alike).
let toasts: string[] = [];
beforeEach(() => {
  toasts = [];
  for (const kind of ["success", "error", "message"] as const) {
    vi.spyOn(toast, kind).mockImplementation((text) => {
      toasts.push(String(text));
      return 0;
    });
  }
});
const toastTexts = () => toasts;
const click = async (el: Element) => {
  fireEvent.click(el);
  await flush();
};
const type = async (el: Element, value: string) => {
  fireEvent.change(el, { target: { value } });
  await flush();
};

describe("ConnectionsPage states", () => {
  it("empty: the card and, with outbound off, the warning", async () => {
    await renderPage(fakeBox({ outbound: false }));
    expect(screen.getByText("No connections")).toBeTruthy();
    expect(screen.getByText("External connections are turned off")).toBeTruthy();
  });

  it("a failed list shows the error in place of the table and still the outbound warning", async () => {
    const box = fakeBox({});
    await renderPage(box, {
      mcp_list_own_servers: () => {
        throw { code: "upstream_error", message: '{"error":{"message":"Box is busy"}}' };
      },
    });
    await waitFor(() => expect(screen.getByText("Box is busy")).toBeTruthy()); // after the one retry
    expect(screen.getByText("External connections are turned off")).toBeTruthy();
    expect(document.querySelector("table")).toBeNull();
  });

  it("rows: badges, address, tools, last error by credential, switch or Off; pending requests not yet listed", async () => {
    await renderPage(
      fakeBox({
        servers: [
          server({ name: "shared-one", auth_mode: "organisation", enabled_for_me: true, last_error: "401 unauthorized" }),
          server({
            name: "mine",
            has_my_token: true,
            enabled_for_me: true,
            last_error: "401 unauthorized",
            tools: [{ name: "search", description: "Find" }],
          }),
          server({ name: "fresh", url: "https://fresh.example/" }),
          server({ name: "on-plain", enabled_for_me: true }),
          server({ name: "admin-off", enabled: false }),
        ],
        requests: [
          request({ id: "a", name: "wanted" }),
          request({ id: "b", name: "approved", url: "https://FRESH.example" }),
          request({ id: "c", name: "denied", status: "rejected" }),
        ],
      }),
    );
    expect(screen.queryByText("External connections are turned off")).toBeNull();
    const requestRows = document.querySelectorAll('[data-slot="mcp-request-row"]');
    expect([...requestRows].map((r) => r.textContent)).toEqual(["wantedWaiting for approvalhttps://wanted.example/mcp-"]);

    expect(within(row("shared-one")).getByText("Shared")).toBeTruthy();
    expect(within(row("shared-one")).getByText("The server rejected the shared organisation credential. Ask an administrator to update it.")).toBeTruthy();
    expect(within(row("mine")).getByText("Values saved")).toBeTruthy();
    expect(within(row("mine")).getByText("The server rejected one of the values you entered. Check them and try again.")).toBeTruthy();
    expect(within(row("mine")).getByRole("button", { name: /1 tool/ }).textContent).toBe("1 tool");
    expect(within(row("fresh")).getByText("Needs a token")).toBeTruthy();
    expect(within(row("on-plain")).queryByText(/Needs a token|Values saved|Shared/)).toBeNull();
    expect(within(row("admin-off")).getByText("Off")).toBeTruthy();
    expect(within(row("admin-off")).queryByRole("switch")).toBeNull();
    expect(within(row("mine")).getByRole("switch", { name: "Use mine" }).getAttribute("aria-checked")).toBe("true");
  });
});

describe("token dialog and switch", () => {
  it("turning on a person-level server without values opens the dialog and sends nothing", async () => {
    const box = fakeBox({ servers: [server({ name: "gh" })] });
    const ipc = await renderPage(box);
    await click(screen.getByRole("switch", { name: "Use gh" }));
    expect(dialog()!.textContent).toContain("Sign in to gh");
    expect(within(dialog()!).getByLabelText("Token")).toBeTruthy();
    expect(within(dialog()!).getByRole("button", { name: "Turn on" })).toBeTruthy();
    expect(within(dialog()!).queryByRole("button", { name: "Remove mine" })).toBeNull();
    expect(callsOf(ipc, "mcp_set_enabled")).toHaveLength(0);
    expect(dialog()!.querySelector('[data-slot="dialog-error"]')).toBeNull();
  });

  it("a last error about a token opens the dialog with its line, and the button waits for a token", async () => {
    const box = fakeBox({ servers: [server({ name: "gh", last_error: "Missing token" })] });
    await renderPage(box);
    await click(screen.getByRole("switch", { name: "Use gh" }));
    expect(dialog()!.textContent).toContain("This server needs a token. Enter it to turn the connection on.");
    const main = within(dialog()!).getByRole("button", { name: "Turn on" }) as HTMLButtonElement;
    expect(main.disabled).toBe(true);
    await type(document.getElementById("var-API_KEY")!, "t");
    expect(main.disabled).toBe(false);
    expect(dialog()!.querySelector('[data-slot="dialog-error"]')).toBeNull();
  });

  it("saving a token in turn-on mode turns the server on with no saved toast; tested tools show at once", async () => {
    const box = fakeBox({ servers: [server({ name: "gh" })] });
    box.state.test = { ok: true, tools: 2, tool_list: [{ name: "a", description: "" }, { name: "b", description: "" }], error: null, credential: "personal" };
    const ipc = await renderPage(box, {
      // the list fetched after the test does not know the tools yet
      mcp_list_own_servers: () => ({ data: box.state.servers.map((s) => ({ ...s })), outbound_enabled: true }),
    });
    await click(screen.getByRole("switch", { name: "Use gh" }));
    await type(document.getElementById("var-API_KEY")!, "  sk-123  ");
    await click(within(dialog()!).getByRole("button", { name: "Turn on" }));
    await flush();
    expect(callsOf(ipc, "mcp_set_my_token").map((c) => c.args)).toEqual([{ name: "gh", token: "sk-123" }]);
    expect(callsOf(ipc, "mcp_set_enabled").map((c) => c.args)).toEqual([{ name: "gh", enabled: true }]);
    expect(callsOf(ipc, "mcp_test_own_server")).toHaveLength(1);
    expect(toastTexts()).toEqual(["gh is on"]);
    expect(dialog()).toBeNull();
    expect(within(row("gh")).getByRole("button", { name: /2 tools/ })).toBeTruthy();
  });

  it("a test failing for another reason switches the server off again and shows a toast", async () => {
    const box = fakeBox({ servers: [server({ name: "gh", has_my_token: true })] });
    box.state.test = { ok: false, tools: 0, tool_list: [], error: "connect ECONNREFUSED", credential: "personal" };
    const ipc = await renderPage(box);
    await click(screen.getByRole("switch", { name: "Use gh" }));
    await flush();
    expect(callsOf(ipc, "mcp_set_enabled").map((c) => c.args)).toEqual([
      { name: "gh", enabled: true },
      { name: "gh", enabled: false },
    ]);
    expect(toastTexts()).toEqual(["The server refused the connection."]);
    expect(dialog()).toBeNull();
    expect(screen.getByRole("switch", { name: "Use gh" }).getAttribute("aria-checked")).toBe("false");
  });

  it("user variables: one field each, labelled with the header; only values are sent", async () => {
    const vars = [
      { name: "TEAM", header: "X-Team" },
      { name: "KEY", header: "X-Key" },
    ];
    const box = fakeBox({ servers: [server({ name: "jira", user_variables: vars, enabled_for_me: true, has_my_token: true })] });
    box.state.servers[0].has_my_token = false;
    box.state.servers[0].enabled_for_me = false;
    const ipc = await renderPage(box);
    await click(within(row("jira")).getByText("Needs a token"));
    const save = within(dialog()!).getByRole("button", { name: "Turn on" }) as HTMLButtonElement;
    expect(within(dialog()!).getByLabelText("TEAM (X-Team)")).toBeTruthy();
    expect(within(dialog()!).getByLabelText("KEY (X-Key)")).toBeTruthy();
    await type(document.getElementById("var-TEAM")!, "blue");
    expect(save.disabled).toBe(true);
    await type(document.getElementById("var-KEY")!, "k1");
    expect(save.disabled).toBe(false);
    await click(save);
    await flush();
    expect(callsOf(ipc, "mcp_set_my_token").map((c) => c.args)).toEqual([
      { name: "jira", token: null, values: { TEAM: "blue", KEY: "k1" } },
    ]);
    expect(toastTexts()).toEqual(["jira is on"]);
  });

  it("values typed for one server and cancelled never reach another; a shared server asks for its own", async () => {
    const team = [{ name: "TEAM", header: "X-Team" }];
    const box = fakeBox({
      servers: [
        server({ name: "jira", user_variables: team }),
        server({ name: "wiki", auth_mode: "organisation", user_variables: team }),
      ],
    });
    const ipc = await renderPage(box);
    await click(within(row("jira")).getByText("Needs a token"));
    await type(document.getElementById("var-TEAM")!, "jira-secret");
    await click(within(dialog()!).getByRole("button", { name: "Cancel" }));
    expect(dialog()).toBeNull();

    // The shared server's switch opens its own dialog, empty, and sends nothing yet.
    await click(screen.getByRole("switch", { name: "Use wiki" }));
    expect(dialog()!.textContent).toContain("Sign in to wiki");
    expect((document.getElementById("var-TEAM") as HTMLInputElement).value).toBe("");
    expect(callsOf(ipc, "mcp_set_my_token")).toHaveLength(0);
    expect(callsOf(ipc, "mcp_set_enabled")).toHaveLength(0);
    await type(document.getElementById("var-TEAM")!, "wiki-team");
    await click(within(dialog()!).getByRole("button", { name: "Turn on" }));
    await flush();
    expect(callsOf(ipc, "mcp_set_my_token").map((c) => c.args)).toEqual([
      { name: "wiki", token: null, values: { TEAM: "wiki-team" } },
    ]);
    expect(toastTexts()).toEqual(["wiki is on"]);

    // Reopened, the first server's dialog starts empty too.
    await click(within(row("jira")).getByText("Needs a token"));
    expect((document.getElementById("var-TEAM") as HTMLInputElement).value).toBe("");
  });

  it("Remove mine drops the values with a null token", async () => {
    const box = fakeBox({ servers: [server({ name: "gh", has_my_token: true, enabled_for_me: true })] });
    const ipc = await renderPage(box);
    await click(within(row("gh")).getByText("Values saved"));
    expect(within(dialog()!).getByRole("button", { name: "Save" })).toBeTruthy();
    await click(within(dialog()!).getByRole("button", { name: "Remove mine" }));
    expect(callsOf(ipc, "mcp_set_my_token").map((c) => c.args)).toEqual([{ name: "gh", token: null }]);
    expect(toastTexts()).toEqual(["Your values removed"]);
    expect(dialog()).toBeNull();
    expect(within(row("gh")).queryByText("Values saved")).toBeNull();
  });

  it("Save with an empty token outside turn-on mode asks for one; a failed save keeps the dialog", async () => {
    const box = fakeBox({ servers: [server({ name: "gh", has_my_token: true, enabled_for_me: true })] });
    await renderPage(box, {
      mcp_set_my_token: () => {
        throw { code: "bad_request", message: "Required" };
      },
    });
    await click(within(row("gh")).getByText("Values saved"));
    await click(within(dialog()!).getByRole("button", { name: "Save" }));
    expect(dialog()!.textContent).toContain("Enter a token.");
    await type(document.getElementById("var-API_KEY")!, "abc");
    await click(within(dialog()!).getByRole("button", { name: "Save" }));
    expect(toastTexts()).toEqual(["Those values could not be saved. Try again once the box is updated."]);
    expect((document.getElementById("var-API_KEY") as HTMLInputElement).value).toBe("abc");
  });

  it("turning a server off needs no values", async () => {
    const box = fakeBox({ servers: [server({ name: "gh", has_my_token: true, enabled_for_me: true })] });
    const ipc = await renderPage(box);
    await click(screen.getByRole("switch", { name: "Use gh" }));
    expect(callsOf(ipc, "mcp_set_enabled").map((c) => c.args)).toEqual([{ name: "gh", enabled: false }]);
    expect(toastTexts()).toEqual(["gh is off"]);
  });
});

describe("asking to add a server", () => {
  const paste = async (text: string) => {
    await click(screen.getByRole("button", { name: "Ask to add" }));
    await type(document.getElementById("mcp-json")!, text);
    await click(within(askDialog()!).getByRole("button", { name: "Ask administrator" }));
    await flush();
  };

  it("a paste that does not parse shows its error and sends nothing; editing clears it", async () => {
    const ipc = await renderPage(fakeBox({}));
    await paste("{");
    expect(askDialog()!.textContent).toContain("Not valid JSON.");
    expect(callsOf(ipc, "mcp_create_request")).toHaveLength(0);
    await type(document.getElementById("mcp-json")!, "{}");
    expect(askDialog()!.querySelector('[data-slot="paste-error"]')).toBeNull();
  });

  it("an address of a listed organisation server only says it is available", async () => {
    const box = fakeBox({ servers: [server({ name: "corp", auth_mode: "organisation", url: "https://corp.example/mcp" })] });
    const ipc = await renderPage(box);
    await paste('{"mcpServers":{"corp":{"url":"https://CORP.example/mcp/","headers":{"Authorization":"Bearer x"}}}}');
    expect(toastTexts()).toEqual(["\u201ccorp\u201d is already available. An administrator manages its sign-in."]);
    expect(callsOf(ipc, "mcp_create_request")).toHaveLength(0);
    expect(callsOf(ipc, "mcp_set_my_token")).toHaveLength(0);
    expect(askDialog()).toBeNull();
  });

  it("a secret for a listed person-level server is saved to it", async () => {
    const box = fakeBox({ servers: [server({ name: "gh", url: "https://gh.example/mcp" })] });
    const ipc = await renderPage(box);
    await paste('{"url":"https://gh.example/mcp","headers":{"Authorization":"Bearer  tok ","X-A":"1"}}');
    expect(callsOf(ipc, "mcp_set_my_token").map((c) => c.args)).toEqual([
      { name: "gh", token: "tok", extraHeaders: { "X-A": "1" } },
    ]);
    expect(toastTexts()).toEqual(["Your JSON saved"]);
  });

  it("placeholder only: the request says a personal token is intended and nothing is stored", async () => {
    const box = fakeBox({});
    const ipc = await renderPage(box);
    await paste(
      JSON.stringify({
        mcpServers: {
          "New Tools": { url: "https://new.example/mcp", headers: { Authorization: "Bearer $API_KEY" }, auth: { x: 1 } },
          other: { url: "https://o.example" },
          local: { command: "npx" },
        },
      }),
    );
    expect(callsOf(ipc, "mcp_create_request").map((c) => c.args)).toEqual([
      { name: "new-tools", url: "https://new.example/mcp", personalTokenIntended: true },
    ]);
    expect(callsOf(ipc, "mcp_pending_tokens_write")).toHaveLength(0);
    expect(toastTexts().sort()).toEqual(
      [
        "Using \u201cnew-tools\u201d. 1 more in the paste.",
        "OAuth from that JSON is not applied.",
        "Local stdio servers in that file were skipped.",
        "Asked your administrator to add this server. It will appear for everyone if they approve it.",
      ].sort(),
    );
    expect(askDialog()).toBeNull();
    await click(screen.getByRole("button", { name: "Ask to add" }));
    expect((document.getElementById("mcp-json") as HTMLTextAreaElement).value).toBe("");
  });

  it("already registered under a name: the secret is saved for that name", async () => {
    const box = fakeBox({ servers: [server({ name: "acme", url: "https://acme.example/v2" })] });
    const ipc = await renderPage(box, {
      mcp_create_request: () => {
        throw { code: "upstream_error", message: "This URL is already registered as 'acme'." };
      },
    });
    await paste('{"url":"https://acme.example/v1","headers":{"X-Key":"k"}}');
    expect(callsOf(ipc, "mcp_set_my_token").map((c) => c.args)).toEqual([
      { name: "acme", token: "", extraHeaders: { "X-Key": "k" } },
    ]);
    expect(toastTexts()).toContain("Your JSON saved");
    expect(askDialog()).toBeNull();
  });

  it("a refused request without a secret keeps the dialog and says why", async () => {
    const ipc = await renderPage(fakeBox({}), {
      mcp_create_request: () => {
        throw { code: "forbidden", message: "Host not allowed." };
      },
    });
    await paste('{"url":"https://x.example"}');
    expect(callsOf(ipc, "mcp_create_request")).toHaveLength(1);
    expect(toastTexts()).toEqual(["Host not allowed."]);
    expect(askDialog()).not.toBeNull();
  });
});

describe("pending credentials", () => {
  it("a secret for an unlisted server is kept, then saved to the server once listed and removed", async () => {
    const box = fakeBox({});
    const ipc = await renderPage(box);
    await click(screen.getByRole("button", { name: "Ask to add" }));
    await type(document.getElementById("mcp-json")!, '{"mcpServers":{"Lin":{"url":"https://lin.example/mcp/","headers":{"Authorization":"Bearer sk-9"}}}}');
    await click(within(askDialog()!).getByRole("button", { name: "Ask administrator" }));
    await flush();
    expect(JSON.parse(box.state.store!)).toEqual({ "https://lin.example/mcp": { token: "sk-9", extra_headers: {} } });
    expect(callsOf(ipc, "mcp_create_request")[0].args).toEqual({
      name: "lin",
      url: "https://lin.example/mcp/",
      personalTokenIntended: true,
    });
    expect(callsOf(ipc, "mcp_set_my_token")).toHaveLength(0);

    // the administrator approves: the server appears on the next fetch
    box.state.servers.push(server({ name: "lin", url: "https://LIN.example/mcp" }));
    box.state.requests = [request({ name: "lin", url: "https://lin.example/mcp/", status: "approved" })];
    await act(() => client.invalidateQueries({ queryKey: mcpKeys.all }));
    await flush();
    expect(callsOf(ipc, "mcp_set_my_token").map((c) => c.args)).toEqual([{ name: "lin", token: "sk-9", extraHeaders: {} }]);
    expect(JSON.parse(box.state.store!)).toEqual({});
    expect(toastTexts()).toContain("Your saved credentials were added to the new server.");
    expect(within(row("lin")).getByText("Values saved")).toBeTruthy();
    expect(callsOf(ipc, "mcp_set_my_token")).toHaveLength(1);
  });

  it("a server listed while the store is still being read gets its kept secret all the same", async () => {
    const box = fakeBox({
      servers: [server({ name: "other", url: "https://other.example" })],
      store: JSON.stringify({ "https://lin.example/mcp": { token: "sk-9", extra_headers: {} } }),
    });
    // The first read of the store answers only once the list has changed.
    let answerFirstRead: (() => void) | null = null;
    const ipc = await renderPage(box, {
      mcp_pending_tokens_read: () =>
        answerFirstRead === null
          ? new Promise((resolve) => (answerFirstRead = () => resolve(box.state.store)))
          : box.state.store,
    });
    box.state.servers.push(server({ name: "lin", url: "https://lin.example/mcp" }));
    await act(() => client.invalidateQueries({ queryKey: mcpKeys.all }));
    await flush();
    expect(row("lin")).not.toBeNull();
    expect(callsOf(ipc, "mcp_pending_tokens_read")).toHaveLength(1);
    await act(async () => answerFirstRead!());
    await flush();
    expect(callsOf(ipc, "mcp_set_my_token").map((c) => c.args)).toEqual([{ name: "lin", token: "sk-9", extraHeaders: {} }]);
    expect(toastTexts()).toEqual(["Your saved credentials were added to the new server."]);
  });

  it("a failure keeps the entry that failed and those after it", async () => {
    const store = JSON.stringify({
      "https://a.example/": { token: "a", extra_headers: {} },
      "https://b.example/": { token: "b", extra_headers: {} },
    });
    const box = fakeBox({
      servers: [server({ name: "a", url: "https://a.example" }), server({ name: "b", url: "https://b.example" })],
      store,
    });
    const ipc = await renderPage(box, {
      mcp_set_my_token: (a) => {
        if (a.name === "b") throw { code: "bad_request", message: "" };
        return { ...box.state.servers[0], has_my_token: true };
      },
    });
    expect(callsOf(ipc, "mcp_set_my_token").map((c) => (c.args as { name: string }).name)).toEqual(["a", "b"]);
    expect(Object.keys(JSON.parse(box.state.store!))).toEqual(["https://b.example/"]);
    expect(toastTexts()).toEqual(["Could not save your credentials"]);
  });

  it("organisation servers and servers with values keep their entries", async () => {
    const store = JSON.stringify({
      "https://a.example/": { token: "a", extra_headers: {} },
      "https://b.example/": { token: "b", extra_headers: {} },
    });
    const box = fakeBox({
      servers: [
        server({ name: "a", url: "https://a.example", auth_mode: "organisation" }),
        server({ name: "b", url: "https://b.example", has_my_token: true }),
      ],
      store,
    });
    const ipc = await renderPage(box);
    expect(callsOf(ipc, "mcp_set_my_token")).toHaveLength(0);
    expect(box.state.store).toBe(store);
  });
});
