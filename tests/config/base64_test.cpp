/*
 * Checks that encoding and decoding are inverse, that stray characters are ignored, and that
 * ill-fitting input throws Base64Error.
 */
#include "config/base64.h"

#include <gtest/gtest.h>

namespace agent::config {
namespace {

TEST(Base64, RoundTripsEveryRemainder) {
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once. Prefixes of 0 to 12 bytes then cover each remainder modulo 3 several times.
    const std::string bytes("\x00\xff\x10 token \xc3\xa9", 12);
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const std::string part = bytes.substr(0, n);
        EXPECT_EQ(base64_decode(base64_encode(part)), part) << n;
    }
    EXPECT_EQ(base64_encode("abc"), "YWJj");
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    EXPECT_EQ(base64_encode("a"), "YQ==");
    EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(Base64, SkipsCharactersOutsideTheAlphabet) {
    EXPECT_EQ(base64_decode("YW\r\nJj"), "abc");
    EXPECT_EQ(base64_decode(" Y W I = "), "ab");
    EXPECT_EQ(base64_decode("Y!Q*=="), "a");
}

TEST(Base64, RejectsLengthsAndPaddingThatDoNotFit) {
    for (const char* bad : {"Y", "YWJjZ", "YWI", "YQ", "YQ=", "YWJj=", "YQ===", "YQ==YQ=="}) {
        EXPECT_THROW(base64_decode(bad), Base64Error) << bad;
    }
}

}  // namespace
}  // namespace agent::config
