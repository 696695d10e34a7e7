// A skill's record is made from the front of its file, read as a stream: the record is the one
// the whole text gives, whatever the lines' lengths and wherever the reads' pieces end, and a
// file that is not UTF-8 anywhere is refused, while only the front is kept.

#include "core/skills/skill_folders.hpp"
#include "core/skills/skill_front.hpp"
#include "platform/fs/file.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace quillora {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so the text is written out
// before the file is opened for reading. Binary mode keeps the line ends as given, and truncation
// leaves nothing of an earlier text.
Result<std::string> front_of(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    auto opened = open_regular_file(file);
    if (!opened)
        return failure(opened.error());
    return read_skill_front(*opened, file.native());
}

// Leaves out `id` and `folder`, which come from the folder name and not from the text.
std::string record_text(const InstalledSkill& skill) {
    return skill.name + "|" + skill.description + "|" + skill.domain;
}

// Takes the record parsed from the whole text as the expected one, so no case needs a written-out
// answer. Bytes that are not UTF-8 must fail the read wherever they stand, even after the title
// and paragraph that settle the record.
void expect_same_record(const fs::path& file, const std::string& text) {
    auto front = front_of(file, text);
    if (!is_valid_utf8(text)) {
        ASSERT_FALSE(front);
        EXPECT_EQ(front.error(), "stream did not contain valid UTF-8");
        return;
    }
    ASSERT_TRUE(front) << front.error();
    EXPECT_EQ(record_text(parse_installed_skill(*front, "chem-tools")),
              record_text(parse_installed_skill(text, "chem-tools")));
    EXPECT_LE(front->size(), text.size() + 1);
}

TEST(SkillFront, GivesTheRecordOfTheWholeText) {
    testing::TempDir dir;
    const std::string piece_end(65533, 'p'); // a piece of the read ends three bytes on
    struct Case {
        std::string name;
        std::string text;
    };
    // With pieces of 65536 bytes, as the note above implies, 65534 letters leave room for two
    // bytes of the four-byte character, and its other two arrive with the next piece.
    std::vector<Case> cases = {
        {"empty", ""},
        {"no title", "just text\nmore\n"},
        {"title and paragraph", "# Title\n\nFirst line\nsecond\n\n## Next\nrest"},
        {"crlf", "# Title \r\n\r\nFirst\r\nsecond\r\n"},
        {"hash line ends the paragraph", "# T\ntext\n#tag\nmore"},
        {"front matter before the title", "---\nname: x\n---\n\n# Real\nDescribed.\n"},
        {"indented hash is text", "# T\n  #x\n"},
        {"no final line end", "# T\n\ntail"},
        {"bare hash title", "# \nx"},
        {"hash alone is no title", "#\n# Later\ny"},
        {"long paragraph line", "# T\n" + std::string(300000, 'w') + "\nnext"},
        {"long blank then text", "# T\n" + std::string(5000, ' ') + "x\n"},
        {"long blank line", "# T\n" + std::string(5000, ' ') + "\nafter"},
        {"many short lines", "# T\n" +
                                 [] {
                                     // Joined by spaces, the 2000 lines make 3999 characters, far
                                     // more than the 200 a description keeps, so the paragraph
                                     // runs on long after the record is settled.
                                     std::string lines;
                                     for (int i = 0; i < 2000; ++i)
                                         lines += "é\n";
                                     return lines;
                                 }()},
        {"long title", "# " + std::string(200000, 't') + "\r\nd"},
        {"character across pieces", piece_end + "\n# T\xC3\xA9\nd"},
        {"four bytes across pieces", std::string(65534, 'p') + "\xF0\x9F\x98\x80\n# T\n"},
        {"invalid at the end", "# T\nd\n" + std::string(100000, 'z') + "\xff"},
        {"unfinished at the end", "# T\nd\n\xE2\x82"},
        {"zeros after the front", "# T\nd\n\n" + std::string(200000, '\0')},
    };
    for (const auto& c : cases) {
        // A failure is reported from inside the helper, so this trace is what tells which case it
        // was.
        SCOPED_TRACE(c.name);
        expect_same_record(dir / "SKILL.md", c.text);
    }
}

TEST(SkillFront, RandomTextsGiveTheRecordOfTheWholeText) {
    testing::TempDir dir;
    // Every part is valid UTF-8 by itself, so a text joined from them is valid too and reaches the
    // comparison of records. The short parts meet at random to form titles, blank lines and both
    // kinds of line end.
    const std::vector<std::string> parts = {"# ",
                                            "#",
                                            " ",
                                            "\t",
                                            "\r",
                                            "\n",
                                            "\n\n",
                                            "word",
                                            "é",
                                            "\xE2\x82\xAC",
                                            std::string(1100, 'l'),
                                            std::string(1100, ' ')};
    // The fixed seed gives the same texts on every run with the same standard library, so the
    // round number is enough to find a failing text again.
    std::mt19937 random(86);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        int count = std::uniform_int_distribution<int>(0, 40)(random);
        for (int i = 0; i < count; ++i)
            text += parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(random)];
        SCOPED_TRACE(round);
        expect_same_record(dir / "SKILL.md", text);
    }
}

} // namespace
} // namespace quillora
