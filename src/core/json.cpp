#include "core/json.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <cmath>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"

namespace orvik {
namespace {

// Whether `k` names a member of `members` already; a key set of its own is kept in `keys` once
// the object is large. Objects up to this many members are checked by scanning them (no
// allocation per key); a larger one keeps a hash set, so that a huge object stays linear to read.
constexpr std::size_t kScannedMembers = 16;
using KeySet = std::unique_ptr<std::unordered_set<std::string>>;
template <typename Members>
bool repeated_key(const Members& members, KeySet& keys, const std::string& k) {
    if (keys) return !keys->insert(k).second;
    for (const auto& [name, _] : members)
        if (name == k) return true;
    if (members.size() >= kScannedMembers) {
        keys = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& [name, _] : members) keys->insert(name);
        keys->insert(k);
    }
    return false;
}

// An object's members while it is read. The object's own list keeps its keys const, so a pair
// of it cannot be moved: each time the list grew it copied every member read so far, nested
// values and all (a reply whose long list came before its last member was copied whole). Read
// here, the members move when the list grows, and once into the object, which is sized at once.
using Members = std::vector<std::pair<std::string, Json>>;
Json object_of(Members& read) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(read.size());
    for (auto& [k, v] : read) members.emplace_back(std::move(k), std::move(v));
    return out;
}

// Builds an ordered_json DOM and refuses duplicate keys.
class StrictSax : public nlohmann::json_sax<Json> {
public:
    Json root;
    std::string error;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override {
        take_lifted(v);
        return put(Json(std::move(v)));
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override {
        if (stack_.size() >= kMaxJsonDepth) return too_deep();
        Json* slot = place(Json::object());
        if (!slot) return false;
        stack_.push_back({slot, {}, nullptr, {}});
        return true;
    }
    bool key(string_t& k) override {
        take_lifted(k);
        auto& top = stack_.back();
        if (duplicate(top, k)) return fail("duplicate field `" + k + "`");
        top.pending_key = std::move(k);
        return true;
    }
    bool end_object() override {
        Frame& top = stack_.back();
        *top.value = object_of(top.members);
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (stack_.size() >= kMaxJsonDepth) return too_deep();
        Json* slot = place(Json::array());
        if (!slot) return false;
        stack_.push_back({slot, {}, nullptr, {}});
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error.empty()) error = ex.what();
        (void)pos;
        return false;
    }

    // Long plain string literals taken out of the text before it was parsed (see lift_plain_strings):
    // the literal with that ordinal (counting every key and string value) stands for this text.
    struct Lifted {
        std::size_t ordinal;
        std::string_view text;
    };
    std::vector<Lifted> lifted;

private:
    void take_lifted(string_t& v) {
        if (next_lifted_ < lifted.size() && lifted[next_lifted_].ordinal == strings_seen_)
            v.assign(lifted[next_lifted_++].text);
        ++strings_seen_;
    }
    std::size_t strings_seen_ = 0;
    std::size_t next_lifted_ = 0;

    struct Frame {
        Json* value;
        std::string pending_key;
        KeySet keys;  // a large object's, for the duplicate check
        Members members;  // an object's, until it ends
    };

    static bool duplicate(Frame& top, const std::string& k) { return repeated_key(top.members, top.keys, k); }

    bool too_deep() { return fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"); }
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }
    Json* place(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& top = stack_.back();
        if (top.value->is_array()) {
            auto& items = top.value->get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        // The key was checked unique: appended without the map's own search.
        top.members.emplace_back(std::move(top.pending_key), std::move(v));
        return &top.members.back().second;
    }
    bool put(Json v) { return place(std::move(v)) != nullptr; }

    std::vector<Frame> stack_;
};

std::string kind_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "floating point";
        case Json::value_t::object: return "map";
        case Json::value_t::array: return "sequence";
        default: return "value";
    }
}

}  // namespace

namespace {

// Texts from this size on are scanned for long plain string literals (a file's bytes as Base64,
// tens of megabytes): the parser reads a string a character at a time, growing its buffer as it
// goes, which for such a literal costs several times a copy.
constexpr std::size_t kLiftFrom = std::size_t{1} << 20;
constexpr std::size_t kLiftLiteral = std::size_t{64} << 10;

// Characters a literal may hold to mean itself: printable ASCII other than the quote and the
// backslash.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();

// The text with every long literal of plain characters written as "" and the literals' texts
// with their ordinals among all string literals; false when nothing was taken out. String
// literals are found as the lexer finds them (a quote outside a literal opens one, a backslash
// escapes the next character), so the texts around them parse as they would have.
bool lift_plain_strings(std::string_view text, std::string& rest, std::vector<StrictSax::Lifted>& lifted) {
    std::size_t ordinal = 0, copied = 0, i = 0;
    while ((i = text.find('"', i)) != std::string_view::npos) {
        const std::size_t open = i++;
        std::size_t j = i;
        bool plain = true;
        while (j < text.size() && text[j] != '"') {
            if (text[j] == '\\') {
                plain = false;
                j += 2;
                continue;
            }
            if (plain && !kPlain[static_cast<unsigned char>(text[j])]) plain = false;
            ++j;
        }
        if (j >= text.size()) break;  // unterminated: the parser says so
        if (plain && j - i >= kLiftLiteral) {
            if (rest.empty()) rest.reserve(text.size() / 8);
            rest.append(text.substr(copied, open - copied)).append("\"\"");
            lifted.push_back({ordinal, text.substr(i, j - i)});
            copied = j + 1;
        }
        ++ordinal;
        i = j + 1;
    }
    if (lifted.empty()) return false;
    rest.append(text.substr(copied));
    return true;
}

}  // namespace

namespace {

// The common case read directly: a well-formed text, read into the same values the library's
// reader and StrictSax build, a run of plain characters appended at once. Anything it is not
// sure of (an error of any kind, a number out of range) makes it give up, and the text is read
// again by the library, whose reading and error texts stand.
class FastReader {
public:
    explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool read(Json& root) {
        skip_space();
        if (!value(root, 0)) return false;
        skip_space();
        return p_ == end_;
    }

private:
    const char* p_;
    const char* const end_;

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    bool value(Json& out, std::size_t depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case 't': return literal("true") && (out = true, true);
            case 'f': return literal("false") && (out = false, true);
            case 'n': return literal("null") && (out = nullptr, true);
            default: return number(out);
        }
    }

    // The items of an object or array up to `close`, each read by `item`; at the opening bracket.
    template <typename Item>
    bool items(char close, std::size_t depth, Item item) {
        if (depth >= kMaxJsonDepth) return false;
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == close) {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            if (!item()) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == close) {
                ++p_;
                return true;
            }
            if (*p_++ != ',') return false;
        }
    }

    bool object(Json& out, std::size_t depth) {
        // The members are read into this depth's scratch list, then moved into the object sized
        // at once (see Members).
        if (scratch_.size() <= depth) scratch_.resize(depth + 1);
        Members& read = scratch_[depth];
        read.clear();
        KeySet keys;
        bool ok = items('}', depth, [&] {
            std::string key;
            if (p_ == end_ || *p_ != '"' || !string(key) || repeated_key(read, keys, key)) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_space();
            read.emplace_back(std::move(key), nullptr);
            return value(read.back().second, depth + 1);
        });
        if (ok) out = object_of(read);
        read.clear();
        return ok;
    }
    // One list per depth, kept for the next object there (a deque: a deeper level added never
    // moves the lists in use).
    std::deque<Members> scratch_;

    bool array(Json& out, std::size_t depth) {
        out = Json::array();
        auto& list = out.get_ref<Json::array_t&>();
        return items(']', depth, [&] { return value(list.emplace_back(), depth + 1); });
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool unit(char32_t& u) {
        if (end_ - p_ < 4) return false;
        u = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(*p_++);
            if (h < 0) return false;
            u = u << 4 | static_cast<char32_t>(h);
        }
        return true;
    }

    // At the opening quote; the text is UTF-8 throughout (checked before).
    bool string(std::string& out) {
        ++p_;
        for (;;) {
            const char* run = p_;
            while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\') ++p_;
            out.append(run, p_);
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_++ == '"') return true;
            if (p_ == end_) return false;
            switch (*p_++) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    char32_t u = 0;
                    if (!unit(u)) return false;
                    if (u >= 0xDC00 && u <= 0xDFFF) return false;
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        char32_t low = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                    }
                    text::put_utf8(out, u);
                    break;
                }
                default: return false;
            }
        }
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    // As the library reads them: an integer is unsigned unless negative, and one out of 64-bit
    // range is a floating-point number; a float that overflows is an error (given up on here).
    bool number(Json& out) {
        const char* start = p_;
        bool negative = p_ != end_ && *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !digit(*p_)) return false;
        if (*p_ == '0') ++p_;
        else
            while (p_ != end_ && digit(*p_)) ++p_;
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        if (integral) {
            if (negative) {
                std::int64_t v = 0;
                auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) {
                    out = Json(static_cast<Json::number_integer_t>(v));
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) {
                    out = Json(static_cast<Json::number_unsigned_t>(v));
                    return true;
                }
            }
        }
        double d = 0;
        auto r = std::from_chars(start, p_, d);
        if (r.ptr != p_ || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) return false;
        if (r.ec == std::errc::result_out_of_range) {
            // an underflow reads as the library's strtod reads it; an overflow is the library's error
            d = std::strtod(std::string(start, p_).c_str(), nullptr);
        }
        if (!std::isfinite(d)) return false;
        out = Json(static_cast<Json::number_float_t>(d));
        return true;
    }
};

// The library's reading of `text`, whose `lifted` literals were taken out of it.
std::expected<Json, std::string> sax_read(std::string_view text, std::vector<StrictSax::Lifted> lifted) {
    StrictSax sax;
    sax.lifted = std::move(lifted);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return std::unexpected(text::utf8_lossy_bounded(e.what()));
    }
    // The parser's texts quote the bytes it stopped at, which may be ill-formed UTF-8.
    if (!ok) return std::unexpected(sax.error.empty() ? std::string("invalid JSON") : text::utf8_lossy_bounded(sax.error));
    return std::move(sax.root);
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) {
    // (FastReader refuses a byte-order mark and a NUL byte anywhere, as the library's reading does)
    if (text::is_valid_utf8(text)) {
        Json fast;
        if (FastReader(text).read(fast)) return fast;
    }
    return parse_strict_by_library(text);
}

std::expected<Json, std::string> parse_strict_by_library(std::string_view text) {
    // The underlying parser skips a byte-order mark; a strict reader does not.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value, found a byte-order mark"));
    // The underlying parser takes a NUL byte for the end of the input; JSON has no place for one
    // (inside a string it must be escaped), so any NUL is refused.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected("unexpected NUL byte at offset " + std::to_string(nul));
    std::string rest;
    std::vector<StrictSax::Lifted> lifted;
    if (text.size() >= kLiftFrom && lift_plain_strings(text, rest, lifted)) {
        auto read = sax_read(rest, std::move(lifted));
        if (read) return read;
        // The error names its place in the shorter text: it is read again as it came.
        std::string().swap(rest);
    }
    return sax_read(text, {});
}

namespace {

// About the length of `j`'s compact text, to make room for it at once (a text of hundreds of
// KiB grown by doubling is copied and faulted in again at each step): binary values and
// strings without escapes exactly, other scalars roughly.
std::size_t text_size(const Json& j) {
    switch (j.type()) {
        case Json::value_t::binary: {
            const auto& bytes = j.get_binary();
            std::size_t n = bytes.empty() ? 2 : bytes.size() + 1;  // brackets and commas
            for (std::uint8_t b : bytes) n += b < 10 ? 1 : b < 100 ? 2 : 3;
            return n;
        }
        case Json::value_t::string: return j.get_ref<const std::string&>().size() + 2;
        case Json::value_t::array: {
            std::size_t n = 2 + j.size();
            for (const Json& e : j) n += text_size(e);
            return n;
        }
        case Json::value_t::object: {
            std::size_t n = 2 + j.size();
            for (auto it = j.begin(); it != j.end(); ++it) n += it.key().size() + 3 + text_size(it.value());
            return n;
        }
        default: return 8;
    }
}

void write_bytes(std::string& out, const Json::binary_t& bytes) {
    static const auto kDigits = [] {
        std::array<std::array<char, 4>, 256> t{};  // the digits, then their count
        for (int b = 0; b < 256; ++b) {
            std::string d = std::to_string(b);
            for (std::size_t i = 0; i < d.size(); ++i) t[b][i] = d[i];
            t[b][3] = static_cast<char>(d.size());
        }
        return t;
    }();
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        const auto& d = kDigits[bytes[i]];
        out.append(d.data(), static_cast<std::size_t>(d[3]));
    }
    out.push_back(']');
}

// A string as the library writes it (UTF-8 kept, the short escapes, other controls as \u00xx),
// a run of plain bytes appended at once: the library's own writer goes a byte at a time
// through its UTF-8 decoder. Text that is not UTF-8 is left to the library, which refuses it
// or replaces what is ill-formed, as `handler` says.
void write_string(std::string& out, const std::string& s, Json::error_handler_t handler) {
    if (!text::is_valid_utf8(s)) {
        out += Json(s).dump(-1, ' ', false, handler);
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const char* run = s.data();
    const char* const end = run + s.size();
    for (const char* p = run; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run, p);
        run = p + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
                out.append(esc, sizeof esc);
            }
        }
    }
    out.append(run, end);
    out.push_back('"');
}

void write(std::string& out, const Json& j, Json::error_handler_t handler) {
    switch (j.type()) {
        case Json::value_t::binary: write_bytes(out, j.get_binary()); return;
        case Json::value_t::string: write_string(out, j.get_ref<const std::string&>(), handler); return;
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
        case Json::value_t::array:
            out.push_back('[');
            for (std::size_t i = 0; i < j.size(); ++i) {
                if (i) out.push_back(',');
                write(out, j[i], handler);
            }
            out.push_back(']');
            return;
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = j.begin(); it != j.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, it.key(), handler);
                out.push_back(':');
                write(out, it.value(), handler);
            }
            out.push_back('}');
            return;
        }
        default: out += j.dump(-1, ' ', false, handler);  // numbers: the library's own digits
    }
}

}  // namespace

void append_compact(std::string& out, const Json& j, bool lossy) {
    if (j.is_structured()) out.reserve(out.size() + text_size(j) + 64);
    write(out, j, lossy ? Json::error_handler_t::replace : Json::error_handler_t::strict);
}

std::string dump_compact(const Json& j) {
    std::string out;
    append_compact(out, j);
    return out;
}

std::string describe_unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: {
            double d = v.get<double>();
            std::string s = v.dump();
            if (std::isfinite(d) && d == std::floor(d) && s.find('.') == std::string::npos &&
                s.find('e') == std::string::npos)
                s += ".0";
            return "floating point `" + s + "`";
        }
        case Json::value_t::object: return "map";
        case Json::value_t::array: return "sequence";
        default: return kind_name(v);
    }
}

}  // namespace orvik
