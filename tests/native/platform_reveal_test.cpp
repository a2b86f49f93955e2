// Revealing a file on Linux, on a private session bus of the test's own: the file manager's
// ShowItems gets the file; without a file manager the desktop's handler gets the folder that
// holds it, never the file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/services.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A session bus with no services to start, and XDG folders whose only handler of folders
// writes the address it was given into "opened" (or no handler at all).
class PrivateDesktop {
public:
    explicit PrivateDesktop(bool folder_handler = true) {
        const fs::path root = dir_.path();
        std::ofstream(root / "bus.conf") << "<busconfig><type>session</type><listen>unix:dir=" << root.string()
                                         << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                            "</policy></busconfig>";
        fs::create_directories(root / "data/applications");
        fs::create_directories(root / "config");
        if (folder_handler) {
            std::ofstream(root / "data/applications/orvik-test-files.desktop")
                << "[Desktop Entry]\nType=Application\nName=Files\nMimeType=inode/directory;\n"
                << "Exec=/bin/sh -c 'printf %s \"$0\" > " << (root / "opened").string() << "' %u\n";
            std::ofstream(root / "config/mimeapps.list")
                << "[Default Applications]\ninode/directory=orvik-test-files.desktop\n";
        }
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "", 1);

        int out[2];
        if (::pipe(out) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            std::string conf = "--config-file=" + (root / "bus.conf").string();
            ::execlp("dbus-daemon", "dbus-daemon", conf.c_str(), "--nofork", "--print-address=1", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string address;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
        ::close(out[0]);
        address_ = address;
        if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~PrivateDesktop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return !address_.empty(); }
    const fs::path& root() const { return dir_.path(); }
    const std::string& address() const { return address_; }

private:
    orvik::testing::PrivateDir dir_{"orvik-reveal"};
    pid_t pid_ = -1;
    std::string address_;
};

// Runs the main loop until `done` or the time-out.
template <typename F>
bool spin_until(F done, std::chrono::milliseconds timeout = 1min) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

std::string uri_of(const fs::path& p) {
    GFile* f = g_file_new_for_path(p.c_str());
    gchar* u = g_file_get_uri(f);
    std::string out = u;
    g_free(u);
    g_object_unref(f);
    return out;
}

struct FileManager {
    std::vector<std::string> shown;
};

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
    if (std::string(method) == "ShowItems") {
        GVariantIter* items = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(params, "(as&s)", &items, &startup);
        const gchar* uri = nullptr;
        while (g_variant_iter_next(items, "&s", &uri)) static_cast<FileManager*>(data)->shown.push_back(uri);
        g_variant_iter_free(items);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

TEST(Reveal, TheFileManagerShowsTheFile) {
    PrivateDesktop desktop;
    if (!desktop.ok()) GTEST_SKIP() << "no dbus-daemon";
    const fs::path file = desktop.root() / "Downloads" / "report (1).pdf";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";

    // The file manager: its own connection owns the name.
    GError* err = nullptr;
    GDBusConnection* fm = g_dbus_connection_new_for_address_sync(
        desktop.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    ASSERT_NE(fm, nullptr) << (err ? err->message : "");
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    FileManager state;
    GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    ASSERT_GT(g_dbus_connection_register_object(fm, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                                &state, nullptr, nullptr),
              0u);
    GVariant* owned = g_dbus_connection_call_sync(fm, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    ASSERT_NE(owned, nullptr) << (err ? err->message : "");
    g_variant_unref(owned);

    orvik::platform::gtk::GtkServices services;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(services.reveal_in_file_manager(file.string()).has_value());
    // Never waits for the file manager, which answers only when this thread's loop runs: a
    // call that waited would take its whole 25 s time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_TRUE(spin_until([&] { return !state.shown.empty(); }));
    EXPECT_EQ(state.shown, (std::vector<std::string>{uri_of(file)}));
    EXPECT_FALSE(fs::exists(desktop.root() / "opened"));
    g_dbus_node_info_unref(node);
    g_object_unref(fm);
}

TEST(Reveal, WithoutAFileManagerTheFolderIsOpened) {
    PrivateDesktop desktop;
    if (!desktop.ok()) GTEST_SKIP() << "no dbus-daemon";
    const fs::path file = desktop.root() / "Downloads" / "notes.txt";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    orvik::platform::gtk::GtkServices services;
    EXPECT_TRUE(services.reveal_in_file_manager(file.string()).has_value());
    const fs::path opened = desktop.root() / "opened";
    ASSERT_TRUE(spin_until([&] { return fs::exists(opened) && fs::file_size(opened) > 0; }));
    std::ifstream in(opened);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // the handler gets the folder as a path or as an address, whichever it takes
    EXPECT_TRUE(got == file.parent_path().string() || got == uri_of(file.parent_path())) << got;
}

// Nothing answers ShowItems and nothing opens folders: the caller is told, on a session bus
// and without one (each test is a process of its own: the bus connection is kept per process).
void expect_reveal_fails(bool with_bus) {
    PrivateDesktop desktop(false);
    if (!desktop.ok()) GTEST_SKIP() << "no dbus-daemon";
    if (!with_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (desktop.root() / "no-bus").string()).c_str(), 1);
    const fs::path file = desktop.root() / "Downloads" / "notes.txt";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    orvik::platform::gtk::GtkServices services;
    auto r = services.reveal_in_file_manager(file.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
}

TEST(Reveal, WithNeitherAFileManagerNorAFolderHandlerItFails) { expect_reveal_fails(true); }
TEST(Reveal, WithoutASessionBusOrAFolderHandlerItFails) { expect_reveal_fails(false); }
