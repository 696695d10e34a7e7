/*
 * Pins down how sync input and output text is cleaned, converted and reported: server addresses,
 * the bearer value, percent-coded names, folder names, header numbers and error JSON. Most tests
 * pass literal inputs straight to one helper and compare the exact result. The tests share no
 * state and can run in any order.
 */
#include "core/sync/sync_error.hpp"
#include "core/sync/sync_text.hpp"

#include <gtest/gtest.h>

namespace quillora::sync {
namespace {

TEST(SyncText, ServerUrlsAreNormalised) {
    const std::pair<std::string, std::string> cases[] = {
        {"example.com", "https://example.com"},
        {"http://example.com", "http://example.com"},
        {"https://example.com", "https://example.com"},
        {"  https://example.com///  ", "https://example.com"},
        {"HTTPS://Example.com/Path/", "https://HTTPS://Example.com/Path"},
        {"///", ""},
        {"  \t ", ""},
        {"\u3000example.com/\u00a0", "https://example.com"},
        {"localhost:8080/api?x=1", "https://localhost:8080/api?x=1"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(normalize_server_url(input), expected) << input;
}

TEST(SyncText, TheBearerValueUsesTheTrimmedKey) {
    EXPECT_EQ(bearer_header("  key-1 \n"), "Bearer key-1");
    EXPECT_EQ(bearer_header("k"), "Bearer k");
}

TEST(SyncText, PercentDecodingOfHeaderBytes) {
    // A malformed or cut-off escape stays as written and decoding goes on after it: "%zz%41" gives
    // "%zzA". "%e9" decodes to a lone byte that is not valid UTF-8, so it becomes U+FFFD, the
    // three bytes EF BF BD.
    const std::pair<std::string, std::string> cases[] = {
        {"%41", "A"},
        {"My%20paper", "My paper"},
        {"%C3%A9t%C3%A9", "\u00e9t\u00e9"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"a%4", "a%4"},
        {"%zz%41", "%zzA"},
        {"%e9", "\xEF\xBF\xBD"},
        {"%41%", "A%"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(percent_decode_header(input), expected) << input;
}

TEST(SyncText, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode_name("My paper"), "My%20paper");
    EXPECT_EQ(percent_encode_name("a-b.c_d~e"), "a-b.c_d~e");
    EXPECT_EQ(percent_encode_name("\u00e9/"), "%C3%A9%2F");
    EXPECT_EQ(percent_encode_name("50%"), "50%25");
}

TEST(SyncText, FolderNamesFromProjectNames) {
    std::string chinese_100, chinese_80;
    for (int i = 0; i < 100; ++i)
        chinese_100 += "\u4e2d";
    for (int i = 0; i < 80; ++i)
        chinese_80 += "\u4e2d";
    // 81 characters with the blank in 80th place: the cut to 80 comes after the trimming, so the
    // blank stays at the end.
    std::string blank_at_80 = std::string(79, 'a') + " b";
    // Control characters turn into dashes before blanks are trimmed, hence "-name-". Blanks, then
    // dots, then blanks again come off the ends: ". . ." leaves " . " and then ".", while " . . "
    // ends up empty and takes the fallback name.
    const std::pair<std::string, std::string> cases[] = {
        {"Paper", "Paper"},
        {"a/b:c", "a-b-c"},
        {"\"*<>?\\|", "-------"},
        {"  ..My paper..  ", "My paper"},
        {". . .", "."},
        {" . . ", "quillora-project"},
        {"...", "quillora-project"},
        {"", "quillora-project"},
        {"\tname\n", "-name-"},
        {"a\u0085b\u009fc\u007fd", "a-b-c-d"},
        {chinese_100, chinese_80},
        {blank_at_80, std::string(79, 'a') + " "},
        {"r\u00e9sum\u00e9.tex", "r\u00e9sum\u00e9.tex"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(project_folder_name(input), expected) << input;
    // The limit counts characters, not bytes: 80 characters of 3 UTF-8 bytes each make 240.
    EXPECT_EQ(project_folder_name(chinese_100).size(), 240u);
}

TEST(SyncText, HeaderNumbers) {
    EXPECT_EQ(parse_signed_decimal(" 42 "), 42);
    EXPECT_EQ(parse_signed_decimal("+42"), 42);
    EXPECT_EQ(parse_signed_decimal("-5"), -5);
    EXPECT_EQ(parse_signed_decimal("9223372036854775807"), INT64_MAX);
    // 9223372036854775808 is one above INT64_MAX and must be refused, not wrapped or clamped.
    for (const char* bad : {"", "+", "-", "4.2", "42a", "9223372036854775808", "--1", "+-1", " "})
        EXPECT_FALSE(parse_signed_decimal(bad)) << bad;
    EXPECT_EQ(parse_unsigned_decimal("+10"), 10u);
    EXPECT_FALSE(parse_unsigned_decimal("-1"));
    EXPECT_FALSE(parse_unsigned_decimal("ten"));
    EXPECT_TRUE(is_visible_header_value("a\tb ~"));
    EXPECT_FALSE(is_visible_header_value("a\x7f"));
    EXPECT_FALSE(is_visible_header_value("\xc3\xa9"));
}

TEST(SyncText, ErrorsCarryStatusOnlyForHttpAndConflict) {
    // Comparing the dumped text fixes the key order as well as the values.
    EXPECT_EQ(to_json(sync_error_auth("a").error()).dump(),
              R"({"kind":"auth","status":null,"message":"a"})");
    EXPECT_EQ(to_json(sync_error_http(403, "no").error()).dump(),
              R"({"kind":"http","status":403,"message":"no"})");
    EXPECT_EQ(to_json(sync_error_conflict(-7, "changed").error()).dump(),
              R"({"kind":"conflict","status":409,"currentLastModified":-7,"message":"changed"})");
    for (auto error : {sync_error_network("x"), sync_error_server("x"),
                       sync_error_invalid_response("x"), sync_error_io("x")})
        EXPECT_FALSE(error.error().status);
    EXPECT_GT(now_millis(), 1600000000000u);
}

} // namespace
} // namespace quillora::sync
