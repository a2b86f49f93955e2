/*
 * Finds the data folder from environment variables, falling back to the password database for the
 * home folder, and builds the paths of named files inside it. A source that yields nothing passes
 * the search to the next one, and an error text appears when none is left.
 */
#include "core/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <optional>

#include "core/datafile.hpp"
#include "core/env.hpp"
#include "core/try.hpp"

namespace orvik {
namespace {

std::optional<std::filesystem::path> home_dir() {
    if (auto home = env::get("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> default_data_root() {
    // The leading slash decides: a relative value such as "data" is skipped, and the search goes
    // on with the home folder.
    if (auto xdg = env::get("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
        return std::filesystem::path(*xdg);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir() {
    if (auto over = env::get("ORVIK_DATA_DIR")) return std::filesystem::path(*over);
    auto root = default_data_root();
    if (!root) return std::unexpected(std::string("no application data directory"));
    return *root / kAppDataFolder;
}

std::expected<std::filesystem::path, std::string> data_file_path(std::string_view name) {
    auto dir = TRY(app_data_dir());
    if (auto made = datafile::ensure_dir(dir); !made) return std::unexpected("create data dir: " + made.error());
    return dir / std::filesystem::path(std::string(name));
}

// Asks data_file_path for the path, so the folder gets created even when there is no file to
// remove.
std::expected<void, std::string> remove_data_file(std::string_view name) {
    auto path = TRY(data_file_path(name));
    return datafile::remove_file(path);
}

}  // namespace orvik
