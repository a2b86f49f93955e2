// Windows showing outside web pages (the directory sign-in). Each has a web context of its own,
// ephemeral and without the app's scheme, so its pages reach neither the app's assets nor its
// website data; its content manager has no message handler, so they reach no command either.
// Only http(s) addresses are loaded, and nothing is downloaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/linux/services.hpp"

namespace orvik::platform::gtk {
namespace {

// How the window's first load went, for the thread that opened it: unset while it is under
// way, then nothing (the page started arriving, or a navigation rule took over) or why it
// could not load.
struct FirstLoad {
    std::mutex mutex;
    std::condition_variable changed;
    bool settled = false;
    std::optional<std::string> error;

    void settle(std::optional<std::string> why) {
        std::lock_guard lock(mutex);
        if (settled) return;
        settled = true;
        error = std::move(why);
        changed.notify_all();
    }
};

struct WebWindow {
    std::uint64_t id;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    std::function<bool(const std::string&)> check;
    std::vector<WebWindowSpec::PinnedHost> pinned;
    std::shared_ptr<FirstLoad> first_load = std::make_shared<FirstLoad>();
};

// Main thread only.
std::map<std::string, WebWindow*>& windows() {
    static std::map<std::string, WebWindow*> open;
    return open;
}
std::uint64_t next_id = 0;

bool is_http_address(const char* uri) {
    GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
    if (!parsed) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    bool ok = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) &&
              host && *host;
    g_uri_unref(parsed);
    return ok;
}

// Frames start out blank; nothing else outside http(s) loads.
bool is_blank(const char* uri) {
    return uri && (g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0);
}

// Closes that window (by identity: a newer window of the same label stays) on a later turn of
// the main loop, never inside one of its own signals.
void close_later(std::uint64_t id, const std::string& label) {
    struct Job {
        std::uint64_t id;
        std::string label;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            auto it = windows().find(job->label);
            if (it != windows().end() && it->second->id == job->id) gtk_widget_destroy(it->second->window);
            return G_SOURCE_REMOVE;
        },
        new Job{id, label}, [](gpointer data) { delete static_cast<Job*>(data); });
}

std::string bare_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

// Hex digits only, lower case: "AB:cd" and "abcd" are the same fingerprint.
std::string hex_digits(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (g_ascii_isxdigit(c)) out.push_back(g_ascii_tolower(c));
        else if (c != ':') return {};
    }
    return out;
}

// The pinned host this certificate is accepted for at the failing address, or nothing.
std::optional<std::string> pinned_host_for(const WebWindow& w, const char* failing_uri, GTlsCertificate* certificate) {
    if (!failing_uri || !certificate || w.pinned.empty()) return std::nullopt;
    GUri* parsed = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return std::nullopt;
    std::string scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
    std::string host = bare_host(g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "");
    int port = g_uri_get_port(parsed);
    g_uri_unref(parsed);
    if (g_ascii_strcasecmp(scheme.c_str(), "https") != 0 || host.empty()) return std::nullopt;
    if (port < 0) port = 443;

    GByteArray* der = nullptr;
    g_object_get(certificate, "certificate", &der, nullptr);
    if (!der) return std::nullopt;
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, der->data, der->len);
    g_byte_array_unref(der);
    std::string sha256 = digest ? digest : "";
    g_free(digest);
    if (sha256.size() != 64) return std::nullopt;

    for (const auto& p : w.pinned) {
        std::string pin = hex_digits(p.sha256_hex);
        if (p.port == port && g_ascii_strcasecmp(bare_host(p.host).c_str(), host.c_str()) == 0 && pin == sha256)
            return host;
    }
    return std::nullopt;
}

// A certificate the system does not trust: the paired box's own one is let through for its host
// (and the address loaded again); anything else ends a first load as "could not load", and later
// shows WebKit's own error page.
gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                       gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (auto host = pinned_host_for(*w, failing_uri, certificate)) {
        webkit_web_context_allow_tls_certificate_for_host(w->context, certificate, host->c_str());
        webkit_web_view_load_uri(view, failing_uri);
        return TRUE;
    }
    w->first_load->settle(std::string("certificate not accepted"));
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebWindow*>(data)->first_load->settle(std::nullopt);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    // A load stopped on purpose (a navigation rule, a newer load) is no failure to load.
    bool stopped = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                   g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    w->first_load->settle(stopped ? std::nullopt : std::optional<std::string>(error ? error->message : "load failed"));
    return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string address = uri ? uri : "";
    if (w->check && !w->check(address)) {
        webkit_policy_decision_ignore(decision);
        close_later(w->id, w->label);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second window: links meant for one go to the system browser.
        if (is_http_address(uri)) (void)launch_uri(address);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (is_http_address(uri) || is_blank(uri))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWindow* window_with_role(const std::string& role) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        const char* r = gtk_window_get_role(w);
        if (r && role == r && gtk_widget_get_realized(GTK_WIDGET(w))) {
            found = w;
            break;
        }
    }
    g_list_free(all);
    return found;
}

std::expected<std::shared_ptr<FirstLoad>, std::string> open_on_main(WebWindowSpec& spec) {
    if (auto it = windows().find(spec.label); it != windows().end()) gtk_widget_destroy(it->second->window);
    if (!is_http_address(spec.url.c_str())) return std::unexpected(std::string("not an http(s) address"));

    auto* w = new WebWindow{++next_id, spec.label, nullptr, nullptr, nullptr, std::move(spec.navigation_check),
                            std::move(spec.pinned)};
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    w->context = context;
    // Outside pages save no files.
    g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = win;
    w->view = view;
    // The context goes with the window (and its web and network processes with it).
    g_object_set_data_full(G_OBJECT(win), "orvik-web-context", context, g_object_unref);
    gtk_window_set_role(GTK_WINDOW(win), spec.label.c_str());
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
    gtk_widget_set_size_request(GTK_WIDGET(view), spec.min_width, spec.min_height);
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    if (!spec.parent_label.empty()) {
        if (GtkWindow* parent = window_with_role(spec.parent_label)) {
            gtk_window_set_transient_for(GTK_WINDOW(win), parent);
            gtk_window_set_destroy_with_parent(GTK_WINDOW(win), TRUE);
        }
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), w);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), w);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);
    // window.close() from the page.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* ww = static_cast<WebWindow*>(data);
                         close_later(ww->id, ww->label);
                     }),
                     w);
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* ww = static_cast<WebWindow*>(data);
                         auto it = windows().find(ww->label);
                         if (it != windows().end() && it->second == ww) windows().erase(it);
                         // The view may outlive its window for a moment: it reaches ww no more.
                         g_signal_handlers_disconnect_by_data(ww->view, ww);
                         ww->first_load->settle(std::nullopt);  // closed: nothing more to wait for
                         delete ww;
                     }),
                     w);
    windows()[w->label] = w;

    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    auto first_load = w->first_load;
    webkit_web_view_load_uri(view, spec.url.c_str());
    return first_load;
}

}  // namespace

std::expected<void, std::string> GtkServices::open_web_window(WebWindowSpec spec) {
    std::expected<std::shared_ptr<FirstLoad>, std::string> opened =
        std::unexpected(std::string("the main loop did not run it"));
    run_on_main([&] { opened = open_on_main(spec); });
    if (!opened) return std::unexpected(opened.error());
    // On the main thread itself the load cannot progress while we wait: answer at once.
    if (g_main_context_is_owner(g_main_context_default())) return {};
    FirstLoad& load = **opened;
    std::optional<std::string> error;
    {
        std::unique_lock lock(load.mutex);
        load.changed.wait_for(lock, spec.first_load_wait, [&] { return load.settled; });
        error = load.error;
    }
    if (!error) return {};
    // The window shows nothing worth keeping: it goes, and the opener says why.
    std::string label = spec.label;
    std::shared_ptr<FirstLoad> mine = *opened;
    run_on_main([&] {
        auto it = windows().find(label);
        if (it != windows().end() && it->second->first_load == mine) gtk_widget_destroy(it->second->window);
    });
    return std::unexpected("could not load the page: " + *error);
}

void GtkServices::close_web_window(const std::string& label) {
    auto* copy = new std::string(label);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto it = windows().find(*static_cast<std::string*>(data));
            if (it != windows().end()) gtk_widget_destroy(it->second->window);
            return G_SOURCE_REMOVE;
        },
        copy, [](gpointer data) { delete static_cast<std::string*>(data); });
}

}  // namespace orvik::platform::gtk
