// The process entry: crypto provider, the shell with its plug-ins, handlers, shared state and
// dispatcher, the configuration built on its own thread, then the event loop.
#include <openssl/provider.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/config.hpp"
#include "app/handlers.hpp"
#include "commands/commands.hpp"
#include "core/log.hpp"
#include "platform/linux/desktop.hpp"
#include "shell/app.hpp"
#include "runtime/pool.hpp"

namespace orvik::app {

namespace {

struct ContextJob {
    shell::AssetTable assets;
    std::optional<shell::AppContext> result;
};

void* build_context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    pthread_setname_np(pthread_self(), "app-context");
    try {
        job->result = build_app_context(job->assets);
    } catch (...) {
        job->result.reset();
    }
    return nullptr;
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
shell::AppContext context_on_big_stack(shell::AssetTable assets) {
    ContextJob job{assets, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::abort();
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "generated application context panicked during its creation\n");
        std::exit(101);
    }
    return std::move(*job.result);
}

// A file the page offered: saved into the Downloads folder on a worker.
void save_page_offer(shell::AppHandle&, std::string suggested_name, std::string bytes) {
    runtime::BlockingPool::instance().submit([name = std::move(suggested_name), bytes = std::move(bytes)] {
        auto saved = save_page_download(name, bytes);
        if (!saved) log::line("a file the page offered was not saved: " + saved.error().message);
    });
}

}  // namespace

int main_entry(int argc, char** argv) {
    // The process-wide crypto provider; one already loaded stays in force.
    (void)OSSL_PROVIDER_load(nullptr, "default");
    // A box that hangs up mid-write is an error value for its request, never the end of the app.
    std::signal(SIGPIPE, SIG_IGN);

    shell::Builder builder(platform::gtk::make_desktop());
    builder.plugin(shell::opener_plugin())
        .plugin(shell::updater_plugin())
        .plugin(shell::process_plugin())
        .plugin(shell::global_shortcut_plugin(handle_new_chat_shortcut));
    builder.on_menu_event(handle_menu_event);
    builder.on_page_download(save_page_offer);
    install_app_state(builder.state());

    static Dispatcher dispatcher(Context{builder.state(), builder.platform()});
    register_all_commands(dispatcher);
    builder.invoke_handler([](Call call) { return dispatcher.dispatch_command(std::move(call)); });
    builder.setup(setup_app);

    shell::AppContext context = context_on_big_stack(shell::embedded_assets());
    int code = builder.run(std::move(context), argc, argv);
    // Streams and probes run on detached threads: end without tearing down shared state under them.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace orvik::app

int main(int argc, char** argv) { return orvik::app::main_entry(argc, argv); }
