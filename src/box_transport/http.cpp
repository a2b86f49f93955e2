#include "box_transport/http.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "box_tls/cert.hpp"
#include "box_tls/sigpipe.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/try.hpp"

namespace orvik::http {
namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    // Set-up
    const ClientConfig* config = nullptr;
    const HeadFn* on_head = nullptr;
    const DataFn* on_data = nullptr;
    std::string* body_sink = nullptr;  // send(): the body read at once
    const BodyKeep* keep_for = nullptr;  // send(): how much of it, by status

    // send(): chosen at the head. nullopt: the whole body within max_body.
    std::optional<std::size_t> keep;
    std::optional<std::string> body_error;  // the body could not be read in full
    bool body_cut = false;
    bool head_request = false;  // a HEAD: the declared length is no body to come

    std::optional<box::PinnedVerifier> pin;

    // Head
    long status = 0;
    std::vector<Header> headers;
    bool head_done = false;

    // Timing
    Clock::time_point start;
    Clock::time_point body_start;  // the head's end: a body read at once has its deadline from here
    Clock::time_point last_activity;
    std::size_t body_bytes = 0;  // read so far: each one moves the deadline of a body read at once
    bool watchdog_fired = false;

    // The caller asked to stop (on_head/on_data returned false): not an error.
    bool stopped = false;

    // A request body read as it is sent, where it stands, and why it could not be read.
    BodySource* source = nullptr;
    std::size_t source_offset = 0;
    std::optional<std::string> source_error;
};

std::size_t source_read_cb(char* buffer, std::size_t size, std::size_t items, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    auto n = t->source->read(t->source_offset, buffer, size * items);
    if (!n) {
        t->source_error = std::move(n.error());
        return CURL_READFUNC_ABORT;
    }
    t->source_offset += *n;
    return *n;
}

int source_seek_cb(void* userdata, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(userdata);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t->source->size())
        return CURL_SEEKFUNC_CANTSEEK;
    t->source_offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

CURLcode ssl_ctx_cb(CURL*, void* sslctx, void* arg) {
    static_cast<box::PinnedVerifier*>(arg)->install(static_cast<SSL_CTX*>(sslctx));
    return CURLE_OK;
}

bool parse_status_line(std::string_view line, long& status) {
    if (line.size() < 5 || line.substr(0, 5) != "HTTP/") return false;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    long v = 0;
    std::size_t i = sp + 1, digits = 0;
    while (i < line.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(line[i]))) {
        v = v * 10 + (line[i] - '0');
        ++i;
        ++digits;
    }
    if (digits != 3) return false;
    status = v;
    return true;
}

std::string mib_text(std::size_t bytes) {
    if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string too_large_text(std::size_t limit) { return "reply body larger than " + mib_text(limit); }

// A declared length above the limit is refused at the head, before a byte of the body is read.
bool declared_too_large(const std::vector<Header>& headers, std::size_t limit) {
    for (const auto& h : headers) {
        if (!text::ascii_iequals(h.name, "Content-Length")) continue;
        if (h.value.empty() || h.value.size() > 19) return h.value.size() > 19;
        std::uint64_t v = 0;
        for (char c : h.value) {
            if (c < '0' || c > '9') return false;  // curl refuses it itself
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return v > limit;
    }
    return false;
}

// Called once the final head is in: false stops the transfer there.
bool head_complete(Transfer& t) {
    t.head_done = true;
    t.body_start = Clock::now();
    t.last_activity = t.body_start;
    if (t.on_head && *t.on_head && !(*t.on_head)(t.status, t.headers)) return false;
    if (t.body_sink) {
        if (t.keep_for && *t.keep_for) t.keep = (*t.keep_for)(t.status);
        if (t.keep && *t.keep == 0) return false;
        bool bodiless = t.head_request || t.status == 204 || t.status == 304;
        if (!t.keep && !bodiless && declared_too_large(t.headers, t.config->max_body)) {
            t.body_error = too_large_text(t.config->max_body);
            return false;
        }
    }
    return true;
}

std::size_t header_cb(char* data, std::size_t size, std::size_t nitems, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    std::size_t n = size * nitems;
    std::string_view line(data, n);
    long st = 0;
    if (parse_status_line(line, st)) {
        t->status = st;
        t->headers.clear();
        return n;
    }
    std::string trimmed = text::trim_ascii(line);
    if (trimmed.empty()) {
        // End of one header block. Interim (1xx) heads are skipped.
        if (t->status >= 200 && !t->head_done && !head_complete(*t)) {
            t->stopped = true;
            return 0;
        }
        return n;
    }
    auto colon = trimmed.find(':');
    if (colon != std::string::npos) {
        t->headers.push_back(Header{text::trim_ascii(std::string_view(trimmed).substr(0, colon)),
                                    text::trim_ascii(std::string_view(trimmed).substr(colon + 1))});
    }
    return n;
}

// Room for at least `need` bytes, the body never holding more than `limit`. The capacity
// doubles, and jumps to the limit once half of it is passed: while the old buffer is copied
// into the new one, the two together never take more than the limit. (A fresh string is
// reserved exactly; reserving on the old one may round up to twice its capacity.)
void grow_body(std::string& body, std::size_t need, std::size_t limit) {
    std::size_t want = std::max({need, body.capacity() * 2, std::size_t{16384}});
    if (want > limit / 2) want = limit;
    std::string bigger;
    bigger.reserve(want);
    bigger.append(body);
    body.swap(bigger);
}

// Appends to the body read at once within its limits; false stops the transfer.
bool keep_body(Transfer& t, const char* data, std::size_t n) {
    std::string& body = *t.body_sink;
    if (t.keep) {
        std::size_t room = *t.keep - std::min(*t.keep, body.size());
        body.append(data, std::min(room, n));
        if (n < room) return true;
        t.body_cut = n > room;
        return !t.body_cut;
    }
    std::size_t limit = t.config->max_body;
    if (n > limit - std::min(limit, body.size())) {
        t.body_error = too_large_text(limit);
        return false;
    }
    if (body.size() + n > body.capacity()) grow_body(body, body.size() + n, limit);
    body.append(data, n);
    return true;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    std::size_t n = size * nmemb;
    t->last_activity = Clock::now();
    t->body_bytes += n;
    if (t->body_sink && !keep_body(*t, data, n)) {
        t->stopped = true;
        return 0;
    }
    if (t->on_data && *t->on_data && n > 0) {
        if (!(*t->on_data)(std::string_view(data, n))) {
            t->stopped = true;
            return 0;  // makes curl stop with a write error
        }
        // The reader may have held the stream back (the page's queue was full): the box's
        // silence counts from when we read again.
        t->last_activity = Clock::now();
    }
    return n;
}

// The time a body read at once has earned by its size so far.
Clock::duration earned_by_size(const Transfer& t) {
    const ClientConfig& c = *t.config;
    if (c.body_rate_bytes == 0 || t.body_bytes == 0) return Clock::duration::zero();
    std::chrono::duration<double> per_byte = std::chrono::duration<double>(c.body_rate_time) / static_cast<double>(c.body_rate_bytes);
    return std::chrono::duration_cast<Clock::duration>(per_byte * static_cast<double>(t.body_bytes));
}

// Until the head: head_timeout from the start. Then any body: idle_timeout from the last byte;
// a body read at once also body_timeout from the end of the head plus what its size has earned.
Clock::time_point watchdog_deadline(const Transfer& t) {
    if (!t.head_done) return t.start + t.config->head_timeout;
    Clock::time_point silence = t.last_activity + t.config->idle_timeout;
    if (!t.body_sink) return silence;
    return std::min(silence, t.body_start + t.config->body_timeout + earned_by_size(t));
}

int progress_cb(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(clientp);
    if (Clock::now() >= watchdog_deadline(*t)) {
        t->watchdog_fired = true;
        return 1;
    }
    return 0;
}

// Drives one easy handle on a multi handle of its own, so the watchdog fires on time instead
// of at curl's next progress tick.
CURLcode run_transfer(CURL* h, Transfer& t) {
    CURLM* m = curl_multi_init();
    if (!m) return curl_easy_perform(h);
    curl_multi_add_handle(m, h);
    CURLcode result = CURLE_OK;
    bool finished = false;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                result = msg->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) break;
        auto now = Clock::now();
        auto deadline = watchdog_deadline(t);
        if (now >= deadline) {
            t.watchdog_fired = true;
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        curl_multi_poll(m, nullptr, 0, static_cast<int>(std::min<long long>(left, 1000)), nullptr);
    }
    curl_multi_remove_handle(m, h);
    curl_multi_cleanup(m);
    return result;
}

struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() {
        if (list) curl_slist_free_all(list);
    }
};

struct EasyGuard {
    CURL* h = nullptr;
    ~EasyGuard() {
        if (h) curl_easy_cleanup(h);
    }
};

bool has_header(const Request& r, std::string_view name) {
    return std::any_of(r.headers.begin(), r.headers.end(), [&](const Header& h) { return text::ascii_iequals(h.name, name); });
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A name must be a token; a value may hold visible characters, spaces, tabs and bytes from
// 0x80 up, never a control character (a CR LF would start a header line of the box's choosing).
// The error names the header, never its value (which may be a token).
std::optional<std::string> bad_header(const Request& r) {
    for (const auto& h : r.headers) {
        if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char))
            return std::string("invalid header name");
        for (unsigned char c : h.value) {
            if ((c < 0x20 && c != '\t') || c == 0x7F) return "invalid value for header " + h.name + ": control character";
        }
    }
    return std::nullopt;
}

std::expected<long, TransportError> perform(const ClientConfig& config, const Request& request, Transfer& t) {
    if (auto bad = bad_header(request)) return std::unexpected(TransportError{*bad, false, false, false});
    global_init_once();
    EasyGuard easy{curl_easy_init()};
    if (!easy.h) return std::unexpected(TransportError{"failed to create HTTP client", false, false, false});
    CURL* h = easy.h;
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';

    t.config = &config;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    if (config.total_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config.total_timeout->count()));
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    if (config.pinned_sha256) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_cb);
        t.pin.emplace(*config.pinned_sha256);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*t.pin);
    } else {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    // Method and body.
    const std::string& m = request.method;
    const bool has_body = request.body || request.body_source;
    if (m == "GET" && !has_body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        t.head_request = true;
    } else {
        if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
        if (request.body_source) {
            t.source = request.body_source.get();
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.source->size()));
            curl_easy_setopt(h, CURLOPT_READFUNCTION, source_read_cb);
            curl_easy_setopt(h, CURLOPT_READDATA, &t);
            curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, source_seek_cb);
            curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
        } else if (request.body || m == "POST") {
            static const std::string empty;
            const std::string& b = request.body ? *request.body : empty;
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
            // Sent from the request itself, which outlives the transfer: an upload is not copied.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.c_str());
        }
    }

    SlistGuard hdrs;
    for (const auto& hd : request.headers) {
        // "Name;" sends an empty value; "Name:" would remove the header.
        std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
        hdrs.list = curl_slist_append(hdrs.list, line.c_str());
    }
    // No default form Content-Type on a body without one, and no 100-continue wait.
    if ((has_body || m == "POST") && !has_header(request, "Content-Type"))
        hdrs.list = curl_slist_append(hdrs.list, "Content-Type:");
    if (!has_header(request, "Expect")) hdrs.list = curl_slist_append(hdrs.list, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.list);

    t.start = Clock::now();
    t.last_activity = t.start;
    CURLcode rc;
    {
        box::SigpipeGuard no_sigpipe;
        rc = run_transfer(h, t);
    }

    if (t.body_sink && t.head_done && !t.body_error && rc != CURLE_OK && !t.stopped) {
        // The head was good; the body read at once was not.
        if (t.watchdog_fired || rc == CURLE_OPERATION_TIMEDOUT)
            t.body_error = "operation timed out while reading the reply body";
        else
            t.body_error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    }
    if (t.body_error) return t.status;
    if (t.stopped) return t.status;
    if (rc == CURLE_OK) return t.status;

    TransportError err;
    long request_bytes = 0;
    if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes) == CURLE_OK) err.reached = request_bytes > 0;
    if (t.source_error) {
        err.message = std::move(*t.source_error);
        err.source_failed = true;
        return std::unexpected(err);
    }
    if (t.pin && t.pin->mismatch_seen()) {
        err.pin_mismatch = true;
        err.message = "invalid peer certificate: pinned cert mismatch";
        return std::unexpected(err);
    }
    if (t.watchdog_fired || rc == CURLE_OPERATION_TIMEDOUT) {
        err.timed_out = true;
        err.message = t.head_done ? "operation timed out while reading the reply" : "operation timed out";
        return std::unexpected(err);
    }
    err.message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(err);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::ascii_iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::expected<Response, TransportError> send(const ClientConfig& config, const Request& request,
                                             const BodyKeep& keep) {
    Transfer t;
    Response r;
    t.body_sink = &r.body;
    t.keep_for = &keep;
    r.status = TRY(perform(config, request, t));
    r.headers = std::move(t.headers);
    r.body_cut = t.body_cut;
    if (t.body_error) {
        r.body_error = std::move(t.body_error);
        std::string().swap(r.body);  // what was read is no reply: give its memory back now
    }
    return r;
}

std::expected<long, TransportError> send_streaming(const ClientConfig& config, const Request& request,
                                                   const HeadFn& on_head, const DataFn& on_data) {
    Transfer t;
    t.on_head = &on_head;
    t.on_data = &on_data;
    return perform(config, request, t);
}

}  // namespace orvik::http
