#include "platform/secret/secret_store.hpp"

#include <libsecret/secret.h>

#include <string.h>

#include <mutex>

namespace orvik::platform::secret {
namespace {

const SecretSchema* schema() {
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

std::string take_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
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
    if (!value) return std::optional<std::string>();
    std::string out(value);
    secret_password_free(value);  // wipes the service's copy
    return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> write(std::string_view name, std::string_view label, std::string_view value) {
    if (value.find('\0') != std::string_view::npos) return std::unexpected(std::string("the value holds a NUL byte"));
    std::string key(name), title(label), text(value);
    std::lock_guard lock(store_mutex());
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, title.c_str(), text.c_str(), nullptr,
                                             &error, "name", key.c_str(), nullptr);
    explicit_bzero(text.data(), text.size());
    if (!ok || error) return std::unexpected(take_error(error, "store failed"));
    return {};
}

std::expected<void, std::string> remove(std::string_view name) {
    std::string key(name);
    std::lock_guard lock(store_mutex());
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "name", key.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error, "clear failed"));
    return {};
}

}  // namespace orvik::platform::secret
