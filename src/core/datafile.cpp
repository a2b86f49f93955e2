/*
 * Replaces, removes and reads whole files, returning failures as text. A write fills a temporary
 * file beside the target and renames it into place, so a reader opening the target finds the old
 * content or the new. Writing and temporary-file removal take the path's mutex first and the
 * folder's flock second, while remove_file takes the mutex alone and read_file takes no lock.
 */
#include "core/datafile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace orvik::datafile {
namespace fs = std::filesystem;

namespace {

std::string sys_error(int err) { return std::strerror(err); }

// Cross-process exclusion for one file: flock on the folder's descriptor.
class FolderLock {
public:
    // Each instance opens its own descriptor, so threads exclude each other here as processes do.
    // A second instance on the same folder in one thread would wait for the first forever.
    explicit FolderLock(const fs::path& dir) {
        fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

// Both "a.json" and "a.txt" give "a.tmp". Their mutexes differ, so it is the folder-wide lock that
// keeps two such writers apart.
fs::path tmp_path_for(const fs::path& target) {
    fs::path tmp = target;
    tmp.replace_extension("tmp");
    return tmp;
}

}  // namespace

std::recursive_mutex& lock_for(const fs::path& target) {
    static std::mutex map_mutex;
    static std::map<std::string, std::unique_ptr<std::recursive_mutex>> locks;
    std::lock_guard guard(map_mutex);
    // Different spellings must reach the same mutex: "/d/x/../a.json" and "/d/a.json" both become
    // the key "/d/a.json". Entries are never erased, so the returned reference stays valid.
    auto& slot = locks[fs::absolute(target).lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    return *slot;
}

std::expected<void, std::string> write_text_atomic(const fs::path& target, std::string_view text) {
    std::lock_guard guard(lock_for(target));
    FolderLock folder(target.parent_path());
    const fs::path tmp = tmp_path_for(target);

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("write: " + sys_error(errno));
    ::fchmod(fd, 0600);  // an existing temp file keeps its old mode otherwise; failure ignored
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected("write: " + sys_error(err));
        }
        // write() may take fewer bytes than asked, so the loop goes on from what was accepted.
        done += static_cast<std::size_t>(n);
    }
    // The bytes must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected("write: " + sys_error(err));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected("rename: " + sys_error(errno));
    return {};
}

std::expected<void, std::string> write_json_atomic(const fs::path& target, const Json& value) {
    std::string text;
    try {
        // Serialized before any file is touched: a string that is not UTF-8 throws here and leaves
        // the target as it was.
        text = dump_compact(value);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("serialize: ") + e.what());
    }
    return write_text_atomic(target, text);
}

std::expected<void, std::string> remove_file(const fs::path& target) {
    std::lock_guard guard(lock_for(target));
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected("remove: " + sys_error(errno));
    return {};
}

std::expected<void, std::string> remove_temp_of(const fs::path& target) {
    std::lock_guard guard(lock_for(target));
    FolderLock folder(target.parent_path());
    const fs::path tmp = tmp_path_for(target);
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected("remove: " + sys_error(errno));
    return {};
}

std::expected<std::optional<std::string>, std::string> read_file(const fs::path& target) {
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(sys_error(errno));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close() may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(sys_error(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> ensure_dir(const fs::path& dir) {
    std::error_code ec;
    // A folder that already exists keeps its mode; the chmod below is reached only after the
    // creation step.
    if (fs::is_directory(dir, ec)) return {};
    fs::create_directories(dir, ec);
    if (ec && !fs::is_directory(dir)) return std::unexpected(ec.message());
    ::chmod(dir.c_str(), 0700);
    return {};
}

}  // namespace orvik::datafile
