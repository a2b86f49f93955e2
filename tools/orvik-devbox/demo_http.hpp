#pragma once
// The small pieces every area of the demo box (sign-in, console, tools, chat) shares: JSON
// replies and request bodies, percent-coding, random ids, times, and the clock and console line
// an area is given (the system clock and standard output when none is).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "box_double/box_double.hpp"

namespace orvik::devbox {

using Json = nlohmann::ordered_json;

orvik::testing::Reply json_reply(int status, const Json& body);
// {"message": text}
orvik::testing::Reply message(int status, const std::string& text);

// The request's JSON object, or none (not JSON, not an object, or more than `max_bytes`).
std::optional<Json> body_object(const orvik::testing::RecordedRequest& r, std::size_t max_bytes);
// The text member `key` of an object, or none (absent or not text).
std::optional<std::string> text_member(const Json& j, const char* key);

std::string lower(std::string s);  // ASCII letters only
std::string random_hex(std::size_t bytes);  // 2 * bytes lower-case hex digits, from the system's random source

// "2026-03-05T12:00:00Z" of a Unix time; the second form gives null for none.
std::string iso_time(std::int64_t unix_seconds);
Json iso_time_or_null(const std::optional<std::int64_t>& unix_seconds);

// "%XX" escapes decoded ("+" as a blank when `plus_is_space`); a bad escape stays as it is.
std::string pct_decode(std::string_view s, bool plus_is_space);
// Everything but letters, digits and "-._~" as "%XX".
std::string pct_encode(std::string_view s);
// The decoded value of `key` in a raw application/x-www-form-urlencoded query (the first one).
std::optional<std::string> query_value(const std::string& query, const std::string& key);

// Unix seconds from `now`, or from the system clock when it is empty.
std::int64_t now_seconds(const std::function<std::int64_t()>& now);
// One console line through `say`, or on standard output when it is empty.
void say_line(const std::function<void(const std::string&)>& say, const std::string& line);

// An area's routes as a table: the method, the path (a prefix when `prefix` is set) and the
// handler, which is given the area's shared data with each request.
template <typename Data>
struct Route {
    const char* method;
    const char* path;
    orvik::testing::Reply (*handle)(const std::shared_ptr<Data>&, const orvik::testing::RecordedRequest&);
    bool prefix = false;
};

// Every row on `box`, in table order (a later row for the same method and path replaces an
// earlier one); each handler holds the shared data.
template <typename Data>
void install_routes(orvik::testing::BoxDouble& box, const std::shared_ptr<Data>& data, std::span<const Route<Data>> routes) {
    for (const auto& route : routes) {
        auto handler = [data, handle = route.handle](const orvik::testing::RecordedRequest& r) { return handle(data, r); };
        if (route.prefix)
            box.on_prefix(route.method, route.path, std::move(handler));
        else
            box.on(route.method, route.path, std::move(handler));
    }
}

}  // namespace orvik::devbox
