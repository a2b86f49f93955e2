// The user's files on the box: upload, list, preview, delete, download, save into the Downloads
// folder, and show a saved file in the file manager.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "box_transport/bind.hpp"
#include "box_media/form.hpp"
#include "chat/chat.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "lib/dispatch.hpp"

namespace orvik::box {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kUploadTimeout = 180s;
// The most a download may hold: it is kept whole in memory (and sent to the page as an array).
constexpr std::size_t kMaxDownloadBytes = std::size_t{256} << 20;
constexpr int kMaxNumbered = 999;
// The longest file name (in bytes) the usual file systems take.
constexpr std::size_t kMaxNameBytes = 255;

Result<std::string> upload_path(const std::string& id, std::string_view rest = {}) {
    // No box gives such an id, and a saved file named after it would be cut at the NUL.
    if (id.find('\0') != std::string::npos)
        return std::unexpected(bad_request_error("Invalid path segment: an upload id holds a NUL character"));
    return "/v1/chat/uploads/" + TRY(path_segment(id)) + std::string(rest);
}

std::string random_boundary() {
    unsigned char b[32];
    if (RAND_bytes(b, sizeof b) != 1) {
        std::fprintf(stderr, "secure random generator failed\n");
        std::abort();
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        if (i > 0 && i % 8 == 0) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 15]);
    }
    return out;
}

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

CommandError save_failed(std::string message) { return CommandError{"save_failed", std::move(message)}; }

bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The first bytes of `text` up to `limit`, never cutting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// stem + suffix + ext within the longest file name a folder takes: the stem is shortened (the
// suffix and the extension kept); an extension too long to leave room for a stem is no
// extension and is shortened as part of the name.
std::string fitted_name(const std::string& stem, const std::string& suffix, const std::string& ext) {
    if (stem.size() + suffix.size() + ext.size() <= kMaxNameBytes) return stem + suffix + ext;
    if (suffix.size() + ext.size() < kMaxNameBytes / 2)
        return std::string(utf8_prefix(stem, kMaxNameBytes - suffix.size() - ext.size())) + suffix + ext;
    return std::string(utf8_prefix(stem + ext, kMaxNameBytes - suffix.size())) + suffix;
}

// The file's bytes given whole, or still arriving from the page (sent on as they come).
Result<Json> create_upload(const AccessTokens& tokens, const std::string& filename, const std::string& mime,
                           ByteSource&& file, const std::optional<std::string>& thread_id) {
    MultipartFrame frame = TRY(upload_frame(filename, mime, thread_id, random_boundary()));
    BoxCall call{.method = "POST", .path = "/v1/chat/uploads", .total_timeout = kUploadTimeout};
    send_form(call, std::move(frame), std::move(file));
    auto reply = TRY(signed_exchange(tokens, call));
    return read_json_reply(reply);
}

Result<Json> list_uploads(const AccessTokens& tokens) {
    auto reply = TRY(signed_exchange(tokens, BoxCall{.path = "/v1/chat/uploads"}));
    return read_json_reply(reply);
}

Result<Json> preview_upload(const AccessTokens& tokens, const std::string& id) {
    auto reply = TRY(signed_exchange(tokens, BoxCall{.path = TRY(upload_path(id, "/preview"))}));
    if (reply.status == 204) return Json(nullptr);
    return read_json_reply(reply);
}

Result<Json> delete_upload(const AccessTokens& tokens, const std::string& id, std::string_view rest) {
    TRY(signed_exchange(tokens,
                        BoxCall{.method = "DELETE", .path = TRY(upload_path(id, rest)), .success_body = false}));
    return Json(nullptr);
}

Result<Json> save_upload(const AccessTokens& tokens, const std::string& id) {
    UploadDownload download = TRY(download_upload(tokens, id));
    std::string folder = TRY(downloads_folder());
    std::string_view bytes(reinterpret_cast<const char*>(download.bytes.data()), download.bytes.size());
    std::string path = TRY(save_into(folder, save_base_name(download.filename), bytes));
    return Json(text::utf8_lossy(path));
}

Result<Json> reveal_path(platform::Services& platform, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("not_found", "File no longer exists");
    auto shown = platform.reveal_in_file_manager(path);
    if (!shown) return fail("reveal_failed", "Could not open file manager: " + shown.error());
    return Json(nullptr);
}

// The first n characters (code points) of a text.
std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

}  // namespace

Result<UploadDownload> download_upload(const AccessTokens& tokens, const std::string& id) {
    BoxCall call{.path = TRY(upload_path(id)), .max_body = kMaxDownloadBytes};
    http::Response reply = TRY(signed_exchange(tokens, call));
    UploadDownload out;
    std::optional<std::string> type = reply.header("content-type");
    out.mime = type && visible_ascii(*type) ? *type : "application/octet-stream";
    std::optional<std::string> name = download_filename(reply.header("content-disposition"));
    out.filename = name ? *name : "attachment-" + first_chars(id, 8);
    if (reply.body_error)
        return std::unexpected(upstream_error_from("Failed to read body: " + text::utf8_lossy_bounded(*reply.body_error)));
    out.bytes.assign(reply.body.begin(), reply.body.end());
    std::string().swap(reply.body);  // one copy of the bytes at a time
    return out;
}

Result<std::string> downloads_folder() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else {
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty()) return std::unexpected(save_failed("No Downloads folder on this system"));
    if (home.back() != '/') home.push_back('/');
    return home + "Downloads";
}

std::string save_base_name(std::string_view name) {
    // The last component, "." components and repeated separators ignored; ".." has no name.
    std::string_view last = last_component(name, "/");
    if (last.empty() || last == "..") return "download";
    return std::string(last);
}

Result<std::string> save_into(const std::string& folder, const std::string& base, std::string_view bytes) {
    // The folder is the user's to make (a fresh home has none): a missing one is named, with
    // what to do, rather than failing every name with the system's "No such file or directory".
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return std::unexpected(save_failed("Failed to save file: the folder " + folder +
                                               " does not exist. Create it, then save again."));
    } else if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(save_failed("Failed to save file: " + folder +
                                           " is not a folder. Make it a folder, then save again."));
    }
    // The stem up to the last ".", unless that dot is the first character (".env").
    std::size_t dot = base.rfind('.');
    std::string stem = base, ext;
    if (dot != std::string::npos && dot != 0) {
        stem = base.substr(0, dot);
        ext = base.substr(dot);
    }
    std::string path = folder + "/" + fitted_name(stem, "", ext);
    if (exists_no_follow(path)) {
        bool found = false;
        for (int n = 1; n <= kMaxNumbered && !found; ++n) {
            path = folder + "/" + fitted_name(stem, " (" + std::to_string(n) + ")", ext);
            found = !exists_no_follow(path);
        }
        if (!found)
            return std::unexpected(save_failed("Failed to save file: every name from \"" + fitted_name(stem, " (1)", ext) +
                                               "\" to \"" + fitted_name(stem, " (999)", ext) + "\" is taken"));
    }
    // A new file only: an entry that appeared meanwhile (a symbolic link included) is an error.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(save_failed("Failed to save file: " + os_error_text(errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(path.c_str());
            return std::unexpected(save_failed("Failed to save file: " + os_error_text(err)));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(save_failed("Failed to save file: " + os_error_text(err)));
    }
    return path;
}

}  // namespace orvik::box

namespace orvik {

using namespace orvik::box;

void register_upload_commands(Dispatcher& d) {
    d.bind("chat_uploads_create", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto filename = TRY(a.text("filename"));
        auto mime = TRY(a.text("mime"));
        auto bytes = TRY(a.byte_source("bytes"));
        auto thread = TRY(a.opt_text("threadId"));
        return Body([t = tokens_of(ctx), filename, mime, bytes = std::move(bytes), thread]() mutable {
            return create_upload(*t, filename, mime, std::move(bytes), thread);
        });
    });
    bind_signed(d, "chat_uploads_list", list_uploads);
    d.bind("chat_uploads_preview", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto id = TRY(a.text("id"));
        return Body([t = tokens_of(ctx), id] { return preview_upload(*t, id); });
    });
    d.bind("chat_uploads_delete", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto id = TRY(a.text("id"));
        return Body([t = tokens_of(ctx), id] { return delete_upload(*t, id, {}); });
    });
    d.bind("chat_uploads_delete_permanent", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto id = TRY(a.text("id"));
        return Body([t = tokens_of(ctx), id] { return delete_upload(*t, id, "/permanent"); });
    });
    d.bind("chat_uploads_download", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto id = TRY(a.text("id"));
        return Body([t = tokens_of(ctx), id]() -> Result<Json> { return records::write(TRY(download_upload(*t, id))); });
    });
    d.bind("chat_uploads_save", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto id = TRY(a.text("id"));
        return Body([t = tokens_of(ctx), id] { return save_upload(*t, id); });
    });
    d.bind("reveal_path", [](const Args& a, Context& ctx) -> ArgResult<Body> {
        auto path = TRY(a.text("path"));
        return Body([p = &ctx.platform, path] { return reveal_path(*p, path); });
    });
}

}  // namespace orvik
