// Showing a file in the file manager: FileManager1.ShowItems on the session bus, else the
// folder that holds it with the desktop's default handler. Never the file itself.
#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/linux/services.hpp"

namespace orvik::platform::gtk {
namespace {

std::string uri_of(const std::filesystem::path& p) {
    GFile* file = g_file_new_for_path(p.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string out = uri;
    g_free(uri);
    return out;
}

struct RevealCall {
    GDBusConnection* bus;
    std::string file_uri;
    std::string folder_uri;
};

void shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
    if (reply) g_variant_unref(reply);
    if (err) {
        g_error_free(err);
        (void)launch_uri(call->folder_uri);  // the command has answered already
    }
    g_object_unref(call->bus);
}

// On the main loop, so that the answer is dispatched there: the caller never waits for the
// file manager (it may be started on demand).
gboolean show_items(gpointer data) {
    auto* call = static_cast<RevealCall*>(data);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", call->file_uri.c_str());
    g_dbus_connection_call(call->bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, shown, call);
    return G_SOURCE_REMOVE;
}

// Whether a file manager answers ShowItems on this bus: one runs, or the bus starts one on
// demand. The bus itself answers at once; the file manager is never waited for.
bool file_manager_on(GDBusConnection* bus) {
    static constexpr char kName[] = "org.freedesktop.FileManager1";
    auto ask = [&](const char* method, GVariant* params) -> GVariant* {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    };
    bool found = false;
    if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", kName))) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        found = has;
        g_variant_unref(owned);
    }
    if (found) return true;
    if (GVariant* names = ask("ListActivatableNames", nullptr)) {
        GVariantIter* it = nullptr;
        g_variant_get(names, "(as)", &it);
        const gchar* name = nullptr;
        while (!found && g_variant_iter_next(it, "&s", &name)) found = std::string_view(name) == kName;
        g_variant_iter_free(it);
        g_variant_unref(names);
    }
    return found;
}

}  // namespace

std::expected<void, std::string> GtkServices::reveal_in_file_manager(const std::string& path) {
    std::filesystem::path p(path);
    std::string folder_uri = uri_of(p.parent_path());
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        if (err) g_error_free(err);
        return launch_uri(folder_uri);
    }
    if (!file_manager_on(bus)) {
        // Nothing would answer ShowItems: the folder opener is the only way, and its failure
        // is the caller's to know.
        g_object_unref(bus);
        return launch_uri(folder_uri);
    }
    g_main_context_invoke(nullptr, show_items, new RevealCall{bus, uri_of(p), std::move(folder_uri)});
    return {};
}

}  // namespace orvik::platform::gtk
