#pragma once
// The command dispatcher and its manifest: the 84 names (the 82 of the command interface and the
// read and write of the pending personal tokens in the secret store) with their kind, argument
// keys and types, and failed-job answers. This table is the one list of commands: the page's
// command names and argument types are generated from it (tools/orvik-manifest). Modules bind
// their command bodies into it at start-up; a name whose body is not bound answers
// "Command {} not found" like an unknown name. The declared arguments are checked, in table
// order, before the body's binder runs.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/args.hpp"
#include "core/call.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"
#include "runtime/pool.hpp"
#include "runtime/state.hpp"

namespace orvik {

// What a command body may reach: shared state and the platform.
struct Context {
    runtime::StateRegistry& state;
    platform::Services& platform;
};

using Body = std::function<Result<Json>()>;
// Reads the arguments (and shared state) and gives the body, or a plain-text rejection.
using Binder = std::function<ArgResult<Body>(const Args&, Context&)>;

enum class CommandKind { Sync, Async };
enum class FailedJob { EndsProcess, InternalError, Null, EmptyArray, ScanFailed, None };

struct CommandInfo {
    std::string_view name;
    CommandKind kind;
    FailedJob failed_job;
    std::span<const ArgSpec> args;  // camelCase keys, in the order they are checked
    std::string_view reply;         // the page's type of the answer, over the reply records' names
};

// The 84 commands.
const std::vector<CommandInfo>& command_infos();

class Dispatcher {
public:
    // Async bodies run on `pool` (the process-wide one unless a test gives its own).
    explicit Dispatcher(Context ctx, runtime::BlockingPool& pool = runtime::BlockingPool::instance());
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Binds a body to one of the 84 names; binding an unknown name aborts (a typo in code).
    // `not_run`, when given, runs when the pool never runs the body's job (it is shutting
    // down), just before the failed-job answer: the module that owns the command tidies up
    // there what a failure of the body would have tidied, with state this layer cannot reach.
    void bind(std::string_view name, Binder binder, std::function<void()> not_run = {});

    // True when the call was taken over (it will be answered); false for a name that is not
    // one of the 84 or has no body yet. The caller then rejects with "Command {} not found".
    bool dispatch_command(Call call);

    // True when a body is bound to the name.
    bool bound(std::string_view name) const;
    // Runs the name's binder on the given arguments without running the body; a name without
    // a body is a plain rejection.
    ArgResult<Body> prepare(std::string_view name, const Args& args);

    Context& context() { return ctx_; }

private:
    struct Entry;
    const Entry* match(std::string_view name) const;

    Context ctx_;
    runtime::BlockingPool& pool_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

// A body that must reject with a plain JSON string instead of a CommandError object.
inline std::unexpected<CommandError> plain_rejection(std::string text) {
    return std::unexpected(CommandError{"", std::move(text)});
}

}  // namespace orvik
