/*
 * Answers whether the current user can authenticate by running a PAM conversation on a detached
 * thread while another thread waits with a deadline. Check::start loops over
 * authenticate_current_user, which hands converse to PAM as its callback; converse turns each PAM
 * message into a call on the Prompter and returns the answers in malloc'd memory. The waiting and
 * working threads share only the outcome in Check, guarded by its mutex and set once.
 */
#include "platform/pam/device_owner.hpp"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/env.hpp"

namespace orvik::platform::pam {
namespace {

// PAM frees the answers; the password lives in malloc'd memory that is wiped on our side of
// every failure path.
char* copy_for_pam(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Expects the calloc'd array of converse: slots not yet answered are null and skipped. Each answer
// is wiped before it is freed, since free leaves the bytes in the heap.
void free_responses(pam_response* responses, int n) {
    for (int i = 0; i < n; ++i) {
        if (responses[i].resp) {
            explicit_bzero(responses[i].resp, std::strlen(responses[i].resp));
            std::free(responses[i].resp);
        }
    }
    std::free(responses);
}

int converse(int n, const pam_message** messages, pam_response** out, void* data) {
    auto* prompter = static_cast<Prompter*>(data);
    if (n <= 0 || n > PAM_MAX_NUM_MSG || !out) return PAM_CONV_ERR;
    // Zeroed so that free_responses can run after any message. With n = 3 and the second prompt
    // cancelled, slot 0 is wiped and freed while slots 1 and 2 are still null.
    auto* responses = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
    if (!responses) return PAM_BUF_ERR;
    for (int i = 0; i < n; ++i) {
        const pam_message* m = messages[i];
        std::string_view text = m->msg ? m->msg : "";
        switch (m->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
            case PAM_PROMPT_ECHO_ON: {
                std::optional<std::string> answer = prompter->ask(text, m->msg_style == PAM_PROMPT_ECHO_ON);
                if (!answer) {
                    free_responses(responses, n);
                    return PAM_CONV_ERR;
                }
                responses[i].resp = copy_for_pam(*answer);
                // Wiped before the allocation result is tested, so the local answer is cleared on
                // both paths.
                explicit_bzero(answer->data(), answer->size());
                if (!responses[i].resp) {
                    free_responses(responses, n);
                    return PAM_BUF_ERR;
                }
                break;
            }
            case PAM_ERROR_MSG: prompter->tell(text, true); break;
            case PAM_TEXT_INFO: prompter->tell(text, false); break;
            default:
                free_responses(responses, n);
                return PAM_CONV_ERR;
        }
    }
    *out = responses;
    // From here PAM owns the array and its strings; on the error returns *out is left untouched.
    return PAM_SUCCESS;
}

std::optional<std::string> current_user_name() {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A missing entry is reported as 0 with a null result, hence both tests. pw_name points into
    // buf, so the name is copied out before buf goes away.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name)
        return std::nullopt;
    return std::string(found->pw_name);
}

}  // namespace

ServiceConfig app_service() {
    ServiceConfig config;
#ifdef ORVIK_TEST_BUILD
    if (auto dir = env::get("ORVIK_PAM_CONFDIR"); dir && !dir->empty()) config.confdir = *dir;
#endif
    return config;
}

bool authenticate_current_user(const ServiceConfig& config, Prompter& prompter) {
    auto user = current_user_name();
    if (!user) return false;
    pam_conv conv{converse, &prompter};
    pam_handle_t* handle = nullptr;
    int rc = config.confdir
                 ? pam_start_confdir(config.service.c_str(), user->c_str(), &conv, config.confdir->c_str(), &handle)
                 : pam_start(config.service.c_str(), user->c_str(), &conv, &handle);
    if (rc != PAM_SUCCESS || !handle) {
        if (handle) pam_end(handle, rc);
        return false;
    }
    rc = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, rc);
    return rc == PAM_SUCCESS;
}

std::shared_ptr<Check> Check::start(ServiceConfig config, std::shared_ptr<Prompter> prompter) {
    auto check = std::make_shared<Check>();
    // The thread shares ownership of the check and the prompter, so both outlive a caller that
    // stops waiting while a PAM module is still blocked.
    std::thread([check, config = std::move(config), prompter = std::move(prompter)] {
        bool ok = false;
        for (;;) {
            ok = authenticate_current_user(config, *prompter);
            // ended() is tested before retry(), so a check already cancelled or timed out does not
            // prompt the user again.
            if (ok || check->ended() || !prompter->retry()) break;
        }
        check->finish(ok);
    }).detach();
    return check;
}

void Check::cancel() { finish(false); }

bool Check::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The timeout is recorded under the same lock as the test, so a success arriving later finds
    // an outcome and is dropped by finish.
    if (!cv_.wait_for(lock, limit, [&] { return outcome_.has_value(); })) outcome_ = false;
    return *outcome_;
}

bool Check::ended() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
}

void Check::finish(bool ok) {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_ = ok;
    cv_.notify_all();
}

}  // namespace orvik::platform::pam
