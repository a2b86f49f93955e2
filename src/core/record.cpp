/*
 * Checks integers against a field's range and builds the error texts for the record templates. A
 * number of the wrong size gives "invalid value" and anything that isn't an integer gives "invalid
 * type"; floats fail both integer tests, so 443.0 is a type error.
 */
#include "core/record.hpp"

namespace orvik::records::detail {

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t got, std::string_view expecting, std::size_t want) {
    return "invalid length " + std::to_string(got) + ", expected " + std::string(expecting) + " with " +
           std::to_string(want) + (want == 1 ? " element" : " elements");
}

namespace {
std::string out_of_range(const Json& v, const IntSpec& spec) {
    return "invalid value: integer `" + v.dump() + "`, expected " + spec.int_name;
}
}  // namespace

std::expected<std::uint64_t, std::string> read_unsigned(const Json& v, const IntSpec& spec) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // The low bound is cast only when positive: -5 as unsigned would be a huge number and
        // refuse nearly everything.
        if (u > spec.hi || (spec.lo > 0 && u < static_cast<std::uint64_t>(spec.lo)))
            return std::unexpected(out_of_range(v, spec));
        return u;
    }
    if (v.is_number_integer()) return std::unexpected(out_of_range(v, spec));  // negative
    return std::unexpected(invalid_type(v, spec.int_name));
}

std::expected<std::int64_t, std::string> read_signed(const Json& v, const IntSpec& spec) {
    // The JSON parser stores non-negative integers as unsigned, so 80 comes this way for signed
    // fields too.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > spec.hi || (spec.lo > 0 && u < static_cast<std::uint64_t>(spec.lo)))
            return std::unexpected(out_of_range(v, spec));
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        // The high bound is compared only for i >= 0, since -1 cast to unsigned would exceed it.
        // For an i16, -40000 fails the low bound of -32768.
        if (i < spec.lo || (i >= 0 && static_cast<std::uint64_t>(i) > spec.hi)) return std::unexpected(out_of_range(v, spec));
        return i;
    }
    return std::unexpected(invalid_type(v, spec.int_name));
}

}  // namespace orvik::records::detail
