// MCP servers, personal values, tests, access requests and the box's own endpoint end to end:
// orvik-dispatch, signed in, against the box double; requests and answers byte for byte.
#include "tools_fixture.hpp"

using namespace tools_test;

namespace {

// A server with every member (another order, extras); one with only the required members.
const std::string kServer =
    R"({"updated_at":"u","created_at":"c","tools":[{"name":"search","description":"Finds","x":1},{"name":"get"}],)"
    R"("last_error":"boom","last_connected_at":"2024-06-01T00:00:00Z","enabled":true,"effective_credential":"personal",)"
    R"("enabled_for_me":false,"user_variables":[{"header":"X-Team","name":"TEAM"}],"has_my_token":true,"has_auth_token":false,)"
    R"("has_extra_headers":true,"auth_mode":"organisation","transport":"http","url":"https://wiki.example.com/mcp",)"
    R"("description":"Wiki","name":"wiki","id":"m1","secret_hint":"x"})";
// Answers are compared as text, so member order counts as much as content. The box's shuffled
// members come out in a fixed order, the unknown x and secret_hint are gone, the variable's name
// precedes its header, and the tool without a description gets an empty one.
const std::string kServerOut =
    R"({"id":"m1","name":"wiki","description":"Wiki","url":"https://wiki.example.com/mcp","transport":"http",)"
    R"("auth_mode":"organisation","has_extra_headers":true,"has_auth_token":false,"has_my_token":true,)"
    R"("user_variables":[{"name":"TEAM","header":"X-Team"}],"enabled_for_me":false,"effective_credential":"personal",)"
    R"("enabled":true,"last_connected_at":"2024-06-01T00:00:00Z","last_error":"boom",)"
    R"("tools":[{"name":"search","description":"Finds"},{"name":"get","description":""}],"created_at":"c","updated_at":"u"})";
// The empty description is still a present member, so it is not one of the defaults. The same
// text, sent without its data wrapper, serves further down as a reply that mcp_set_enabled must
// refuse.
const std::string kBare =
    R"({"id":"m2","name":"tracker","description":"","url":"https://t.example.com","transport":"sse","has_auth_token":true,)"
    R"("enabled":false,"created_at":"c","updated_at":"u"})";
// The defaults: auth_mode "person", enabled_for_me true, the rest empty, false or null.
const std::string kBareOut =
    R"({"id":"m2","name":"tracker","description":"","url":"https://t.example.com","transport":"sse",)"
    R"("auth_mode":"person","has_extra_headers":false,"has_auth_token":true,"has_my_token":false,"user_variables":[],)"
    R"("enabled_for_me":true,"effective_credential":"","enabled":false,"last_connected_at":null,"last_error":null,)"
    R"("tools":[],"created_at":"c","updated_at":"u"})";

// The members stand in exactly the reverse of the answer's order, followed by an unknown note, so
// an answer that merely passed the reply through would not match.
const std::string kRequest =
    R"({"resolved_at":"r","created_at":"c","server_id":"m1","requester_name":"Ada","requester_email":"a@b.c",)"
    R"("requester_user_id":"u1","personal_token_intended":true,"status":"approved","host":"wiki.example.com",)"
    R"("url":"https://wiki.example.com/mcp","name":"wiki","id":"q1","note":"x"})";
// The note is dropped and the rest is put in the fixed order. resolved_at comes last here although
// the box sent it first.
const std::string kRequestOut =
    R"({"id":"q1","name":"wiki","url":"https://wiki.example.com/mcp","host":"wiki.example.com","status":"approved",)"
    R"("personal_token_intended":true,"requester_user_id":"u1","requester_email":"a@b.c","requester_name":"Ada",)"
    R"("server_id":"m1","created_at":"c","resolved_at":"r"})";
// This one holds two kinds of nothing: requester_email is an explicit null, while requester_name,
// server_id and resolved_at are absent.
const std::string kRequestBare =
    R"({"id":"q2","name":"n","url":"u","host":"h","status":"pending","personal_token_intended":false,)"
    R"("requester_user_id":"u1","requester_email":null,"created_at":"c"})";
// The explicit null and the three absent members come out alike as null, so a caller finds the
// same twelve keys as in kRequestOut.
const std::string kRequestBareOut =
    R"({"id":"q2","name":"n","url":"u","host":"h","status":"pending","personal_token_intended":false,)"
    R"("requester_user_id":"u1","requester_email":null,"requester_name":null,"server_id":null,"created_at":"c",)"
    R"("resolved_at":null})";

}  // namespace

// The two scripted replies are handed out in turn and differ, so the second call must really ask
// the box again; an answer kept from the first call would fail.
TEST_F(ToolsScenario, ServerListDefaultsAndOrder) {
    // The first reply has outbound_enabled before data and an unknown x after it; the second has
    // the members the other way round. Neither order may matter.
    box.on_sequence("GET", "/v1/me/mcp/servers",
                    {Reply::json(200, R"({"outbound_enabled":true,"data":[)" + kServer + "," + kBare + R"(],"x":1})"),
                     Reply::json(200, R"({"data":[],"outbound_enabled":false})")});
    auto d = signed_in();
    // Unlike the request list further down, this answer keeps its envelope, because
    // outbound_enabled has to travel beside the servers. data comes first whatever order the box
    // used.
    EXPECT_EQ(resolved_text(d->call("mcp_list_own_servers")),
              R"({"data":[)" + kServerOut + "," + kBareOut + R"(],"outbound_enabled":true})");
    EXPECT_EQ(resolved_text(d->call("mcp_list_own_servers")), R"({"data":[],"outbound_enabled":false})");
    expect_sent(box, {{"GET", "/v1/me/mcp/servers", ""}, {"GET", "/v1/me/mcp/servers", ""}});
}

// The replies are fixed per path and do not depend on what is sent, so the answers prove how
// replies are read, and only the list at the end proves what each call sent.
TEST_F(ToolsScenario, PerServerRequestsAndTheThreeTokenBodies) {
    // The reply says enabled is false even for the call that asks for true. That is deliberate
    // data for the check below: the answer must be what the box reports, not an echo of the
    // argument.
    box.on("PUT", "/v1/me/mcp/servers/tracker/enabled", Reply::json(200, wrap(kBare)));
    box.on("PUT", "/v1/me/mcp/servers/tracker/my-token", Reply::json(200, wrap(kServer)));
    // A server name is one path segment, so its own slash must not split the path: "my wiki/v2"
    // becomes my%20wiki%2Fv2, with the space and the slash both escaped.
    box.on("PUT", "/v1/me/mcp/servers/my%20wiki%2Fv2/my-token", Reply::json(200, wrap(kBare)));
    box.on("POST", "/v1/me/mcp/servers/tracker/test",
           Reply::json(200, wrap(R"({"credential":"personal","error":null,"tool_list":[{"name":"a","description":"A"}],"tools":1,"ok":true})")));
    box.on("POST", "/v1/me/mcp/servers/crm/test", Reply::json(200, R"({"data":{"ok":false,"tools":0,"error":"The CRM refused."}})"));
    auto d = signed_in();

    // The argument asks for true and the expected text holds "enabled":false, taken from the
    // reply.
    EXPECT_EQ(resolved_text(d->call("mcp_set_enabled", {{"name", "tracker"}, {"enabled", true}})), kBareOut);
    d->call("mcp_set_enabled", {{"name", "tracker"}, {"enabled", false}});
    // values given (even empty): only values; then token with or without extra headers.
    EXPECT_EQ(resolved_text(d->call("mcp_set_my_token", {{"name", "tracker"}, {"token", "tok"}, {"values", Json::object()}})),
              kServerOut);
    // Values also win over extraHeaders, which are not sent. An empty value such as "a" is kept,
    // and the keys go out in byte order, capitals first: API_KEY, TEAM, a.
    d->call("mcp_set_my_token", {{"name", "tracker"}, {"values", {{"TEAM", "blue"}, {"API_KEY", "k1"}, {"a", ""}}},
                                 {"extraHeaders", {{"X", "y"}}}});
    // With neither token nor values the body still names the token, as an explicit null, instead
    // of being an empty object.
    d->call("mcp_set_my_token", {{"name", "tracker"}});
    // An empty token is sent as "" and stays distinct from null. Null extraHeaders and null values
    // count as not given, so neither appears in the body and values does not take over.
    d->call("mcp_set_my_token", {{"name", "tracker"}, {"token", ""}, {"extraHeaders", nullptr}, {"values", nullptr}});
    // Extra headers do not need a token: the body carries both members, the token as null. The
    // header names are sorted by byte, so X-A goes before x-b although it was given second.
    d->call("mcp_set_my_token", {{"name", "tracker"}, {"token", nullptr}, {"extraHeaders", {{"x-b", "2"}, {"X-A", "1"}}}});
    // An empty extraHeaders object is given, unlike a null one, so it is sent as {}. The quotes
    // inside the token must arrive escaped as JSON.
    d->call("mcp_set_my_token", {{"name", "tracker"}, {"token", "t \"q\""}, {"extraHeaders", Json::object()}});
    d->call("mcp_set_my_token", {{"name", "my wiki/v2"}, {"token", "t"}});
    // A failed test is an answer; the defaults are filled in.
    EXPECT_EQ(resolved_text(d->call("mcp_test_own_server", {{"name", "tracker"}})),
              R"({"ok":true,"tools":1,"tool_list":[{"name":"a","description":"A"}],"error":null,"credential":"personal"})");
    // The box answered 200 with ok false, so the call resolves and the refusal stays in error. The
    // reply leaves out tool_list and credential, which become an empty list and null.
    EXPECT_EQ(resolved_text(d->call("mcp_test_own_server", {{"name", "crm"}})),
              R"({"ok":false,"tools":0,"tool_list":[],"error":"The CRM refused.","credential":null})");

    // The rows follow the order of the calls above, so a call that is moved or added needs its row
    // moved or added too. Bodies are compared as text with sorted keys, which puts extra_headers
    // before token, and a test sends no body at all.
    expect_sent(box, {
        {"PUT", "/v1/me/mcp/servers/tracker/enabled", R"({"enabled":true})"},
        {"PUT", "/v1/me/mcp/servers/tracker/enabled", R"({"enabled":false})"},
        {"PUT", "/v1/me/mcp/servers/tracker/my-token", R"({"values":{}})"},
        {"PUT", "/v1/me/mcp/servers/tracker/my-token", R"({"values":{"API_KEY":"k1","TEAM":"blue","a":""}})"},
        {"PUT", "/v1/me/mcp/servers/tracker/my-token", R"({"token":null})"},
        {"PUT", "/v1/me/mcp/servers/tracker/my-token", R"({"token":""})"},
        {"PUT", "/v1/me/mcp/servers/tracker/my-token", R"({"extra_headers":{"X-A":"1","x-b":"2"},"token":null})"},
        {"PUT", "/v1/me/mcp/servers/tracker/my-token", R"({"extra_headers":{},"token":"t \"q\""})"},
        {"PUT", "/v1/me/mcp/servers/my%20wiki%2Fv2/my-token", R"({"token":"t"})"},
        {"POST", "/v1/me/mcp/servers/tracker/test", ""},
        {"POST", "/v1/me/mcp/servers/crm/test", ""},
    });
}

// Three reply shapes meet here: a list whose data wrapper is removed, a single request that is
// unwrapped too, and the endpoint's description, which the box sends without a wrapper.
TEST_F(ToolsScenario, AccessRequestsAndTheInboundEndpoint) {
    // The total beside data is ignored, and the answer is the bare array. An empty list gives []
    // and not null.
    box.on_sequence("GET", "/v1/me/mcp/requests",
                    {Reply::json(200, R"({"data":[)" + kRequest + "," + kRequestBare + R"(],"total":2})"),
                     Reply::json(200, R"({"data":[]})")});
    // Replies are used in the order of the three create calls: 201 and 200 both count as success,
    // and the 409 must reject.
    box.on_sequence("POST", "/v1/me/mcp/requests",
                    {Reply::json(201, wrap(kRequestBare)), Reply::json(200, wrap(kRequest)),
                     Reply::text(409, "That server is already registered as 'wiki'.")});
    // This body has no data member. The last table of unreadable replies holds the same
    // information wrapped, and there it is refused, so the two forms are not interchangeable.
    box.on("GET", "/v1/mcp",
           Reply::json(200, R"({"methods":["initialize","tools/list"],"streaming":true,"transport":"streamable-http",)"
                            R"("protocol_version":"2025-06-18","protocol":"mcp","server":"x"})"));
    auto d = signed_in();
    EXPECT_EQ(resolved_text(d->call("mcp_list_requests")), "[" + kRequestOut + "," + kRequestBareOut + "]");
    EXPECT_EQ(resolved_text(d->call("mcp_list_requests")), "[]");
    // The url goes out with its spaces, " u ", as the sent body below shows: trimming is left to
    // the box. The answer has "u" because that is what the box replied.
    EXPECT_EQ(resolved_text(d->call("mcp_create_request", {{"name", "n"}, {"url", " u "}, {"personalTokenIntended", false}})),
              kRequestBareOut);
    // The arguments come in another order than in the call before, yet the body sent has the same
    // key order: name, personal_token_intended, url.
    EXPECT_EQ(resolved_text(d->call("mcp_create_request",
                                    {{"personalTokenIntended", true}, {"url", "https://wiki.example.com/mcp"}, {"name", "wiki"}})),
              kRequestOut);
    // A 409 has no code of its own here and becomes upstream_error, while the box's plain text is
    // passed on word for word as the message.
    EXPECT_EQ(rejected(d->call("mcp_create_request", {{"name", "w"}, {"url", "x"}, {"personalTokenIntended", true}})),
              error_json("upstream_error", "That server is already registered as 'wiki'."));
    // The unknown server member is dropped and protocol comes first, although the box sent methods
    // first.
    EXPECT_EQ(resolved_text(d->call("mcp_inbound_info")),
              R"({"protocol":"mcp","protocol_version":"2025-06-18","transport":"streamable-http","streaming":true,)"
              R"("methods":["initialize","tools/list"]})");
    expect_sent(box, {
        {"GET", "/v1/me/mcp/requests", ""},
        {"GET", "/v1/me/mcp/requests", ""},
        {"POST", "/v1/me/mcp/requests", R"({"name":"n","personal_token_intended":false,"url":" u "})"},
        {"POST", "/v1/me/mcp/requests", R"({"name":"wiki","personal_token_intended":true,"url":"https://wiki.example.com/mcp"})"},
        {"POST", "/v1/me/mcp/requests", R"({"name":"w","personal_token_intended":true,"url":"x"})"},
        {"GET", "/v1/mcp", ""},
    });
}

// Each reply has status 200, so only its body can cause the rejection. Null is not the same as
// absent: kBare leaves out user_variables, tools and auth_mode and is accepted, while a null in
// any of them makes the whole list unreadable.
TEST_F(ToolsScenario, UnreadableMcpRepliesAreUpstreamErrors) {
    // For the tool count, 3.0 is refused although it equals a whole number, and so is
    // 18446744073709551615, the largest unsigned 64-bit value. In "no status" the first request is
    // good and the second is not, and the good one does not rescue the list.
    struct Case {
        const char* what;
        std::string method, path, command;
        // An empty initialiser leaves this null, meaning the command takes no arguments; the loop
        // turns it into an empty object before the call.
        Json args;
        std::string body;
    } cases[] = {
        {"user_variables null", "GET", "/v1/me/mcp/servers", "mcp_list_own_servers", {},
         R"({"data":[{"id":"m","name":"n","description":"","url":"u","transport":"t","has_auth_token":true,"enabled":true,)"
         R"("created_at":"c","updated_at":"u","user_variables":null}],"outbound_enabled":true})"},
        {"tools null", "GET", "/v1/me/mcp/servers", "mcp_list_own_servers", {},
         R"({"data":[{"id":"m","name":"n","description":"","url":"u","transport":"t","has_auth_token":true,"enabled":true,)"
         R"("created_at":"c","updated_at":"u","tools":null}],"outbound_enabled":true})"},
        {"auth_mode null", "GET", "/v1/me/mcp/servers", "mcp_list_own_servers", {},
         R"({"data":[{"id":"m","name":"n","description":"","url":"u","transport":"t","has_auth_token":true,"enabled":true,)"
         R"("created_at":"c","updated_at":"u","auth_mode":null}],"outbound_enabled":true})"},
        {"no has_auth_token", "GET", "/v1/me/mcp/servers", "mcp_list_own_servers", {},
         R"({"data":[{"id":"m","name":"n","description":"","url":"u","transport":"t","enabled":true,)"
         R"("created_at":"c","updated_at":"u"}],"outbound_enabled":true})"},
        {"no outbound_enabled", "GET", "/v1/me/mcp/servers", "mcp_list_own_servers", {}, R"({"data":[]})"},
        {"data null", "GET", "/v1/me/mcp/servers", "mcp_list_own_servers", {}, R"({"data":null,"outbound_enabled":true})"},
        {"duplicate key", "GET", "/v1/me/mcp/servers", "mcp_list_own_servers", {},
         R"({"data":[],"outbound_enabled":true,"outbound_enabled":false})"},
        {"bare server", "PUT", "/v1/me/mcp/servers/n/enabled", "mcp_set_enabled", {{"name", "n"}, {"enabled", true}}, kBare},
        {"bare test result", "POST", "/v1/me/mcp/servers/n/test", "mcp_test_own_server", {{"name", "n"}},
         R"({"ok":false,"tools":0,"error":"e"})"},
        {"tools as fraction", "POST", "/v1/me/mcp/servers/n/test", "mcp_test_own_server", {{"name", "n"}},
         R"({"data":{"ok":true,"tools":3.0}})"},
        {"tools out of range", "POST", "/v1/me/mcp/servers/n/test", "mcp_test_own_server", {{"name", "n"}},
         R"({"data":{"ok":true,"tools":18446744073709551615}})"},
        {"tool_list null", "POST", "/v1/me/mcp/servers/n/test", "mcp_test_own_server", {{"name", "n"}},
         R"({"data":{"ok":true,"tools":0,"tool_list":null}})"},
        {"requests null", "GET", "/v1/me/mcp/requests", "mcp_list_requests", {}, R"({"data":null})"},
        {"requests bare", "GET", "/v1/me/mcp/requests", "mcp_list_requests", {}, "[" + kRequestBare + "]"},
        {"no status", "GET", "/v1/me/mcp/requests", "mcp_list_requests", {},
         R"({"data":[)" + kRequest + R"(,{"id":"q","name":"n","url":"u","host":"h","personal_token_intended":false,)"
         R"("requester_user_id":"u","created_at":"c"}]})"},
        {"intended as text", "POST", "/v1/me/mcp/requests", "mcp_create_request",
         {{"name", "n"}, {"url", "u"}, {"personalTokenIntended", false}},
         R"({"data":{"id":"q","name":"n","url":"u","host":"h","status":"s","personal_token_intended":"false",)"
         R"("requester_user_id":"u","created_at":"c"}})"},
        {"methods missing", "GET", "/v1/mcp", "mcp_inbound_info", {},
         R"({"protocol":"mcp","protocol_version":"1","transport":"t","streaming":true})"},
        {"streaming as text", "GET", "/v1/mcp", "mcp_inbound_info", {},
         R"({"protocol":"mcp","protocol_version":"1","transport":"t","streaming":"yes","methods":[]})"},
        {"wrapped info", "GET", "/v1/mcp", "mcp_inbound_info", {},
         R"({"data":{"protocol":"mcp","protocol_version":"1","transport":"t","streaming":true,"methods":[]}})"},
    };
    auto d = signed_in();
    for (auto& c : cases) {
        // The reply is set just before its own call because many cases share a path; setting them
        // all up front would leave one path with several bodies.
        box.on(c.method, c.path, Reply::json(200, c.body));
        Json r = rejected(d->call(c.command, c.args.is_null() ? Json::object() : c.args));
        EXPECT_EQ(r["code"], "upstream_error") << c.what << " " << r;
        // Only the start of the message is fixed. What follows describes the particular failure
        // and differs from case to case, so it is printed on failure but not compared.
        EXPECT_TRUE(r["message"].get<std::string>().starts_with("Failed to parse response: ")) << c.what << " " << r;
    }
    // One request per case: an unreadable reply is not asked for a second time. This also proves
    // that no case was rejected before it reached the box.
    EXPECT_EQ(box.request_count(), std::size(cases));
}

// The status decides the code, and the body decides the message: with text in it the text is used
// as it is, and when it is empty the message is "HTTP " and the status, such as HTTP 404.
TEST_F(ToolsScenario, StatusErrorsOfMcpCommands) {
    box.on("POST", "/v1/me/mcp/servers/gone/test", Reply::empty(404));
    box.on("PUT", "/v1/me/mcp/servers/n/enabled", Reply::text(403, "Only members of the team may use this."));
    box.on("PUT", "/v1/me/mcp/servers/n/my-token", Reply::text(400, "Required"));
    box.on("GET", "/v1/me/mcp/servers", Reply::empty(401));
    auto d = signed_in();
    EXPECT_EQ(rejected(d->call("mcp_test_own_server", {{"name", "gone"}})), error_json("not_found", "HTTP 404"));
    EXPECT_EQ(rejected(d->call("mcp_set_enabled", {{"name", "n"}, {"enabled", true}})),
              error_json("forbidden", "Only members of the team may use this."));
    EXPECT_EQ(rejected(d->call("mcp_set_my_token", {{"name", "n"}})), error_json("bad_request", "Required"));
    EXPECT_EQ(rejected(d->call("mcp_list_own_servers")), error_json("unauthorized", "HTTP 401"));
    // A box's 401 does not sign the user out.
    EXPECT_EQ(resolved(d->call("auth_current"))["user"]["id"], "u1");
    // Percent-encoding leaves dots alone, so these names would stay dot segments, and URL
    // normalisation would turn servers/../test into another path. They have to be refused by name,
    // before a URL is used.
    for (std::string bad : {".", ".."}) {
        EXPECT_EQ(rejected(d->call("mcp_test_own_server", {{"name", bad}}))["code"], "bad_request");
        EXPECT_EQ(rejected(d->call("mcp_set_my_token", {{"name", bad}, {"token", "t"}}))["code"], "bad_request");
    }
    // The four are the calls with scripted error replies. The four calls with dot names and
    // auth_current add nothing, which shows that those names are stopped before sending.
    EXPECT_EQ(box.request_count(), 4u);
}

// Without a session every box command answers "unauthorized" and sends nothing; the endpoint's
// address needs no session.
TEST_F(ToolsScenario, NoSessionNoRequest) {
    // This dispatcher is made directly, not through signed_in, and that is the whole difference
    // from the other scenarios.
    Dispatch d(env());
    // The arguments are complete, so a missing one cannot be the cause of the rejection. The
    // upload's mime is no media type, and still the answer is "unauthorized": the missing session
    // is reported first.
    const std::pair<const char*, Json> calls[] = {
        {"skills_list", {}},
        {"skills_get", {{"name", "a"}}},
        {"skills_list_own", {}},
        {"skills_get_own", {{"name", "a"}}},
        {"skills_create_own", {{"name", "a"}, {"description", "d"}}},
        {"skills_update_own", {{"name", "a"}}},
        {"skills_delete_own", {{"name", "a"}}},
        {"skills_upload_own_resource", {{"name", "a"}, {"filename", "f"}, {"mime", "not a type"}, {"bytes", {1}}}},
        {"skills_delete_own_resource", {{"name", "a"}, {"resourceId", "r"}}},
        {"mcp_list_own_servers", {}},
        {"mcp_set_enabled", {{"name", "a"}, {"enabled", true}}},
        {"mcp_set_my_token", {{"name", "a"}, {"token", "t"}}},
        {"mcp_test_own_server", {{"name", "a"}}},
        {"mcp_list_requests", {}},
        {"mcp_create_request", {{"name", "a"}, {"url", "u"}, {"personalTokenIntended", true}}},
        {"mcp_inbound_info", {}},
    };
    for (const auto& [cmd, args] : calls)
        EXPECT_EQ(rejected(d.call(cmd, args.is_null() ? Json::object() : args)),
                  error_json("unauthorized", "Authentication required"))
            << cmd;
    // The address is put together from the configured base URL alone, which is why it resolves
    // here and why the count below stays at zero.
    EXPECT_EQ(resolved(d.call("mcp_endpoint_url")), box.base_url() + "/v1/mcp");
    EXPECT_EQ(box.request_count(), 0u);
}

TEST_F(ToolsScenario, EndpointUrlIsTheBaseUrlAsItIs) {
    // The base URL ends in a slash and /v1/mcp is simply appended, so the result has two slashes.
    // The text is shown as configured, not tidied.
    Dispatch slash({{"ORVIK_DATA_DIR", data.path.string()}, {"ORVIK_BOX_URL", "http://127.0.0.1:3000/"}});
    EXPECT_EQ(resolved(slash.call("mcp_endpoint_url")), "http://127.0.0.1:3000//v1/mcp");
    Dispatch unset({{"ORVIK_DATA_DIR", data.path.string()}});
    EXPECT_EQ(resolved(unset.call("mcp_endpoint_url")), "http://127.0.0.1:3000/v1/mcp");
    EXPECT_EQ(box.request_count(), 0u);
}

// A box that cannot be reached: "network_error" "Request failed: {}".
TEST_F(ToolsScenario, UnreachableBox) {
    // Sign-in has to come before the box stops. Without a session the calls would be rejected as
    // "unauthorized" and never try to connect.
    auto d = signed_in();
    box.stop();
    Json r = rejected(d->call("mcp_list_own_servers"));
    EXPECT_EQ(r["code"], "network_error");
    EXPECT_TRUE(r["message"].get<std::string>().starts_with("Request failed: ")) << r;
    // A skills command gives the same code, so the mapping is not special to the MCP commands.
    r = rejected(d->call("skills_delete_own", {{"name", "a"}}));
    EXPECT_EQ(r["code"], "network_error");
}

// Tokens, header values and variables never reach a log line, even with the sign-in trace on.
TEST_F(ToolsScenario, NoTokenHeaderValueOrVariableIsLogged) {
    // Both paths answer 500, so what is searched below is the log of failing calls, where request
    // details could easily slip into a message.
    box.on("PUT", "/v1/me/mcp/servers/n/my-token", Reply::text(500, "upstream exploded"));
    box.on("POST", "/v1/me/mcp/requests", Reply::text(500, "no"));
    auto d = signed_in({{"ORVIK_AUTH_DEBUG", "1"}});
    // Token and header share a call, but the variable needs its own: once values are given, the
    // token and extra headers are not sent, and their path would go untested.
    d->call("mcp_set_my_token", {{"name", "n"}, {"token", "SECRET-TOKEN-1"}, {"extraHeaders", {{"X-K", "SECRET-HEADER-2"}}}});
    d->call("mcp_set_my_token", {{"name", "n"}, {"values", {{"API_KEY", "SECRET-VALUE-3"}}}});
    d->call("mcp_create_request", {{"name", "n"}, {"url", "https://x/?k=SECRET-URL-4"}, {"personalTokenIntended", true}});
    // Finishing first makes the log complete before it is searched; text written late would
    // otherwise be missed. The exit status must also be 0.
    EXPECT_EQ(d->finish(), 0);
    std::string log = d->stderr_text();
    // Each secret has its own text, so a failure tells which one got out and prints the log around
    // it.
    for (const char* secret : {"SECRET-TOKEN-1", "SECRET-HEADER-2", "SECRET-VALUE-3", "SECRET-URL-4", "A1"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
}
