#pragma once
// The application-data folder: the one lookup behind the data files, the session and the
// webview's stored website data.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvik {

// The folder's name under the user's data folder (the application's identifier).
inline constexpr char kAppDataFolder[] = "viz.uvidaruda.didezev";

// `ORVIK_DATA_DIR` when set (used unchanged), else the XDG data folder ($XDG_DATA_HOME when
// absolute, else the home folder's ".local/share") joined with kAppDataFolder. Read on every
// call; nothing is created. Error: "no application data directory".
std::expected<std::filesystem::path, std::string> app_data_dir();

// The path of a named file in the data folder (created, 0700, on every call).
// Errors: "no application data directory", "create data dir: {}".
std::expected<std::filesystem::path, std::string> data_file_path(std::string_view name);

// A file that does not exist counts as removed; "remove: {}" otherwise.
std::expected<void, std::string> remove_data_file(std::string_view name);

}  // namespace orvik
