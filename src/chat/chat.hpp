#pragma once
// The chat commands that make one signed-in exchange with the box: threads, messages, models,
// completions, the account record, chat capabilities and uploads.
#include <optional>
#include <string>
#include <string_view>

#include "chat/records.hpp"
#include "box_transport/signed.hpp"
#include "core/error.hpp"

namespace orvik {
class Dispatcher;
}

namespace orvik::box {

// The file name of an export: after the first "filename=" of a content-disposition value that
// is visible ASCII, up to the next "filename=", trimmed, outer double quotes stripped, and
// reduced to its last component ("/" and "\" separate; ".." gives ""); nullopt when there is none.
std::optional<std::string> export_filename(const std::optional<std::string>& disposition);
// Every name an export answers (the box's or the one made of the id and format): its last
// component, "/" and "\" separating; "" when that is "..".
std::string export_base_name(std::string_view name);
// The same for a download, whose name ends at the next ";".
std::optional<std::string> download_filename(const std::optional<std::string>& disposition);
// The last part of `name` split at any byte of `separators`, empty and "." parts skipped ("" when
// none is left; ".." is returned as it is).
std::string_view last_component(std::string_view name, std::string_view separators);
// Visible ASCII (0x20-0x7E) and tabs only.
bool visible_ascii(std::string_view value);

// The reply of an upload's download: name, media type and bytes.
Result<UploadDownload> download_upload(const AccessTokens& tokens, const std::string& id);

// Saving into the Downloads folder: the folder, the base name of a server's file name, the
// first free candidate, and the exclusive write.
Result<std::string> downloads_folder();
std::string save_base_name(std::string_view server_name);
// The path written: `base` when nothing exists at it, else "{stem} ({n}){ext}" for the first
// free n up to 999. A name longer than a file name may be (255 bytes) is shortened at the end
// of its stem, on a character's boundary, keeping " ({n})" and the extension. The file is created anew (never replacing an entry, never through a
// symbolic link) and removed again when the write fails.
Result<std::string> save_into(const std::string& folder, const std::string& base, std::string_view bytes);

}  // namespace orvik::box

namespace orvik {
void register_chat_commands(Dispatcher& d);
}
