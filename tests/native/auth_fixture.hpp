#pragma once
// Drives tools/orvik-dispatch as a child process: calls written one at a time, answers
// collected by id, standard error kept for the log checks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "../support/temp_dir.hpp"

extern char** environ;

namespace auth_test {

namespace fs = std::filesystem;
using orvik::Json;

// A fresh private data folder, removed at the end.
struct TempDir {
    orvik::testing::PrivateDir dir{"orvik-auth"};
    fs::path path = dir.path();
    fs::path file(const std::string& name) const { return path / name; }
};

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline unsigned file_mode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class Dispatch {
public:
    // env: variables to set (replacing the test process's own); every ORVIK_* variable of the
    // test process is dropped first.
    explicit Dispatch(const std::map<std::string, std::string>& env) {
        err_path_ = err_dir_.file("stderr");
        int in_pipe[2], out_pipe[2];
        if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) std::abort();
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("ORVIK_", 0) == 0) continue;
            if (env.count(v.substr(0, v.find('=')))) continue;  // given: replaced
            vars.push_back(v);
        }
        for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in_pipe[0], 0);
            ::dup2(out_pipe[1], 1);
            int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::close(in_pipe[0]);
            ::close(in_pipe[1]);
            ::close(out_pipe[0]);
            ::close(out_pipe[1]);
            char* argv[] = {const_cast<char*>(ORVIK_DISPATCH_BIN), nullptr};
            ::execve(ORVIK_DISPATCH_BIN, argv, envp.data());
            ::_exit(127);
        }
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        in_fd_ = in_pipe[1];
        out_ = ::fdopen(out_pipe[0], "r");
        reader_ = std::thread([this] { read_loop(); });
    }

    ~Dispatch() {
        finish();
        std::error_code ec;
        fs::remove(err_path_, ec);
    }

    // Writes one call; the id is returned.
    int send(const std::string& cmd, const Json& args = Json::object()) {
        int id = ++next_id_;
        Json call = Json::object();
        call["id"] = id;
        call["cmd"] = cmd;
        call["args"] = args;
        std::string line = orvik::dump_compact(call) + "\n";
        (void)!::write(in_fd_, line.data(), line.size());
        return id;
    }

    // The answer line of a call ({"id","resolve"} or {"id","reject"}).
    Json wait(int id, std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0; });
        if (!answers_.count(id)) return Json{{"timeout", id}};
        return answers_[id];
    }

    Json call(const std::string& cmd, const Json& args = Json::object()) { return wait(send(cmd, args)); }

    // A call that passes a channel ("onEvent": true beside the arguments).
    int send_with_channel(const std::string& cmd, Json args = Json::object()) {
        args["onEvent"] = true;
        return send(cmd, args);
    }

    // The channel messages of a call so far, each exactly as printed.
    std::vector<std::string> events(int id) {
        std::lock_guard lock(mutex_);
        return events_[id];
    }

    // True once the call has at least n channel messages; false when the time-out passes first.
    bool wait_events(int id, std::size_t n, std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return events_[id].size() >= n; });
    }

    // Closes the input, waits for the exit and gives the exit status.
    int finish() {
        if (pid_ <= 0) return status_;
        ::close(in_fd_);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
        if (out_) std::fclose(out_);
        out_ = nullptr;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

    std::string stderr_text() const { return read_text(err_path_); }

    // The most resident memory the running process has had so far (VmHWM), in KiB; 0 when it
    // has ended.
    std::uint64_t peak_rss_kib() const {
        if (pid_ <= 0) return 0;
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
        return 0;
    }
    Dispatch(const Dispatch&) = delete;
    Dispatch& operator=(const Dispatch&) = delete;

private:
    void read_loop() {
        char* buf = nullptr;
        std::size_t cap = 0;
        ssize_t n;
        while ((n = ::getline(&buf, &cap, out_)) > 0) {
            std::string text(buf, static_cast<std::size_t>(n));
            if (text.ends_with('\n')) text.pop_back();
            Json line = Json::parse(text, nullptr, false);
            if (!line.is_object() || !line.contains("id") || !line["id"].is_number_integer()) continue;
            int id = line["id"].get<int>();
            std::lock_guard lock(mutex_);
            if (line.contains("event")) {
                // {"id":N,"event":…}: the message's own bytes
                std::string head = "{\"id\":" + std::to_string(id) + ",\"event\":";
                events_[id].push_back(text.substr(head.size(), text.size() - head.size() - 1));
                cv_.notify_all();
                continue;
            }
            answers_[id] = line;
            cv_.notify_all();
        }
        std::free(buf);
    }

    pid_t pid_ = -1;
    int status_ = -1;
    int in_fd_ = -1;
    std::FILE* out_ = nullptr;
    orvik::testing::PrivateDir err_dir_{"orvik-dispatch-stderr"};
    fs::path err_path_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<int, Json> answers_;
    std::map<int, std::vector<std::string>> events_;
    int next_id_ = 0;
};

// {"code":…,"message":…} as a rejection line expects it.
inline Json error_json(const std::string& code, const std::string& message) {
    return Json{{"code", code}, {"message", message}};
}

}  // namespace auth_test
