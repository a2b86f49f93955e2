#pragma once
// Running streams by id, each with a cancel flag shared with its worker.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orvik {

struct StreamRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> streams;
};

}  // namespace orvik
