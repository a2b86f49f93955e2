// Windows showing outside web pages (the directory sign-in). Each has a web context of its own,
// ephemeral and without the app's scheme, so its pages reach neither the app's assets nor its
// website data; its content manager has no message handler, so they reach no command either.
// Only http(s) addresses are loaded, and nothing is downloaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>

#include "platform/linux/services.hpp"

namespace orvik::platform::gtk {
namespace {

struct WebWindow {
    std::uint64_t id;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::function<bool(const std::string&)> check;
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

std::expected<void, std::string> open_on_main(WebWindowSpec& spec) {
    if (auto it = windows().find(spec.label); it != windows().end()) gtk_widget_destroy(it->second->window);
    if (!is_http_address(spec.url.c_str())) return std::unexpected(std::string("not an http(s) address"));

    auto* w = new WebWindow{++next_id, spec.label, nullptr, nullptr, std::move(spec.navigation_check)};
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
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
                         delete ww;
                     }),
                     w);
    windows()[w->label] = w;

    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, spec.url.c_str());
    return {};
}

}  // namespace

std::expected<void, std::string> GtkServices::open_web_window(WebWindowSpec spec) {
    std::expected<void, std::string> result = std::unexpected(std::string("the main loop did not run it"));
    run_on_main([&] { result = open_on_main(spec); });
    return result;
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
