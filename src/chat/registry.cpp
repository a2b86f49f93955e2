/*
 * Keeps the map from stream id to cancel flag behind one mutex, and makes the ids. A stream is
 * registered before its worker starts; it leaves the map either through stop, which also raises
 * the flag, or through the worker's own unregister at its end. Whichever comes second finds
 * nothing and does no harm.
 */
#include "chat/registry.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace orvik {

StreamRegistry::StreamRegistry() : inner_(std::make_shared<Inner>()) {}

CancelFlag StreamRegistry::register_stream(const std::string& id) const {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(inner_->mutex);
    inner_->streams[id] = flag;
    return flag;
}

void StreamRegistry::unregister_stream(const std::string& id) const {
    // Declared before the lock guard, so it is destroyed after it.
    CancelFlag released;  // dropped after the lock
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->streams.find(id);
    if (it == inner_->streams.end()) return;
    released = std::move(it->second);
    inner_->streams.erase(it);
}

bool StreamRegistry::stop(const std::string& id) const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->streams.find(id);
    if (it == inner_->streams.end()) return false;
    // Relaxed order is enough, as the flag publishes no other data. The worker's own share keeps
    // the flag alive after the erase.
    it->second->store(true, std::memory_order_relaxed);
    inner_->streams.erase(it);
    return true;
}

std::size_t StreamRegistry::size() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->streams.size();
}

bool StreamRegistry::contains(const std::string& id) const {
    std::lock_guard lock(inner_->mutex);
    return inner_->streams.count(id) > 0;
}

std::string new_stream_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        std::fprintf(stderr, "secure random generator failed\n");
        std::abort();
    }
    // Sets the version and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 15]);
    }
    return out;
}

}  // namespace orvik
