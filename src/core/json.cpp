#include "core/json.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"

namespace orvik {
namespace {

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
        stack_.push_back({slot, {}, nullptr});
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
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (stack_.size() >= kMaxJsonDepth) return too_deep();
        Json* slot = place(Json::array());
        if (!slot) return false;
        stack_.push_back({slot, {}, nullptr});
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
        // The keys of a large object, for the duplicate check; a small one is scanned instead.
        std::unique_ptr<std::unordered_set<std::string>> keys;
    };

    // Objects up to this many members are checked by scanning them (no allocation per key);
    // a larger one keeps a hash set, so that a huge object stays linear to read.
    static constexpr std::size_t kScannedMembers = 16;

    static bool duplicate(Frame& top, const std::string& k) {
        auto& members = top.value->get_ref<Json::object_t&>();
        if (top.keys) return !top.keys->insert(k).second;
        for (const auto& [name, _] : members)
            if (name == k) return true;
        if (members.size() >= kScannedMembers) {
            top.keys = std::make_unique<std::unordered_set<std::string>>();
            for (const auto& [name, _] : members) top.keys->insert(name);
            top.keys->insert(k);
        }
        return false;
    }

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
        auto& members = top.value->get_ref<Json::object_t&>();
        members.emplace_back(std::move(top.pending_key), std::move(v));
        return &members.back().second;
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

std::expected<Json, std::string> parse_strict(std::string_view text) {
    // The underlying parser skips a byte-order mark; a strict reader does not.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value, found a byte-order mark"));
    // The underlying parser takes a NUL byte for the end of the input; JSON has no place for one
    // (inside a string it must be escaped), so any NUL is refused.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected("unexpected NUL byte at offset " + std::to_string(nul));
    StrictSax sax;
    std::string rest;
    if (text.size() >= kLiftFrom && lift_plain_strings(text, rest, sax.lifted)) text = rest;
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

namespace {

bool holds_binary(const Json& j) {
    switch (j.type()) {
        case Json::value_t::binary: return true;
        case Json::value_t::array:
        case Json::value_t::object:
            for (auto it = j.begin(); it != j.end(); ++it)
                if (holds_binary(it.value())) return true;
            return false;
        default: return false;
    }
}

// The length of the array text of every binary value in `j`.
std::size_t binary_text_size(const Json& j) {
    switch (j.type()) {
        case Json::value_t::binary: {
            const auto& bytes = j.get_binary();
            std::size_t n = bytes.empty() ? 2 : bytes.size() + 1;  // brackets and commas
            for (std::uint8_t b : bytes) n += b < 10 ? 1 : b < 100 ? 2 : 3;
            return n;
        }
        case Json::value_t::array:
        case Json::value_t::object: {
            std::size_t n = 0;
            for (auto it = j.begin(); it != j.end(); ++it) n += binary_text_size(it.value());
            return n;
        }
        default: return 0;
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

void write(std::string& out, const Json& j, Json::error_handler_t handler) {
    switch (j.type()) {
        case Json::value_t::binary: write_bytes(out, j.get_binary()); return;
        case Json::value_t::array:
            if (!holds_binary(j)) break;
            out.push_back('[');
            for (std::size_t i = 0; i < j.size(); ++i) {
                if (i) out.push_back(',');
                write(out, j[i], handler);
            }
            out.push_back(']');
            return;
        case Json::value_t::object: {
            if (!holds_binary(j)) break;
            out.push_back('{');
            bool first = true;
            for (auto it = j.begin(); it != j.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                out += Json(it.key()).dump(-1, ' ', false, handler);
                out.push_back(':');
                write(out, it.value(), handler);
            }
            out.push_back('}');
            return;
        }
        default: break;
    }
    out += j.dump(-1, ' ', false, handler);
}

}  // namespace

void append_compact(std::string& out, const Json& j, bool lossy) {
    auto handler = lossy ? Json::error_handler_t::replace : Json::error_handler_t::strict;
    if (!holds_binary(j)) {
        out += j.dump(-1, ' ', false, handler);
        return;
    }
    out.reserve(out.size() + binary_text_size(j) + 4096);
    write(out, j, handler);
}

std::string dump_compact(const Json& j) {
    if (!holds_binary(j)) return j.dump(-1, ' ', false, Json::error_handler_t::strict);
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
