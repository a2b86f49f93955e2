import { describe, expect, it } from "vitest";
import type { McpServerView } from "../../skills/api";
import {
  alreadyRegisteredName,
  isActiveForMe,
  isHttpUrl,
  loadPendingTokens,
  looksLikeCredentialProblem,
  mcpErrorText,
  mcpTestErrorText,
  needsMyToken,
  normaliseServerUrl,
  parseMcpJson,
  pastedCredentials,
  peekPendingToken,
  rememberPendingToken,
  requiredValuesOf,
  sameServerUrl,
  slugifyServerName,
  splitMcpHeaders,
  takePendingToken,
  usesApiKeyPlaceholder,
  type CredentialKind,
  type ParsedMcpServer,
} from "../../skills/mcp";
import { callsOf, installFakeIpc } from "./fake-ipc";

const GENERIC = "This connection is not working. An administrator can see the details.";

describe("mcpTestErrorText", () => {
  const cases: Array<[string, CredentialKind | undefined, string]> = [
    // rule 1: the box's own sentences
    ["Host example.com is not allowed by the outbound policy", undefined, "Host example.com is not allowed by the outbound policy"],
    ["the host is not allowed", undefined, "the host is not allowed"],
    ["Upstream said 401 unauthorized.", "personal", "Upstream said 401 unauthorized."],
    ["  The server timed out.  ", undefined, "  The server timed out.  "],
    // …but not a lower-case one, two lines, one without the stop, or one with a brace
    ["the server timed out.", undefined, "The server did not respond in time."],
    ["The server timed out", undefined, "The server did not respond in time."],
    ["The server\ntimed out.", undefined, "The server did not respond in time."],
    ['Bad reply {"code":401}.', "shared", "The server rejected the shared organisation credential. Ask an administrator to update it."],
    // rule 2 wins over rule 3
    ["401 with WWW-Authenticate: Bearer", "personal", "This server needs an interactive sign-in, which your Dizad Ado cannot do yet. A pasted token will not work."],
    ["needs oauth", undefined, "This server needs an interactive sign-in, which your Dizad Ado cannot do yet. A pasted token will not work."],
    ["dynamic client registration failed", undefined, "This server needs an interactive sign-in, which your Dizad Ado cannot do yet. A pasted token will not work."],
    // rule 3 by kind
    ["401 unauthorized", "personal", "The server rejected one of the values you entered. Check them and try again."],
    ["401 unauthorized", "shared", "The server rejected the shared organisation credential. Ask an administrator to update it."],
    ["401 unauthorized", "none", "Enter the required values for this connection, then test it."],
    ["401 unauthorized", undefined, "Enter the required values for this connection, then test it."],
    ["invalid_token", undefined, "Enter the required values for this connection, then test it."],
    ["request unauthorised", "personal", "The server rejected one of the values you entered. Check them and try again."],
    ["status 403", undefined, "The server accepted the token but refused the request."],
    ["forbidden", undefined, "The server accepted the token but refused the request."],
    ["http 404", undefined, "That address returned nothing. An administrator may need to correct the URL."],
    ["page not found", undefined, "That address returned nothing. An administrator may need to correct the URL."],
    ["operation timed out", undefined, "The server did not respond in time."],
    ["connect timeout", undefined, "The server did not respond in time."],
    ["getaddrinfo ENOTFOUND mcp.example", undefined, "The server could not be reached."],
    ["dns lookup failed", undefined, "The server could not be reached."],
    ["connect ECONNREFUSED 10.0.0.1:443", undefined, "The server refused the connection."],
    ["connection refused", undefined, "The server refused the connection."],
    ["self-signed certificate in chain", undefined, "The server's security certificate could not be verified."],
    ["token could not be decrypted", undefined, "A stored token could not be read on your Dizad Ado. An administrator needs to look at this."],
    ["upstream answered 503 service unavailable", undefined, "The server returned an error and may be temporarily unavailable."],
    ["status 500", undefined, "The server returned an error and may be temporarily unavailable."],
    ["error 502", undefined, "The server returned an error and may be temporarily unavailable."],
    ["504", undefined, "The server returned an error and may be temporarily unavailable."],
    ["code 5030", undefined, GENERIC],
    ["x1500", undefined, GENERIC],
    ["something odd", undefined, GENERIC],
    ["", undefined, GENERIC],
  ];
  it.each(cases)("%j (%s)", (message, kind, text) => {
    expect(mcpTestErrorText(message, kind)).toBe(text);
  });
});

describe("mcpErrorText", () => {
  const cases: Array<[string, unknown, string]> = [
    ["plain message", { code: "bad_request", message: "Name taken" }, "Name taken"],
    ["JSON error.message", { code: "bad_request", message: '{"error":{"message":"Bad url"}}' }, "Bad url"],
    ["JSON message", { code: "bad_request", message: ' {"message":"Bad name"}' }, "Bad name"],
    ["JSON detail", { code: "bad_request", message: '{"detail":"x"}' }, "x"],
    ["JSON without a message gives the fallback, never the JSON", { code: "bad_request", message: '{"detail":[1]}' }, "Fallback."],
    ["an error that is a text", { code: "not_found", message: '{"error":"Server not found"}' }, "Server not found"],
    ["broken JSON keeps the text", { code: "bad_request", message: "{not json" }, "{not json"],
    ["Required", { code: "bad_request", message: "Required" }, "Those values could not be saved. Try again once the box is updated."],
    [
      "Required inside JSON",
      { code: "bad_request", message: '{"error":{"message":"Required"}}' },
      "Those values could not be saved. Try again once the box is updated.",
    ],
    ["no message", { code: "x" }, "Fallback."],
    ["a message that is not text", { code: "x", message: 5 }, "Fallback."],
    ["empty JSON message", { code: "x", message: '{"message":""}' }, "Fallback."],
    ["not an object", "boom", "Fallback."],
    ["internal server error", { code: "upstream_error", message: "Internal Server Error" }, "Fallback."],
    [
      "reference kept",
      { code: "upstream_error", message: "Internal server error. Quote this reference when you report it: ab12." },
      "Fallback. Quote this reference when you report it: ab12.",
    ],
  ];
  it.each(cases)("%s", (_what, error, text) => {
    expect(mcpErrorText(error, "Fallback.")).toBe(text);
  });
});

describe("server names, URLs and headers", () => {
  it.each([
    ["https://mcp.example.com/sse", true],
    ["http://10.0.0.1:8080", true],
    ["ftp://example.com", false],
    ["mcp.example.com", false],
    ["", false],
  ])("isHttpUrl(%j) is %s", (text, ok) => {
    expect(isHttpUrl(text)).toBe(ok);
  });

  it.each([
    ["GitHub", "github"],
    ["My Cool Server!", "my-cool-server"],
    ["  Linear -- Issues  ", "linear-issues"],
    ["a_b.c", "a-b-c"],
    ["!!!", ""],
    ["Ünïcode", "n-code"],
    ["", ""],
  ])("slugifyServerName(%j) is %j", (text, slug) => {
    expect(slugifyServerName(text)).toBe(slug);
  });

  it("splitMcpHeaders: Bearer becomes the token, everything else a trimmed header", () => {
    expect(
      splitMcpHeaders({
        Authorization: "Bearer    tok-1   ",
        "X-Team": "  blue ",
        Empty: "   ",
        Count: 3,
        Nothing: null,
      }),
    ).toEqual({ auth_token: "tok-1", extra_headers: { "X-Team": "blue" } });
    expect(splitMcpHeaders({ authorization: "Basic dXNlcjpwYXNz" })).toEqual({
      auth_token: "",
      extra_headers: { authorization: "Basic dXNlcjpwYXNz" },
    });
    // a later Bearer replaces an earlier one; case of the name and the word does not matter
    expect(splitMcpHeaders({ Authorization: "bearer a", AUTHORIZATION: "BEARER b" }).auth_token).toBe("b");
    // a value over two lines is not the Bearer form
    expect(splitMcpHeaders({ Authorization: "Bearer a\nb" })).toEqual({
      auth_token: "",
      extra_headers: { Authorization: "Bearer a\nb" },
    });
    for (const notObject of [null, "x", ["Bearer a"], 3, undefined]) {
      expect(splitMcpHeaders(notObject)).toEqual({ auth_token: "", extra_headers: {} });
    }
  });

  it("splitMcpHeaders keeps a header named __proto__ as a header", () => {
    const { extra_headers } = splitMcpHeaders(JSON.parse('{"__proto__": "x"}'));
    expect(Object.keys(extra_headers)).toEqual(["__proto__"]);
    expect(Object.getPrototypeOf(extra_headers)).toBe(Object.prototype);
  });

  it.each([
    ["https://user:pw@MCP.Example.com:443/a/b//?q=1#frag", "https://mcp.example.com/a/b?q=1"],
    ["  http://host:80/  ", "http://host/"],
    ["http://host:8080", "http://host:8080/"],
    ["https://host:8443/x/", "https://host:8443/x"],
    ["https://[::1]:9000/mcp", "https://::1:9000/mcp"],
    ["https://host/", "https://host/"],
    ["https://host/path?", "https://host/path"],
  ])("normaliseServerUrl(%j) is %j", (text, normal) => {
    expect(normaliseServerUrl(text)).toBe(normal);
  });

  it("normaliseServerUrl throws on a text that is not a URL; sameServerUrl then compares the texts", () => {
    expect(() => normaliseServerUrl("not a url")).toThrow();
    expect(sameServerUrl("https://Host:443/mcp/", "https://host/mcp")).toBe(true);
    expect(sameServerUrl("https://host/mcp", "https://host/mcp?x=1")).toBe(false);
    expect(sameServerUrl("not a url", "not a url")).toBe(true);
    expect(sameServerUrl("not a url", "https://host/")).toBe(false);
  });
});

describe("parseMcpJson", () => {
  const server = (over: Partial<ParsedMcpServer>): ParsedMcpServer => ({
    name: "server",
    url: "",
    auth_token: "",
    extra_headers: {},
    oauth: false,
    skippedStdio: false,
    ...over,
  });

  it.each([
    ["not JSON", "{", "Not valid JSON."],
    ["null", "null", "Expected an object."],
    ["an array", "[]", "Expected an object."],
    ["a number", "3", "Expected an object."],
    ["no servers or url", '{"name":"x"}', "Expected mcpServers, or a single server with a url."],
    ["mcpServers not an object", '{"mcpServers":[{"url":"https://a"}]}', "Expected mcpServers, or a single server with a url."],
    ["entry without URL", '{"mcpServers":{"My Tools":{"headers":{}}}}', "\u201cMy Tools\u201d has no http(s) URL."],
    ["entry with a ws URL", '{"mcpServers":{"x":{"url":"ws://a"}}}', "\u201cx\u201d has no http(s) URL."],
    ["entry named with punctuation", '{"mcpServers":{"!!!":{"url":"https://a"}}}', "\u201c!!!\u201d is not a valid server name."],
    ["only stdio", '{"mcpServers":{"a":{"command":"npx"},"b":{"type":"stdio","url":"https://x"}}}', "That JSON is only local stdio servers, which this appliance cannot run."],
    ["empty mcpServers", '{"mcpServers":{}}', "No servers in that JSON."],
    ["entries that are not objects", '{"mcpServers":{"a":1,"b":null}}', "No servers in that JSON."],
    ["a bare stdio server", '{"command":"uvx"}', "That JSON is only local stdio servers, which this appliance cannot run."],
  ])("%s gives its error", (_what, text, error) => {
    expect(parseMcpJson(text)).toEqual({ error });
  });

  it("the first bad entry stops the parse", () => {
    expect(parseMcpJson('{"mcpServers":{"good":{"url":"https://a"},"bad":{"url":"nope"}}}')).toEqual({
      error: "\u201cbad\u201d has no http(s) URL.",
    });
  });

  it("a bare object with a url is one server named server, the address trimmed", () => {
    expect(parseMcpJson('{"url":"  https://mcp.example.com/sse  "}')).toEqual([server({ url: "https://mcp.example.com/sse" })]);
  });

  it("stdio entries are skipped and marked on the first server; names, headers and auth are read", () => {
    const text = JSON.stringify({
      mcpServers: {
        local: { command: "npx", args: ["-y", "thing"] },
        "Acme Issues (prod)": {
          url: "https://acme.example/mcp",
          headers: { Authorization: "Bearer sk-1", "X-Org": "7" },
          auth: { type: "oauth" },
        },
        second: { url: "http://10.0.0.2:9000", command: false, auth: null },
        third: { url: "http://10.0.0.3", command: "" },
        fourth: { url: "http://10.0.0.4", command: 0, auth: [] },
      },
    });
    expect(parseMcpJson(text)).toEqual([
      server({
        name: "acme-issues-prod",
        url: "https://acme.example/mcp",
        auth_token: "sk-1",
        extra_headers: { "X-Org": "7" },
        oauth: true,
        skippedStdio: true,
      }),
      server({ name: "second", url: "http://10.0.0.2:9000" }),
      server({ name: "third", url: "http://10.0.0.3" }),
      server({ name: "fourth", url: "http://10.0.0.4" }),
    ]);
  });
});

describe("pastedCredentials", () => {
  const parsed = (auth_token: string, extra_headers: Record<string, string> = {}): ParsedMcpServer => ({
    name: "s",
    url: "https://s",
    auth_token,
    extra_headers,
    oauth: false,
    skippedStdio: false,
  });
  it.each([
    ["a token", parsed(" tok "), { token: "tok", extra_headers: {}, hasSecret: true, placeholderOnly: false }],
    ["a header", parsed("", { "X-Key": "k" }), { token: "", extra_headers: { "X-Key": "k" }, hasSecret: true, placeholderOnly: false }],
    ["nothing", parsed(""), { token: "", extra_headers: {}, hasSecret: false, placeholderOnly: false }],
    ["the placeholder token and a real header", parsed("$API_KEY", { "X-Key": "k" }), { token: "", extra_headers: {}, hasSecret: false, placeholderOnly: true }],
    ["the placeholder in a header", parsed("tok", { "X-Key": "$API_KEY" }), { token: "", extra_headers: {}, hasSecret: false, placeholderOnly: true }],
    ["a text that only contains the placeholder", parsed("x$API_KEY"), { token: "x$API_KEY", extra_headers: {}, hasSecret: true, placeholderOnly: false }],
  ])("%s", (_what, p, expected) => {
    expect(pastedCredentials(p)).toEqual(expected);
    expect(usesApiKeyPlaceholder(p)).toBe(expected.placeholderOnly);
  });
});

describe("pending personal tokens", () => {
  // The secret store behind the two native commands: one text, or a failure.
  function fakeStore(initial: string | null = null) {
    const store = { text: initial as string | null, failRead: false };
    const ipc = installFakeIpc({
      mcp_pending_tokens_read: () => {
        if (store.failRead) throw { code: "internal_error", message: "Secret store unavailable: locked" };
        return store.text;
      },
      mcp_pending_tokens_write: (args) => {
        store.text = args.value as string;
        return null;
      },
    });
    return { store, ipc };
  }

  it.each([
    ["nothing stored", null],
    ["not JSON", "{"],
    ["not an object", "[1]"],
    ["null", "null"],
  ])("%s reads as empty", async (_what, text) => {
    fakeStore(text);
    expect(await loadPendingTokens()).toEqual({});
  });

  it("reads members tolerantly: older text form, odd values dropped", async () => {
    fakeStore(
      JSON.stringify({
        "https://a/": "  old-token ",
        "https://blank/": "   ",
        "https://n/": 5,
        "https://b/": { token: "t", extra_headers: { "X-A": "1", "X-N": 2 } },
        "https://c/": { token: 7, extra_headers: "x" },
      }),
    );
    expect(await loadPendingTokens()).toEqual({
      "https://a/": { token: "old-token", extra_headers: {} },
      "https://b/": { token: "t", extra_headers: { "X-A": "1" } },
      "https://c/": { token: "", extra_headers: {} },
    });
  });

  it("remember keys by the normalised address, replaces, and stores nothing without a secret", async () => {
    const { store, ipc } = fakeStore();
    await rememberPendingToken("https://MCP.example.com/x/", "   ");
    expect(callsOf(ipc, "mcp_pending_tokens_write")).toHaveLength(0);
    await rememberPendingToken("https://MCP.example.com/x/", " first ");
    await rememberPendingToken("https://mcp.example.com:443/x", "second", { "X-K": "v" });
    await rememberPendingToken("https://other.example/", "", { "X-O": "o" });
    expect(JSON.parse(store.text!)).toEqual({
      "https://mcp.example.com/x": { token: "second", extra_headers: { "X-K": "v" } },
      "https://other.example/": { token: "", extra_headers: { "X-O": "o" } },
    });
  });

  it("peek leaves the entry, take removes it; unknown and unparsable addresses find nothing", async () => {
    const { store } = fakeStore(JSON.stringify({ "https://mcp.example.com/x": { token: "t", extra_headers: {} } }));
    expect(await peekPendingToken("https://mcp.example.com/x/")).toEqual({ token: "t", extra_headers: {} });
    expect(await peekPendingToken("not a url")).toBeUndefined();
    expect(await takePendingToken("https://nope.example/")).toBeUndefined();
    expect(await takePendingToken("https://mcp.example.com/x#f")).toEqual({ token: "t", extra_headers: {} });
    expect(JSON.parse(store.text!)).toEqual({});
    expect(await peekPendingToken("https://mcp.example.com/x")).toBeUndefined();
  });

  it("concurrent changes do not lose each other", async () => {
    const { store } = fakeStore();
    await Promise.all([
      rememberPendingToken("https://a.example/", "a"),
      rememberPendingToken("https://b.example/", "b"),
      rememberPendingToken("https://c.example/", "c"),
    ]);
    expect(Object.keys(JSON.parse(store.text!)).sort()).toEqual(["https://a.example/", "https://b.example/", "https://c.example/"]);
  });

  it("a store that cannot be read is never written over", async () => {
    const { store, ipc } = fakeStore(JSON.stringify({ "https://kept.example/": { token: "k", extra_headers: {} } }));
    store.failRead = true;
    expect(await loadPendingTokens()).toEqual({});
    expect(await peekPendingToken("https://kept.example/")).toBeUndefined();
    expect(await takePendingToken("https://kept.example/")).toBeUndefined();
    await expect(rememberPendingToken("https://new.example/", "n")).rejects.toEqual({
      code: "internal_error",
      message: "Secret store unavailable: locked",
    });
    expect(callsOf(ipc, "mcp_pending_tokens_write")).toHaveLength(0);
    expect(JSON.parse(store.text!)).toEqual({ "https://kept.example/": { token: "k", extra_headers: {} } });
  });
});

describe("server predicates", () => {
  const srv = (over: Partial<McpServerView>): McpServerView => ({
    id: "1",
    name: "s",
    description: "",
    url: "https://s",
    transport: "http",
    auth_mode: "person",
    has_extra_headers: false,
    has_auth_token: false,
    has_my_token: false,
    user_variables: [],
    enabled_for_me: true,
    effective_credential: "",
    enabled: true,
    last_connected_at: null,
    last_error: null,
    tools: [],
    created_at: "",
    updated_at: "",
    ...over,
  });

  it("requiredValuesOf: variables, else nothing for organisation, else the one API_KEY", () => {
    const vars = [{ name: "TEAM", header: "X-Team" }];
    expect(requiredValuesOf(srv({}))).toEqual([{ name: "API_KEY", header: "Authorization" }]);
    expect(requiredValuesOf(srv({ auth_mode: "organisation" }))).toEqual([]);
    expect(requiredValuesOf(srv({ auth_mode: "organisation", user_variables: vars }))).toEqual(vars);
    expect(requiredValuesOf(srv({ user_variables: vars }))).toEqual(vars);
    expect(requiredValuesOf(srv({ user_variables: undefined as unknown as [] }))).toHaveLength(1);
  });

  it.each([
    [{}, true, true],
    [{ has_my_token: true }, false, true],
    [{ auth_mode: "organisation" }, false, true],
    [{ enabled_for_me: false }, true, false],
    [{ enabled: false }, true, false],
  ] as Array<[Partial<McpServerView>, boolean, boolean]>)("%j: needsMyToken %s, isActiveForMe %s", (over, needs, active) => {
    expect(needsMyToken(srv(over))).toBe(needs);
    expect(isActiveForMe(srv(over))).toBe(active);
  });

  it.each([
    ["Enter the required values for this connection, then test it.", true],
    ["Missing TOKEN", true],
    ["a required value is missing", true],
    ["Please sign in", true],
    ["bad Credential", true],
    ["Enter", false],
    ["The server refused the connection.", false],
  ])("looksLikeCredentialProblem(%j) is %s", (text, yes) => {
    expect(looksLikeCredentialProblem(text)).toBe(yes);
  });

  it.each([
    [{ code: "upstream_error", message: "URL already registered as 'acme-issues'" }, "acme-issues"],
    [{ code: "upstream_error", message: '{"error":{"message":"already registered as \'x\'"}}' }, "x"],
    [{ code: "upstream_error", message: "already registered as ''" }, null],
    [{ code: "upstream_error", message: "already registered" }, null],
    [{ code: "x" }, null],
  ])("alreadyRegisteredName(%j) is %j", (error, name) => {
    expect(alreadyRegisteredName(error)).toBe(name);
  });
});
