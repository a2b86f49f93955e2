#pragma once
// The chat commands end to end: orvik-dispatch, signed in, against the box double.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "box_double/box_double.hpp"

namespace chat_test {

using auth_test::Dispatch;
using auth_test::error_json;
using auth_test::read_text;
using auth_test::TempDir;
using orvik::Json;
using orvik::testing::BoxDouble;
using orvik::testing::Chunk;
using orvik::testing::RecordedRequest;
using orvik::testing::Reply;
using orvik::testing::StreamEnd;

inline Json resolved(const Json& line) { return line.contains("resolve") ? line["resolve"] : Json("<no resolve>"); }
inline Json rejected(const Json& line) { return line.contains("reject") ? line["reject"] : Json("<no reject>"); }
inline std::string resolved_text(const Json& line) { return resolved(line).dump(); }

class ChatScenario : public ::testing::Test {
protected:
    TempDir data;
    BoxDouble box;

    std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
        more["ORVIK_DATA_DIR"] = data.path.string();
        more["ORVIK_BOX_URL"] = box.base_url();
        return more;
    }

    // orvik-dispatch signed in as a@b.c with the access token "A1" (an hour of life), the
    // box's records of the sign-in cleared.
    std::unique_ptr<Dispatch> signed_in(std::map<std::string, std::string> more = {}) {
        box.on("POST", "/v1/auth/password/verify",
               Reply::json(200, R"({"access_token":"A1","refresh_token":"R1","token_type":"Bearer","expires_in":3600,)"
                                R"("user":{"id":"u1","email":"a@b.c","name":"Ada"}})"));
        auto d = std::make_unique<Dispatch>(env(std::move(more)));
        Json login = d->call("auth_password_login", {{"email", "a@b.c"}, {"password", "pw"}});
        EXPECT_EQ(resolved(login)["kind"], "session") << login;
        box.clear_requests();
        return d;
    }
};

}  // namespace chat_test
