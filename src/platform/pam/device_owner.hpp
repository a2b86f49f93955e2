#pragma once
// The device-owner check through PAM: the user running the app proves who they are to the
// system's own authentication, under the app's own PAM service ("orvik"). What that service
// asks for (password, fingerprint, nothing at all) is the system's configuration, never the
// app's: an administrator installs /etc/pam.d/orvik, and without it PAM's "other" service
// applies. No answer is built in.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::platform::pam {

inline constexpr char kService[] = "orvik";

// The longest a device-owner check may take, prompt and retries included; after it the check
// fails and the caller goes on.
inline constexpr std::chrono::seconds kCheckLimit{120};

// Where the service's configuration is read. Test builds may point PAM at a private folder of
// service files with ORVIK_PAM_CONFDIR; other builds always read the system's.
struct ServiceConfig {
    std::string service = kService;
    std::optional<std::string> confdir;
};
ServiceConfig app_service();

// What PAM asks the user, on the thread that runs the check.
class Prompter {
public:
    virtual ~Prompter() = default;
    // A question (hidden when !echo, as for a password): the answer, or none when the user
    // gave none (cancelled, closed, timed out). None ends the attempt as a failure.
    virtual std::optional<std::string> ask(std::string_view prompt, bool echo) = 0;
    // A message to show ("Place your finger on the reader", an error text).
    virtual void tell(std::string_view text, bool error) = 0;
    // After a failed attempt: true to try again (the prompter says so to the user).
    virtual bool retry() { return false; }
};

// One pam_authenticate of the user running this process (empty passwords refused). Blocks
// for as long as the service's modules do. False for every failure, an unknown user or a
// PAM error.
bool authenticate_current_user(const ServiceConfig& config, Prompter& prompter);

// A check on a thread of its own, so that the waiting side always gets an answer: the first of
// the PAM result (after the prompter's retries), cancel() and the time limit. A module that
// is still busy when the answer is given finishes later on its thread, unheard.
class Check {
public:
    static std::shared_ptr<Check> start(ServiceConfig config, std::shared_ptr<Prompter> prompter);
    // Ends the check as failed (the dialog was closed).
    void cancel();
    // The answer; false once `limit` has passed (the check is then cancelled).
    bool wait(std::chrono::milliseconds limit);
    bool ended() const;

private:
    void finish(bool ok);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<bool> outcome_;
};

}  // namespace orvik::platform::pam
