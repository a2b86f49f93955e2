#pragma once
// Running streams by id, each with a cancel flag its worker shares. One registry for the whole
// run, held in shared state; every worker keeps a handle of it.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orvik {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class StreamRegistry {
public:
    StreamRegistry();  // empty; copies are handles of the same registry

    // A new flag (false) stored under the id; an entry with the same id is replaced (its old
    // worker keeps its own flag).
    CancelFlag register_stream(const std::string& id) const;
    // Removes the id if present. Removing an absent id does nothing.
    void unregister_stream(const std::string& id) const;
    // Removes the id and, when it was present, sets its flag. True when it was present.
    bool stop(const std::string& id) const;

    std::size_t size() const;
    bool contains(const std::string& id) const;

private:
    struct Inner {
        mutable std::mutex mutex;
        std::map<std::string, CancelFlag, std::less<>> streams;
    };
    std::shared_ptr<Inner> inner_;
};

// A random version-4 UUID: 36 lower-case characters, 8-4-4-4-12.
std::string new_stream_id();

}  // namespace orvik
