#pragma once
// Bytes that arrive while they are read: a file the page hands over in pieces while its upload
// is already under way. The writer (the bridge, on the main thread) appends what arrives; the
// reader (a transfer on the pool) waits for it. Every byte is kept, so a reader can start again
// from the beginning (a transfer that rewinds) and never waits on a byte that went.
//
// A command's argument names a stream as {"$stream": id}: the bridge registers the stream, the
// argument reader takes it (see Args::byte_source).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

class ByteStream {
public:
    explicit ByteStream(std::size_t size);

    std::size_t size() const { return size_; }

    // Adds the next bytes; false (and nothing added) when they would pass the size.
    bool append(std::string_view bytes);
    // Ends the stream before its last byte: readers get the reason.
    void fail(std::string reason);
    bool complete() const;
    std::size_t arrived() const;

    // Copies up to `n` bytes from `offset` into `out`, waiting for them while they have not
    // arrived. 0 only at the end. Refused when the stream failed, or when nothing new arrived
    // for `silence`.
    std::expected<std::size_t, std::string> read(std::size_t offset, char* out, std::size_t n,
                                                 std::chrono::milliseconds silence);

private:
    const std::size_t size_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::string bytes_;
    std::optional<std::string> failed_;
};

using ByteStreamPtr = std::shared_ptr<ByteStream>;

// The streams that arguments may name. An id is never used twice.
std::uint64_t register_byte_stream(ByteStreamPtr stream);
// The stream an argument names, taken out of the table (null: none, or taken before).
ByteStreamPtr take_byte_stream(std::uint64_t id);
bool byte_stream_registered(std::uint64_t id);
// Drops a stream no command took (its command was refused before reading it).
void drop_byte_stream(std::uint64_t id);

}  // namespace orvik
