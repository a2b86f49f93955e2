#include "box_media/form.hpp"

#include <cstring>

#include "box_media/media_type.hpp"
#include "box_transport/client.hpp"
#include "core/url.hpp"

namespace orvik::box {
namespace {

// Bytes a path segment may hold as they are; the rest is percent-encoded in a file name.
bool segment_byte(unsigned char c) {
    if (c < 0x20 || c >= 0x7F) return false;
    return std::strchr(" \"<>`#?{}/%", c) == nullptr;
}

// The characters an extended parameter value may hold as they are (attr-char of RFC 8187):
// letters, digits and !#$&+-.^_`|~. Anything else, ";", "=", "\\", "'" and "%" included, is
// percent-encoded, so no value can end the parameter or start another.
bool attr_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::strchr("!#$&+-.^_`|~", c) != nullptr;
}

// name="value", or name*=utf-8''percent-encoded when the value holds a byte a path segment
// does not allow (non-ASCII, spaces, quotes, controls). The quoted form escapes "\\" and a
// double quote with a backslash; a control character never reaches it (it takes the other form).
std::string disposition_param(std::string_view name, std::string_view value) {
    bool plain = true;
    for (unsigned char c : value) plain = plain && segment_byte(c);
    if (plain) {
        std::string out = std::string(name) + "=\"";
        for (char c : value) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        return out + "\"";
    }
    return std::string(name) + "*=utf-8''" + url::percent_encode(value, attr_char);
}

}  // namespace

Result<Multipart> upload_form(const std::string& filename, const std::string& mime, std::string_view bytes,
                              const std::optional<std::string>& thread_id, std::string boundary) {
    std::string type = "application/octet-stream";
    if (!mime.empty()) {
        auto parsed = parse_media_type(mime);
        if (!parsed) return std::unexpected(bad_request_error("Invalid mime type: " + parsed.error()));
        type = parsed->text();
    }
    Multipart m{std::move(boundary), {}};
    std::string& b = m.body;
    b.reserve(bytes.size() + 512);
    b += "--" + m.boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"file\"; " + disposition_param("filename", filename) + "\r\n";
    b += "Content-Type: " + type + "\r\n\r\n";
    b.append(bytes);
    b += "\r\n";
    if (thread_id && !thread_id->empty()) {
        b += "--" + m.boundary + "\r\n";
        b += "Content-Disposition: form-data; name=\"thread_id\"\r\n\r\n";
        b += *thread_id + "\r\n";
    }
    b += "--" + m.boundary + "--\r\n";
    return m;
}

}  // namespace orvik::box
