#pragma once
// The per-key argument readers. Each gives the value or the shell's plain-text rejection:
//   missing required key: "command {name} missing required key {key}"
//   wrong type/range:     "invalid args `{key}` for command `{name}`: {reason}"
// An optional argument that is missing or null is none.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "shell/channel.hpp"

namespace orvik {

template <typename T>
using ArgResult = std::expected<T, std::string>;

class Args {
public:
    Args(std::string_view command, const Json& object, shell::ChannelPtr on_event = nullptr);

    std::string_view command() const { return command_; }
    const Json& raw() const { return object_; }

    ArgResult<std::string> text(std::string_view key) const;
    ArgResult<std::optional<std::string>> opt_text(std::string_view key) const;
    ArgResult<std::uint16_t> port(std::string_view key) const;
    ArgResult<std::optional<std::uint16_t>> opt_port(std::string_view key) const;
    ArgResult<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
    ArgResult<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
    ArgResult<std::int64_t> i64(std::string_view key) const;
    ArgResult<std::optional<std::int64_t>> opt_i64(std::string_view key) const;
    ArgResult<bool> boolean(std::string_view key) const;
    ArgResult<std::optional<bool>> opt_bool(std::string_view key) const;
    ArgResult<std::optional<std::vector<std::string>>> opt_text_list(std::string_view key) const;
    ArgResult<std::vector<std::string>> text_list(std::string_view key) const;
    ArgResult<std::map<std::string, std::string>> text_map(std::string_view key) const;
    ArgResult<std::optional<std::map<std::string, std::string>>> opt_text_map(std::string_view key) const;
    ArgResult<std::vector<std::uint8_t>> bytes(std::string_view key) const;
    // A list of objects whose given fields are all required texts.
    ArgResult<std::vector<std::map<std::string, std::string>>> records(std::string_view key,
                                                                        const std::vector<std::string>& fields) const;
    // Any JSON value, null included; a missing key is refused.
    ArgResult<Json> json(std::string_view key) const;
    // The channel passed as `onEvent`; refused as a missing key when none was passed.
    ArgResult<shell::ChannelPtr> channel(std::string_view key) const;

    std::string missing(std::string_view key) const;
    std::string invalid(std::string_view key, std::string_view reason) const;

private:
    const Json* find(std::string_view key) const;  // nullptr when missing

    std::string command_;
    const Json& object_;
    shell::ChannelPtr on_event_;
};

}  // namespace orvik
