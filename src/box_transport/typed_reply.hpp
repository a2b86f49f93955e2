#pragma once
// Box replies read into records: the {"data": …} envelope as a record of its own, the 2xx
// body read strictly into a record type, and the signed exchange that does both.
//
//   auto reply = TRY(send_box_request(client, req));
//   SkillsPage page = TRY(read_reply<Wrapper<std::vector<SkillSummaryView>>>(reply)).data;
//   Json skill = TRY(fetch_data<SkillDetailView>(tokens, BoxCall{.path = path}));
#include <string_view>
#include <utility>
#include <vector>

#include "box_transport/http.hpp"
#include "box_transport/signed.hpp"
#include "core/error.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace orvik::box {

// {"data": T}: `data` required (null refused), members beside it skipped, a member given twice
// refused by the strict parser. An object only: a bare record or an array is not an envelope.
template <typename T>
struct Wrapper {
    T data{};
};

template <typename T>
constexpr auto record_table(records::Of<Wrapper<T>>) {
    return records::table("struct Wrapper", records::field("data", &Wrapper<T>::data));
}

// The 2xx body (read whole by send_box_request) as record R. A body that could not be read, is
// not one strict JSON value or does not fit R: "upstream_error" "Failed to parse response: {}".
template <typename R>
Result<R> read_reply(const http::Response& reply) {
    auto failure = [](std::string_view why) {
        return CommandError{"upstream_error", "Failed to parse response: " + text::utf8_lossy_bounded(why)};
    };
    if (reply.body_error) return std::unexpected(failure(*reply.body_error));
    auto record = records::parse<R>(reply.body);
    if (!record) return std::unexpected(failure(record.error()));
    return std::move(*record);
}

// One signed exchange (fresh token, request, status checked) whose 2xx body is read as R.
template <typename R>
Result<R> fetch(const AccessTokens& tokens, const BoxCall& call) {
    auto reply = TRY(signed_exchange(tokens, call));
    return read_reply<R>(reply);
}

// The record R (or a std::vector of records) in the reply's {"data": …}, written for the page in
// table order.
template <typename R>
Result<Json> fetch_data(const AccessTokens& tokens, const BoxCall& call) {
    return records::write(TRY(fetch<Wrapper<R>>(tokens, call)).data);
}

// A bare record R, written for the page in table order.
template <typename R>
Result<Json> fetch_record(const AccessTokens& tokens, const BoxCall& call) {
    return records::write(TRY(fetch<R>(tokens, call)));
}

}  // namespace orvik::box
