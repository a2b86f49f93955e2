#pragma once
// The multipart body of a file sent to the box (an upload, a skill's archive).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "box_transport/http.hpp"
#include "core/byte_stream.hpp"
#include "core/error.hpp"

namespace orvik::box {

// The multipart body of an upload with its boundary.
struct Multipart {
    std::string boundary;
    std::string body;
    std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
};
// The same body around a file's bytes sent as they arrive: what goes before them and after.
struct MultipartFrame {
    std::string boundary;
    std::string head;
    std::string tail;
    std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
};
Result<MultipartFrame> upload_frame(const std::string& filename, const std::string& mime,
                                    const std::optional<std::string>& thread_id, std::string boundary);
// The body of `frame` around the bytes of `file`, read as they arrive; a read waits at most
// `silence` for the next bytes.
std::shared_ptr<http::BodySource> streamed_form(MultipartFrame frame, ByteStreamPtr file,
                                                std::chrono::milliseconds silence);
// The "file" part (and "thread_id" when given and not empty); the media type must parse.
Result<Multipart> upload_form(const std::string& filename, const std::string& mime, std::string_view bytes,
                              const std::optional<std::string>& thread_id, std::string boundary);

}  // namespace orvik::box
