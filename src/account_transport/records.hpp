/*
 * Pairs each reply struct with a record_table overload that ties a field name in the JSON to a
 * member. The records::Of<T> parameter only selects the overload, so records::read and
 * records::write find the table from the type alone. Nested lists work the same way: UsageView's
 * daily entries are read through UsageDaily's own table. A member without an entry in its table is
 * neither read nor written, so struct and table have to change together.
 */
#pragma once
// The account's records as the box sends them and the page receives them: each table gives
// the strict reading and the order of the fields written to the page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace orvik::account {

// The profile, usage, leaderboard and API-key replies come in box::Wrapper ({"data": T}).

struct MeView {
    std::string id;
    std::string email;
    std::optional<std::string> name;
    // This flag and the three after it are required fields: the initialiser only gives a fresh
    // record a defined value, and a reply lacking one of them is refused, not read as false.
    bool is_active = false;
    bool is_verified = false;
    bool is_platform_admin = false;
    bool is_orvik_admin = false;
    // Empty when the box sends null, which is not the same as a limit of 0.
    std::optional<std::int64_t> custom_rate_limit_per_minute;
    // Times are kept as the box's own text; nothing here parses them or checks their format.
    std::string created_at;
    std::optional<std::string> last_login;
    bool totp_enabled = false;  // absent: false; null refused
    std::optional<std::string> password_set_at;
    bool must_set_password = false;  // absent: false; null refused
};

// Nullable goes with the std::optional members, where null becomes an empty value. Optional goes
// with the two flags that may be left out, whose initialisers then stand. A new field belongs at
// the place it should have in the page's JSON, since the order of entries is the order of writing.
constexpr auto record_table(records::Of<MeView>) {
    using enum records::Need;
    return records::table("struct MeView", records::field("id", &MeView::id), records::field("email", &MeView::email),
                          records::field("name", &MeView::name, Nullable),
                          records::field("is_active", &MeView::is_active),
                          records::field("is_verified", &MeView::is_verified),
                          records::field("is_platform_admin", &MeView::is_platform_admin),
                          records::field("is_orvik_admin", &MeView::is_orvik_admin),
                          records::field("custom_rate_limit_per_minute", &MeView::custom_rate_limit_per_minute, Nullable),
                          records::field("created_at", &MeView::created_at),
                          records::field("last_login", &MeView::last_login, Nullable),
                          records::field("totp_enabled", &MeView::totp_enabled, Optional),
                          records::field("password_set_at", &MeView::password_set_at, Nullable),
                          records::field("must_set_password", &MeView::must_set_password, Optional));
}

struct UsageDaily {
    std::string date;  // "YYYY-MM-DD", passed through
    // Counters are 64-bit, so a token count above 2,147,483,647 still fits.
    std::int64_t requests = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    // The box's own figure: it is not checked against input_tokens + output_tokens.
    std::int64_t tokens = 0;
};

// All five fields are required, so a day that lacks a counter is an error and does not appear as a
// day with zero use.
constexpr auto record_table(records::Of<UsageDaily>) {
    return records::table("struct UsageDaily", records::field("date", &UsageDaily::date),
                          records::field("requests", &UsageDaily::requests),
                          records::field("input_tokens", &UsageDaily::input_tokens),
                          records::field("output_tokens", &UsageDaily::output_tokens),
                          records::field("tokens", &UsageDaily::tokens));
}

// The same counters as UsageDaily, but per model. It is a type of its own because a table is
// chosen by type and the first field has another name.
struct UsageModel {
    std::string model;
    std::int64_t requests = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t tokens = 0;
};

constexpr auto record_table(records::Of<UsageModel>) {
    return records::table("struct UsageModel", records::field("model", &UsageModel::model),
                          records::field("requests", &UsageModel::requests),
                          records::field("input_tokens", &UsageModel::input_tokens),
                          records::field("output_tokens", &UsageModel::output_tokens),
                          records::field("tokens", &UsageModel::tokens));
}

// The box's own totals; the lists are kept in its order and never summed here.
struct UsageView {
    // The window the box reports for its answer. It is worth reading even when the request named
    // no days, because the box then picked the window.
    std::int64_t range_days = 0;
    std::int64_t total_requests = 0;
    std::int64_t total_tokens = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::vector<UsageDaily> daily;
    std::vector<UsageModel> models;  // absent: empty; null refused
};

constexpr auto record_table(records::Of<UsageView>) {
    using enum records::Need;
    // daily must be present, though it may be an empty list; models may be left out altogether.
    // Making models required would refuse replies that are accepted now.
    return records::table("struct UsageView", records::field("range_days", &UsageView::range_days),
                          records::field("total_requests", &UsageView::total_requests),
                          records::field("total_tokens", &UsageView::total_tokens),
                          records::field("input_tokens", &UsageView::input_tokens),
                          records::field("output_tokens", &UsageView::output_tokens),
                          records::field("daily", &UsageView::daily),
                          records::field("models", &UsageView::models, Optional));
}

// One user's line in the leaderboard. It carries no rank, so the position in top_users is the only
// order the page receives.
struct LeaderboardRow {
    std::string user_id;
    std::string email;
    std::int64_t request_count = 0;
    std::int64_t input_tokens = 0;   // absent: 0; null refused
    std::int64_t output_tokens = 0;  // absent: 0; null refused
    // Required, unlike the two parts above it. A reply with total_tokens 900 and neither part
    // reads as 0, 0 and 900, so the total cannot be rebuilt from the parts.
    std::int64_t total_tokens = 0;
    // Set by the box; no user_id is compared here.
    bool is_you = false;
};

constexpr auto record_table(records::Of<LeaderboardRow>) {
    using enum records::Need;
    return records::table("struct LeaderboardRow", records::field("user_id", &LeaderboardRow::user_id),
                          records::field("email", &LeaderboardRow::email),
                          records::field("request_count", &LeaderboardRow::request_count),
                          records::field("input_tokens", &LeaderboardRow::input_tokens, Optional),
                          records::field("output_tokens", &LeaderboardRow::output_tokens, Optional),
                          records::field("total_tokens", &LeaderboardRow::total_tokens),
                          records::field("is_you", &LeaderboardRow::is_you));
}

struct LeaderboardView {
    std::int64_t range_days = 0;
    std::vector<LeaderboardRow> top_users;
};

// Neither field may be left out, so a leaderboard nobody is on has to arrive as an empty list.
constexpr auto record_table(records::Of<LeaderboardView>) {
    return records::table("struct LeaderboardView", records::field("range_days", &LeaderboardView::range_days),
                          records::field("top_users", &LeaderboardView::top_users));
}

// A key as it appears in the list. There is a prefix but no member for the whole key, so a listing
// cannot hand one to the page.
struct ApiKeyView {
    std::string id;
    std::string user_id;
    std::string name;
    std::string prefix;
    bool is_active = false;
    std::string created_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> last_used_at;
};

// The two Nullable times accept null; the remaining fields need a real value of their type.
constexpr auto record_table(records::Of<ApiKeyView>) {
    using enum records::Need;
    return records::table("struct ApiKeyView", records::field("id", &ApiKeyView::id),
                          records::field("user_id", &ApiKeyView::user_id), records::field("name", &ApiKeyView::name),
                          records::field("prefix", &ApiKeyView::prefix),
                          records::field("is_active", &ApiKeyView::is_active),
                          records::field("created_at", &ApiKeyView::created_at),
                          records::field("expires_at", &ApiKeyView::expires_at, Nullable),
                          records::field("last_used_at", &ApiKeyView::last_used_at, Nullable));
}

// The reply to a creation: the key's record, then the whole key (shown once, kept nowhere).
struct CreatedApiKeyView {
    // The first eight members repeat ApiKeyView's. A change to the key's record has to be made in
    // both structs and in both tables.
    std::string id;
    std::string user_id;
    std::string name;
    std::string prefix;
    bool is_active = false;
    std::string created_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> last_used_at;
    // Required: a creation reply without the key is an error, not a record with an empty key.
    std::string full_api_key;
};

constexpr auto record_table(records::Of<CreatedApiKeyView>) {
    using enum records::Need;
    using R = CreatedApiKeyView;
    // The order of these entries puts full_api_key last in the page's JSON; the order of the
    // members in the struct has no part in that.
    return records::table("struct CreatedApiKeyView", records::field("id", &R::id),
                          records::field("user_id", &R::user_id), records::field("name", &R::name),
                          records::field("prefix", &R::prefix), records::field("is_active", &R::is_active),
                          records::field("created_at", &R::created_at),
                          records::field("expires_at", &R::expires_at, Nullable),
                          records::field("last_used_at", &R::last_used_at, Nullable),
                          records::field("full_api_key", &R::full_api_key));
}

// Two-factor enrolment: bare records, not wrapped.
struct TotpEnrollment {
    std::string secret;
    // An otpauth URI carries the secret as a parameter, so this text needs the same care as the
    // secret itself.
    std::string otpauth_uri;
};

// Both texts are required. account.cpp reads this record through read_secret_reply, so a missing
// field is reported without quoting the other one.
constexpr auto record_table(records::Of<TotpEnrollment>) {
    return records::table("struct TotpEnrollment", records::field("secret", &TotpEnrollment::secret),
                          records::field("otpauth_uri", &TotpEnrollment::otpauth_uri));
}

struct TotpConfirmResult {
    // Kept as texts, so codes made of digits keep their leading zeros.
    std::vector<std::string> recovery_codes;
};

// A confirmation without the list fails, so the page is not told of a success with no codes to
// show.
constexpr auto record_table(records::Of<TotpConfirmResult>) {
    return records::table("struct TotpConfirmResult",
                          records::field("recovery_codes", &TotpConfirmResult::recovery_codes));
}

}  // namespace orvik::account
