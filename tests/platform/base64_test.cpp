/*
 * Checks Base64 both ways: known pairs must encode and decode exactly, and malformed text must be
 * refused.
 */
#include "platform/text/base64.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Base64, EncodesWithPadding) {
    struct Case {
        std::string_view plain, encoded;
    };
    // The last case reaches the alphabet's end: ff fe fd splits into the six-bit values 63, 63,
    // 59, 61, hence "//79".
    for (auto [plain, encoded] : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="},
                                  Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg=="},
                                  Case{"\xff\xfe\xfd", "//79"}}) {
        EXPECT_EQ(encode_base64(bytes_of(plain)), encoded);
        auto decoded = decode_base64(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(*decoded, bytes_of(plain));
    }
}

TEST(Base64, DecodingIsStrict) {
    // "Zh==" is padded correctly but has stray bits: h is 33 (100001), and its low four bits,
    // which belong to no byte, are not zero.
    for (std::string_view text : {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "Zh==", "Zm9=", "Z===",
                                  "=Zm9", "Zg==Zg==", "Zm-v", "Zm_v"})
        EXPECT_FALSE(decode_base64(text)) << text;
}

} // namespace
} // namespace quillora
