// The replies of the built commands, taken from orvik-dispatch against the box double, have
// the shapes recorded in web/tests/unit/command-replies.ts; the page's type check holds that
// file against the types its wrappers declare. Together: a reply the page's type does not fit
// fails one side or the other. ORVIK_UPDATE_REPLIES=1 rewrites the file from this run.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "box_double/box_double.hpp"

using auth_test::Dispatch;
using auth_test::read_text;
using auth_test::TempDir;
using orvik::Json;
using orvik::testing::BoxDouble;
using orvik::testing::Reply;

namespace {

// The value's shape: its JSON types, object keys in order, array elements one by one.
Json shape(const Json& v) {
    if (v.is_object()) {
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = shape(it.value());
        return out;
    }
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(shape(e));
        return out;
    }
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean";
    if (v.is_number()) return "number";
    return "string";
}

std::string session_body(const std::string& access) {
    return R"({"access_token":")" + access +
           R"(","refresh_token":"R","token_type":"Bearer","expires_in":3600,"user":{"id":"u1","email":"a@b.c","name":"Ada"}})";
}

// The recorded file: the replies as a TypeScript constant, literal types kept.
const std::string kHead =
    "// Recorded by the native test ManifestReplies (ORVIK_UPDATE_REPLIES=1 rewrites it); do not edit.\n"
    "export const replies = ";
const std::string kTail = " as const;\n";

struct Recorder {
    Json replies = Json::object();
    void take(const std::string& cmd, const std::string& label, const Json& line) {
        ASSERT_TRUE(line.contains("resolve")) << cmd << " " << label << ": " << line.dump();
        replies[cmd][label] = line["resolve"];
    }
};

}  // namespace

TEST(ManifestReplies, RepliesHaveTheRecordedShapes) {
    Recorder r;
    TempDir data;
    BoxDouble box;
    BoxDouble tls(BoxDouble::Options{.https = true});
    box.on("GET", "/v1/meta/version",
           Reply::json(200, R"({"data":{"backend_version":"2.4.1","os_version":"1.9.0","min_app_version":"0.5.0","enforcement":"warn"}})"));
    box.on("GET", "/v1/auth/capabilities", Reply::json(200, R"({"password":true,"otp":true,"totp":true})"));
    box.on("POST", "/v1/auth/password/verify", Reply::json(200, session_body("A1")));
    box.on("POST", "/v1/auth/otp/request", Reply::empty(204));
    box.on("POST", "/v1/auth/otp/verify", Reply::json(200, session_body("A2")));
    box.on("POST", "/v1/auth/totp/verify", Reply::json(200, session_body("A3")));
    box.on("POST", "/v1/me/password", Reply::empty(204));
    box.on("POST", "/v1/auth/logout", Reply::empty(204));
    box.on("POST", "/v1/auth/logout-all", Reply::empty(204));
    {
        TempDir home;
        std::filesystem::create_directories(home.path / "Downloads");
        Dispatch d({{"ORVIK_DATA_DIR", data.path.string()}, {"ORVIK_BOX_URL", box.base_url()}, {"HOME", home.path.string()}});
        const Json where = {{"host", "127.0.0.1"}, {"port", box.port()}, {"scheme", "http"}};
        r.take("box_current", "none", d.call("box_current"));
        r.take("box_manual_add", "unnamed", d.call("box_manual_add", where));
        r.take("box_current", "unnamed", d.call("box_current"));
        Json named = where;
        named["name"] = "Studio";
        named["publicHost"] = "studio.example.net";
        r.take("box_manual_add", "named", d.call("box_manual_add", named));
        r.take("box_current", "named", d.call("box_current"));

        const Json tls_where = {{"host", "127.0.0.1"}, {"port", tls.port()}};
        r.take("box_fetch_cert", "self_signed", d.call("box_fetch_cert", tls_where));
        Json enrol = tls_where;
        enrol["expectedSha256"] = tls.certificate().sha256_hex;
        r.take("box_enrol", "pinned", d.call("box_enrol", enrol));
        r.take("box_recents", "two", d.call("box_recents"));
        r.take("box_probe_recents", "two", d.call("box_probe_recents"));
        r.take("box_reconnect", "known", d.call("box_reconnect", {{"host", "127.0.0.1"}, {"port", box.port()}}));
        r.take("box_forget_recent", "one_left", d.call("box_forget_recent", tls_where));
        r.take("box_meta_version", "warn", d.call("box_meta_version"));

        r.take("auth_capabilities", "all", d.call("auth_capabilities"));
        box.on("POST", "/v1/auth/identify", Reply::json(200, R"({"next":"password"})"));
        r.take("auth_identify", "password", d.call("auth_identify", {{"email", "a@b.c"}}));
        box.on("POST", "/v1/auth/identify", Reply::json(200, R"({"next":"provider","label":"Okta"})"));
        r.take("auth_identify", "provider", d.call("auth_identify", {{"email", "a@b.c"}}));
        r.take("auth_request_otp", "sent", d.call("auth_request_otp", {{"email", "a@b.c"}}));
        r.take("auth_verify_otp", "session", d.call("auth_verify_otp", {{"email", "a@b.c"}, {"code", "123456"}}));
        r.take("auth_password_login", "session",
               d.call("auth_password_login", {{"email", "a@b.c"}, {"password", "pw"}}));
        r.take("auth_is_locked", "signed_in", d.call("auth_is_locked"));
        r.take("auth_ensure_fresh", "session", d.call("auth_ensure_fresh"));
        r.take("auth_debug_snapshot", "session", d.call("auth_debug_snapshot"));

        // The chat commands whose replies this side shapes (records, names, paths).
        const std::string thread = R"({"id":"t1","user_id":"u1","name":"Plans","tags":["a"],"metadata":{"k":1},)"
                                   R"("created_at":"c","updated_at":"u","pinned":true})";
        const std::string bare = R"({"id":"t2","user_id":"u1","tags":[],"metadata":null,"created_at":"c","updated_at":"u"})";
        box.on("GET", "/v1/chat/threads", Reply::json(200, R"({"data":[)" + thread + "," + bare + R"(],"next_cursor":"n"})"));
        box.on("POST", "/v1/chat/threads", Reply::json(201, R"({"data":)" + bare + "}"));
        box.on("PUT", "/v1/chat/threads/t1", Reply::json(200, R"({"data":)" + thread + "}"));
        box.on("POST", "/v1/chat/threads/t1/rewind", Reply::json(200, R"({"data":)" + thread + "}"));
        box.on("DELETE", "/v1/chat/threads/t1", Reply::empty(204));
        box.on("GET", "/v1/chat/threads/t1/messages",
               Reply::json(200, R"({"data":[{"id":"m1","thread_id":"t1","index":0,"role":"user","content":"Hi","is_streaming":false,)"
                                R"("attachment_ids":[],"created_at":"c"},{"id":"m2","thread_id":"t1","index":1,"role":"assistant",)"
                                R"("content":"Hello","reasoning_content":"r","model_id":"m","is_streaming":false,"attachment_ids":["a1"],)"
                                R"("tool_activity":[{"call_id":"c1","name":"search_web","duration_seconds":0.5,"blocked":false,)"
                                R"("sources":[{"url":"https://e.example","title":"E","index":1}],"detail":"q","content_offset":0}],"created_at":"c"}]})"));
        box.on("GET", "/v1/chat/threads/t1/export",
               Reply::text(200, "# Plans", "text/markdown").with_header("Content-Disposition", R"(attachment; filename="plans.md")"));
        box.on("GET", "/v1/chat/capabilities", Reply::json(200, R"({"data":{"search":true}})"));
        box.on("GET", "/v1/chat/uploads/u1", Reply::text(200, "x", "text/plain").with_header("Content-Disposition", R"(attachment; filename="a.txt")"));
        box.on("DELETE", "/v1/chat/uploads/u1", Reply::empty(204));
        box.on("DELETE", "/v1/chat/uploads/u1/permanent", Reply::empty(204));
        r.take("chat_list_threads", "two", d.call("chat_list_threads", {{"limit", 50}}));
        r.take("chat_create_thread", "untitled", d.call("chat_create_thread"));
        r.take("chat_update_thread", "pinned", d.call("chat_update_thread", {{"id", "t1"}, {"pinned", true}}));
        r.take("chat_rewind", "thread", d.call("chat_rewind", {{"id", "t1"}, {"toIndex", 1}}));
        r.take("chat_delete_thread", "deleted", d.call("chat_delete_thread", {{"id", "t1"}}));
        r.take("chat_list_messages", "two", d.call("chat_list_messages", {{"threadId", "t1"}}));
        r.take("chat_export_thread", "markdown", d.call("chat_export_thread", {{"id", "t1"}, {"format", "md"}}));
        r.take("chat_capabilities", "search", d.call("chat_capabilities"));
        r.take("chat_stream_stop", "none", d.call("chat_stream_stop", {{"streamId", "s1"}}));
        r.take("chat_uploads_save", "saved", d.call("chat_uploads_save", {{"id", "u1"}}));
        r.take("chat_uploads_delete", "deleted", d.call("chat_uploads_delete", {{"id", "u1"}}));
        r.take("chat_uploads_delete_permanent", "deleted", d.call("chat_uploads_delete_permanent", {{"id", "u1"}}));
        r.take("auth_logout", "signed_out", d.call("auth_logout"));
        r.take("auth_ensure_fresh", "none", d.call("auth_ensure_fresh"));
        box.on("POST", "/v1/auth/password/verify", Reply::json(200, R"({"pre_auth_token":"P","expires_in":300})"));
        r.take("auth_password_login", "mfa", d.call("auth_password_login", {{"email", "a@b.c"}, {"password", "pw"}}));
        r.take("auth_totp_verify", "session",
               d.call("auth_totp_verify", {{"preAuthToken", "P"}, {"code", "123456"}, {"recoveryCode", nullptr}}));
        r.take("auth_logout_all", "signed_out", d.call("auth_logout_all"));
        d.call("auth_verify_otp", {{"email", "a@b.c"}, {"code", "123456"}});
        // A changed password signs this device out as well.
        r.take("auth_change_password", "changed",
               d.call("auth_change_password", {{"currentPassword", "pw"}, {"newPassword", "pw2-longer"}}));
        const std::string page = box.base_url() + "/oidc/page";
        box.on("POST", "/v1/auth/oidc/start", Reply::json(200, R"({"ticket":"T1","url":")" + page + R"("})"));
        r.take("auth_directory_start", "opened", d.call("auth_directory_start", {{"email", "a@b.c"}}));
        box.on_sequence("GET", "/v1/auth/oidc/result", {Reply::json(200, R"({"pending":true})"), Reply::json(200, session_body("A4"))});
        r.take("auth_directory_poll", "pending", d.call("auth_directory_poll", {{"ticket", "T1"}}));
        r.take("auth_directory_poll", "session", d.call("auth_directory_poll", {{"ticket", "T1"}}));
        box.on("GET", "/v1/auth/enrolment",
               Reply::json(200, R"({"expires_at":"2030-01-02T03:04:05Z","email":"new@b.c","role":"user"})"));
        r.take("auth_enrolment_peek", "invited", d.call("auth_enrolment_peek", {{"code", "INV1"}}));
        box.on("POST", "/v1/auth/enrolment/complete", Reply::json(200, session_body("A5")));
        r.take("auth_enrolment_complete", "session",
               d.call("auth_enrolment_complete", {{"code", "INV1"}, {"password", "a-long-password"}}));

        // The account and developer console, signed in.
        box.on("GET", "/v1/me",
               Reply::json(200, R"({"data":{"id":"u1","email":"a@b.c","name":null,"is_active":true,"is_verified":true,)"
                                R"("is_platform_admin":false,"is_orvik_admin":false,"created_at":"2026-01-02T03:04:05Z"}})"));
        r.take("account_get_me", "minimal", d.call("account_get_me"));
        box.on("GET", "/v1/me/usage",
               Reply::json(200, R"({"data":{"range_days":7,"total_requests":3,"total_tokens":30,"input_tokens":10,)"
                                R"("output_tokens":20,"daily":[{"date":"2026-03-01","requests":3,"input_tokens":10,)"
                                R"("output_tokens":20,"tokens":30}],"models":[{"model":"m","requests":3,"input_tokens":10,)"
                                R"("output_tokens":20,"tokens":30}]}})"));
        r.take("account_get_usage", "week", d.call("account_get_usage", {{"days", 7}}));
        const std::string key_record =
            R"("id":"k1","user_id":"u1","name":"ci","prefix":"sk-ab","is_active":true,"created_at":"2026-01-02T03:04:05Z")";
        box.on("GET", "/v1/me/api-keys",
               Reply::json(200, R"({"data":[{)" + key_record + R"(,"expires_at":"2027-01-01T00:00:00Z","last_used_at":null}]})"));
        r.take("account_list_api_keys", "one", d.call("account_list_api_keys"));
        box.on("POST", "/v1/me/api-keys", Reply::json(201, R"({"data":{)" + key_record + R"(,"full_api_key":"sk-ab-0123"}})"));
        r.take("account_create_api_key", "created", d.call("account_create_api_key", {{"name", "ci"}, {"expiresAt", nullptr}}));
        box.on("DELETE", "/v1/me/api-keys/k1", Reply::empty(204));
        r.take("account_revoke_api_key", "revoked", d.call("account_revoke_api_key", {{"keyId", "k1"}}));
        r.take("copy_api_key_30s", "copied", d.call("copy_api_key_30s", {{"value", "sk-ab-0123"}}));
        box.on("POST", "/v1/me/totp/enroll",
               Reply::json(200, R"({"secret":"JBSWY3DPEHPK3PXP","otpauth_uri":"otpauth://totp/Orvik:a%40b.c?secret=JBSWY3DPEHPK3PXP"})"));
        r.take("totp_enroll", "enrolment", d.call("totp_enroll"));
        box.on("POST", "/v1/me/totp/confirm", Reply::json(200, R"({"recovery_codes":["a1b2-c3d4"]})"));
        r.take("totp_confirm", "codes", d.call("totp_confirm", {{"code", "123456"}}));
        // Skills and MCP connections, signed in by the enrolment above.
        const std::string file = R"({"id":"r1","filename":"agenda.md","mime":"text/markdown","size_bytes":120,"sha256":"9f2c"})";
        const std::string owned =
            R"({"id":"s1","name":"notes","description":"Meeting notes","version":"1.0","tags":["writing"],"content":"# Notes",)"
            R"("revision":3,"enabled":true,"organization_id":"o1","created_by":"u1","created_at":"c","updated_at":"u",)"
            R"("resources":[)" + file + R"(],"resource_count":1})";
        const std::string owned_bare =
            R"({"id":"s2","name":"draft","description":"","version":"","tags":[],"content":"","revision":1,"enabled":false,)"
            R"("created_at":"c","updated_at":"u"})";
        const std::string server =
            R"({"id":"m1","name":"wiki","description":"Wiki","url":"https://wiki.example.com/mcp","transport":"http",)"
            R"("auth_mode":"person","has_extra_headers":false,"has_auth_token":false,"has_my_token":true,)"
            R"("user_variables":[{"name":"TEAM","header":"X-Team"}],"enabled_for_me":true,"effective_credential":"personal",)"
            R"("enabled":true,"last_connected_at":"t","last_error":null,"tools":[{"name":"search","description":"Finds"}],)"
            R"("created_at":"c","updated_at":"u"})";
        const std::string server_bare =
            R"({"id":"m2","name":"crm","description":"","url":"u","transport":"sse","has_auth_token":true,"enabled":true,)"
            R"("created_at":"c","updated_at":"u"})";
        const std::string request =
            R"({"id":"q1","name":"tm","url":"https://tm.example.com/mcp","host":"tm.example.com","status":"pending",)"
            R"("personal_token_intended":true,"requester_user_id":"u1","requester_email":"a@b.c","requester_name":null,)"
            R"("server_id":null,"created_at":"c","resolved_at":null})";
        box.on("GET", "/v1/skills",
               Reply::json(200, R"({"data":[{"name":"notes","description":"Notes","version":"1.0","tags":["writing"]}]})"));
        box.on("GET", "/v1/me/skills", Reply::json(200, "{\"data\":[" + owned + "," + owned_bare + "]}"));
        box.on("GET", "/v1/me/skills/notes", Reply::json(200, "{\"data\":" + owned + "}"));
        box.on("POST", "/v1/me/skills", Reply::json(201, "{\"data\":" + owned_bare + "}"));
        box.on("PATCH", "/v1/me/skills/notes", Reply::json(200, "{\"data\":" + owned + "}"));
        box.on("DELETE", "/v1/me/skills/notes", Reply::empty(204));
        box.on("POST", "/v1/me/skills/notes/resources", Reply::json(201, "{\"data\":" + file + "}"));
        box.on("DELETE", "/v1/me/skills/notes/resources/r1", Reply::empty(204));
        box.on("GET", "/v1/me/mcp/servers",
               Reply::json(200, "{\"data\":[" + server + "," + server_bare + "],\"outbound_enabled\":true}"));
        box.on("PUT", "/v1/me/mcp/servers/wiki/enabled", Reply::json(200, "{\"data\":" + server + "}"));
        box.on("PUT", "/v1/me/mcp/servers/crm/my-token", Reply::json(200, "{\"data\":" + server_bare + "}"));
        box.on("POST", "/v1/me/mcp/servers/wiki/test",
               Reply::json(200, R"({"data":{"ok":true,"tools":1,"tool_list":[{"name":"search","description":"Finds"}],)"
                                R"("error":null,"credential":"personal"}})"));
        box.on("POST", "/v1/me/mcp/servers/crm/test",
               Reply::json(200, R"({"data":{"ok":false,"tools":0,"error":"The CRM refused the connection."}})"));
        box.on("GET", "/v1/me/mcp/requests", Reply::json(200, "{\"data\":[" + request + "]}"));
        box.on("POST", "/v1/me/mcp/requests", Reply::json(201, "{\"data\":" + request + "}"));
        r.take("skills_list", "one", d.call("skills_list"));
        r.take("skills_list_own", "two", d.call("skills_list_own"));
        r.take("skills_get_own", "full", d.call("skills_get_own", {{"name", "notes"}}));
        r.take("skills_create_own", "bare", d.call("skills_create_own", {{"name", "draft"}, {"description", ""}}));
        r.take("skills_update_own", "full", d.call("skills_update_own", {{"name", "notes"}, {"enabled", true}}));
        r.take("skills_upload_own_resource", "file",
               d.call("skills_upload_own_resource",
                      {{"name", "notes"}, {"filename", "agenda.md"}, {"mime", "text/markdown"}, {"bytes", {35, 10}}}));
        r.take("skills_delete_own_resource", "deleted",
               d.call("skills_delete_own_resource", {{"name", "notes"}, {"resourceId", "r1"}}));
        r.take("skills_delete_own", "deleted", d.call("skills_delete_own", {{"name", "notes"}}));
        r.take("mcp_list_own_servers", "two", d.call("mcp_list_own_servers"));
        r.take("mcp_set_enabled", "full", d.call("mcp_set_enabled", {{"name", "wiki"}, {"enabled", true}}));
        r.take("mcp_set_my_token", "defaults", d.call("mcp_set_my_token", {{"name", "crm"}, {"token", nullptr}}));
        r.take("mcp_test_own_server", "passed", d.call("mcp_test_own_server", {{"name", "wiki"}}));
        r.take("mcp_test_own_server", "failed", d.call("mcp_test_own_server", {{"name", "crm"}}));
        r.take("mcp_list_requests", "one", d.call("mcp_list_requests"));
        r.take("mcp_create_request", "pending",
               d.call("mcp_create_request", {{"name", "tm"}, {"url", "https://tm.example.com/mcp"}, {"personalTokenIntended", true}}));
        r.take("box_clear", "cleared", d.call("box_clear"));
        EXPECT_EQ(d.finish(), 0);
    }

    const std::string path = std::string(ORVIK_SOURCE_DIR) + "/web/tests/unit/command-replies.ts";
    if (const char* update = std::getenv("ORVIK_UPDATE_REPLIES"); update && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << kHead << r.replies.dump(2) << kTail;
    }
    std::string text = read_text(path);
    ASSERT_TRUE(text.starts_with(kHead) && text.ends_with(kTail)) << path << " was edited by hand";
    Json recorded = Json::parse(text.substr(kHead.size(), text.size() - kHead.size() - kTail.size()), nullptr, false);
    ASSERT_TRUE(recorded.is_object()) << path << " is not a JSON object";
    for (auto cmd = r.replies.begin(); cmd != r.replies.end(); ++cmd)
        for (auto label = cmd.value().begin(); label != cmd.value().end(); ++label) {
            const Json* want = recorded.contains(cmd.key()) && recorded[cmd.key()].contains(label.key())
                                   ? &recorded[cmd.key()][label.key()]
                                   : nullptr;
            ASSERT_NE(want, nullptr) << cmd.key() << " / " << label.key() << " is not recorded in " << path;
            EXPECT_EQ(shape(label.value()).dump(), shape(*want).dump())
                << cmd.key() << " / " << label.key() << " answers " << label.value().dump() << "\n(run with "
                << "ORVIK_UPDATE_REPLIES=1 to record it, then make the page's type fit)";
        }
    EXPECT_EQ(recorded.size(), r.replies.size()) << "commands recorded in " << path << " that no scenario here makes";
}
