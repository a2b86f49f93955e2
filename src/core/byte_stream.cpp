/*
 * Holds a body of known size that one side adds in pieces while another reads it by offset,
 * waiting for bytes not yet there. Pieces are kept after reading, so an offset can be read again.
 * One mutex guards the state, and each arrival or failure wakes the waiting readers.
 */
#include "core/byte_stream.hpp"

#include <algorithm>
#include <cstring>


namespace orvik {

ByteStream::ByteStream(std::size_t size) : size_(size) {}

bool ByteStream::append(std::string_view bytes) { return adopt(std::string(bytes)); }

bool ByteStream::adopt(std::string bytes) {
    if (bytes.empty()) {
        std::lock_guard lock(mutex_);
        return !failed_;
    }
    // A piece far smaller than its room (a short last piece) keeps no more than it holds.
    if (bytes.capacity() > 2 * bytes.size() + 4096) bytes.shrink_to_fit();
    {
        std::lock_guard lock(mutex_);
        // Subtracting cannot underflow, since arrived_bytes_ never passes size_.
        if (failed_ || bytes.size() > size_ - arrived_bytes_) return false;
        arrived_bytes_ += bytes.size();
        pieces_.push_back(std::move(bytes));
        ends_.push_back(arrived_bytes_);
    }
    arrived_.notify_all();
    return true;
}

void ByteStream::fail(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        // The first reason stays, and a complete stream can no longer fail.
        if (failed_ || arrived_bytes_ == size_) return;
        failed_ = std::move(reason);
    }
    arrived_.notify_all();
}

bool ByteStream::complete() const {
    std::lock_guard lock(mutex_);
    return arrived_bytes_ == size_;
}

std::size_t ByteStream::arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_bytes_;
}

std::expected<std::size_t, std::string> ByteStream::read(std::size_t offset, char* out, std::size_t n,
                                                         std::chrono::milliseconds silence) {
    std::unique_lock lock(mutex_);
    if (offset >= size_) return 0;
    std::size_t seen = arrived_bytes_;
    while (arrived_bytes_ <= offset && !failed_) {
        // Each arrival restarts the limit, even one that does not yet reach `offset`.
        if (!arrived_.wait_for(lock, silence, [&] { return arrived_bytes_ != seen || failed_; }))
            return std::unexpected(std::string("the file stopped arriving"));
        seen = arrived_bytes_;
    }
    // Bytes that came before a failure stay readable; only an offset beyond them gets the reason.
    if (arrived_bytes_ <= offset) return std::unexpected(*failed_);
    const std::size_t take = std::min(n, arrived_bytes_ - offset);
    // The piece that holds `offset`, then on through the pieces after it.
    auto i = static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), offset) - ends_.begin());
    for (std::size_t done = 0; done < take; ++i) {
        // With pieces of 3 and 5 bytes, ends_ is {3, 8}. Reading 4 bytes at offset 2 takes 1 from
        // the first piece, then 3 from the start of the second.
        const std::size_t start = ends_[i] - pieces_[i].size();
        const std::size_t from = offset + done - start;
        const std::size_t count = std::min(take - done, pieces_[i].size() - from);
        std::memcpy(out + done, pieces_[i].data() + from, count);
        done += count;
    }
    return take;
}

}  // namespace orvik
