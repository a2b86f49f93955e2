#pragma once
// The per-key argument readers. Each gives the value or the shell's plain-text rejection:
//   missing required key: "command {name} missing required key {key}"
//   wrong type/range:     "invalid args `{key}` for command `{name}`: {reason}"
// An optional argument that is missing or null is none.
//
// The dispatcher's table declares each command's keys and types (ArgSpec). Args made by the
// dispatcher check every read against that declaration: a body that reads a key its command
// does not declare, or reads it as another type, is a fault in the code and ends the process.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_stream.hpp"
#include "core/call.hpp"
#include "core/json.hpp"

namespace orvik {

template <typename T>
using ArgResult = std::expected<T, std::string>;

// Bytes given whole, or a stream of them still arriving (a file the call brings, Call::files).
struct ByteSource {
    std::vector<std::uint8_t> bytes;
    ByteStreamPtr stream;  // set: the bytes come from it, `bytes` is empty
    std::size_t size() const { return stream ? stream->size() : bytes.size(); }
};

// The argument types the commands take; "Opt" types may be missing or null.
enum class ArgType {
    Text,
    OptText,
    Port,
    OptPort,
    OptU32,
    OptU64,
    I64,
    OptI64,
    Bool,
    OptBool,
    TextList,
    OptTextList,
    TextMap,
    OptTextMap,
    Bytes,
    Records,  // a list of objects whose `fields` are all required texts
    Json,     // any JSON value, null included; the key must be present
    Channel,  // the channel the page passed as `onEvent`
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
    std::span<const std::string_view> fields = {};  // Records only
};

bool is_optional(ArgType type);

class Args {
public:
    Args(std::string_view command, const Json& object, ChannelPtr on_event = nullptr, CallFiles files = {});
    // Reads checked against the declared keys (as the dispatcher makes them).
    Args(std::string_view command, const Json& object, ChannelPtr on_event, std::span<const ArgSpec> declared,
         CallFiles files = {});

    // The rejection for one declared argument, if its value does not fit (nullopt when it does).
    std::optional<std::string> check(const ArgSpec& spec) const;
    // Declared keys no reader has asked for yet.
    std::vector<std::string_view> unread() const;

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
    // An array of numbers 0..255, or the same bytes as Base64 text (the compact form a JSON line
    // carries: see text::base64_decode).
    ArgResult<std::vector<std::uint8_t>> bytes(std::string_view key) const;
    // The same, or the stream of a file the call brings under that key, still arriving. For
    // commands that send the bytes on as they come.
    ArgResult<ByteSource> byte_source(std::string_view key) const;
    // A list of objects whose given fields are all required texts.
    ArgResult<std::vector<std::map<std::string, std::string>>> records(std::string_view key,
                                                                        std::span<const std::string_view> fields) const;
    // Any JSON value, null included; a missing key is refused.
    ArgResult<Json> json(std::string_view key) const;
    // The channel passed as `onEvent`; refused as a missing key when none was passed.
    ArgResult<ChannelPtr> channel(std::string_view key) const;

    std::string missing(std::string_view key) const;
    std::string invalid(std::string_view key, std::string_view reason) const;

private:
    const Json* find(std::string_view key) const;  // nullptr when missing
    std::optional<std::string> bytes_fault(std::string_view key) const;  // the check, without decoding
    void reading(std::string_view key, ArgType type) const;

    std::string command_;
    const Json& object_;
    ChannelPtr on_event_;
    CallFiles files_;
    std::optional<std::span<const ArgSpec>> declared_;
    mutable std::vector<bool> read_;
};

// Answers the call with a reader's rejection when there is one; true when it did.
template <typename T>
bool refused(const ArgResult<T>& read, const Responder& respond) {
    if (read) return false;
    respond(rejected(read.error()));
    return true;
}

}  // namespace orvik
