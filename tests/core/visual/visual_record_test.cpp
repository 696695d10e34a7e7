/*
 * Pins down how visual review records and manifests are read and written, down to the exact error
 * texts. Review records go through two readers, one on parsed JSON values and one on raw text, and
 * the same tables feed both so that they can't drift apart. Manifests are checked for the forms
 * the reader accepts, the positions in its errors, and a round trip through the written file. The
 * expected strings are compared exactly, so a changed word, key order or column makes a test fail.
 */
#include "core/visual/manifest.hpp"
#include "core/visual/visual_record.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

// Reads straight from the text, so it can notice things a parsed document no longer shows, such as
// a key given twice.
Result<std::optional<VisualReview>> from_text(const std::string& text) {
    JsonCursor in(text);
    return read_visual_review(in, RepeatedKeys::Refuse);
}

// The error text without the position a text reader adds.
std::string without_position(const std::string& text) {
    auto at = text.rfind(" at line ");
    return at == std::string::npos ? text : text.substr(0, at);
}

TEST(VisualReviewRecord, ReadsEveryAcceptedFormFromValuesAndText) {
    // The before side is "b" and the after side "a", so a reader that swaps the two is caught.
    VisualReview full{"g", "main.tex", "ready", "b", "a", "e"};
    VisualReview bare{"g", "main.tex", "archived", {}, {}, {}};
    struct Case {
        std::string json;
        std::optional<VisualReview> expected;
    };
    // Object keys may come in any order, unknown keys are skipped whatever they hold, and a
    // missing optional key means the same as null. The array form goes by position and spells out
    // its nulls. A lone null is a successful read of no record, not an error.
    std::vector<Case> cases = {
        {"null", std::nullopt},
        {R"({"generation":"g","main":"main.tex","state":"archived"})", bare},
        {R"({"error":"e","after":"a","before":"b","state":"ready","main":"main.tex",)"
         R"("generation":"g"})",
         full},
        {R"({"generation":"g","main":"main.tex","state":"archived","note":[1,{"x":[]}],)"
         R"("error":null})",
         bare},
        {R"(["g","main.tex","ready","b","a","e"])", full},
        {R"(["g","main.tex","archived",null,null,null])", bare},
    };
    for (const auto& test : cases) {
        auto value = deserialize_visual_review(Json::parse(test.json));
        ASSERT_TRUE(value) << test.json << ": " << value.error();
        EXPECT_EQ(*value, test.expected) << test.json;
        auto text = from_text(test.json);
        ASSERT_TRUE(text) << test.json << ": " << text.error();
        EXPECT_EQ(*text, test.expected) << test.json;
    }
}

TEST(VisualReviewRecord, RefusesBadRecordsWithTheReadersMessages) {
    struct Case {
        std::string json;
        std::string value_error; // from a parsed document: no position
        std::string text_error;  // from text, before the position
    };
    // The two readers differ in one row. For seven elements the value reader knows the full length
    // and reports it, while the text reader stops after the sixth and finds more text where the
    // array should close.
    std::vector<Case> cases = {
        {R"({"generation":"g"})", "missing field `main`", "missing field `main`"},
        {R"({"note":1})", "missing field `generation`", "missing field `generation`"},
        {R"({"generation":5,"main":"m","state":"s"})",
         "invalid type: integer `5`, expected a string",
         "invalid type: integer `5`, expected a string"},
        {R"({"generation":"g","main":"m","state":null})", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {"5", "invalid type: integer `5`, expected struct VisualReview",
         "invalid type: integer `5`, expected struct VisualReview"},
        {R"("x")", R"(invalid type: string "x", expected struct VisualReview)",
         R"(invalid type: string "x", expected struct VisualReview)"},
        {R"(["a","b","c"])", "invalid length 3, expected struct VisualReview with 6 elements",
         "invalid length 3, expected struct VisualReview with 6 elements"},
        {R"(["a","b","c",null,null,null,7])", "invalid length 7, expected fewer elements in array",
         "trailing characters"},
        {R"(["a","b",5])", "invalid type: integer `5`, expected a string",
         "invalid type: integer `5`, expected a string"},
    };
    for (const auto& test : cases) {
        auto value = deserialize_visual_review(Json::parse(test.json));
        ASSERT_FALSE(value) << test.json;
        EXPECT_EQ(value.error(), test.value_error) << test.json;
        auto text = from_text(test.json);
        ASSERT_FALSE(text) << test.json;
        EXPECT_EQ(without_position(text.error()), test.text_error) << test.json;
        EXPECT_NE(text.error().find(" at line 1 column "), std::string::npos) << text.error();
    }
    // These two faults can only be shown on text. Parsing to a Json value would already have
    // merged the repeated key, and would refuse the trailing comma itself.
    auto repeated = from_text(R"({"generation":"g","generation":"h"})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(without_position(repeated.error()), "duplicate field `generation`");
    EXPECT_EQ(without_position(from_text(R"(["a","b","c",null,null,null,])").error()),
              "trailing comma");
}

// Empty optional fields are written as null, not left out. The text writer keeps the order of the
// record, starting with "generation", while the Json value sorts its keys and starts with "after".
TEST(VisualReviewRecord, WritesAllSixKeys) {
    VisualReview bare{"g", "main.tex", "preparing", {}, {}, {}};
    PrettyJsonWriter out;
    write_visual_review(out, bare);
    EXPECT_EQ(*out.take(), "{\n  \"generation\": \"g\",\n  \"main\": \"main.tex\",\n  \"state\": "
                           "\"preparing\",\n  \"before\": null,\n  \"after\": null,\n  "
                           "\"error\": null\n}");
    PrettyJsonWriter none;
    write_visual_review(none, std::nullopt);
    EXPECT_EQ(*none.take(), "null");
    EXPECT_EQ(serialize_visual_review(bare).dump(),
              R"({"after":null,"before":null,"error":null,"generation":"g","main":"main.tex",)"
              R"("state":"preparing"})");
}

TEST(ManifestRecord, ReaderAcceptsItsFormsAndNamesTheFault) {
    // The keys are out of order, "note" is unknown and "a" appears twice among the inputs. There
    // the last value wins and gives "2", whereas a repeated key of the manifest itself is refused
    // further down.
    std::string good = R"({"options":"o","engine":"e","inputs":{"a":"1","a":"2"},"main":"m",)"
                       R"("project":"p","note":[1,{"x":2}]})";
    auto manifest = parse_manifest(good + "\n");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->inputs.at("a"), "2");
    EXPECT_EQ(manifest->project, "p");
    // The array form is positional: project, main, inputs, engine, options. The inputs are given
    // as "b" then "a" and come out sorted.
    auto array = parse_manifest(R"(["p","m",{"b":"2","a":"1"},"e","o"])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->inputs.begin()->first, "a");
    struct Case {
        std::string text;
        std::string error;
    };
    // For a value of the wrong type the column is the number of characters in front of it: in
    // {"project":5} eleven come before the 5. A missing field is noticed only at the closing
    // brace, which is counted, so {"main":"m"} gives 12. If several fields are missing, the first
    // in record order is named. A final line break is fine, but anything else after the record is
    // not.
    std::vector<Case> cases = {
        {good + "\nx", "trailing characters at line 2 column 0"},
        {R"({"project":"p","main":"m","inputs":{},"options":"o"})",
         "missing field `engine` at line 1 column 52"},
        {R"({"main":"m"})", "missing field `project` at line 1 column 12"},
        {R"({"project":"p","project":"q"})", "duplicate field `project` at line 1 column 25"},
        {R"({"project":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        {R"({"inputs":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
        {R"({"inputs":{"a":1}})",
         "invalid type: integer `1`, expected a string at line 1 column 15"},
        {R"(["p","m",{}])", "invalid length 3, expected struct Manifest with 5 elements at line 1 "
                            "column 12"},
        {R"(["p","m",{},"e","o","x"])", "trailing characters at line 1 column 20"},
        {"true", "invalid type: boolean `true`, expected struct Manifest at line 1 column 0"},
    };
    for (const auto& test : cases) {
        auto read = parse_manifest(test.text);
        ASSERT_FALSE(read) << test.text;
        EXPECT_EQ(read.error(), test.error) << test.text;
    }
}

TEST(ManifestRecord, IdentityFormHasNoWhiteSpaceAndMinimalEscapes) {
    // The names are chosen for their bytes: a tab, a two-byte UTF-8 letter, a slash, a control
    // character and 0x7F.
    Manifest manifest{
        "p", "a\tb\xC3\xA9/x.tex", {{"a\tb\xC3\xA9/x.tex", "0"}, {"\x01\x7f", "1"}}, "pdflatex"};
    auto identity = manifest_identity_text(manifest);
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, "{\"project\":\"p\",\"main\":\"a\\tb\xC3\xA9/x.tex\",\"inputs\":{"
                         "\"\\u0001\x7f\":\"1\",\"a\\tb\xC3\xA9/x.tex\":\"0\"},\"engine\":"
                         "\"pdflatex\",\"options\":\"" +
                             std::string(k_manifest_options) + "\"}");
    // The file form may be laid out differently, but reading it back must give the same inputs,
    // including the names with control characters.
    auto file = manifest_file_text(manifest);
    ASSERT_TRUE(file);
    auto back = parse_manifest(*file);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->inputs, manifest.inputs);
    Manifest empty{"p", "m", {}, "pdflatex"};
    // An empty map stays on one line as {} and is not spread over two.
    EXPECT_NE(manifest_file_text(empty)->find("\"inputs\": {},"), std::string::npos);
}

} // namespace
} // namespace quillora
