/*
 * Turns the JSON arguments of a command call into typed values, or into the text that rejects the
 * call. A typical reader first has reading() compare the request with the declared table, then
 * looks the key up with find(), then tests the value's type and range. check() runs the same
 * readers on an unchecked view, so arguments can be tested without counting as read, and unread()
 * lists the declared keys that no reader asked for.
 */
#include "core/args.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/record.hpp"
#include "core/text.hpp"
#include "core/try.hpp"

namespace orvik {

// A new optional type must be listed here: the default answers false, so it would be taken as
// required without a compiler warning.
bool is_optional(ArgType type) {
    switch (type) {
        case ArgType::OptText: case ArgType::OptPort: case ArgType::OptU32: case ArgType::OptU64:
        case ArgType::OptI64: case ArgType::OptBool: case ArgType::OptTextList: case ArgType::OptTextMap:
            return true;
        default:
            return false;
    }
}

// Leaves declared_ unset, which turns reading() into a no-op. The object is kept by reference and
// must outlive this Args.
Args::Args(std::string_view command, const Json& object, ChannelPtr on_event, CallFiles files)
    : command_(command), object_(object), on_event_(std::move(on_event)), files_(std::move(files)) {}

// Keeps only a span, so the table must outlive this object too. read_ holds one flag per entry, in
// table order. An empty table still counts as declared, and then any typed read ends the process.
Args::Args(std::string_view command, const Json& object, ChannelPtr on_event, std::span<const ArgSpec> declared,
           CallFiles files)
    : command_(command), object_(object), on_event_(std::move(on_event)), files_(std::move(files)), declared_(declared),
      read_(declared.size(), false) {}

// Marks the entry as read; read_ is mutable because the readers are const. The type must match
// exactly: a Text entry read through opt_text() leaves the loop by the break and aborts, just as
// an unknown key does.
void Args::reading(std::string_view key, ArgType type) const {
    if (!declared_) return;
    for (std::size_t i = 0; i < declared_->size(); ++i) {
        const ArgSpec& spec = (*declared_)[i];
        if (spec.key != key) continue;
        if (spec.type != type) break;
        read_[i] = true;
        return;
    }
    std::fprintf(stderr, "command %s reads argument %.*s other than its table declares\n", command_.c_str(),
                 static_cast<int>(key.size()), key.data());
    std::abort();
}

// Undeclared Args give an empty list as well, so an empty result shows that everything was read
// only where a table was given.
std::vector<std::string_view> Args::unread() const {
    std::vector<std::string_view> out;
    if (!declared_) return out;
    for (std::size_t i = 0; i < declared_->size(); ++i)
        if (!read_[i]) out.push_back((*declared_)[i].key);
    return out;
}

std::optional<std::string> Args::check(const ArgSpec& spec) const {
    // Reads as an unchecked view, so that checking marks nothing as read.
    Args plain(command_, object_, on_event_, files_);
    // Drops the value and keeps the rejection, so a failed check has the same wording as the
    // reader itself.
    auto error = [](const auto& r) -> std::optional<std::string> {
        if (r) return std::nullopt;
        return r.error();
    };
    const std::string_view k = spec.key;
    // There is no default: a type without a case would reach the nullopt below and pass as
    // fitting.
    switch (spec.type) {
        case ArgType::Text: return error(plain.text(k));
        case ArgType::OptText: return error(plain.opt_text(k));
        case ArgType::Port: return error(plain.port(k));
        case ArgType::OptPort: return error(plain.opt_port(k));
        case ArgType::OptU32: return error(plain.opt_u32(k));
        case ArgType::OptU64: return error(plain.opt_u64(k));
        case ArgType::I64: return error(plain.i64(k));
        case ArgType::OptI64: return error(plain.opt_i64(k));
        case ArgType::Bool: return error(plain.boolean(k));
        case ArgType::OptBool: return error(plain.opt_bool(k));
        case ArgType::TextList: return error(plain.text_list(k));
        case ArgType::OptTextList: return error(plain.opt_text_list(k));
        case ArgType::TextMap: return error(plain.text_map(k));
        case ArgType::OptTextMap: return error(plain.opt_text_map(k));
        case ArgType::Bytes: return plain.bytes_fault(k);  // checked, not decoded
        // The declared fields matter only here. reading() compares key and type, so the field list
        // a body later passes to records() is not held to this one.
        case ArgType::Records: return error(plain.records(k, spec.fields));
        case ArgType::Json: return error(plain.json(k));
        case ArgType::Channel: return error(plain.channel(k));
    }
    return std::nullopt;
}

// The pointer leads into object_ and is good only while that object is unchanged. If the arguments
// are not an object, each key counts as missing. A key holding null is found, which is why the
// optional readers also test is_null().
const Json* Args::find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
}

std::string Args::missing(std::string_view key) const {
    return "command " + command_ + " missing required key " + std::string(key);
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
}

namespace {
// The same texts as the record readers.
std::string type_error(const Json& v, std::string_view expected) { return records::detail::invalid_type(v, expected); }

// The cast narrows without a check of its own, so `max` must fit T. With 65535 for a port, 70000
// is refused; without the bound the cast would turn it into 4464.
template <typename T>
std::expected<T, std::string> unsigned_value(const Json& v, std::uint64_t max, std::string_view name) {
    return static_cast<T>(TRY(records::detail::read_unsigned(v, {0, max, std::string(name)})));
}
}  // namespace

ArgResult<std::string> Args::text(std::string_view key) const {
    reading(key, ArgType::Text);
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_string()) return std::unexpected(invalid(key, type_error(*v, "a string")));
    return v->get<std::string>();
}

ArgResult<std::optional<std::string>> Args::opt_text(std::string_view key) const {
    reading(key, ArgType::OptText);
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(invalid(key, type_error(*v, "a string")));
    return std::optional<std::string>(v->get<std::string>());
}

ArgResult<std::uint16_t> Args::port(std::string_view key) const {
    reading(key, ArgType::Port);
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    auto r = unsigned_value<std::uint16_t>(*v, 65535, "u16");
    if (!r) return std::unexpected(invalid(key, r.error()));
    return *r;
}

ArgResult<std::optional<std::uint16_t>> Args::opt_port(std::string_view key) const {
    reading(key, ArgType::OptPort);
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::uint16_t>{};
    auto r = unsigned_value<std::uint16_t>(*v, 65535, "u16");
    if (!r) return std::unexpected(invalid(key, r.error()));
    return std::optional<std::uint16_t>(*r);
}

ArgResult<std::optional<std::uint64_t>> Args::opt_u64(std::string_view key) const {
    reading(key, ArgType::OptU64);
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::uint64_t>{};
    auto r = unsigned_value<std::uint64_t>(*v, UINT64_MAX, "u64");
    if (!r) return std::unexpected(invalid(key, r.error()));
    return std::optional<std::uint64_t>(*r);
}

ArgResult<std::optional<std::uint32_t>> Args::opt_u32(std::string_view key) const {
    reading(key, ArgType::OptU32);
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::uint32_t>{};
    auto r = unsigned_value<std::uint32_t>(*v, UINT32_MAX, "u32");
    if (!r) return std::unexpected(invalid(key, r.error()));
    return std::optional<std::uint32_t>(*r);
}

ArgResult<std::int64_t> Args::i64(std::string_view key) const {
    reading(key, ArgType::I64);
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    // The JSON library also answers true to is_number_integer() for unsigned values, so this test
    // must come first. 9223372036854775807 passes, while 9223372036854775808 is refused instead of
    // wrapping to a negative number.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected(invalid(key, "invalid value: integer `" + v->dump() + "`, expected i64"));
        return static_cast<std::int64_t>(u);
    }
    // Negative integers come through here, already stored as 64-bit signed. A number such as 1.0
    // is a float to the library and gets the type error below.
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::unexpected(invalid(key, type_error(*v, "i64")));
}

ArgResult<std::optional<std::int64_t>> Args::opt_i64(std::string_view key) const {
    reading(key, ArgType::OptI64);
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::int64_t>{};
    // Goes through a second, unchecked Args. Calling i64() on this one would ask for I64 where the
    // table says OptI64, and reading() would end the process. The optional list and map readers do
    // the same.
    return std::optional<std::int64_t>(TRY(Args(command_, object_).i64(key)));
}

ArgResult<bool> Args::boolean(std::string_view key) const {
    reading(key, ArgType::Bool);
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_boolean()) return std::unexpected(invalid(key, type_error(*v, "a boolean")));
    return v->get<bool>();
}

ArgResult<std::optional<bool>> Args::opt_bool(std::string_view key) const {
    reading(key, ArgType::OptBool);
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return std::unexpected(invalid(key, type_error(*v, "a boolean")));
    return std::optional<bool>(v->get<bool>());
}

ArgResult<std::vector<std::string>> Args::text_list(std::string_view key) const {
    reading(key, ArgType::TextList);
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_array()) return std::unexpected(invalid(key, type_error(*v, "a sequence")));
    std::vector<std::string> out;
    out.reserve(v->size());
    // One wrong element refuses the whole list, and the reason describes that element: ["a", 1]
    // fails on the 1. An empty array gives an empty list.
    for (const auto& e : *v) {
        if (!e.is_string()) return std::unexpected(invalid(key, type_error(e, "a string")));
        out.push_back(e.get<std::string>());
    }
    return out;
}

ArgResult<std::optional<std::vector<std::string>>> Args::opt_text_list(std::string_view key) const {
    reading(key, ArgType::OptTextList);
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::vector<std::string>>{};
    return std::optional<std::vector<std::string>>(TRY(Args(command_, object_).text_list(key)));
}

ArgResult<std::map<std::string, std::string>> Args::text_map(std::string_view key) const {
    reading(key, ArgType::TextMap);
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_object()) return std::unexpected(invalid(key, type_error(*v, "a map")));
    std::map<std::string, std::string> out;
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it.value().is_string()) return std::unexpected(invalid(key, type_error(it.value(), "a string")));
        out[it.key()] = it.value().get<std::string>();
    }
    return out;
}

ArgResult<std::optional<std::map<std::string, std::string>>> Args::opt_text_map(std::string_view key) const {
    reading(key, ArgType::OptTextMap);
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::map<std::string, std::string>>{};
    return std::optional<std::map<std::string, std::string>>(TRY(Args(command_, object_).text_map(key)));
}

// Bytes come as an array of numbers 0..255 or, compactly, as Base64 text (what orvik-dispatch reads).
ArgResult<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const {
    reading(key, ArgType::Bytes);
    // check() lets a key with a file pass, because it cannot tell whether the body will call
    // bytes() or byte_source(). This reader needs the bytes whole, so the refusal comes here.
    if (files_.contains(key)) return std::unexpected(invalid(key, "a file still arriving, which this command does not take"));
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (v->is_string()) {
        auto decoded = text::base64_decode(v->get_ref<const std::string&>());
        if (!decoded) return std::unexpected(invalid(key, decoded.error()));
        return std::move(*decoded);
    }
    if (!v->is_array()) return std::unexpected(invalid(key, type_error(*v, "a sequence or Base64 text")));
    std::vector<std::uint8_t> out;
    out.reserve(v->size());
    // [0, 255] gives two bytes; a 256 anywhere refuses the whole argument rather than becoming 0.
    for (const auto& e : *v) {
        auto r = unsigned_value<std::uint8_t>(e, 255, "u8");
        if (!r) return std::unexpected(invalid(key, r.error()));
        out.push_back(*r);
    }
    return out;
}

ArgResult<ByteSource> Args::byte_source(std::string_view key) const {
    // A file under the key wins over a value in the object. This branch calls reading() itself,
    // because bytes(), which does it on the other path, would refuse the file.
    if (auto file = files_.find(key); file != files_.end()) {
        reading(key, ArgType::Bytes);
        return ByteSource{{}, file->second};
    }
    return ByteSource{TRY(bytes(key)), nullptr};
}

// Must accept the same values as bytes(), with the same texts, except that a file passes. If the
// two drifted apart, a call could pass check() and still be rejected in its body. It marks nothing
// as read.
std::optional<std::string> Args::bytes_fault(std::string_view key) const {
    if (files_.contains(key)) return std::nullopt;
    const Json* v = find(key);
    if (!v) return missing(key);
    if (v->is_string()) {
        if (auto fault = text::base64_fault(v->get_ref<const std::string&>())) return invalid(key, *fault);
        return std::nullopt;
    }
    if (!v->is_array()) return invalid(key, type_error(*v, "a sequence or Base64 text"));
    for (const auto& e : *v)
        if (auto r = unsigned_value<std::uint8_t>(e, 255, "u8"); !r) return invalid(key, r.error());
    return std::nullopt;
}

ArgResult<std::vector<std::map<std::string, std::string>>> Args::records(
    std::string_view key, std::span<const std::string_view> fields) const {
    reading(key, ArgType::Records);
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_array()) return std::unexpected(invalid(key, type_error(*v, "a sequence")));
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& e : *v) {
        if (!e.is_object()) return std::unexpected(invalid(key, type_error(e, "a map")));
        std::map<std::string, std::string> rec;
        // Walks the requested fields, not the object's own, so extra members are dropped. With
        // fields "a" and "b", {"a":"1","b":"2","c":3} gives two entries, and {"a":"1"} is refused
        // for the missing "b".
        for (const auto& f : fields) {
            auto it = e.find(std::string(f));
            if (it == e.end()) return std::unexpected(invalid(key, "missing field `" + std::string(f) + "`"));
            if (!it->is_string()) return std::unexpected(invalid(key, type_error(*it, "a string")));
            rec[std::string(f)] = it->get<std::string>();
        }
        out.push_back(std::move(rec));
    }
    return out;
}

ArgResult<Json> Args::json(std::string_view key) const {
    reading(key, ArgType::Json);
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    // Returns a copy, so the body may keep it after the call's object is gone.
    return *v;
}

ArgResult<ChannelPtr> Args::channel(std::string_view key) const {
    reading(key, ArgType::Channel);
    // The channel comes from the constructor, not from the object; `key` serves only the
    // declaration check and the rejection text.
    if (!on_event_) return std::unexpected(missing(key));
    return on_event_;
}

}  // namespace orvik
