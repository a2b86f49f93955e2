/*
 * Keeps the current box and the list of recent boxes in two JSON files, each with a copy in
 * memory. Loading fills a copy from its file when it is empty, and saving writes the file and then
 * replaces the copy. Pairing runs through save_current_box, which merges the new record with what
 * is known of that box or signs the user out, and then through save_box_files. Changes to the
 * recents hold the file's lock across read, edit and write, so that two threads cannot lose each
 * other's entries.
 */
#include <mutex>

#include "box_store/store.hpp"
#include "core/data_dir.hpp"
#include "core/datafile.hpp"
#include "core/text.hpp"

namespace orvik::box {
namespace {

constexpr const char* kBoxFile = "box.json";
constexpr const char* kRecentsFile = "box-recents.json";
constexpr std::size_t kMaxRecents = 5;

struct StoreCache {
    std::mutex mutex;
    std::optional<BoxRecord> record;
};
struct RecentsCache {
    std::mutex mutex;
    std::optional<std::vector<BoxRecord>> list;
};

StoreCache& store_cache() {
    static StoreCache c;
    return c;
}
RecentsCache& recents_cache() {
    static RecentsCache c;
    return c;
}

// No data path, an unreadable or absent file and text that does not parse all give nullopt, so
// callers see them alike as "no box".
std::optional<BoxRecord> read_box_file() {
    auto path = data_file_path(kBoxFile);
    if (!path) return std::nullopt;
    auto text = datafile::read_file(*path);
    if (!text || !*text) return std::nullopt;
    auto rec = parse_box_record(**text);
    if (!rec) return std::nullopt;
    return *rec;
}

void set_recents_cache(const std::vector<BoxRecord>& list) {
    auto& c = recents_cache();
    std::lock_guard g(c.mutex);
    c.list = list;
}

void set_store_cache(std::optional<BoxRecord> rec) {
    auto& c = store_cache();
    std::lock_guard g(c.mutex);
    c.record = std::move(rec);
}

}  // namespace

std::optional<BoxRecord> load_box_record() {
    auto& c = store_cache();
    std::lock_guard g(c.mutex);
    if (c.record) return c.record;
    auto rec = read_box_file();
    // Only a record that was found is cached. Without one, each call reads the file again, so a
    // file that appears later is noticed.
    if (rec) c.record = rec;
    return rec;
}

std::vector<BoxRecord> read_box_recents() {
    auto path = data_file_path(kRecentsFile);
    if (!path) return {};
    auto text = datafile::read_file(*path);
    if (!text || !*text) return {};
    auto list = parse_box_recents(**text);
    if (!list) return {};
    return std::move(*list);
}

std::vector<BoxRecord> load_box_recents() {
    auto& c = recents_cache();
    std::lock_guard g(c.mutex);
    // Unlike the single record, an empty result is cached too: a missing or malformed file is not
    // read again until the list is replaced or reset.
    if (!c.list) c.list = read_box_recents();
    return *c.list;
}

std::expected<void, std::string> write_box_recents(const std::vector<BoxRecord>& list) {
    auto path = TRY(data_file_path(kRecentsFile));
    Json a = Json::array();
    for (const auto& r : list) a.push_back(box_record_to_json(r));
    return datafile::write_json_atomic(path, a);
}

void save_box_files(const BoxRecord& record) {
    forget_resolved_host();
    if (auto path = data_file_path(kBoxFile)) (void)datafile::write_json_atomic(*path, box_record_to_json(record));

    std::vector<BoxRecord> list;
    {
        // One read-modify-write of the recents at a time within this process.
        std::optional<std::unique_lock<std::recursive_mutex>> file_lock;
        // Without a data path there is nothing to lock; the list then starts empty and the new
        // record lives only in the cache.
        if (auto path = data_file_path(kRecentsFile)) file_lock.emplace(datafile::lock_for(*path));
        list = read_box_recents();
        // Erasing before inserting moves a box that is paired again to the front instead of
        // listing it twice. With five other boxes stored, the insert makes six and the resize
        // drops the oldest.
        std::erase_if(list, [&](const BoxRecord& e) { return is_same_box(e, record); });
        list.insert(list.begin(), record);
        if (list.size() > kMaxRecents) list.resize(kMaxRecents);
        (void)write_box_recents(list);
    }
    set_recents_cache(list);
    set_store_cache(record);
}

BoxRecord save_current_box(const PairingHooks& hooks, BoxRecord record) {
    if (auto current = load_box_record()) {
        if (is_same_box(*current, record)) {
            // The same box paired again keeps the user signed in, and fields missing from the new
            // record are filled from the old one.
            record = merge_box_record(*current, record);
        } else if (hooks.sign_out) {
            hooks.sign_out();
        }
    } else if (record.pinned_cert_sha256) {
        // With no current box, a recent entry is matched by fingerprint alone, not by address; the
        // first match supplies the fields the new record lacks.
        for (const auto& entry : load_box_recents()) {
            if (entry.pinned_cert_sha256 && text::ascii_iequals(*entry.pinned_cert_sha256, *record.pinned_cert_sha256)) {
                record = merge_box_record(entry, record);
                break;
            }
        }
    }
    save_box_files(record);
    return record;
}

void clear_current_box(const PairingHooks& hooks) {
    // Signing out comes first, while the record is still loaded, so the hook can still look up the
    // box it is leaving. The recents are left as they are.
    if (hooks.sign_out) hooks.sign_out();
    forget_resolved_host();
    (void)remove_data_file(kBoxFile);
    set_store_cache(std::nullopt);
}

std::vector<BoxRecord> forget_recent(std::string_view host, std::uint16_t port) {
    std::vector<BoxRecord> list;
    {
        std::optional<std::unique_lock<std::recursive_mutex>> file_lock;
        if (auto path = data_file_path(kRecentsFile)) file_lock.emplace(datafile::lock_for(*path));
        list = read_box_recents();
        // Removes each entry with this port and any host name equal to the given one; the current
        // box is not touched.
        std::erase_if(list, [&](const BoxRecord& e) { return recent_matches(e, host, port); });
        (void)write_box_recents(list);
    }
    set_recents_cache(list);
    return load_box_recents();
}

namespace detail {
void reset_caches_for_tests() {
    set_store_cache(std::nullopt);
    auto& c = recents_cache();
    std::lock_guard g(c.mutex);
    c.list.reset();
}
}  // namespace detail

}  // namespace orvik::box
