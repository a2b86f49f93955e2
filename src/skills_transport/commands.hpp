#pragma once
// The skill commands: the box's catalogue and the user's own skills with their files, each one
// signed-in exchange with the box.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "box_transport/signed.hpp"
#include "box_media/form.hpp"
#include "core/args.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orvik {
class Dispatcher;
}

namespace orvik::skills {

// The arguments of skills_create_own and skills_update_own that go into the body when given.
struct SkillFields {
    std::optional<std::string> description;
    std::optional<std::string> content;
    std::optional<std::string> version;
    std::optional<std::vector<std::string>> tags;
    std::optional<bool> enabled;
};

// The body of a create (with `name`) or an update (without it): the given members only, keys
// ascending: content, description, enabled, name, tags, version.
Json skill_body(const std::optional<std::string>& name, const SkillFields& fields);

// The multipart body of a resource upload, around its bytes: one part "file" with the file
// name and `mime` as its type. A mime that is not a media type: "network_error" "Invalid mime
// type: {}" (the address cache emptied), nothing sent.
Result<box::MultipartFrame> resource_frame(const std::string& filename, const std::string& mime);

Result<Json> list_catalogue(const box::AccessTokens& tokens);
Result<Json> get_catalogue_skill(const box::AccessTokens& tokens, const std::string& name);
Result<Json> list_own(const box::AccessTokens& tokens);
Result<Json> get_own(const box::AccessTokens& tokens, const std::string& name);
Result<Json> create_own(const box::AccessTokens& tokens, const std::string& name, const SkillFields& fields);
Result<Json> update_own(const box::AccessTokens& tokens, const std::string& name, const SkillFields& fields);
Result<Json> delete_own(const box::AccessTokens& tokens, const std::string& name);
// The bytes given whole, or a file still arriving from the page, sent on as it comes.
Result<Json> upload_own_resource(const box::AccessTokens& tokens, const std::string& name, const std::string& filename,
                                 const std::string& mime, ByteSource bytes);
Result<Json> delete_own_resource(const box::AccessTokens& tokens, const std::string& name,
                                 const std::string& resource_id);

}  // namespace orvik::skills

namespace orvik {
void register_skills_commands(Dispatcher& d);
}
