#pragma once
// Shared application state by type: one value per type for the whole run.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace orvik::runtime {

class StateRegistry {
public:
    template <typename T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = values_.emplace(std::type_index(typeid(T)), std::move(value));
        if (!inserted) {
            std::fprintf(stderr, "state for type %s is already managed\n", typeid(T).name());
            std::abort();
        }
    }

    // The registered value; a type that was never registered is a broken invariant.
    template <typename T>
    T& get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) {
            std::fprintf(stderr, "state for type %s is not managed\n", typeid(T).name());
            std::abort();
        }
        return *static_cast<T*>(it->second.get());
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace orvik::runtime
