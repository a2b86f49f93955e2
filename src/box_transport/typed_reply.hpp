#pragma once
// Box replies read into records: the {"data": …} envelope as a record of its own, and the 2xx
// body read strictly into a record type.
//
//   auto reply = TRY(send_box_request(client, req));
//   SkillsPage page = TRY(read_reply<Wrapper<std::vector<SkillSummaryView>>>(reply)).data;
#include <string_view>
#include <utility>
#include <vector>

#include "box_transport/http.hpp"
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

// A list of records as a JSON array, each record in its table's order.
template <typename R>
Json write_list(const std::vector<R>& list) {
    Json out = Json::array();
    for (const auto& r : list) out.push_back(records::write(r));
    return out;
}

}  // namespace orvik::box
