#pragma once
// Records declared once: a field table drives strict reading and ordered writing.
//
//   struct Box {
//       std::optional<std::string> name;
//       std::string host;
//       std::uint16_t port = 0;
//       std::vector<Peer> peers;                     // Peer has a table of its own
//   };
//   // Beside the record, in its namespace (found by argument-dependent lookup):
//   constexpr auto record_table(records::Of<Box>) {
//       using enum records::Need;
//       return records::table("struct Box",      // "expected struct Box" in type errors
//                             records::field("name", &Box::name, Nullable),
//                             records::field("host", &Box::host),
//                             records::field("port", &Box::port),   // u16: range from the type
//                             records::field("peers", &Box::peers, Optional));
//   }
//
//   std::expected<Box, std::string> b = records::read<Box>(json);      // object form only
//   b = records::read<Box>(json, records::Form::ObjectOrArray);         // or [name, host, port, peers]
//   b = records::parse<Box>(text);                                      // parse_strict, then read
//   Json j = records::write(box);  // {"name":null,"host":…,"port":…,"peers":[…]}, table order
//   records::write_into(j, box);     // the same fields appended to an object (after a tag, say)
//   Json a = records::write(boxes);  // a std::vector of records: an array of objects
//
// field(…).omit_if_none(): a none is left out when writing instead of written as null.
//
// Need: Required = present and not null ("missing field `host`"); Optional = may be missing
// (the member keeps its default) but not null; Nullable = missing or null gives none (the
// member is a std::optional). Object form: unknown members are skipped; the required fields
// are checked first, then the others, each group in table order. Array form: exactly one
// value per field, in table order; only Nullable positions take null. The form chosen holds
// for nested records too.
//
// Member types: std::string, bool, integers (range from the type, or field(…).range(lo, hi)),
// double (any JSON number; written as null when it is not finite), Json (taken as it is, null
// included: a Required Json member must be present but may be null), std::optional<T>,
// std::vector<T>, and records with a table.
// Error texts: "missing field `x`", "invalid type: string \"80\", expected u16",
// "invalid value: integer `70000`, expected u16", "invalid length 3, expected struct Box with
// 4 elements".
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/try.hpp"

namespace orvik::records {

enum class Need { Required, Optional, Nullable };
enum class Form { Object, ObjectOrArray };

// The tag that finds a record's table: record_table(Of<R>{}).
template <typename R>
struct Of {};

template <typename R, typename M>
struct Field {
    std::string_view name;
    M R::*member;
    Need need = Need::Required;
    // Integers only: the accepted range and its name in errors ("u16", or set by range()).
    std::int64_t lo = 0;
    std::uint64_t hi = 0;
    std::string_view int_name;
    bool omit_none = false;  // writing: a none is left out rather than written as null

    constexpr Field range(std::int64_t low, std::uint64_t high) const {
        Field f = *this;
        f.lo = low;
        f.hi = high;
        f.int_name = {};
        return f;
    }
    constexpr Field omit_if_none() const {
        Field f = *this;
        f.omit_none = true;
        return f;
    }
};

template <typename... Fs>
struct Table {
    std::string_view expecting;  // "struct Box" or "a map": the type errors' "expected …"
    std::tuple<Fs...> fields;
};

namespace detail {

template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};
template <typename T> struct is_vector : std::false_type {};
template <typename T, typename A> struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
constexpr bool is_int = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The integer type of a member (through optional and vector).
template <typename T> struct int_of { using type = T; };
template <typename T> struct int_of<std::optional<T>> : int_of<T> {};
template <typename T, typename A> struct int_of<std::vector<T, A>> : int_of<T> {};

template <typename I>
constexpr std::string_view int_type_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

// What an integer field accepts; text for the error message.
struct IntSpec {
    std::int64_t lo;
    std::uint64_t hi;
    std::string int_name;  // "u16", or "an integer from 1 to 10" for a narrowed range
};

std::string missing_field(std::string_view name);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_length(std::size_t got, std::string_view expecting, std::size_t want);
// Reads an exact integer within spec; the error is the reader's text.
std::expected<std::int64_t, std::string> read_signed(const Json& v, const IntSpec& spec);
std::expected<std::uint64_t, std::string> read_unsigned(const Json& v, const IntSpec& spec);

}  // namespace detail

// A field; an integer field gets its range and name from the member's type.
template <typename R, typename M>
constexpr Field<R, M> field(std::string_view name, M R::*member, Need need = Need::Required) {
    Field<R, M> f{name, member, need, 0, 0, {}, false};
    using I = typename detail::int_of<M>::type;
    if constexpr (detail::is_int<I>) {
        f.lo = static_cast<std::int64_t>(std::numeric_limits<I>::min());
        f.hi = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
        f.int_name = detail::int_type_name<I>();
    }
    return f;
}

template <typename... Fs>
constexpr Table<Fs...> table(std::string_view expecting, Fs... fields) {
    return Table<Fs...>{expecting, std::tuple<Fs...>{fields...}};
}

template <typename R>
std::expected<R, std::string> read(const Json& v, Form form = Form::Object);

template <typename R>
Json write(const R& record);

namespace detail {

template <typename T>
concept has_table = requires { record_table(Of<T>{}); };

template <typename F>
IntSpec int_spec(const F& f) {
    if (!f.int_name.empty()) return {f.lo, f.hi, std::string(f.int_name)};
    return {f.lo, f.hi, "an integer from " + std::to_string(f.lo) + " to " + std::to_string(f.hi)};
}

// What a type error says the value should have been.
template <typename M>
std::string expected_name(const IntSpec& spec) {
    if constexpr (std::is_same_v<M, std::string>) return "a string";
    else if constexpr (std::is_same_v<M, bool>) return "a boolean";
    else if constexpr (is_int<M>) return spec.int_name;
    else if constexpr (std::is_same_v<M, double>) return "f64";
    else if constexpr (is_optional<M>::value) return expected_name<typename M::value_type>(spec);
    else if constexpr (is_vector<M>::value) return "a sequence";
    else if constexpr (std::is_same_v<M, Json>) return "any value";
    else return std::string(record_table(Of<M>{}).expecting);
}

// Reads one value into `out`; gives the error text, or nothing.
template <typename M>
std::optional<std::string> read_value(const Json& v, M& out, const IntSpec& spec, Form form) {
    if constexpr (std::is_same_v<M, std::string>) {
        if (!v.is_string()) return invalid_type(v, "a string");
        out = v.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<M, bool>) {
        if (!v.is_boolean()) return invalid_type(v, "a boolean");
        out = v.get<bool>();
    } else if constexpr (is_int<M>) {
        if constexpr (std::is_signed_v<M>) {
            auto n = read_signed(v, spec);
            if (!n) return std::move(n).error();
            out = static_cast<M>(*n);
        } else {
            auto n = read_unsigned(v, spec);
            if (!n) return std::move(n).error();
            out = static_cast<M>(*n);
        }
    } else if constexpr (std::is_same_v<M, double>) {
        if (!v.is_number()) return invalid_type(v, "f64");
        out = v.get<double>();
    } else if constexpr (is_optional<M>::value) {
        if (v.is_null()) {
            out.reset();
            return std::nullopt;
        }
        typename M::value_type inner{};
        if (auto e = read_value(v, inner, spec, form)) return e;
        out = std::move(inner);
    } else if constexpr (is_vector<M>::value) {
        if (!v.is_array()) return invalid_type(v, "a sequence");
        M list;
        list.reserve(v.size());
        for (const Json& e : v) {
            typename M::value_type item{};
            if (auto err = read_value(e, item, spec, form)) return err;
            list.push_back(std::move(item));
        }
        out = std::move(list);
    } else if constexpr (std::is_same_v<M, Json>) {
        out = v;  // depth is bounded by the strict reader
    } else {
        static_assert(has_table<M>, "a record member needs a table: record_table(records::Of<T>)");
        auto r = read<M>(v, form);
        if (!r) return std::move(r).error();
        out = std::move(*r);
    }
    return std::nullopt;
}

// One member of an object (nullptr when missing).
template <typename R, typename M>
std::optional<std::string> read_member(const Json* v, R& out, const Field<R, M>& f, Form form) {
    M& slot = out.*(f.member);
    if (!v || (v->is_null() && f.need == Need::Nullable)) {
        if (!v && f.need == Need::Required) return missing_field(f.name);
        if constexpr (is_optional<M>::value) {
            if (f.need == Need::Nullable) slot.reset();
        }
        return std::nullopt;
    }
    IntSpec spec = int_spec(f);
    // null is a value of an optional member only when the field says so (of a Json member always)
    if (v->is_null() && !std::is_same_v<M, Json>) return invalid_type(*v, expected_name<M>(spec));
    return read_value(*v, slot, spec, form);
}

template <typename M>
Json write_value(const M& v) {
    if constexpr (is_optional<M>::value) {
        return v ? write_value(*v) : Json(nullptr);
    } else if constexpr (std::is_same_v<M, std::vector<std::uint8_t>>) {
        // Bytes: one binary value, written out as the array of their numbers (dump_compact).
        return Json::binary(v);
    } else if constexpr (is_vector<M>::value) {
        Json a = Json::array();
        auto& items = a.get_ref<Json::array_t&>();
        items.reserve(v.size());
        for (const auto& e : v) items.push_back(write_value(e));
        return a;
    } else if constexpr (std::is_same_v<M, double>) {
        return std::isfinite(v) ? Json(v) : Json(nullptr);
    } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> || is_int<M> ||
                         std::is_same_v<M, Json>) {
        return Json(v);
    } else {
        return write(v);
    }
}

}  // namespace detail

template <typename R>
std::expected<R, std::string> read(const Json& v, Form form) {
    constexpr auto t = record_table(Of<R>{});
    R out{};
    std::optional<std::string> err;
    if (v.is_object()) {
        for (bool required : {true, false}) {
            std::apply(
                [&](const auto&... f) {
                    auto one = [&](const auto& fld) {
                        if (err || (fld.need == Need::Required) != required) return;
                        auto it = v.find(std::string(fld.name));
                        err = detail::read_member(it == v.end() ? nullptr : &*it, out, fld, form);
                    };
                    (one(f), ...);
                },
                t.fields);
            if (err) return std::unexpected(std::move(*err));
        }
        return out;
    }
    constexpr std::size_t n = std::tuple_size_v<decltype(t.fields)>;
    if (form == Form::ObjectOrArray && v.is_array()) {
        if (v.size() != n) return std::unexpected(detail::invalid_length(v.size(), t.expecting, n));
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fld) {
                    const Json& e = v[i++];
                    if (err) return;
                    if (e.is_null() && fld.need != Need::Nullable)
                        err = detail::invalid_type(
                            e, detail::expected_name<std::remove_cvref_t<decltype(out.*(fld.member))>>(
                                   detail::int_spec(fld)));
                    else
                        err = detail::read_value(e, out.*(fld.member), detail::int_spec(fld), form);
                };
                (one(f), ...);
            },
            t.fields);
        if (err) return std::unexpected(std::move(*err));
        return out;
    }
    return std::unexpected(detail::invalid_type(v, t.expecting));
}

// Appends the record's fields to `j` (an object), in table order.
template <typename R>
void write_into(Json& j, const R& record) {
    constexpr auto t = record_table(Of<R>{});
    // An empty object takes the fields appended as they come (a table names each field once);
    // one with members already goes through the map, where a field replaces its namesake.
    Json::object_t* fresh = j.is_object() && j.empty() ? &j.get_ref<Json::object_t&>() : nullptr;
    if (fresh) fresh->reserve(std::tuple_size_v<decltype(t.fields)>);
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fld) {
                const auto& v = record.*(fld.member);
                if constexpr (detail::is_optional<std::remove_cvref_t<decltype(v)>>::value) {
                    if (fld.omit_none && !v) return;
                }
                if (fresh)
                    fresh->emplace_back(std::string(fld.name), detail::write_value(v));
                else
                    j[std::string(fld.name)] = detail::write_value(v);
            };
            (one(f), ...);
        },
        t.fields);
}

template <typename R>
Json write(const R& record) {
    Json j = Json::object();
    write_into(j, record);
    return j;
}

// A list of records: an array of their objects.
template <typename R>
Json write(const std::vector<R>& list) {
    return detail::write_value(list);
}

// parse_strict, then read.
template <typename R>
std::expected<R, std::string> parse(std::string_view text, Form form = Form::Object) {
    return read<R>(TRY(parse_strict(text)), form);
}

}  // namespace orvik::records
