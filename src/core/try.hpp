#pragma once
// Error propagation in one token.
//
//   Result<Json> meta_version() {
//       auto client = TRY(box_client());             // the value, or return its error
//       auto reply = TRY(send_box_request(client, req));
//       TRY(save_something());                        // std::expected<void, E> works too
//       ...
//   }
//
// TRY(expr) evaluates a std::expected<T, E>; on failure the enclosing function returns
// std::unexpected(error), so it must return a std::expected whose error type E converts to.
// Where the error types differ, convert with map_error:
//
//   auto data = TRY(map_error(read_data_envelope(body), parse_failure));
//
// The value is moved out when expr is a temporary and copied when it names a variable.
// (A GNU statement expression: g++ and clang accept it.)
#include <expected>
#include <type_traits>
#include <utility>

#define TRY(...)                                                                                     \
    ({                                                                                               \
        auto&& orvik_try_ = (__VA_ARGS__);                                                           \
        if (!orvik_try_.has_value())                                                                 \
            return ::std::unexpected(::std::forward<decltype(orvik_try_)>(orvik_try_).error());     \
        *::std::forward<decltype(orvik_try_)>(orvik_try_);                                           \
    })

namespace orvik {

// The same value, or the error turned into another type by `f`.
template <typename T, typename E, typename F>
auto map_error(std::expected<T, E>&& r, F&& f) -> std::expected<T, std::invoke_result_t<F, E&&>> {
    using Out = std::expected<T, std::invoke_result_t<F, E&&>>;
    if (!r.has_value()) return std::unexpected(std::forward<F>(f)(std::move(r).error()));
    if constexpr (std::is_void_v<T>)
        return Out{};
    else
        return Out{std::move(*r)};
}

}  // namespace orvik
