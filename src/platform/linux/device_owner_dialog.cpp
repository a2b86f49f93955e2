// The device-owner check on the desktop: PAM runs the app's service on a thread of its own;
// whatever it asks or says is shown in a dialog titled by the reason ("Unlock Orvik"). A
// wrong answer may be tried again twice. Closing the dialog, the time limit or any error
// fails the check; the dialog never outlives it.
#include <gtk/gtk.h>
#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string.h>

#include "platform/linux/services.hpp"
#include "platform/pam/device_owner.hpp"

namespace orvik::platform::gtk {
namespace {

// Counts the first try too: attempts_ starts at 1, so retry() agrees at 1 and 2 and refuses at 3,
// which gives two more tries.
constexpr int kAttempts = 3;

// The name shown in the dialog is the first comma-separated part of the GECOS field, so "Full
// Name,Room 4" gives "Full Name". An empty part falls back to the login name, a missing account
// entry to "this user".
std::string user_label() {
    passwd* pw = getpwuid(getuid());  // main thread only: not re-entrant
    if (!pw) return "this user";
    std::string real = pw->pw_gecos ? std::string(pw->pw_gecos) : std::string();
    if (auto comma = real.find(','); comma != std::string::npos) real.resize(comma);
    return real.empty() ? std::string(pw->pw_name ? pw->pw_name : "this user") : real;
}

// Finds the parent for the dialog by its role, skipping hidden windows. Null when none is visible;
// the dialog then opens without a parent, centred on the screen.
GtkWindow* main_window() {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        const char* role = gtk_window_get_role(w);
        if (role && g_strcmp0(role, "main") == 0 && gtk_widget_get_visible(GTK_WIDGET(w))) {
            found = w;
            break;
        }
    }
    g_list_free(all);
    return found;
}

// Links three threads: PAM's calls ask, tell and retry, the one waiting for the result calls
// set_check and finish, and the main thread owns the widgets. mutex_ guards the answer and the
// state flags. It is never held across run_on_main, since the work there locks it too and
// std::mutex is not recursive. Once cancelled_ or finished_ is set, it stays set.
class DialogPrompter final : public pam::Prompter, public std::enable_shared_from_this<DialogPrompter> {
public:
    DialogPrompter(GtkServices& services, std::string reason) : services_(services), reason_(std::move(reason)) {}

    // PAM may already have put up the dialog before the check is stored here. A cancel in that gap
    // finds check_ empty and only sets cancelled_, so it is passed on now; a later one finds
    // check_ and cancels it itself.
    void set_check(std::shared_ptr<pam::Check> check) {
        bool cancelled;
        {
            std::lock_guard lock(mutex_);
            check_ = check;
            cancelled = cancelled_;
        }
        if (cancelled) check->cancel();
    }

    // PAM thread.
    std::optional<std::string> ask(std::string_view prompt, bool echo) override {
        {
            std::lock_guard lock(mutex_);
            if (over()) return std::nullopt;
            answer_.reset();
            waiting_ = true;
        }
        std::string text(prompt);
        // The work borrows text and echo from this frame, so it must have run before run_on_main
        // returns.
        services_.run_on_main([&] {
            if (!ensure_dialog()) return;
            gtk_label_set_text(GTK_LABEL(prompt_), text.c_str());
            gtk_widget_show(prompt_);
            gtk_entry_set_visibility(GTK_ENTRY(entry_), echo);
            gtk_entry_set_text(GTK_ENTRY(entry_), "");
            gtk_widget_show(entry_);
            set_busy(false);
            gtk_widget_grab_focus(entry_);
        });
        std::unique_lock lock(mutex_);
        // The test runs before the first sleep, so an answer or cancel that came before this point
        // is not missed.
        cv_.wait(lock, [&] { return answer_.has_value() || over(); });
        waiting_ = false;
        // over() is asked again because a cancel can follow an answer before this thread wakes;
        // the answer is then dropped.
        if (!answer_ || over()) return std::nullopt;
        answered_ = true;
        std::optional<std::string> out = std::move(answer_);
        // A moved-from optional still holds a value, so it is emptied by hand.
        answer_.reset();
        return out;
    }

    void tell(std::string_view text, bool error) override {
        {
            std::lock_guard lock(mutex_);
            if (over()) return;
        }
        std::string copy(text);
        services_.run_on_main([&] {
            if (ensure_dialog()) show_message(copy, error);
        });
    }

    // Agrees only if a question was answered in this try and tries are left; a failure before any
    // answer gets no second go. Clearing answered_ makes the next try meet the same condition.
    bool retry() override {
        {
            std::lock_guard lock(mutex_);
            if (over() || !answered_ || attempts_ >= kAttempts) return false;
            ++attempts_;
            answered_ = false;
        }
        services_.run_on_main([&] {
            if (dialog_) show_message("Sorry, try again.", true);
        });
        return true;
    }

    // The waiting side, after the answer: nothing more is asked and the dialog goes.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            // Set before the dialog is destroyed: it releases an ask still waiting and stops
            // ensure_dialog from opening a new dialog for a late message.
            finished_ = true;
            cv_.notify_all();
        }
        services_.run_on_main([&] { destroy_dialog(); });
    }

private:
    // The caller must hold mutex_.
    bool over() const { return cancelled_ || finished_; }

    // Main thread from here on.
    bool ensure_dialog() {
        if (dialog_) return true;
        {
            // Looked at again here because the check may have been cancelled or finished between
            // the PAM thread's test and this call.
            std::lock_guard lock(mutex_);
            if (over()) return false;
        }
        GtkWindow* parent = main_window();
        dialog_ = gtk_dialog_new_with_buttons(reason_.c_str(), parent,
                                              GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                              "_Cancel", GTK_RESPONSE_CANCEL, "_Unlock", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_role(GTK_WINDOW(dialog_), "device-owner-check");
        gtk_window_set_resizable(GTK_WINDOW(dialog_), FALSE);
        gtk_window_set_position(GTK_WINDOW(dialog_), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
        gtk_window_set_keep_above(GTK_WINDOW(dialog_), TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_ACCEPT);
        // Covers destruction from outside too, such as with the parent window: dialog_ turns null
        // instead of dangling. The child pointers are not cleared, so test dialog_ before using
        // them.
        g_object_add_weak_pointer(G_OBJECT(dialog_), reinterpret_cast<gpointer*>(&dialog_));

        GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog_));
        gtk_container_set_border_width(GTK_CONTAINER(area), 18);
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
        GtkWidget* icon = gtk_image_new_from_icon_name("dialog-password", GTK_ICON_SIZE_DIALOG);
        gtk_widget_set_valign(icon, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        GtkWidget* heading = gtk_label_new(nullptr);
        gchar* markup = g_markup_printf_escaped("<span size=\"large\" weight=\"bold\">%s</span>", reason_.c_str());
        gtk_label_set_markup(GTK_LABEL(heading), markup);
        g_free(markup);
        gtk_label_set_xalign(GTK_LABEL(heading), 0);
        gtk_box_pack_start(GTK_BOX(column), heading, FALSE, FALSE, 0);
        std::string who = "Authenticate as \u201c" + user_label() + "\u201d to continue.";
        GtkWidget* detail = gtk_label_new(who.c_str());
        gtk_label_set_xalign(GTK_LABEL(detail), 0);
        gtk_label_set_line_wrap(GTK_LABEL(detail), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(detail), 44);
        gtk_box_pack_start(GTK_BOX(column), detail, FALSE, FALSE, 0);
        GtkWidget* field = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        prompt_ = gtk_label_new(nullptr);
        gtk_box_pack_start(GTK_BOX(field), prompt_, FALSE, FALSE, 0);
        entry_ = gtk_entry_new();
        gtk_entry_set_activates_default(GTK_ENTRY(entry_), TRUE);
        gtk_entry_set_input_purpose(GTK_ENTRY(entry_), GTK_INPUT_PURPOSE_PASSWORD);
        gtk_entry_set_width_chars(GTK_ENTRY(entry_), 24);
        gtk_box_pack_start(GTK_BOX(field), entry_, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(column), field, FALSE, FALSE, 4);
        message_ = gtk_label_new(nullptr);
        gtk_label_set_xalign(GTK_LABEL(message_), 0);
        gtk_label_set_line_wrap(GTK_LABEL(message_), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(message_), 44);
        gtk_box_pack_start(GTK_BOX(column), message_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(area), row, TRUE, TRUE, 0);

        // The handler holds the prompter until the dialog is gone.
        auto* self = new std::shared_ptr<DialogPrompter>(shared_from_this());
        g_signal_connect_data(dialog_, "response", G_CALLBACK(on_response), self,
                              [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<DialogPrompter>*>(p); },
                              GConnectFlags(0));
        gtk_widget_show_all(dialog_);
        // show_all has just shown these too. They stay hidden until ask or show_message fills
        // them, so a dialog opened by tell has no empty field.
        gtk_widget_hide(prompt_);
        gtk_widget_hide(entry_);
        gtk_widget_hide(message_);
        set_busy(true);
        gtk_window_present(GTK_WINDOW(dialog_));
        return true;
    }

    // Blocks typing and Unlock while PAM is working; Cancel stays usable. ask lifts it, and an
    // accepted answer sets it again.
    void set_busy(bool busy) {
        if (!dialog_) return;
        gtk_widget_set_sensitive(entry_, !busy);
        gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog_), GTK_RESPONSE_ACCEPT, !busy);
    }

    // Needs an existing dialog, as message_ is not checked. Both branches escape the text, so a &
    // or < in it shows as typed.
    void show_message(const std::string& text, bool error) {
        gchar* markup = error ? g_markup_printf_escaped("<span foreground=\"#c01c28\">%s</span>", text.c_str())
                              : g_markup_escape_text(text.c_str(), -1);
        gtk_label_set_markup(GTK_LABEL(message_), markup);
        g_free(markup);
        gtk_widget_show(message_);
    }

    void destroy_dialog() {
        if (!dialog_) return;
        GtkWidget* d = dialog_;
        gtk_widget_destroy(d);  // the weak pointer clears dialog_
        dialog_ = nullptr;
    }

    static void on_response(GtkDialog*, gint response, gpointer data) {
        // Destroying the dialog below drops the handler's hold: keep one until the end.
        std::shared_ptr<DialogPrompter> keep = *static_cast<std::shared_ptr<DialogPrompter>*>(data);
        DialogPrompter& self = *keep;
        if (response == GTK_RESPONSE_ACCEPT) {
            std::string typed = gtk_entry_get_text(GTK_ENTRY(self.entry_));
            gtk_entry_set_text(GTK_ENTRY(self.entry_), "");
            std::lock_guard lock(self.mutex_);
            // No question is pending, so the typed text is wiped and dropped instead of being kept
            // for a later ask.
            if (!self.waiting_ || self.over()) {
                explicit_bzero(typed.data(), typed.size());
                return;
            }
            self.answer_ = std::move(typed);
            self.waiting_ = false;
            self.set_busy(true);
            self.cv_.notify_all();
            return;
        }
        // Cancel, Escape or the window closed.
        std::shared_ptr<pam::Check> check;
        {
            std::lock_guard lock(self.mutex_);
            self.cancelled_ = true;
            check = self.check_;
            self.cv_.notify_all();
        }
        if (check) check->cancel();
        self.destroy_dialog();
    }

    GtkServices& services_;
    std::string reason_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::shared_ptr<pam::Check> check_;
    std::optional<std::string> answer_;
    bool waiting_ = false;
    bool answered_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
    int attempts_ = 1;
    // Main thread only.
    GtkWidget* dialog_ = nullptr;
    GtkWidget* prompt_ = nullptr;
    GtkWidget* entry_ = nullptr;
    GtkWidget* message_ = nullptr;
};

}  // namespace

// Blocks the calling thread until the check ends, so call it from a worker. The order matters: the
// prompter must exist before PAM starts asking, the check is handed over so that Cancel can reach
// it, and finish comes after wait to take the dialog down whatever the result.
bool GtkServices::check_device_owner(const std::string& reason) {
    // The prompt needs the main loop: waiting for it there would never end.
    if (g_main_context_is_owner(g_main_context_default())) return false;
    auto prompter = std::make_shared<DialogPrompter>(*this, reason);
    auto check = pam::Check::start(pam::app_service(), prompter);
    prompter->set_check(check);
    bool ok = check->wait(pam::kCheckLimit);
    prompter->finish();
    return ok;
}

}  // namespace orvik::platform::gtk
