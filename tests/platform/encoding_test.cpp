/*
 * Checks the text forms in which bytes, ids and JSON values are written and read: SHA-1 hex, UUID
 * text, byte lists as JSON arrays, and the bound on nesting. Expected JSON text comes from the
 * JSON library or from a writer that keeps its text whole, so the piecewise paths are compared
 * with a result made without pieces. The readers go through tables of accepted and refused texts.
 * Byte noise comes from generators with fixed seeds, so a failure repeats with the same data.
 */
#include "platform/hash.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/json/json_cursor.hpp"
#include "platform/json/json_pieces.hpp"
#include "platform/json/json_store.hpp"
#include "platform/json/pretty_writer.hpp"
#include "platform/json/text_pieces.hpp"
#include "platform/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>

namespace quillora {
namespace {

TEST(Sha1, KnownDigests) {
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Uuid, NewIdsAreVersionFourAndParseBack) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = new_uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        // Index 14 is the first digit of the third group, after eight digits, a hyphen, four
        // digits and a hyphen. That digit is the version.
        EXPECT_EQ(id[14], '4');
        EXPECT_EQ(parse_uuid(id).value(), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParserAcceptsTheUsualFormsAndDescribesFaults) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // Upper case, missing hyphens, braces and the urn prefix all come back as the one lowercase,
    // hyphenated form, so ids can be compared as text after parsing.
    for (const char* form :
         {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
          "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
          "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})
        EXPECT_EQ(parse_uuid(form).value(), canonical) << form;

    struct Case {
        const char* text;
        const char* message;
    };
    // Characters are counted from 1 in the messages, groups from 0. The id whose first hyphen
    // stands one place early still has 32 digits and four hyphens, so only its group lengths, 7
    // and 5 instead of 8 and 4, give it away.
    for (auto [text, message] : {
             Case{"", "invalid length: expected length 32 for simple format, found 0"},
             Case{"not-a-uuid", "invalid character: expected an optional prefix of `urn:uuid:` "
                                "followed by [0-9a-fA-F-], found `n` at 1"},
             Case{"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
             Case{"67e5504-410b1-426f-9247-bb680e5fe0c8",
                  "invalid group length in group 0: expected 8, found 7"},
             Case{"../etc", "invalid character: expected an optional prefix of `urn:uuid:` "
                            "followed by [0-9a-fA-F-], found `.` at 1"},
         }) {
        auto parsed = parse_uuid(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), message);
    }
}

TEST(Uuid, OnlyTheCanonicalFormOfAVersionFourIdIsVersionFourText) {
    EXPECT_TRUE(is_uuid_v4_text(new_uuid_v4()));
    EXPECT_TRUE(is_uuid_v4_text("67e55044-10b1-426f-9247-bb680e5fe0c8"));
    EXPECT_TRUE(is_uuid_v4_text("67e55044-10b1-426f-c247-bb680e5fe0c8")); // any variant
    // Several of these are forms that parse_uuid accepts; here a text has to be canonical already.
    // The one with 126f in its third group is well formed but version 1.
    for (const char* text :
         {"", "67e55044-10b1-126f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
          "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
          "67e5504-410b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8x"})
        EXPECT_FALSE(is_uuid_v4_text(text)) << text;
}

TEST(ByteArray, MatchesTheJsonWriterAndParsesBack) {
    std::mt19937 random(7);
    for (std::size_t size : {0u, 1u, 2u, 255u, 4096u}) {
        Bytes bytes(size);
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(random());
        // At this size the noise gives way to 0 to 254 in order, so numbers of one, two and three
        // digits are certain to occur.
        if (size == 255)
            for (std::size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<std::uint8_t>(i);
        // The text starts with a character of its own to show that the list is appended after it;
        // substr(1) then takes the list alone.
        std::string text = "x";
        append_json_byte_array(text, bytes);
        EXPECT_EQ(text.substr(1), nlohmann::json(bytes).dump());
        EXPECT_EQ(parse_json_byte_array(text.substr(1)).value(), bytes);
    }
    EXPECT_EQ(parse_json_byte_array(" [ 1 , 2 ] ").value(), (Bytes{1, 2}));
    for (const char* bad : {"", "[", "[256]", "[1,]", "[-1]", "[1.5]", "[1] x", "{}"})
        EXPECT_FALSE(parse_json_byte_array(bad).has_value()) << bad;
}

// A text in pieces is the text of its pieces joined, however it is cut: a byte list longer than
// one piece of text is written in several that join into one list, and a writer that refuses
// ends the writing.
TEST(JsonPieces, WriteTheSameTextAsJoinedAndStopWhenRefused) {
    std::mt19937 random(3);
    // The sizes step over 16,384 one byte at a time. 100,000 bytes need more than 200,000
    // characters, as each takes at least a digit and a separator, so that list cannot keep to the
    // 64 KiB limit below in one call.
    for (std::size_t size : {0u, 1u, 16'383u, 16'384u, 16'385u, 100'000u}) {
        SCOPED_TRACE(size);
        Bytes bytes(size);
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(random());
        JsonPieces pieces;
        pieces.emplace_back(std::string("{\"bytes\":"));
        pieces.emplace_back(bytes);
        pieces.emplace_back(std::string(",\"n\":1}"));
        std::string written;
        std::size_t largest = 0;
        EXPECT_TRUE(write_json_pieces(pieces, [&](std::string_view text) {
            written.append(text);
            largest = std::max(largest, text.size());
            return true;
        }));
        EXPECT_EQ(written, join_json_pieces(pieces));
        EXPECT_EQ(nlohmann::json::parse(written), (nlohmann::json{{"bytes", bytes}, {"n", 1}}));
        EXPECT_LE(largest, std::size_t(64) << 10);
        // The size counts a byte list by its bytes, not by its digits and commas: with 9
        // characters before it and 7 after it, a list of one byte gives 17, though that list alone
        // takes at least three characters when written.
        EXPECT_EQ(json_pieces_size(pieces), size + 9 + 7);
        std::size_t calls = 0;
        // The first call returns true and the second false. Three pieces leave more to write at
        // that point, so a count of exactly 2 shows that nothing is passed on after a refusal.
        EXPECT_FALSE(write_json_pieces(pieces, [&](std::string_view) { return ++calls < 2; }));
        EXPECT_EQ(calls, 2u);
    }
}

// A text that stands for its JSON string is written a bounded piece at a time, and the whole is
// the JSON library's string of it: escapes, and invalid UTF-8 replaced, wherever a piece ends.
TEST(JsonPieces, AStringIsTheLibrarysStringOfTheTextInBoundedPieces) {
    std::mt19937 random(86);
    // Plain and escaped characters, whole UTF-8 sequences, stray bytes, sequences cut short and an
    // encoded surrogate. Joined at random they change each other: \xC3 before \x80 is a valid
    // character, \xC3 before "a" is not, so the end of a piece cannot be judged without what
    // follows.
    const std::vector<std::string> parts = {"a",
                                            "\"",
                                            "\\",
                                            "\n",
                                            std::string(1, '\0'),
                                            "\x1f",
                                            "\xC3\xA9",
                                            "\xE2\x82\xAC",
                                            "\xF0\x9F\x98\x80",
                                            "\xff",
                                            "\x80",
                                            "\xC3",
                                            "\xE2\x82",
                                            "\xF0\x9F",
                                            "\xED\xA0\x80"};
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::string text;
        std::size_t size = std::uniform_int_distribution<std::size_t>(0, 70'000)(random);
        while (text.size() < size)
            text += parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(random)];
        // Without the replace handler the library throws on invalid UTF-8 instead of writing the
        // replacement character.
        std::string expected =
            nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        JsonPieces pieces;
        pieces.emplace_back(std::string("{\"t\":"));
        pieces.emplace_back(JsonStringOf{text});
        pieces.emplace_back(std::string("}"));
        std::string written;
        std::size_t largest = 0;
        EXPECT_TRUE(write_json_pieces(pieces, [&](std::string_view piece) {
            written.append(piece);
            largest = std::max(largest, piece.size());
            return true;
        }));
        EXPECT_EQ(written, "{\"t\":" + expected + "}");
        EXPECT_EQ(join_json_pieces(pieces), written);
        EXPECT_LE(largest, std::size_t(6 * 16 + 1) << 10);
        EXPECT_EQ(json_pieces_size(pieces), text.size() + 6);
    }
}

// Byte lists in the stored form, at every depth (the kept tables and the deeper ones made for
// the call): the JSON library's pretty text of the same value.
TEST(PrettyByteList, IsTheJsonWritersPrettyFormAtEveryDepth) {
    std::mt19937 random(11);
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<std::uint8_t>(i);
    Bytes noise(5000);
    for (auto& byte : noise)
        byte = static_cast<std::uint8_t>(random());
    for (const Bytes& bytes : {Bytes{}, Bytes{0}, Bytes{0, 9, 10, 99, 100, 255}, all, noise}) {
        for (std::size_t depth : {0u, 1u, 2u, 4u, 5u, 6u, 13u, 14u, 18u, 19u, 30u, 31u, 45u}) {
            SCOPED_TRACE(::testing::Message() << bytes.size() << " bytes at depth " << depth);
            PrettyJsonWriter writer;
            nlohmann::ordered_json expected = bytes;
            for (std::size_t level = 0; level < depth; ++level) {
                writer.begin_array();
                // array() with a list of one wraps the value in a new array; plain braces around a
                // single JSON value may copy it instead. At depth 1 the list {0} becomes a 0
                // indented by four spaces, two for each open bracket.
                expected = nlohmann::ordered_json::array({expected});
            }
            writer.byte_list(bytes);
            for (std::size_t level = 0; level < depth; ++level)
                writer.end_array();
            EXPECT_EQ(writer.depth(), 0u);
            EXPECT_EQ(writer.take().value(), expected.dump(2));
        }
    }
}

// A record written through a sink in pieces is the same text as one kept whole, whatever the
// piece size (byte lists split into slices at any point included), and no piece handed on
// holds more than two pieces of text.
TEST(PrettyJsonWriterPieces, HandsOnTheSameTextInBoundedPieces) {
    std::mt19937 random(5);
    Bytes noise(70000);
    for (auto& byte : noise)
        byte = static_cast<std::uint8_t>(random());
    auto write = [&](PrettyJsonWriter& out) {
        out.begin_object();
        out.key("name");
        out.string("caf\xc3\xa9 \"q\"");
        out.key("lists");
        out.begin_object();
        for (const Bytes& bytes : {Bytes{}, Bytes{7}, Bytes{0, 255, 10}, noise}) {
            out.key(std::to_string(bytes.size()));
            out.byte_list(bytes);
        }
        out.end_object();
        out.key("empty");
        out.begin_array();
        out.end_array();
        out.key("n");
        out.number(42);
        out.end_object();
    };
    PrettyJsonWriter whole;
    write(whole);
    auto expected = whole.take().value();
    std::string joined;
    std::size_t largest = 0;
    PrettyJsonWriter out([&](std::string_view text) -> Status {
        joined.append(text);
        largest = std::max(largest, text.size());
        return {};
    });
    write(out);
    ASSERT_TRUE(out.finish());
    EXPECT_EQ(joined, expected);
    EXPECT_LE(largest, 2 * TextPieces::k_piece + 4096);
    // At depth 0 a number takes at most seven characters: a line break, two spaces, up to three
    // digits and a comma. A piece of 64 thus holds only about nine, and the list is cut in a great
    // many places.
    for (std::size_t piece : {std::size_t(64), std::size_t(100), std::size_t(4096),
                              std::size_t(65536), std::size_t(1) << 20}) {
        SCOPED_TRACE(piece);
        std::string sliced;
        TextPieces pieces(
            [&](std::string_view text) -> Status {
                sliced.append(text);
                return {};
            },
            piece);
        // Two lists of different depths go through one TextPieces, so the second starts behind
        // whatever the first left. The semicolon is put straight into text(), so
        // pass_on_when_full() is called by hand after it.
        for (std::size_t depth : {0u, 3u}) {
            pieces.byte_list(noise, depth);
            pieces.text() += ";";
            pieces.pass_on_when_full();
        }
        ASSERT_TRUE(pieces.finish());
        std::string made;
        append_pretty_byte_list(made, noise, 0);
        made += ";";
        append_pretty_byte_list(made, noise, 3);
        made += ";";
        EXPECT_EQ(sliced, made);
    }
}

// The sink's first failure ends the handing on and is what finish returns; so is a string that
// is not UTF-8.
TEST(PrettyJsonWriterPieces, ReturnsTheFirstFailure) {
    int calls = 0;
    // The sink fails on every call, with another message after the first, so the error that
    // finish() returns tells which failure was kept.
    PrettyJsonWriter out([&](std::string_view) -> Status {
        ++calls;
        return failure(calls == 1 ? "disk full" : "later");
    });
    out.begin_array();
    // At depth 1 each number takes a line break, four spaces, a digit and a comma, about 700,000
    // characters in all.
    out.byte_list(Bytes(100000, 1));
    out.end_array();
    EXPECT_EQ(out.finish().error(), "disk full");
    // The sink is left alone after its failure, by the rest of the list, by end_array() and by
    // finish().
    EXPECT_EQ(calls, 1);

    PrettyJsonWriter bad([](std::string_view) -> Status { return {}; });
    bad.string("\xff");
    EXPECT_FALSE(bad.finish());
}

// The reader of byte lists: the stored form and any other spacing read alike; what is not a
// list of plain integers 0 to 255 fails as a number of another kind would, naming the place.
TEST(JsonCursorByteList, ReadsEveryFormAndRefusesTheRest) {
    // The message is looked for inside the error, so a case may give just a part of it; for a list
    // that is read it is not used.
    struct Case {
        std::string text;
        std::optional<Bytes> bytes; // none: refused
        std::string message;
    };
    // The column is that of the last character accepted: in [1,] the comma at 3, not the bracket
    // at 4. In [01] the 0 is a complete number at column 2, because JSON allows no leading zeros,
    // and the 1 stands where a comma or bracket was expected.
    const Case cases[] = {
        {"[]", Bytes{}, ""},
        {"[ \n ]", Bytes{}, ""},
        {"[\n  0,\n  9,\n  10,\n  99,\n  100,\n  255\n]", Bytes{0, 9, 10, 99, 100, 255}, ""},
        {"[1,2]", Bytes{1, 2}, ""},
        {" [ 1 ,\t2\r\n, 0 ] ", Bytes{1, 2, 0}, ""},
        {"[256]", std::nullopt, "invalid value: integer `256`, expected u8 at line 1 column 4"},
        {"[1,2,1000]", std::nullopt, "invalid value: integer `1000`, expected u8"},
        {"[01]", std::nullopt, "expected `,` or `]` at line 1 column 2"},
        {"[1.0]", std::nullopt, "invalid type: floating point `1.0`, expected u8"},
        {"[1e2]", std::nullopt, "invalid type: floating point `1e2`"},
        {"[-1]", std::nullopt, "invalid value: integer `-1`, expected u8"},
        {"[1,]", std::nullopt, "expected value at line 1 column 3"},
        {"[,1]", std::nullopt, "expected value at line 1 column 1"},
        {"[1 2]", std::nullopt, "expected `,` or `]`"},
        {"[1,\"a\"]", std::nullopt, "invalid type: string \"a\", expected u8"},
        {"[1,2", std::nullopt, "EOF while parsing a list"},
        {"{}", std::nullopt, "invalid type: map, expected bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonCursor in(c.text);
        auto bytes = in.byte_list("bytes");
        if (!c.bytes) {
            ASSERT_FALSE(bytes);
            EXPECT_NE(bytes.error().find(c.message), std::string::npos) << bytes.error();
            continue;
        }
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, *c.bytes);
        EXPECT_TRUE(in.finish());
    }
    // Lists side by side: each read ends at its own bracket, and the reading goes on after it.
    JsonCursor in("[[7,8],[],[\n 9\n], 3]");
    // The cursor has to be led into the outer array first, and next_element() comes before each
    // value: it moves past the comma and answers whether a value follows.
    ASSERT_TRUE(in.begin_array("lists"));
    for (const Bytes& expected : {Bytes{7, 8}, Bytes{}, Bytes{9}}) {
        ASSERT_TRUE(in.next_element().value());
        EXPECT_EQ(in.byte_list("bytes").value(), expected);
    }
    ASSERT_TRUE(in.next_element().value());
    EXPECT_EQ(in.unsigned_value("u8").value(), 3u);
    EXPECT_FALSE(in.next_element().value());
    EXPECT_TRUE(in.finish());
}

TEST(JsonNesting, OutsideJsonDeeperThanTheBoundIsRefusedBeforeParsing) {
    auto nested = [](std::size_t depth, std::string inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    struct Case {
        std::string text;
        bool accepted;
    };
    // The bound itself is allowed: 512 levels pass and 513 do not.
    const Case cases[] = {
        {nested(511, "1"), true},
        {nested(512, "1"), true},
        {nested(513, "1"), false},
        {nested(100000, ""), false},
        {"{\"a\":" + nested(600, "") + "}", false},
        // Brackets inside strings, also after an escaped quote, are text.
        {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
        // Unbalanced closers never make the count wrap.
        {"]]]]" + nested(10, ""), true},
    };
    for (const auto& c : cases) {
        auto value = parse_json(c.text);
        auto ordered = parse_ordered_json(c.text);
        // A text that starts with closers is not JSON, so its depth is not what a parser would
        // refuse it for. Only the depth check is asked, and the accepted field is not read.
        bool closers_first = c.text.starts_with("]");
        if (closers_first) {
            EXPECT_FALSE(json_nesting_exceeds(c.text, k_json_max_nesting));
            continue;
        }
        EXPECT_EQ(value.has_value(), c.accepted) << c.text.substr(0, 40);
        EXPECT_EQ(ordered.has_value(), c.accepted) << c.text.substr(0, 40);
        // For 513 arrays the bracket that goes too deep is at index 512, so the message names
        // column 513.
        if (!c.accepted) {
            // Named with the place just past the bracket that goes too deep.
            std::size_t past = *json_nesting_excess(c.text, k_json_max_nesting) + 1;
            EXPECT_EQ(value.error(),
                      "nesting deeper than 512 levels at line 1 column " + std::to_string(past));
            EXPECT_EQ(ordered.error(), value.error());
        }
    }
}

} // namespace
} // namespace quillora
