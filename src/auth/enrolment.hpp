#pragma once
// Enrolment by invitation: the code shows which account it opens (peek), then choosing a
// password creates the account's password and signs the user in (complete). The code is the
// only credential; no bearer token is sent.
#include <string>

#include "auth/replies.hpp"
#include "auth/state.hpp"
#include "core/record.hpp"

namespace orvik::auth {

struct EnrolmentPreview {
    std::string email;
    std::string expires_at;  // as the box writes it
};
constexpr auto record_table(records::Of<EnrolmentPreview>) {
    return records::table("struct EnrolmentPreview", records::field("email", &EnrolmentPreview::email),
                          records::field("expires_at", &EnrolmentPreview::expires_at));
}

Result<EnrolmentPreview> enrolment_peek(AuthState& state, const std::string& code);
Result<SessionGrant> enrolment_complete(AuthState& state, const std::string& code, const std::string& password);

}  // namespace orvik::auth
