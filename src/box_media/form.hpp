#pragma once
// The multipart body of a file sent to the box (an upload, a skill's archive).
#include <optional>
#include <string>

#include "box_transport/signed.hpp"
#include "core/args.hpp"
#include "core/error.hpp"

namespace orvik::box {

// The multipart body of a file, around its bytes: what goes before them and after.
struct MultipartFrame {
    std::string boundary;
    std::string head;
    std::string tail;
    std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
};
// The "file" part (and "thread_id" when given and not empty); the media type must parse.
Result<MultipartFrame> upload_frame(const std::string& filename, const std::string& mime,
                                    const std::optional<std::string>& thread_id, std::string boundary);
// Gives `call` the form of `frame` around `file`: its bytes whole (the form then holds the only
// copy), or read as they arrive, a read waiting for the next bytes at most
// arriving_file_silence().
void send_form(BoxCall& call, MultipartFrame frame, ByteSource file);

}  // namespace orvik::box
