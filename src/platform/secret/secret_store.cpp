/*
 * Reads, writes and removes named secrets through libsecret's blocking calls, one at a time under
 * a process-wide mutex. Each operation copies its arguments into terminated strings, takes the
 * lock, makes the call with the shared schema and turns a GError into text through take_error.
 * That step tells a missing Secret Service from other failures, first by the error code and then
 * by asking the session bus.
 */
#include "platform/secret/secret_store.hpp"

#include <libsecret/secret.h>

#include <string.h>

#include <mutex>

namespace orvik::platform::secret {
namespace {

const SecretSchema* schema() {
    // Built once and kept for the whole run, so the returned pointer stays valid. The zeroed
    // attributes after the first end the list for libsecret.
    static const SecretSchema s = [] {
        SecretSchema x{};
        x.name = kSchema;
        x.flags = SECRET_SCHEMA_NONE;
        x.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return x;
    }();
    return &s;
}

// One call at a time: a read and a write of the same entry never interleave.
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

// Whether the session bus has the service's name, or can start a program for it.
bool service_on_bus(GDBusConnection* bus) {
    // Each question waits at most 5000 ms. Its error is discarded and gives a null reply, which
    // the callers below take as a no.
    auto ask = [bus](const char* method, GVariant* args, const GVariantType* reply) {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           method, args, reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    };
    bool found = false;
    if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"))) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        found = has;
        g_variant_unref(owned);
    }
    // A service that is not running still counts as present when the bus can start it on demand.
    if (!found) {
        if (GVariant* names = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
            GVariantIter* it = nullptr;
            const gchar* name = nullptr;
            // The "&s" format used with this iterator borrows each name from the reply, so the
            // reply is released only after the loop.
            g_variant_get(names, "(as)", &it);
            while (!found && g_variant_iter_next(it, "&s", &name)) found = g_strcmp0(name, "org.freedesktop.secrets") == 0;
            g_variant_iter_free(it);
            g_variant_unref(names);
        }
    }
    return found;
}

// Whether a failed call found no Secret Service at all: no session bus, a service that could
// not be started, or none to start.
bool no_service(const GError* error) {
    // These codes already say that the name has no owner or its program could not start, so the
    // bus is not asked. Any other error, or none, goes on to the probe below.
    if (error && error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
         error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_SPAWN_FAILED))
        return true;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return true;
    bool on_bus = service_on_bus(bus);
    g_object_unref(bus);
    return !on_bus;
}

// Takes ownership of the error, which may be null; the message is copied before the error is
// freed. Callers still hold the store lock here, so the bus probe delays other secret calls too.
std::string take_error(GError* error, const char* fallback) {
    std::string text = no_service(error) ? std::string(kNoService) : error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read(std::string_view name) {
    std::string key(name);
    std::lock_guard lock(store_mutex());
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "name", key.c_str(), nullptr);
    if (error) {
        if (value) secret_password_free(value);
        return std::unexpected(take_error(error, "lookup failed"));
    }
    // Null without an error means no entry matched, which is a successful read and not a failure.
    if (!value) return std::optional<std::string>();
    std::string out(value);
    secret_password_free(value);  // wipes the service's copy
    return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> write(std::string_view name, std::string_view label, std::string_view value) {
    // The value is passed on as a C string, so "ab", NUL, "cd" would be stored as just "ab"; it is
    // refused instead.
    if (value.find('\0') != std::string_view::npos) return std::unexpected(std::string("the value holds a NUL byte"));
    std::string key(name), title(label), text(value);
    std::lock_guard lock(store_mutex());
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, title.c_str(), text.c_str(), nullptr,
                                             &error, "name", key.c_str(), nullptr);
    // Done before the result is checked, so the local copy is wiped whether or not the store
    // succeeded.
    explicit_bzero(text.data(), text.size());
    if (!ok || error) return std::unexpected(take_error(error, "store failed"));
    return {};
}

std::expected<void, std::string> remove(std::string_view name) {
    std::string key(name);
    std::lock_guard lock(store_mutex());
    GError* error = nullptr;
    // The call returns false both on failure and when nothing matched, so only the error decides
    // the result.
    secret_password_clear_sync(schema(), nullptr, &error, "name", key.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error, "clear failed"));
    return {};
}

}  // namespace orvik::platform::secret
