#pragma once
// The multipart body of a file sent to the box (an upload, a skill's archive).
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orvik::box {

// The multipart body of an upload with its boundary.
struct Multipart {
    std::string boundary;
    std::string body;
    std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
};
// The "file" part (and "thread_id" when given and not empty); the media type must parse.
Result<Multipart> upload_form(const std::string& filename, const std::string& mime, std::string_view bytes,
                              const std::optional<std::string>& thread_id, std::string boundary);

}  // namespace orvik::box
