// Copying an API key: on the clipboard at once, emptied after the delay only while the
// clipboard still holds exactly that text. The headless platform's clipboard, short delays.
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "account_transport/clipboard.hpp"
#include "account_transport/commands.hpp"
#include "lib/dispatch.hpp"
#include "platform/headless/headless.hpp"

using namespace orvik;
using namespace std::chrono_literals;

namespace {

// Passed in place of the real delay; the waits in the first test are computed from it, so changing
// it moves them along.
constexpr auto kDelay = 300ms;

// Keeps three outcomes apart: a text, nullopt for a clipboard without text, and a marker text for
// a failed read, so that a failure can't pass for either of the others.
std::optional<std::string> clipboard(platform::HeadlessServices& p) {
    auto t = p.clipboard_read();
    return t ? *t : std::optional<std::string>("<read failed>");
}

}  // namespace

// The near misses each rule out a looser comparison: ignoring case, trimming, matching a prefix.
// In the NUL case the copy is the four bytes k, NUL, e, y and the later text is "k"; a comparison
// that stopped at the NUL would find them equal and empty the clipboard.
TEST(CopyApiKey, EmptiedOnlyWhileTheClipboardStillHoldsTheSameBytes) {
    // What the clipboard holds when the delay runs out, and what it holds afterwards.
    struct Case {
        const char* what;
        std::string value;
        std::optional<std::string> meanwhile;  // written after the copy; nullopt: untouched
        bool text_removed;                     // something without text copied meanwhile
        std::optional<std::string> after;
    } cases[] = {
        {"untouched", "sk-orvik-1a2b3c", std::nullopt, false, ""},
        {"other text copied", "sk-orvik-1a2b3c", "hello", false, "hello"},
        {"differs in case", "sk-orvik-1a2b3c", "SK-ORVIK-1A2B3C", false, "SK-ORVIK-1A2B3C"},
        {"trailing blank", "sk-orvik-1a2b3c", "sk-orvik-1a2b3c ", false, "sk-orvik-1a2b3c "},
        {"a prefix of the key", "sk-orvik-1a2b3c", "sk-orvik-1a2b3", false, "sk-orvik-1a2b3"},
        {"no text (an image)", "sk-orvik-1a2b3c", std::nullopt, true, std::nullopt},
        {"the empty value", "", std::nullopt, false, ""},
        {"non-ASCII bytes", "ключ-✓-\xF0\x9F\x94\x91", std::nullopt, false, ""},
        {"an embedded NUL", std::string("k\0ey", 4), std::string("k"), false, "k"},
    };
    // The services object is made anew for each case and outlives the waits, so the clearing comes
    // due while it still exists.
    for (const auto& c : cases) {
        platform::HeadlessServices p;
        ASSERT_TRUE(account::copy_then_clear(p, c.value, kDelay).has_value()) << c.what;
        EXPECT_EQ(clipboard(p), c.value) << c.what << ": on the clipboard at once";
        if (c.meanwhile) (void)p.clipboard_write(*c.meanwhile);
        // Afterwards nullopt is expected, not "": a clearing that wrote its empty text regardless
        // would show up here.
        if (c.text_removed) (void)p.clipboard_clear();
        // Looks at about 150 ms, halfway to the clearing, to catch one that comes too early.
        std::this_thread::sleep_for(kDelay / 2);
        if (!c.meanwhile && !c.text_removed) {
            EXPECT_EQ(clipboard(p), c.value) << c.what << ": still there";
        }
        // Another 150 + 400 ms brings the total to at least 700 ms, leaving the 300 ms clearing
        // 400 ms of slack on a busy machine.
        std::this_thread::sleep_for(kDelay / 2 + 400ms);
        EXPECT_EQ(clipboard(p), c.after) << c.what;
    }
}

// The second copy does not put off the first clearing: it is due at 600 ms and finds the same
// bytes, whichever copy put them there.
TEST(CopyApiKey, TheSameKeyCopiedTwiceIsEmptiedByTheFirstCopysDelay) {
    platform::HeadlessServices p;
    ASSERT_TRUE(account::copy_then_clear(p, "k1", 600ms).has_value());
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(account::copy_then_clear(p, "k1", 600ms).has_value());
    std::this_thread::sleep_for(500ms);  // 800 ms after the first copy, 500 after the second
    EXPECT_EQ(clipboard(p), "");
    (void)p.clipboard_write("later");
    // The second clearing is due at about 900 ms; this wait ends at about 1400 ms.
    std::this_thread::sleep_for(600ms);  // the second clearing finds other text
    EXPECT_EQ(clipboard(p), "later");
}

TEST(CopyApiKey, TheCommandAnswersNullAtOnceAndRefusesAMissingValue) {
    runtime::StateRegistry state;
    platform::HeadlessServices p;
    Dispatcher d{Context{state, p}};
    register_account_commands(d);
    // Turns the callback interface into a plain call. The promise is shared with the callback, so
    // it lives as long as the callback does; get() has no time limit, so a command that never
    // answers hangs the test.
    auto call = [&](Json args) {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        EXPECT_TRUE(d.dispatch_command(
            Call{"copy_api_key_30s", std::move(args), nullptr, [promise](Reply r) { promise->set_value(std::move(r)); }}));
        return future.get();
    };
    Reply ok = call({{"value", "sk-orvik-abc"}});
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, Json(nullptr));
    // The reply came without waiting out the clearing delay, so the text must still be there.
    EXPECT_EQ(clipboard(p), "sk-orvik-abc");

    Reply missing = call(Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, Json("command copy_api_key_30s missing required key value"));
    Reply number = call({{"value", 5}});
    EXPECT_FALSE(number.ok);
    EXPECT_TRUE(number.value.is_string()) << number.value;
    // Neither refused call touched the clipboard: the text of the first call is still on it.
    EXPECT_EQ(clipboard(p), "sk-orvik-abc");
}
