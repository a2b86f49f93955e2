#pragma once
// Bytes that arrive while they are read: a file the page hands over in pieces while its upload
// is already under way. The writer (the bridge, on the main thread) appends what arrives; the
// reader (a transfer on the pool) waits for it. Every byte is kept, so a reader can start again
// from the beginning (a transfer that rewinds) and never waits on a byte that went. The bytes are
// kept as the pieces they came in: a piece handed over whole is kept as it is, never copied.
//
// A stream travels with the call that brings the file (Call::files), under the argument's key;
// the argument reader gives it to the command (see Args::byte_source).
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

class ByteStream {
public:
    explicit ByteStream(std::size_t size);

    std::size_t size() const { return size_; }

    // Adds the next bytes; false (and nothing added) when they would pass the size.
    bool append(std::string_view bytes);
    // The same, keeping `bytes` itself (a piece as it was received) in place of a copy.
    bool adopt(std::string bytes);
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
    std::vector<std::string> pieces_;
    std::vector<std::size_t> ends_;  // where each piece ends in the stream
    std::size_t arrived_bytes_ = 0;
    std::optional<std::string> failed_;
};

using ByteStreamPtr = std::shared_ptr<ByteStream>;

}  // namespace orvik
