/*
 * Serves the skills commands: browsing the catalogue, and managing the user's own skills and their
 * resource files. Each command bound at the end reads its arguments at once and returns a Body,
 * which makes the signed request when it is run. The functions above turn those arguments into a
 * path and a JSON or multipart body, then hand them to the box transport. An argument error
 * therefore comes back before any Body exists, while path, media-type and network errors come from
 * running it.
 */
#include "skills_transport/commands.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "box_transport/bind.hpp"
#include "box_media/form.hpp"
#include "box_media/media_type.hpp"
#include "box_transport/typed_reply.hpp"
#include "core/try.hpp"
#include "lib/dispatch.hpp"
#include "skills_transport/records.hpp"

namespace orvik::skills {
namespace {

using box::AccessTokens;
using box::BoxCall;
using box::fetch_data;
using box::signed_exchange;

// "/v1/me/skills/{name}" and more segments, each encoded as one segment.
Result<std::string> own_path(const std::string& name, std::string_view rest = {}) {
    // Only `name` is encoded here; `rest` is appended as it stands, so a caller must encode any
    // variable part of it first.
    return "/v1/me/skills/" + TRY(box::path_segment(name)) + std::string(rest);
}

// A delete is answered by its status: its 2xx body is never read, so a box that holds it open
// keeps nobody waiting.
Result<Json> send_delete(const AccessTokens& tokens, std::string path) {
    TRY(signed_exchange(tokens, BoxCall{.method = "DELETE", .path = std::move(path), .success_body = false}));
    return Json(nullptr);
}

// The boundary must not occur in the uploaded bytes, and 24 random bytes make that practically
// impossible. The result has 6 + 48 = 54 characters, within the 70 that MIME allows.
std::string random_boundary() {
    unsigned char b[24];
    // There is no fallback to a weaker source: the process ends rather than use a predictable
    // boundary.
    if (RAND_bytes(b, sizeof b) != 1) {
        std::fprintf(stderr, "secure random generator failed\n");
        std::abort();
    }
    static const char* hex = "0123456789abcdef";
    std::string out = "orvik-";
    for (unsigned char c : b) {
        // The high half of the byte goes first: 0xa7 becomes "a7".
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

}  // namespace

// An unset field is left out rather than sent as null, so an update mentions only what the caller
// gave. An empty string or list counts as given and is sent.
Json skill_body(const std::optional<std::string>& name, const SkillFields& f) {
    Json body = Json::object();
    if (f.content) body["content"] = *f.content;
    if (f.description) body["description"] = *f.description;
    if (f.enabled) body["enabled"] = *f.enabled;
    if (name) body["name"] = *name;
    if (f.tags) body["tags"] = *f.tags;
    if (f.version) body["version"] = *f.version;
    return body;
}

Result<box::MultipartFrame> resource_frame(const std::string& filename, const std::string& mime) {
    auto type = box::parse_media_type(mime);
    // Parsed only to reject a malformed type; the frame gets the caller's original text, not the
    // parsed form.
    if (!type) return std::unexpected(box::network_error_forget_host("Invalid mime type: " + type.error()));
    return box::upload_frame(filename, mime, std::nullopt, random_boundary());
}

Result<Json> list_catalogue(const AccessTokens& tokens) {
    return fetch_data<std::vector<SkillSummaryView>>(tokens, BoxCall{.path = "/v1/skills"});
}

Result<Json> get_catalogue_skill(const AccessTokens& tokens, const std::string& name) {
    // Encoding keeps a name such as "a/b" within one segment, so it can't reach a different path.
    auto path = "/v1/skills/" + TRY(box::path_segment(name));
    return fetch_data<SkillDetailView>(tokens, BoxCall{.path = path});
}

Result<Json> list_own(const AccessTokens& tokens) {
    return fetch_data<std::vector<SkillOwnedView>>(tokens, BoxCall{.path = "/v1/me/skills"});
}

Result<Json> get_own(const AccessTokens& tokens, const std::string& name) {
    return fetch_data<SkillOwnedView>(tokens, BoxCall{.path = TRY(own_path(name))});
}

Result<Json> create_own(const AccessTokens& tokens, const std::string& name, const SkillFields& fields) {
    // The new skill's name travels in the body, as the path is that of the whole collection.
    return fetch_data<SkillOwnedView>(
        tokens, BoxCall{.method = "POST", .path = "/v1/me/skills", .json = skill_body(name, fields)});
}

Result<Json> update_own(const AccessTokens& tokens, const std::string& name, const SkillFields& fields) {
    // Here the name is in the path and nullopt keeps it out of the body, so this command can't
    // rename a skill.
    return fetch_data<SkillOwnedView>(
        tokens, BoxCall{.method = "PATCH", .path = TRY(own_path(name)), .json = skill_body(std::nullopt, fields)});
}

Result<Json> delete_own(const AccessTokens& tokens, const std::string& name) {
    return send_delete(tokens, TRY(own_path(name)));
}

Result<Json> upload_own_resource(const AccessTokens& tokens, const std::string& name, const std::string& filename,
                                 const std::string& mime, ByteSource bytes) {
    // Without a session nothing is built; the form comes before the path and the send.
    TRY(box::require_access_token(tokens));
    box::MultipartFrame frame = TRY(resource_frame(filename, mime));
    BoxCall call{.method = "POST", .path = TRY(own_path(name, "/resources"))};
    // Moves the frame and the byte source into the call, so neither local may be used afterwards.
    box::send_form(call, std::move(frame), std::move(bytes));
    return fetch_data<SkillResourceView>(tokens, call);
}

Result<Json> delete_own_resource(const AccessTokens& tokens, const std::string& name, const std::string& resource_id) {
    // The resource id is encoded before own_path runs, so when both the id and the name are bad,
    // the id's error is the one returned.
    return send_delete(tokens, TRY(own_path(name, "/resources/" + TRY(box::path_segment(resource_id)))));
}

}  // namespace orvik::skills

namespace orvik {

namespace {

using namespace orvik::skills;
using box::tokens_of;

// The optional fields in the manifest's order: description (when optional), content, version,
// tags, enabled.
ArgResult<SkillFields> read_fields(const Args& a, bool description_optional) {
    SkillFields f;
    if (description_optional) f.description = TRY(a.opt_text("description"));
    f.content = TRY(a.opt_text("content"));
    f.version = TRY(a.opt_text("version"));
    f.tags = TRY(a.opt_text_list("tags"));
    f.enabled = TRY(a.opt_bool("enabled"));
    return f;
}

}  // namespace

void register_skills_commands(Dispatcher& d) {
    box::bind_signed(d, "skills_list", list_catalogue);
    d.bind("skills_get", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto name = TRY(a.text("name"));
        // The Body holds copies and the tokens taken from the context, not references to `a` or
        // `ctx`, so it doesn't depend on either when it runs.
        return Body([t = tokens_of(ctx), name] { return get_catalogue_skill(*t, name); });
    });
    box::bind_signed(d, "skills_list_own", list_own);
    d.bind("skills_get_own", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto name = TRY(a.text("name"));
        return Body([t = tokens_of(ctx), name] { return get_own(*t, name); });
    });
    d.bind("skills_create_own", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto name = TRY(a.text("name"));
        // Creation requires a description, so it is read as mandatory and ahead of the optional
        // fields, then stored once read_fields has returned.
        auto description = TRY(a.text("description"));
        SkillFields fields = TRY(read_fields(a, false));
        fields.description = std::move(description);
        return Body([t = tokens_of(ctx), name, fields] { return create_own(*t, name, fields); });
    });
    d.bind("skills_update_own", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto name = TRY(a.text("name"));
        SkillFields fields = TRY(read_fields(a, true));
        return Body([t = tokens_of(ctx), name, fields] { return update_own(*t, name, fields); });
    });
    d.bind("skills_delete_own", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto name = TRY(a.text("name"));
        return Body([t = tokens_of(ctx), name] { return delete_own(*t, name); });
    });
    d.bind("skills_upload_own_resource", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto name = TRY(a.text("name"));
        auto filename = TRY(a.text("filename"));
        auto mime = TRY(a.text("mime"));
        auto bytes = TRY(a.byte_source("bytes"));
        // The byte source is moved in and moved out again when the Body runs, hence `mutable`.
        // Such a Body can send its upload only once.
        return Body([t = tokens_of(ctx), name, filename, mime, bytes = std::move(bytes)]() mutable {
            return upload_own_resource(*t, name, filename, mime, std::move(bytes));
        });
    });
    d.bind("skills_delete_own_resource", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto name = TRY(a.text("name"));
        auto resource = TRY(a.text("resourceId"));
        return Body([t = tokens_of(ctx), name, resource] { return delete_own_resource(*t, name, resource); });
    });
}

}  // namespace orvik
