#include "core/byte_stream.hpp"

#include <algorithm>
#include <cstring>


namespace orvik {

ByteStream::ByteStream(std::size_t size) : size_(size) { bytes_.reserve(size); }

bool ByteStream::append(std::string_view bytes) {
    {
        std::lock_guard lock(mutex_);
        if (failed_ || bytes.size() > size_ - bytes_.size()) return false;
        bytes_.append(bytes);  // within the reserved room: what readers hold stays where it is
    }
    arrived_.notify_all();
    return true;
}

void ByteStream::fail(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        if (failed_ || bytes_.size() == size_) return;
        failed_ = std::move(reason);
    }
    arrived_.notify_all();
}

bool ByteStream::complete() const {
    std::lock_guard lock(mutex_);
    return bytes_.size() == size_;
}

std::size_t ByteStream::arrived() const {
    std::lock_guard lock(mutex_);
    return bytes_.size();
}

std::expected<std::size_t, std::string> ByteStream::read(std::size_t offset, char* out, std::size_t n,
                                                         std::chrono::milliseconds silence) {
    std::unique_lock lock(mutex_);
    if (offset >= size_) return 0;
    std::size_t seen = bytes_.size();
    while (bytes_.size() <= offset && !failed_) {
        if (!arrived_.wait_for(lock, silence, [&] { return bytes_.size() != seen || failed_; }))
            return std::unexpected(std::string("the file stopped arriving"));
        seen = bytes_.size();
    }
    if (bytes_.size() <= offset) return std::unexpected(*failed_);
    std::size_t take = std::min(n, bytes_.size() - offset);
    std::memcpy(out, bytes_.data() + offset, take);
    return take;
}

}  // namespace orvik
