#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/byte_stream.hpp"

using namespace orvik;
using namespace std::chrono_literals;

// Pieces kept as they came (taken whole, or copied) read back as one run of bytes: every read,
// wherever it starts and however long, crosses their bounds.
TEST(ByteStream, PiecesReadBackAsOneRunAcrossTheirBounds) {
    const std::string whole = "abcdefghijklmnopqrstu";
    ByteStream s(whole.size());
    std::string big(8, '\0');
    big.reserve(1 << 20);  // a piece with far more room than bytes, as a short last piece has
    big.assign("ijklmnop");
    ASSERT_TRUE(s.adopt("abc"));
    ASSERT_TRUE(s.append("defgh"));
    ASSERT_TRUE(s.adopt(""));  // nothing, and no piece
    ASSERT_TRUE(s.adopt(std::move(big)));
    ASSERT_TRUE(s.append("qrstu"));
    EXPECT_TRUE(s.complete());
    for (std::size_t at = 0; at <= whole.size(); ++at)
        for (std::size_t n : {std::size_t{1}, std::size_t{4}, std::size_t{9}, whole.size()}) {
            std::string out(n, '\0');
            auto got = s.read(at, out.data(), n, 0ms);
            ASSERT_TRUE(got) << at;
            EXPECT_EQ(out.substr(0, *got), whole.substr(at, n)) << at << " " << n;
        }
    EXPECT_FALSE(s.adopt("v"));  // never more than its size
}

TEST(ByteStream, APiecePastTheSizeOrAfterAFailureIsRefusedAndAReaderGetsTheReason) {
    ByteStream s(4);
    EXPECT_FALSE(s.adopt("abcde"));
    EXPECT_EQ(s.arrived(), 0u);
    ASSERT_TRUE(s.adopt("ab"));
    s.fail("the page was reloaded");
    EXPECT_FALSE(s.adopt("cd"));
    char out[4];
    EXPECT_EQ(s.read(0, out, 4, 0ms).value_or(0), 2u);
    auto failed = s.read(2, out, 2, 1s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the page was reloaded");
}
