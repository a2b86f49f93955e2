#include "box_media/form.hpp"

#include <algorithm>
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

Result<MultipartFrame> upload_frame(const std::string& filename, const std::string& mime,
                                    const std::optional<std::string>& thread_id, std::string boundary) {
    std::string type = "application/octet-stream";
    if (!mime.empty()) {
        auto parsed = parse_media_type(mime);
        if (!parsed) return std::unexpected(bad_request_error("Invalid mime type: " + parsed.error()));
        type = parsed->text();
    }
    MultipartFrame f{std::move(boundary), {}, {}};
    f.head += "--" + f.boundary + "\r\n";
    f.head += "Content-Disposition: form-data; name=\"file\"; " + disposition_param("filename", filename) + "\r\n";
    f.head += "Content-Type: " + type + "\r\n\r\n";
    f.tail += "\r\n";
    if (thread_id && !thread_id->empty()) {
        f.tail += "--" + f.boundary + "\r\n";
        f.tail += "Content-Disposition: form-data; name=\"thread_id\"\r\n\r\n";
        f.tail += *thread_id + "\r\n";
    }
    f.tail += "--" + f.boundary + "--\r\n";
    return f;
}

namespace {

class StreamedForm final : public http::BodySource {
public:
    StreamedForm(MultipartFrame frame, ByteStreamPtr file, std::chrono::milliseconds silence)
        : frame_(std::move(frame)), file_(std::move(file)), silence_(silence) {}

    std::size_t size() const override { return frame_.head.size() + file_->size() + frame_.tail.size(); }

    std::expected<std::size_t, std::string> read(std::size_t offset, char* out, std::size_t n) override {
        const std::size_t head = frame_.head.size();
        const std::size_t file_end = head + file_->size();
        if (offset < head) return copy(frame_.head, offset, out, n);
        if (offset < file_end) return file_->read(offset - head, out, std::min(n, file_end - offset), silence_);
        return copy(frame_.tail, offset - file_end, out, n);
    }

private:
    static std::size_t copy(const std::string& from, std::size_t at, char* out, std::size_t n) {
        if (at >= from.size()) return 0;
        std::size_t take = std::min(n, from.size() - at);
        std::memcpy(out, from.data() + at, take);
        return take;
    }

    MultipartFrame frame_;
    ByteStreamPtr file_;
    std::chrono::milliseconds silence_;
};

}  // namespace

void send_form(BoxCall& call, MultipartFrame frame, ByteSource file) {
    call.content_type = frame.content_type();
    if (file.stream) {
        call.body_source = std::make_shared<StreamedForm>(std::move(frame), std::move(file.stream), arriving_file_silence());
        return;
    }
    std::string& body = call.body.emplace();
    body.reserve(frame.head.size() + file.bytes.size() + frame.tail.size());
    body.append(frame.head).append(file.bytes.begin(), file.bytes.end()).append(frame.tail);
}

}  // namespace orvik::box
