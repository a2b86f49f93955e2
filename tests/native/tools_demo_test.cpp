// The demo box's skills and MCP connections, through the real commands: orvik-dispatch signed in
// to an in-process demo box.
#include <gtest/gtest.h>

#include <mutex>
#include <openssl/evp.h>

#include "auth_fixture.hpp"
#include "box_double/box_double.hpp"
#include "demo.hpp"

using auth_test::Dispatch;
using auth_test::TempDir;
using orvik::Json;
using orvik::devbox::DemoBox;
using orvik::testing::BoxDouble;

namespace {

// Drives the real dispatcher against a demo box whose routes are installed on a local HTTP double.
// The fixture wires the two together and signs in, so each test starts with a fresh account and
// the demo's starting data. Within a test the calls build on one another: what one creates,
// uploads or saves is what a later one reads, so their order matters. Replies arrive as lines
// holding either `resolve` or `reject`, and the two small unwrappers tell a null result, which the
// deletes give, from an answer of the other kind. What the demo box prints is gathered under a
// mutex for the last check.
Json resolved(const Json& line) { return line.contains("resolve") ? line["resolve"] : Json("<no resolve>"); }
// A call that succeeded against expectation yields a text that equals no expected error, so a
// comparison fails and shows why.
Json rejected(const Json& line) { return line.contains("reject") ? line["reject"] : Json("<no reject>"); }

// Computes the digest apart from the demo box, so its sha256 field is checked against an
// independent value. SHA-256 fills 32 bytes, which gives 64 lowercase hex digits.
std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    // Two hex digits and the terminating NUL.
    char buf[3];
    for (unsigned i = 0; i < n; ++i) {
        // The padding matters: byte 10 must become "0a", or the text would be shorter than 64
        // digits.
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        out += buf;
    }
    return out;
}

// Returns a pointer into `list`, valid as long as that list lives and is not changed. It is null
// when nothing has the name, and with duplicates the first one wins.
const Json* by_name(const Json& list, const std::string& name) {
    for (const auto& e : list)
        if (e["name"] == name) return &e;
    return nullptr;
}

// Member order counts. The demo box's callback uses the mutex and the lines, so those come first,
// and since destruction runs in reverse, the dispatcher goes before the server it talks to and the
// server before the demo box behind its routes.
struct ToolsDemoTest : ::testing::Test {
    // Guards `said`, which the demo box appends to from its callback while a test may be reading
    // it.
    std::mutex said_mutex;
    std::vector<std::string> said;
    DemoBox demo{DemoBox::Options{.now = {}, .say = [this](const std::string& line) {
        std::lock_guard lk(said_mutex);
        said.push_back(line);
    }}};
    BoxDouble server;
    TempDir data;
    std::unique_ptr<Dispatch> d;

    void SetUp() override {
        // The routes must be in place before the sign-in below, the first call that needs them.
        demo.install(server);
        // The dispatcher gets a temporary data folder and the double's address, so it works on
        // nothing stored by an earlier run.
        d = std::make_unique<Dispatch>(
            std::map<std::string, std::string>{{"ORVIK_DATA_DIR", data.path.string()}, {"ORVIK_BOX_URL", server.base_url()}});
        Json login = d->call("auth_password_login", {{"email", "ann@example.com"}, {"password", "orvik-demo-1"}});
        // A fatal failure in SetUp keeps the test body from running, so a broken sign-in shows up
        // once and not as a string of later errors.
        ASSERT_EQ(resolved(login)["kind"], "session") << login;
    }

    std::string said_text() {
        // Held for the whole copy, so the text returned is a consistent snapshot.
        std::lock_guard lk(said_mutex);
        std::string out;
        for (const auto& l : said) out += l + "\n";
        return out;
    }
};

}  // namespace

TEST_F(ToolsDemoTest, CatalogueAndOwnSkillsWithFiles) {
    Json list = resolved(d->call("skills_list"));
    ASSERT_TRUE(list.is_array()) << list;
    // A lower bound, so the demo catalogue may grow. Later checks compare with this list's size
    // and not with a fixed number.
    ASSERT_GE(list.size(), 3u);
    ASSERT_TRUE(by_name(list, "meeting-notes"));
    Json notes = resolved(d->call("skills_get", {{"name", "meeting-notes"}}));
    ASSERT_EQ(notes["resources"].size(), 1u) << notes;
    EXPECT_EQ(notes["resources"][0]["filename"], "agenda-template.md");
    // Only the length is checked, 64 hex digits for SHA-256. The digest itself is compared further
    // down, where the contents are known.
    EXPECT_EQ(notes["resources"][0]["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(rejected(d->call("skills_get", {{"name", "no-such-skill"}}))["code"], "not_found");

    // The account starts with one skill of its own.
    Json mine = resolved(d->call("skills_list_own"));
    ASSERT_EQ(mine.size(), 1u) << mine;
    EXPECT_EQ(mine[0]["name"], "weekly-report");
    EXPECT_EQ(mine[0]["resource_count"], 1);

    Json created = resolved(d->call("skills_create_own", {{"name", "standup-notes"},
                                                          {"description", "Three lines for the stand-up."},
                                                          {"content", "# Stand-up\nYesterday, today, blockers."},
                                                          {"tags", Json::array()}}));
    EXPECT_EQ(created["name"], "standup-notes");
    // `enabled` was not given at creation, so a new skill starts out turned on.
    EXPECT_EQ(created["enabled"], true);
    EXPECT_EQ(created["tags"], Json::array());
    // What the assistant can use: the account's enabled skills beside the shared ones.
    Json usable = resolved(d->call("skills_list"));
    ASSERT_TRUE(by_name(usable, "weekly-report")) << usable;
    ASSERT_TRUE(by_name(usable, "standup-notes")) << usable;
    // Grows by one, not two: weekly-report was already offered in the first list, and
    // standup-notes is the addition.
    EXPECT_EQ(usable.size(), list.size() + 1);
    EXPECT_EQ(resolved(d->call("skills_get", {{"name", "standup-notes"}}))["content"], "# Stand-up\nYesterday, today, blockers.");
    // The box's JSON body becomes the message as it stands, so the expected text is the raw object
    // and not the sentence inside it.
    EXPECT_EQ(rejected(d->call("skills_create_own", {{"name", "standup-notes"}, {"description", ""}})),
              auth_test::error_json("upstream_error", R"({"message":"You already have a skill named 'standup-notes'."})"));
    EXPECT_EQ(rejected(d->call("skills_create_own", {{"name", "Bad Name"}, {"description", ""}}))["code"], "bad_request");

    Json updated = resolved(d->call("skills_update_own", {{"name", "standup-notes"}, {"enabled", false}}));
    EXPECT_EQ(updated["enabled"], false);
    // An update raises the revision by exactly one. The next line shows that fields left out of it
    // keep their values.
    EXPECT_EQ(updated["revision"], created["revision"].get<long>() + 1);
    EXPECT_EQ(updated["content"], created["content"]);
    EXPECT_FALSE(by_name(resolved(d->call("skills_list")), "standup-notes"));  // turned off: not offered

    const std::string file = "one,two\n1,2\n";
    Json bytes = Json::array();
    // Going through unsigned char gives numbers from 0 to 255. A plain char could turn high bytes
    // into negative ones.
    for (unsigned char c : file) bytes.push_back(c);
    Json res = resolved(d->call("skills_upload_own_resource",
                                {{"name", "standup-notes"}, {"filename", "example.csv"}, {"mime", "text/csv"}, {"bytes", bytes}}));
    EXPECT_EQ(res["filename"], "example.csv");
    EXPECT_EQ(res["mime"], "text/csv");
    // The text is 8 + 4 = 12 bytes, both newlines counted.
    EXPECT_EQ(res["size_bytes"], file.size());
    EXPECT_EQ(res["sha256"], sha256_hex(file));
    Json again = resolved(d->call("skills_get_own", {{"name", "standup-notes"}}));
    EXPECT_EQ(again["resource_count"], 1);
    // The stored record must equal the one the upload answered, member for member.
    EXPECT_EQ(again["resources"][0], res);

    // The same name uploaded again replaces the file (as the dialog says), another name is added.
    const std::string edited = "one,two\n3,4\n";
    Json edited_bytes = Json::array();
    for (unsigned char c : edited) edited_bytes.push_back(c);
    // Captures by reference and always names the same skill and media type, so the two uploads
    // differ in file name and bytes alone.
    auto upload = [&](const char* filename, const Json& b) {
        return resolved(d->call("skills_upload_own_resource",
                                {{"name", "standup-notes"}, {"filename", filename}, {"mime", "text/csv"}, {"bytes", b}}));
    };
    Json replaced = upload("example.csv", edited_bytes);
    Json other = upload("other.csv", bytes);
    Json listed = resolved(d->call("skills_get_own", {{"name", "standup-notes"}}));
    EXPECT_EQ(listed["resource_count"], 2) << listed;
    // Three uploads leave two files: the second example.csv took the first one's place, and
    // other.csv follows it in the list.
    EXPECT_EQ(listed["resources"], Json::array({replaced, other})) << listed;
    EXPECT_EQ(replaced["sha256"], sha256_hex(edited));
    // From here on `res` is the record now stored, so the delete below uses the right id whether
    // or not the replacement changed it.
    res = replaced;
    EXPECT_EQ(resolved(d->call("skills_delete_own_resource", {{"name", "standup-notes"}, {"resourceId", other["id"]}})), nullptr);

    EXPECT_EQ(resolved(d->call("skills_delete_own_resource", {{"name", "standup-notes"}, {"resourceId", res["id"]}})), nullptr);
    EXPECT_EQ(resolved(d->call("skills_get_own", {{"name", "standup-notes"}}))["resource_count"], 0);
    EXPECT_EQ(resolved(d->call("skills_delete_own", {{"name", "standup-notes"}})), nullptr);
    // A second delete is an error, which shows that the first one really removed the skill.
    EXPECT_EQ(rejected(d->call("skills_delete_own", {{"name", "standup-notes"}}))["code"], "not_found");
    // Back to the one skill the account began with.
    EXPECT_EQ(resolved(d->call("skills_list_own")).size(), 1u);
}

TEST_F(ToolsDemoTest, ServersTokensTestsAndRequests) {
    // Unlike the skills list, this answer keeps its envelope, because outbound_enabled stands
    // beside `data`.
    Json list = resolved(d->call("mcp_list_own_servers"));
    ASSERT_TRUE(list.contains("data")) << list;
    EXPECT_EQ(list["outbound_enabled"], true);
    // Points into `list`, so `list` must stay unchanged while `tracker` is in use.
    const Json* tracker = by_name(list["data"], "issue-tracker");
    ASSERT_TRUE(tracker);
    EXPECT_EQ((*tracker)["auth_mode"], "person");
    EXPECT_EQ((*tracker)["has_my_token"], false);
    EXPECT_EQ((*tracker)["enabled_for_me"], false);
    EXPECT_EQ((*by_name(list["data"], "company-wiki"))["auth_mode"], "organisation");
    EXPECT_EQ((*by_name(list["data"], "code-search"))["enabled"], false);
    EXPECT_EQ((*by_name(list["data"], "build-status"))["user_variables"].size(), 2u);

    // The failing server says why.
    EXPECT_EQ(resolved(d->call("mcp_test_own_server", {{"name", "crm"}})).dump(),
              R"({"ok":false,"tools":0,"tool_list":[],"error":"The CRM server refused the connection on port 8443.",)"
              R"("credential":"shared"})");
    EXPECT_EQ(resolved(d->call("mcp_test_own_server", {{"name", "company-wiki"}}))["ok"], true);

    // The personal token: missing, saved, used, removed.
    Json test = resolved(d->call("mcp_test_own_server", {{"name", "issue-tracker"}}));
    // A failed connection test still resolves. The outcome is in `ok` and `error`, and a rejection
    // would mean that the command itself failed.
    EXPECT_EQ(test["ok"], false);
    EXPECT_NE(test["error"].get<std::string>().find("token"), std::string::npos) << test;
    Json saved = resolved(d->call("mcp_set_my_token", {{"name", "issue-tracker"}, {"token", "demo-personal-XYZ"}}));
    EXPECT_EQ(saved["has_my_token"], true);
    EXPECT_EQ(saved["effective_credential"], "personal");
    test = resolved(d->call("mcp_test_own_server", {{"name", "issue-tracker"}}));
    EXPECT_EQ(test["ok"], true);
    EXPECT_EQ(test["credential"], "personal");
    // The count must agree with the length of the list beside it.
    EXPECT_EQ(test["tools"], test["tool_list"].size());
    EXPECT_EQ(resolved(d->call("mcp_set_enabled", {{"name", "issue-tracker"}, {"enabled", true}}))["enabled_for_me"], true);
    // Leaving out the token is how it is removed. The name alone is enough.
    Json removed = resolved(d->call("mcp_set_my_token", {{"name", "issue-tracker"}}));
    EXPECT_EQ(removed["has_my_token"], false);

    // Named values: every one is needed.
    EXPECT_EQ(rejected(d->call("mcp_set_my_token", {{"name", "build-status"}, {"values", {{"CI_TOKEN", "ci-secret-1"}}}})),
              auth_test::error_json("bad_request", R"({"message":"Enter a value for PROJECT."})"));
    // Both named values together are accepted, where CI_TOKEN alone was refused above with PROJECT
    // named as missing.
    EXPECT_EQ(resolved(d->call("mcp_set_my_token", {{"name", "build-status"},
                                                    {"values", {{"CI_TOKEN", "ci-secret-1"}, {"PROJECT", "web"}}}}))["has_my_token"],
              true);

    // Access requests: the seeded ones, an address that is already a server, a new one first in the list.
    Json requests = resolved(d->call("mcp_list_requests"));
    // The two starting requests. The exact number matters for the count after the new one is
    // added.
    ASSERT_EQ(requests.size(), 2u) << requests;
    // Capital letters in the host and a slash at the end of the path do not make it a different
    // server, so it is recognised as company-wiki.
    EXPECT_EQ(rejected(d->call("mcp_create_request",
                               {{"name", "wiki"}, {"url", "https://WIKI.example.com/mcp/"}, {"personalTokenIntended", false}})),
              auth_test::error_json("upstream_error", "That server is already registered as 'company-wiki'."));
    Json made = resolved(d->call("mcp_create_request",
                                 {{"name", "status-page"}, {"url", "https://status.example.com/mcp"}, {"personalTokenIntended", false}}));
    EXPECT_EQ(made["status"], "pending");
    EXPECT_EQ(made["host"], "status.example.com");
    // Taken from the signed-in account, as the call gives no address of its own.
    EXPECT_EQ(made["requester_email"], "ann@example.com");
    requests = resolved(d->call("mcp_list_requests"));
    // Two from the start and the new one: the refused request left no entry.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], made);

    Json info = resolved(d->call("mcp_inbound_info"));
    EXPECT_EQ(info["protocol"], "mcp");
    EXPECT_EQ(resolved(d->call("mcp_endpoint_url")), server.base_url() + "/v1/mcp");

    // The console says what happened, never the values.
    std::string text = said_text();
    // Shows that the console did report the save, so the check for absent secrets below is not
    // passing on an empty text.
    EXPECT_NE(text.find("saved values for issue-tracker"), std::string::npos) << text;
    // CI_TOKEN's value was sent twice, once in the refused call and once in the accepted one, and
    // neither may have printed it.
    for (const char* secret : {"demo-personal-XYZ", "ci-secret-1"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}
