// The skill catalogue and the user's own skills end to end: orvik-dispatch, signed in, against
// the box double; requests (method, target, body bytes) and answers compared byte for byte.
#include "tools_fixture.hpp"

using namespace tools_test;

namespace {

// Runs the skill commands through a signed-in dispatcher against canned box replies and checks
// both sides of the exchange as text. The record constants come in pairs, the JSON a box sends and
// the JSON the command must answer, so dropped extras, member order and defaults show up as a
// difference in the strings. The two string helpers derive damaged records from the bare own skill
// for the table of unreadable replies. Each test registers its replies, signs in, makes its calls
// and then looks at what the box recorded, so a clear of that record separates one phase from the
// next.
const std::string kResource = R"({"sha256":"ab12","id":"r1","filename":"notes.md","mime":"text/markdown","size_bytes":0,"x":1})";
const std::string kResourceOut = R"({"id":"r1","filename":"notes.md","mime":"text/markdown","size_bytes":0,"sha256":"ab12"})";

// An own skill with every member (in another order, with extras), and one with only the required.
const std::string kOwned =
    R"({"resource_count":-2,"resources":[)" + kResource +
    R"(],"updated_at":"2024-06-02","created_at":"2024-06-01","created_by":"u1","organization_id":"o1","enabled":true,)"
    R"("revision":9223372036854775807,"content":"# Do","tags":["a","b"],"version":"1.0","description":"D","name":"n1","id":"s1","extra":[1]})";
// Member order is part of what is compared. The revision is the largest signed 64-bit value and
// must come through digit for digit, and resource_count stays -2 although one resource is listed,
// so the count is passed on and not worked out from the list.
const std::string kOwnedOut =
    R"({"id":"s1","name":"n1","description":"D","version":"1.0","tags":["a","b"],"content":"# Do","revision":9223372036854775807,)"
    R"("enabled":true,"organization_id":"o1","created_by":"u1","created_at":"2024-06-01","updated_at":"2024-06-02",)"
    R"("resources":[)" + kResourceOut + R"(],"resource_count":-2})";
// Leaves out organization_id, created_by, resources and resource_count. Their defaults in the
// answer are null, null, [] and 0. The helpers below edit this text, so a new value holding a
// comma or a closing brace would break their search.
const std::string kOwnedBare =
    R"({"id":"s2","name":"n2","description":"","version":"","tags":[],"content":"","revision":-1,"enabled":false,)"
    R"("created_at":"c","updated_at":"u"})";
const std::string kOwnedBareOut =
    R"({"id":"s2","name":"n2","description":"","version":"","tags":[],"content":"","revision":-1,"enabled":false,)"
    R"("organization_id":null,"created_by":null,"created_at":"c","updated_at":"u","resources":[],"resource_count":0})";

// kOwnedBare with one member replaced (the text after `"key":` up to the next "," or "}").
std::string owned_with(const std::string& key, const std::string& value) {
    // Works on a copy, so the shared constant stays whole for the other cases.
    std::string s = kOwnedBare;
    // The quotes and the colon are part of the search, so a key matches as a whole member name and
    // not as the tail of a longer one.
    auto at = s.find("\"" + key + "\":");
    // A key the bare record lacks is added before the closing brace. For resource_count and 3.5
    // the record ends in "updated_at":"u","resource_count":3.5}.
    if (at == std::string::npos) return s.substr(0, s.size() - 1) + ",\"" + key + "\":" + value + "}";
    // The 3 covers the two quotes and the colon. For tags that is 4 + 3 = 7 characters past the
    // match, where the old value starts.
    auto from = at + key.size() + 3;
    // Stops at the first comma or brace, which is the end of the value because no value in the
    // bare record contains either.
    auto to = s.find_first_of(",}", from);
    // The new value goes in unescaped, so a caller can smuggle in more members: "a","name":"b" as
    // the value of name gives a record with name twice.
    return s.substr(0, from) + value + s.substr(to);
}

// kOwnedBare without one member (not the last).
std::string owned_without(const std::string& key) {
    std::string s = kOwnedBare;
    // The key has to be present. With no match the erase below would start past the end and throw.
    auto at = s.find("\"" + key + "\":");
    auto to = s.find(',', at);
    // Takes the comma along with the member, so the remaining text is still valid JSON and the
    // missing member is the sole reason for a refusal.
    return s.erase(at, to + 1 - at);
}

}  // namespace

TEST_F(ToolsScenario, CatalogueRequestsAndAnswers) {
    // The list comes inside `data`. The `next` beside it and the `icon` in the first entry are
    // unknown members, and neither may show up in the answer.
    box.on("GET", "/v1/skills",
           Reply::json(200, R"({"next":"x","data":[{"tags":["writing"],"version":"1.2","description":"Notes","name":"meeting-notes","icon":"n"},)"
                            R"({"name":"b","description":"","version":"","tags":[]}]})"));
    // No `resources` here, yet the answer must carry an empty list. The revision of -1 shows that
    // negative numbers are accepted.
    box.on("GET", "/v1/skills/meeting-notes",
           Reply::json(200, wrap(R"({"updated_at":"2024-05-01T10:00:00Z","revision":-1,"content":"# Notes","tags":[],)"
                                 R"("version":"1.2","description":"Notes","name":"meeting-notes"})")));
    // The route is registered in its encoded form, so a request with a raw space or an extra slash
    // would not match it.
    box.on("GET", "/v1/skills/with%20files%2Fx",
           Reply::json(200, wrap(R"({"name":"w","description":"","version":"","tags":["t"],"content":"","revision":0,)"
                                 R"("updated_at":"u","resources":[)" + kResource + "]}")));
    auto d = signed_in();

    // Compared as text, not as parsed JSON, so the fixed order name, description, version, tags is
    // checked too.
    EXPECT_EQ(resolved_text(d->call("skills_list")),
              R"([{"name":"meeting-notes","description":"Notes","version":"1.2","tags":["writing"]},)"
              R"({"name":"b","description":"","version":"","tags":[]}])");
    EXPECT_EQ(resolved_text(d->call("skills_get", {{"name", "meeting-notes"}})),
              R"({"name":"meeting-notes","description":"Notes","version":"1.2","tags":[],"content":"# Notes",)"
              R"("revision":-1,"updated_at":"2024-05-01T10:00:00Z","resources":[]})");
    // A name is one segment: a space and a "/" are percent-encoded.
    EXPECT_EQ(resolved_text(d->call("skills_get", {{"name", "with files/x"}})),
              R"({"name":"w","description":"","version":"","tags":["t"],"content":"","revision":0,"updated_at":"u",)"
              R"("resources":[)" + kResourceOut + "]}");
    // Compares the box's whole record with three requests, so signing in may not leave any of its
    // own there.
    expect_sent(box, {{"GET", "/v1/skills", ""},
                      {"GET", "/v1/skills/meeting-notes", ""},
                      {"GET", "/v1/skills/with%20files%2Fx", ""}});
}

TEST_F(ToolsScenario, OwnSkillRequestsAndAnswers) {
    // One list holds the full and the bare record, so the defaults filled in for the second must
    // not disturb the first.
    box.on("GET", "/v1/me/skills", Reply::json(200, wrap("[" + kOwned + "," + kOwnedBare + "]")));
    box.on("GET", "/v1/me/skills/n1", Reply::json(200, wrap(kOwned)));
    // Creation answers 201, which has to count as success just as 200 does.
    box.on("POST", "/v1/me/skills", Reply::json(201, wrap(kOwnedBare)));
    box.on("PATCH", "/v1/me/skills/n1", Reply::json(200, wrap(kOwned)));
    // Two kinds of successful delete: n1 gets 204 without a body, n2 gets 200 with JSON. Both must
    // resolve to null.
    box.on("DELETE", "/v1/me/skills/n1", Reply::empty(204));
    box.on("DELETE", "/v1/me/skills/n2", Reply::json(200, R"({"deleted":true})"));
    box.on("DELETE", "/v1/me/skills/n1/resources/r%201", Reply::empty(204));
    auto d = signed_in();

    EXPECT_EQ(resolved_text(d->call("skills_list_own")), "[" + kOwnedOut + "," + kOwnedBareOut + "]");
    EXPECT_EQ(resolved_text(d->call("skills_get_own", {{"name", "n1"}})), kOwnedOut);
    // Create: name and description always; the others only when given ("" and [] are given).
    EXPECT_EQ(resolved_text(d->call("skills_create_own", {{"name", "n2"}, {"description", "D"}})), kOwnedBareOut);
    // Tells "empty" from "not given": content "" and tags [] reach the body, while the null
    // version and enabled are left out. The body is
    // {"content":"","description":"","name":"n2","tags":[]}.
    d->call("skills_create_own", {{"name", "n2"}, {"description", ""}, {"content", ""}, {"tags", Json::array()},
                                  {"version", nullptr}, {"enabled", nullptr}});
    // The arguments are given out of order, and the body's members still come out sorted by name.
    // Tags keep the caller's order, z before a, the newline and quotes are escaped, and the ü
    // travels as plain UTF-8.
    d->call("skills_create_own", {{"version", "2"}, {"enabled", false}, {"tags", {"z", "a"}}, {"content", "# C\n\"q\""},
                                  {"description", "ü"}, {"name", "n2"}});
    // Update: never the name; {} when nothing is given.
    EXPECT_EQ(resolved_text(d->call("skills_update_own", {{"name", "n1"}, {"enabled", false}})), kOwnedOut);
    // With nothing but the name given, a PATCH is still sent and its body is {}. The name shows up
    // in the path alone.
    d->call("skills_update_own", {{"name", "n1"}});
    // Null means "leave as it is" for an update, so this sends the same {} as the call before and
    // does not clear the fields.
    d->call("skills_update_own", {{"name", "n1"}, {"enabled", nullptr}, {"tags", nullptr}, {"description", nullptr}});
    // An empty tags list is a real value here: it is sent, unlike the null tags above.
    d->call("skills_update_own", {{"name", "n1"}, {"version", "3"}, {"tags", Json::array()}, {"content", "c"},
                                  {"description", "d"}, {"enabled", true}});
    // Deletes answer null whatever the 2xx body.
    EXPECT_EQ(resolved(d->call("skills_delete_own", {{"name", "n1"}})), nullptr);
    EXPECT_EQ(resolved(d->call("skills_delete_own", {{"name", "n2"}})), nullptr);
    // The space in the resource id is percent-encoded in the path, as it is for names.
    EXPECT_EQ(resolved(d->call("skills_delete_own_resource", {{"name", "n1"}, {"resourceId", "r 1"}})), nullptr);

    // The bodies are matched byte for byte and in call order. expect_sent also checks the bearer
    // header on each request, the JSON content type where a body starts with a brace, and that the
    // bodiless ones carry no content type.
    expect_sent(box, {
        {"GET", "/v1/me/skills", ""},
        {"GET", "/v1/me/skills/n1", ""},
        {"POST", "/v1/me/skills", R"({"description":"D","name":"n2"})"},
        {"POST", "/v1/me/skills", R"({"content":"","description":"","name":"n2","tags":[]})"},
        {"POST", "/v1/me/skills",
         R"({"content":"# C\n\"q\"","description":"ü","enabled":false,"name":"n2","tags":["z","a"],"version":"2"})"},
        {"PATCH", "/v1/me/skills/n1", R"({"enabled":false})"},
        {"PATCH", "/v1/me/skills/n1", "{}"},
        {"PATCH", "/v1/me/skills/n1", "{}"},
        {"PATCH", "/v1/me/skills/n1", R"({"content":"c","description":"d","enabled":true,"tags":[],"version":"3"})"},
        {"DELETE", "/v1/me/skills/n1", ""},
        {"DELETE", "/v1/me/skills/n2", ""},
        {"DELETE", "/v1/me/skills/n1/resources/r%201", ""},
    });
}

TEST_F(ToolsScenario, ResourceUploadIsOneMultipartPart) {
    // Even for an upload the reply is the resource inside `data`. The bare resource is one of the
    // refused replies in the next test.
    box.on("POST", "/v1/me/skills/n1/resources", Reply::json(201, wrap(kResource)));
    auto d = signed_in();
    // The bytes as given, a NUL and a high byte included.
    Json bytes = Json::array({104, 105, 0, 255, 10});
    EXPECT_EQ(resolved_text(d->call("skills_upload_own_resource",
                                    {{"name", "n1"}, {"filename", "notes.md"}, {"mime", "text/markdown"}, {"bytes", bytes}})),
              kResourceOut);
    auto reqs = box.requests();
    // Fatal, because the lines below index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/me/skills/n1/resources");
    std::string type = reqs[0].header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    // The boundary is read back from the header, so the body is checked against whatever boundary
    // the upload chose.
    std::string boundary = type.substr(prefix.size());
    // The whole body is spelled out, CRLFs and closing boundary included. The contents need the
    // explicit length 5, since a plain literal would end at the NUL after "hi".
    EXPECT_EQ(reqs[0].body, "--" + boundary + "\r\n" +
                                "Content-Disposition: form-data; name=\"file\"; filename=\"notes.md\"\r\n"
                                "Content-Type: text/markdown\r\n\r\n" +
                                std::string("hi\0\xff\n", 5) + "\r\n--" + boundary + "--\r\n");

    // The same bytes as Base64 text (a JSON line's compact form) make the same part.
    box.clear_requests();
    // The text decodes to the same five bytes, 104, 105, 0, 255 and 10, so both argument forms
    // must give the same part.
    EXPECT_EQ(resolved_text(d->call("skills_upload_own_resource",
                                    {{"name", "n1"}, {"filename", "notes.md"}, {"mime", "text/markdown"}, {"bytes", "aGkA/wo="}})),
              kResourceOut);
    ASSERT_EQ(box.request_count(), 1u);
    auto form = orvik::testing::parse_form_data(box.requests()[0]);
    // An unparsable body must stop the test here, before the result is dereferenced.
    ASSERT_TRUE(form) << box.requests()[0].body;
    EXPECT_EQ(*form, (std::vector<orvik::testing::FormPart>{{"file", "notes.md", "text/markdown", std::string("hi\0\xff\n", 5)}}));

    // The file name goes through the uploads' writer: nothing in it becomes a parameter.
    for (std::string name : {"a b;filename=evil.sh", "notes\\"}) {
        // Cleared on each pass, so the count of 1 and the first request belong to the name being
        // tried.
        box.clear_requests();
        // An empty byte list is still an upload: one part with empty contents is expected, not a
        // missing part.
        d->call("skills_upload_own_resource", {{"name", "n1"}, {"filename", name}, {"mime", "text/plain"}, {"bytes", Json::array()}});
        ASSERT_EQ(box.request_count(), 1u);
        auto form = orvik::testing::parse_form_data(box.requests()[0]);
        ASSERT_TRUE(form) << box.requests()[0].body;
        // The name has to come back whole. The first could split into a second filename parameter
        // at its semicolon, and the second ends in a single backslash, which could escape the
        // closing quote.
        EXPECT_EQ(*form, (std::vector<orvik::testing::FormPart>{{"file", name, "text/plain", ""}})) << box.requests()[0].body;
    }

    // A mime that is not a media type: network_error, nothing sent.
    box.clear_requests();
    // Covers an empty text, a missing slash, a missing subtype, a missing type, a parameter mark
    // with nothing after it, and a space in place of the slash.
    for (std::string mime : {"", "text", "text/", "/plain", "text/plain;", "text plain"}) {
        Json r = rejected(d->call("skills_upload_own_resource",
                                  {{"name", "n1"}, {"filename", "a"}, {"mime", mime}, {"bytes", Json::array()}}));
        EXPECT_EQ(r["code"], "network_error") << mime;
        EXPECT_TRUE(r["message"].get<std::string>().starts_with("Invalid mime type: ")) << r;
    }
    // One check after the loop covers the six refusals together.
    EXPECT_EQ(box.request_count(), 0u);
}

// Replies that are not the record: "upstream_error" "Failed to parse response: …".
TEST_F(ToolsScenario, UnreadableRepliesAreUpstreamErrors) {
    // Each row is a reply with status 200 that must still fail to parse. Absent and null differ: a
    // missing `resources` or `resource_count` gets a default, a null one is refused. Integers must
    // be written as integers, so 12.0 and 1e2 fail although their values are whole, and
    // 9223372036854775808 is one above the revision accepted in kOwned. Repeated keys and text
    // after the value fail as well.
    struct Case {
        const char* what;
        std::string command;
        // Rows that write {} here hold a JSON null, which the loop turns into an empty object
        // before the call.
        Json args;
        std::string path;
        std::string body;
    } cases[] = {
        {"tags null", "skills_list", {}, "/v1/skills", R"({"data":[{"name":"a","description":"","version":"","tags":null}]})"},
        {"tags missing", "skills_list", {}, "/v1/skills", R"({"data":[{"name":"a","description":"","version":""}]})"},
        {"null list", "skills_list", {}, "/v1/skills", R"({"data":null})"},
        {"bare list", "skills_list", {}, "/v1/skills", R"([])"},
        {"duplicate key", "skills_list", {}, "/v1/skills", R"({"data":[],"data":[]})"},
        {"bare detail", "skills_get", {{"name", "a"}}, "/v1/skills/a",
         R"({"name":"a","description":"","version":"","tags":[],"content":"","revision":0,"updated_at":"u"})"},
        {"resources null", "skills_get", {{"name", "a"}}, "/v1/skills/a",
         R"({"data":{"name":"a","description":"","version":"","tags":[],"content":"","revision":0,"updated_at":"u","resources":null}})"},
        {"size as fraction", "skills_get", {{"name", "a"}}, "/v1/skills/a",
         R"({"data":{"name":"a","description":"","version":"","tags":[],"content":"","revision":0,"updated_at":"u",)"
         R"("resources":[{"id":"r","filename":"f","mime":"m","size_bytes":12.0,"sha256":"s"}]}})"},
        {"size as text", "skills_get", {{"name", "a"}}, "/v1/skills/a",
         R"({"data":{"name":"a","description":"","version":"","tags":[],"content":"","revision":0,"updated_at":"u",)"
         R"("resources":[{"id":"r","filename":"f","mime":"m","size_bytes":"12","sha256":"s"}]}})"},
        {"no sha256", "skills_get", {{"name", "a"}}, "/v1/skills/a",
         R"({"data":{"name":"a","description":"","version":"","tags":[],"content":"","revision":0,"updated_at":"u",)"
         R"("resources":[{"id":"r","filename":"f","mime":"m","size_bytes":1}]}})"},
        {"revision above i64", "skills_get", {{"name", "a"}}, "/v1/skills/a",
         R"({"data":{"name":"a","description":"","version":"","tags":[],"content":"","revision":9223372036854775808,"updated_at":"u"}})"},
        {"revision 1e2", "skills_get", {{"name", "a"}}, "/v1/skills/a",
         R"({"data":{"name":"a","description":"","version":"","tags":[],"content":"","revision":1e2,"updated_at":"u"}})"},
        {"items, not data", "skills_list_own", {}, "/v1/me/skills", R"({"items":[]})"},
        {"no revision", "skills_get_own", {{"name", "a"}}, "/v1/me/skills/a", wrap(owned_without("revision"))},
        {"tags null", "skills_get_own", {{"name", "a"}}, "/v1/me/skills/a", wrap(owned_with("tags", "null"))},
        {"enabled null", "skills_get_own", {{"name", "a"}}, "/v1/me/skills/a", wrap(owned_with("enabled", "null"))},
        {"resource_count fraction", "skills_get_own", {{"name", "a"}}, "/v1/me/skills/a",
         wrap(owned_with("resource_count", "3.5"))},
        {"resource_count null", "skills_get_own", {{"name", "a"}}, "/v1/me/skills/a",
         wrap(owned_with("resource_count", "null"))},
        {"duplicate member", "skills_get_own", {{"name", "a"}}, "/v1/me/skills/a",
         wrap(owned_with("name", R"("a","name":"b")"))},
        {"one bad element", "skills_list_own", {}, "/v1/me/skills", wrap("[" + kOwnedBare + "," + owned_with("id", "1") + "]")},
        {"text after the value", "skills_list_own", {}, "/v1/me/skills", R"({"data":[]} x)"},
        {"not JSON", "skills_create_own", {{"name", "a"}, {"description", "d"}}, "/v1/me/skills", "<html>"},
        {"empty body", "skills_update_own", {{"name", "a"}}, "/v1/me/skills/a", ""},
        {"resource without data", "skills_upload_own_resource",
         {{"name", "a"}, {"filename", "f"}, {"mime", "text/plain"}, {"bytes", Json::array()}}, "/v1/me/skills/a/resources",
         kResource},
    };
    auto d = signed_in();
    for (auto& c : cases) {
        // The route's method has to match what the command sends: POST for create and upload,
        // PATCH for update, GET for the remaining commands in the table.
        std::string method = c.command == "skills_create_own" || c.command == "skills_upload_own_resource" ? "POST"
                             : c.command == "skills_update_own"                                           ? "PATCH"
                                                                                                          : "GET";
        // Several rows share a path, so the new reply must take the place of the previous row's
        // for the row to test its own body.
        box.on(method, c.path, Reply::json(200, c.body));
        Json r = rejected(d->call(c.command, c.args.is_null() ? Json::object() : c.args));
        EXPECT_EQ(r["code"], "upstream_error") << c.what << " " << r;
        EXPECT_TRUE(r["message"].get<std::string>().starts_with("Failed to parse response: ")) << c.what << " " << r;
    }
    // One request per row: an unreadable reply is not asked for again, and no row failed before
    // reaching the box.
    EXPECT_EQ(box.request_count(), std::size(cases));
    // Checks the helper itself. If the member were still there, the "no revision" row would not be
    // testing what its label says.
    EXPECT_EQ(owned_without("revision").find("revision"), std::string::npos);
}

TEST_F(ToolsScenario, StatusesAndPathsTheBoxNeverSees) {
    // Without a body to quote, the error message falls back to the status, "HTTP 404".
    box.on("GET", "/v1/skills/gone", Reply::empty(404));
    box.on("DELETE", "/v1/me/skills/gone", Reply::empty(404));
    // A plain-text body becomes the error message word for word, for the 503 here and the 409
    // below.
    box.on("GET", "/v1/me/skills", Reply::text(503, "Skills are warming up"));
    box.on("POST", "/v1/me/skills", Reply::text(409, "A skill named 'n1' already exists."));
    box.on("PATCH", "/v1/me/skills/n1", Reply::json(400, R"({"error":{"message":"Required"}})"));
    auto d = signed_in();
    EXPECT_EQ(rejected(d->call("skills_get", {{"name", "gone"}})), error_json("not_found", "HTTP 404"));
    EXPECT_EQ(rejected(d->call("skills_delete_own", {{"name", "gone"}})), error_json("not_found", "HTTP 404"));
    EXPECT_EQ(rejected(d->call("skills_list_own")), error_json("upstream_error", "Skills are warming up"));
    EXPECT_EQ(rejected(d->call("skills_create_own", {{"name", "n1"}, {"description", ""}})),
              error_json("upstream_error", "A skill named 'n1' already exists."));
    // The 400 is the one status here that maps to bad_request. Its JSON body is kept whole as the
    // message and the inner text is not pulled out.
    EXPECT_EQ(rejected(d->call("skills_update_own", {{"name", "n1"}})),
              error_json("bad_request", R"({"error":{"message":"Required"}})"));
    // Five calls, five requests: the 503 is not retried.
    ASSERT_EQ(box.request_count(), 5u);

    // "." and ".." would change the path; an empty name would name the list: refused, nothing sent.
    box.clear_requests();
    // The same three values are tried as a skill name for reading and deleting, and as a resource
    // id, since each of them ends up as a path segment.
    for (std::string bad : {".", "..", ""}) {
        EXPECT_EQ(rejected(d->call("skills_get", {{"name", bad}}))["code"], "bad_request") << bad;
        EXPECT_EQ(rejected(d->call("skills_delete_own", {{"name", bad}}))["code"], "bad_request") << bad;
        EXPECT_EQ(rejected(d->call("skills_delete_own_resource", {{"name", "n1"}, {"resourceId", bad}}))["code"],
                  "bad_request")
            << bad;
    }
    // Nine calls and no request, so the refusal comes before anything is sent.
    EXPECT_EQ(box.request_count(), 0u);
}
