#include "platform/json/json_text_size.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillora {
namespace {

using Json = nlohmann::json;

std::string written(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The scan counts what the writer writes, byte for byte, for every class of byte the writer
// escapes, copies or replaces; a valid text is counted as json_text_size counts its value.
TEST(JsonTextSize, TheScannedSizeOfAStringIsTheSizeTheWriterWrites) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t size;
    };
    const std::string nul(1, '\0');
    const Case cases[] = {
        {"empty", "", 2},
        {"letters", "plain.tex", 11},
        {"quote and backslash", "\"\\", 6},
        {"short escapes", "\b\t\n\f\r", 12},
        {"other control bytes", nul + "\x01\x0B\x1F", 26},
        {"zero bytes among letters", "a" + nul + nul + "b", 16},
        {"delete is copied", "\x7F", 3},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 11},
        {"lowest and highest sequences", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 11},
        {"a lone continuation byte", "a\x80z", 7},
        {"bytes that lead nothing", "\xC0\xC1\xF5\xFF", 14},
        {"overlong three bytes", "\xE0\x80\x80", 11},
        {"surrogate", "\xED\xA0\x80", 11},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 14},
        {"overlong four bytes", "\xF0\x80\x80\x80", 14},
        {"a lead broken by a quote", "\xE2\"", 7},
        {"a lead broken by a zero byte", "\xE2\x82" + nul, 11},
        {"a lead broken by a lead", "\xC3\xC3\xA9", 7},
        {"cut by the end", "ok\xF0\x9F\x98", 7},
        {"a lone lead at the end", "\xC3", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.text).size(), c.size);
        EXPECT_EQ(json_string_text_size(c.text), c.size);
        bool valid =
            Json(c.text).dump(-1, ' ', false, Json::error_handler_t::ignore) == written(c.text);
        if (valid) {
            EXPECT_EQ(json_text_size(Json(c.text)), c.size);
        }
    }
}

// Every byte value after every byte value: each pair, inside letters, counted as written.
TEST(JsonTextSize, EveryPairOfBytesIsCountedAsWritten) {
    for (int first = 0; first < 256; ++first) {
        std::string text;
        for (int second = 0; second < 256; ++second) {
            text += static_cast<char>(first);
            text += static_cast<char>(second);
            text += 'x';
        }
        ASSERT_EQ(json_string_text_size(text), written(text).size()) << "first byte " << first;
    }
}

} // namespace
} // namespace quillora
