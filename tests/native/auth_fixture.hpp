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
    Json wait(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0; });
        if (!answers_.count(id)) return Json{{"timeout", id}};
        return answers_[id];
    }

    Json call(const std::string& cmd, const Json& args = Json::object()) { return wait(send(cmd, args)); }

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
    Dispatch(const Dispatch&) = delete;
    Dispatch& operator=(const Dispatch&) = delete;

private:
    void read_loop() {
        char buf[1 << 16];
        while (std::fgets(buf, sizeof buf, out_)) {
            Json line = Json::parse(buf, nullptr, false);
            if (!line.is_object() || !line.contains("id") || !line["id"].is_number_integer()) continue;
            std::lock_guard lock(mutex_);
            answers_[line["id"].get<int>()] = line;
            cv_.notify_all();
        }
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
    int next_id_ = 0;
};

// {"code":…,"message":…} as a rejection line expects it.
inline Json error_json(const std::string& code, const std::string& message) {
    return Json{{"code", code}, {"message", message}};
}

}  // namespace auth_test
