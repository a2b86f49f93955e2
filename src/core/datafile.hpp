#pragma once
// Files in the data folder: written whole and atomically through one helper.
// The temporary file "{stem}.tmp" is created 0600 with O_NOFOLLOW, written, fsync'd and
// renamed over the target, all under a per-file lock (in-process mutex + flock), so two
// concurrent writers never leave an empty or mixed file.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orvik::datafile {

// Error texts: "serialize: {}", "write: {}", "rename: {}".
std::expected<void, std::string> write_json_atomic(const std::filesystem::path& target, const Json& value);
std::expected<void, std::string> write_text_atomic(const std::filesystem::path& target, std::string_view text);

// Removing a file that does not exist is success; otherwise "remove: {}".
std::expected<void, std::string> remove_file(const std::filesystem::path& target);
// Removes the temporary file "{stem}.tmp" a crash in the middle of writing `target` may have
// left, under the same locks as a write (so never one that a writer is still filling).
std::expected<void, std::string> remove_temp_of(const std::filesystem::path& target);

// The whole file, nullopt when it does not exist; the error text otherwise.
std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& target);

// The in-process lock of one file path; hold it across a read-modify-write or a remove that
// must not interleave with a writer. The write/remove helpers take it themselves, so it is
// recursive.
std::recursive_mutex& lock_for(const std::filesystem::path& target);

// Creates the folder with its parents, the last one 0700. Error text on failure.
std::expected<void, std::string> ensure_dir(const std::filesystem::path& dir);

}  // namespace orvik::datafile
