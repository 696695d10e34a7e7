/*
 * Checks, from tables of valid and broken byte strings, how invalid UTF-8 is replaced and how long
 * the sequence at the start of a text is.
 */
#include "platform/text/lossy_utf8.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    // E2 82 is a proper beginning cut short and gets one replacement, whereas A0 cannot follow ED,
    // so each of the three surrogate bytes gets its own. Literals are split after \xFF and \x82
    // where needed, since a hex escape would swallow a following "b".
    const std::pair<std::string, std::string> cases[] = {
        {"plain.tex", "plain.tex"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC3", r},     // cut two-byte sequence
        {"\xE2\x82", r}, // cut three-byte sequence: one replacement
        {"\xE2\x82"
         "x",
         r + "x"},
        {"\xC0\xAF", r + r},                 // overlong form
        {"\xED\xA0\x80", r + r + r},         // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"\x80\x80", r + r},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(lossy_utf8(input), expected);
        // Replacement leaves a text unchanged exactly when it was valid.
        EXPECT_EQ(is_valid_utf8(input), input == expected);
    }
}

TEST(LossyUtf8, LeadingSequenceLength) {
    struct Case {
        std::string input;
        std::size_t expected;
    };
    // Zero stands for both an empty text and one that starts with no complete, valid sequence.
    const Case cases[] = {
        {"", 0},
        {"ab", 1},
        {"\xC3\xA4x", 2},
        {"\xE2\x82\xAC", 3},
        {"\xF0\x9F\x98\x80", 4},
        {"\xE2\x82", 0},     // cut
        {"\xC0\xAF", 0},     // overlong
        {"\xED\xA0\x80", 0}, // surrogate
        {"\x84Kapitel", 0},  // a code page 437 byte
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(leading_utf8_sequence_length(input), expected);
    }
}

} // namespace
} // namespace quillora
