/*
 * Each struct is paired with an overload of record_table whose unnamed parameter, records::Of of
 * that struct, selects the table at compile time. A table ties the JSON member name to a pointer
 * to member, so renaming a C++ field leaves the JSON unchanged, while moving an entry changes the
 * written order. Entries without a marker must be in the reply; Optional and Nullable relax that
 * for single fields. The skill records with files nest SkillResourceView, so its rules apply to
 * each element of their lists.
 */
#pragma once
// The skill records the box's replies are read into and the page receives, each declared once
// as a field table (strict reading, writing in table order).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace orvik::skills {

// One file attached to a skill.
struct SkillResourceView {
    std::string id;
    std::string filename;
    std::string mime;
    // Signed 64 bits, so a size above 2147483647 bytes still fits.
    std::int64_t size_bytes = 0;
    std::string sha256;
};

constexpr auto record_table(records::Of<SkillResourceView>) {
    using T = SkillResourceView;
    return records::table("struct SkillResourceView", records::field("id", &T::id),
                          records::field("filename", &T::filename), records::field("mime", &T::mime),
                          records::field("size_bytes", &T::size_bytes), records::field("sha256", &T::sha256));
}

// One entry of the box's catalogue.
struct SkillSummaryView {
    std::string name;
    std::string description;
    std::string version;
    std::vector<std::string> tags;
};

constexpr auto record_table(records::Of<SkillSummaryView>) {
    using T = SkillSummaryView;
    // Unlike the resource lists further down, tags has no marker here: an entry without tags is
    // refused rather than read as having none.
    return records::table("struct SkillSummaryView", records::field("name", &T::name),
                          records::field("description", &T::description), records::field("version", &T::version),
                          records::field("tags", &T::tags));
}

// One catalogue skill in full.
struct SkillDetailView {
    std::string name;
    std::string description;
    std::string version;
    std::vector<std::string> tags;
    std::string content;
    std::int64_t revision = 0;
    std::string updated_at;
    // The member initializers only matter for fields the table lets a reply leave out, such as
    // this one.
    std::vector<SkillResourceView> resources;  // missing: [] (null refused)
};

constexpr auto record_table(records::Of<SkillDetailView>) {
    using enum records::Need;
    using T = SkillDetailView;
    return records::table("struct SkillDetailView", records::field("name", &T::name),
                          records::field("description", &T::description), records::field("version", &T::version),
                          records::field("tags", &T::tags), records::field("content", &T::content),
                          records::field("revision", &T::revision), records::field("updated_at", &T::updated_at),
                          records::field("resources", &T::resources, Optional));
}

// One of the user's own skills.
struct SkillOwnedView {
    std::string id;
    std::string name;
    std::string description;
    std::string version;
    std::vector<std::string> tags;
    std::string content;
    std::int64_t revision = 0;
    // The false is only a starting value: the table requires the member, so a reply without it
    // fails instead of yielding a disabled skill.
    bool enabled = false;
    std::optional<std::string> organization_id;
    std::optional<std::string> created_by;
    std::string created_at;
    std::string updated_at;
    std::vector<SkillResourceView> resources;  // missing: []
    // Read from the reply on its own and not derived from resources: a reply with resource_count 3
    // and no resources gives 3 beside an empty list.
    std::int64_t resource_count = 0;           // missing: 0
};

constexpr auto record_table(records::Of<SkillOwnedView>) {
    using enum records::Need;
    using T = SkillOwnedView;
    // The two Nullable entries are the std::optional members, which have somewhere to keep a JSON
    // null; the two Optional ones are plain members that fall back to their defaults.
    return records::table(
        "struct SkillOwnedView", records::field("id", &T::id), records::field("name", &T::name),
        records::field("description", &T::description), records::field("version", &T::version),
        records::field("tags", &T::tags), records::field("content", &T::content),
        records::field("revision", &T::revision), records::field("enabled", &T::enabled),
        records::field("organization_id", &T::organization_id, Nullable),
        records::field("created_by", &T::created_by, Nullable), records::field("created_at", &T::created_at),
        records::field("updated_at", &T::updated_at), records::field("resources", &T::resources, Optional),
        records::field("resource_count", &T::resource_count, Optional));
}

}  // namespace orvik::skills
