#pragma once
// The moments a file's pieces pass through the shell, for the upload bench: with
// ORVIK_UPLOAD_TIMES naming a file, each mark appends a line "<ms since the epoch> <what>
// <detail>" to it (the wall clock, which the page and the box read too). Unset, as always outside
// the bench, a mark costs the test of a pointer read once.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>

namespace orvik::upload_times {

inline std::FILE* file() {
    static std::FILE* const out = [] {
        const char* path = std::getenv("ORVIK_UPLOAD_TIMES");
        return path && *path ? std::fopen(path, "ae") : nullptr;
    }();
    return out;
}

inline bool on() { return file() != nullptr; }

inline void mark(std::string_view what, std::string_view detail = {}) {
    std::FILE* out = file();
    if (!out) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fprintf(out, "%.3f %.*s %.*s\n", static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6,
                 static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()), detail.data());
    std::fflush(out);
}

}  // namespace orvik::upload_times
