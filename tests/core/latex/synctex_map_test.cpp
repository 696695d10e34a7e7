/*
 * Checks the path from SyncTeX text to source boxes and on to the one box shown for a source line.
 * The map tests feed hand-written records, mostly behind a shared preamble, and compare the
 * resulting boxes as short strings. The box tests work on values in memory: filtering by file and
 * line range, and the JSON form in both directions. The view tests first check the choice among
 * boxes, then lay out a project with a build folder, hash the PDF bytes into a revision and ask
 * for a box with it. There a lookup has three outcomes: an error, success without a box, or a box.
 */
#include "core/latex/source_box.hpp"
#include "core/latex/synctex_map.hpp"
#include "core/latex/synctex_view.hpp"
#include "platform/hash.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/unprivileged_thread.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace quillora {
namespace {

using testing::TempDir;
using testing::write_text;

// The project folder opened, as a command's entry opens it.
Folder open_map_root(const std::filesystem::path& root) {
    auto folder = Folder::open(root, Links::NoFollow);
    // This helper returns a value, so gtest's fatal assertions cannot be used in it; a folder that
    // does not open ends the whole test program.
    if (!folder)
        std::abort();
    return std::move(*folder);
}

// One SyncTeX unit is one PDF point with this unit.
const std::string k_map_points = "Unit:65781.76\n";

// Holds a temporary project whose base folder is "build". The file outside.tex exists beside that
// folder, so dropping its boxes shows the check on location, not the check for a missing file.
class SynctexMap : public ::testing::Test {
  protected:
    void SetUp() override {
        write_text(m_dir / "build/main.tex", "x");
        write_text(m_dir / "build/chapters/one.tex", "x");
        write_text(m_dir / "outside.tex", "x");
    }
    std::vector<SourceBox> map(const std::string& content) {
        // Tag 1 is an absolute path with a "./" to normalize, tag 2 is relative to the base
        // folder, tags 3 and 4 lie outside it. With the unit of 65781.76, which is 65536 * 72.27 /
        // 72, a raw coordinate of 10 comes out as 10 points, so expected values can be read
        // straight off the records.
        std::string text = "SyncTeX Version:1\n"
                           "Input:1:" +
                           (m_dir / "build/./main.tex").string() +
                           "\n"
                           "Input:2:chapters/one.tex\n"
                           "Input:3:" +
                           (m_dir / "outside.tex").string() +
                           "\n"
                           "Input:4:/usr/share/texlive/article.cls\n" +
                           k_map_points + "Content:\n" + content;
        return map_synctex_lines(text, m_dir / "build");
    }
    TempDir m_dir;
};

// Writes each box as file:line@page[x,y,w,h] and a space, so the expected strings end in a space
// and no boxes give an empty string. The casts cut off fractions; exact scaling is checked
// separately with doubles.
std::string describe(const std::vector<SourceBox>& boxes) {
    std::string out;
    for (const SourceBox& box : boxes)
        out += box.file + ":" + std::to_string(box.line) + "@" + std::to_string(box.page) + "[" +
               std::to_string(int(box.x)) + "," + std::to_string(int(box.y)) + "," +
               std::to_string(int(box.w)) + "," + std::to_string(int(box.h)) + "] ";
    return out;
}

TEST_F(SynctexMap, BoxesAndThePointsInsideThem) {
    struct Case {
        const char* name;
        std::string content;
        std::string boxes;
    };
    // A box record gives a baseline, not a top: "(1,5:10,100:300,8,2" has y 100, height 8 and
    // depth 2, so its top is 100 - 8 = 92 and its full height 8 + 2 = 10. A point record keeps its
    // own file and line but takes the rectangle of the innermost enclosing box; its own
    // coordinates do not show in the result.
    const Case cases[] = {
        {"box and its points",
         "{1\n(1,5:10,100:300,8,2\nx1,6:20,100\ng1,6:30,100\nk1,7:40,100:5\n$2,3:50,100\n)\n}1\n",
         "main.tex:5@1[10,92,300,10] main.tex:6@1[10,92,300,10] main.tex:7@1[10,92,300,10] "
         "chapters/one.tex:3@1[10,92,300,10] "},
        {"empty hbox is a box but encloses nothing",
         "{2\n(1,5:10,100:300,8,2\nh1,9:0,50:20,5,5\nx1,6:20,100\n)\n}2\n",
         "main.tex:5@2[10,92,300,10] main.tex:9@2[0,45,20,10] main.tex:6@2[10,92,300,10] "},
        {"zero width or height drops the box and its points",
         "{1\n(1,5:10,100:0,8,2\nx1,6:20,100\n)\n(1,8:10,200:30,0,0\nx1,9:0,0\n)\n}1\n", ""},
        {"after an inner box closes the outer one encloses again",
         "{1\n(1,1:0,100:500,10,0\n(1,2:0,100:50,5,0\nx1,3:0,0\n)\nx1,4:0,0\n)\n}1\n",
         "main.tex:1@1[0,90,500,10] main.tex:2@1[0,95,50,5] main.tex:3@1[0,95,50,5] "
         "main.tex:4@1[0,90,500,10] "},
        {"repeated point rectangles are kept once, boxes always",
         "{1\n(1,5:10,100:300,8,2\nx1,6:20,100\ng1,6:30,100\n)\n(1,5:10,100:300,8,2\n)\n}1\n",
         "main.tex:5@1[10,92,300,10] main.tex:6@1[10,92,300,10] main.tex:5@1[10,92,300,10] "},
        {"inputs outside the base folder enclose nothing",
         "{1\n(3,5:10,100:300,8,2\nx1,6:20,100\n)\n(4,1:0,0:9,9,0\nx1,7:0,0\n)\n}1\n", ""},
        {"nothing outside pages; a box closes even there",
         "(1,5:10,100:300,8,2\nx1,6:0,0\n{1\n(1,7:0,100:9,9,0\n}1\n)\nx1,8:0,0\n{1\nx1,9:0,0\n}1\n"
         "Postamble:\nx1,10:0,0\n",
         "main.tex:7@1[0,91,9,9] "},
        {"malformed lines are skipped",
         "{1\n(1,5:10,100:300,8\nx1,6:20,100\n)\n(1,5:10,100:300,8,2,1\n)\n(1:10,100:3,8,2\n)\n"
         "(1,5:10,100:300,x,8,2\nx1,6:0,0\n)\n}1\n",
         "main.tex:5@1[10,92,300,10] main.tex:6@1[10,92,300,10] "},
        {"unknown tags give nothing", "{1\n(9,5:10,100:300,8,2\nx1,6:20,100\n)\n}1\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(map(c.content)), c.boxes);
    }
}

TEST_F(SynctexMap, UnitsApplyWhereverTheyStand) {
    // The magnification stands between two pages and scales only what follows it: x 10 stays 10 on
    // page 1 and becomes 20 on page 2. It is still in force on page 3, after the unit changes.
    auto boxes =
        map("{1\n(1,1:10,20:30,4,2\n)\n}1\nMagnification:2000\n{2\n(1,2:10,20:30,4,2\n)\n}2\n"
            "Unit:abc\n{3\n(1,3:65536,0:65536,65536,0\n)\n}3\n");
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_DOUBLE_EQ(boxes[1].x, 2 * boxes[0].x);
    EXPECT_DOUBLE_EQ(boxes[1].w, 2 * boxes[0].w);
    // "Unit:abc" resets the unit to 1: 65536 units at magnification 2000 are 2 * 72/72.27.
    EXPECT_NEAR(boxes[2].x, 2 * 72 / 72.27, 1e-9);
}

TEST_F(SynctexMap, InputsResolveAgainstTheBaseFolderAndFollowLinks) {
    std::filesystem::create_directory_symlink(m_dir / "build/chapters", m_dir / "build/linked");
    // Tag 2 names a missing file and tag 3 an existing one outside the base folder. The last two
    // declarations lack a tag or a name, and must not disturb the valid ones.
    std::string text =
        "Input:1:linked/one.tex\nInput:2:missing.tex\nInput:3:../outside.tex\n"
        "Input::x.tex\nInput:4\n" +
        k_map_points +
        "Content:\n{1\n(1,1:0,0:9,9,0\n)\n(2,1:0,0:9,9,0\n)\n(3,1:0,0:9,9,0\n)\n}1\n";
    auto boxes = map_synctex_lines(text, m_dir / "build");
    ASSERT_EQ(boxes.size(), 1u);
    // The box is named by the link's target, not by the "linked" path that the input declared.
    EXPECT_EQ(boxes[0].file, "chapters/one.tex");
    // Against a folder that does not exist nothing resolves.
    EXPECT_TRUE(map_synctex_lines(text, m_dir / "nowhere").empty());
}

TEST_F(SynctexMap, LaterDeclarationOfATagReplacesOnlyWhenItResolves) {
    // Declarations may also stand between pages, and each box uses the one in force where it is
    // read. The missing deleted.tex leaves main.tex under tag 1 for page 2; chapters/one.tex
    // exists and takes over from page 3.
    std::string text = "Input:1:main.tex\n" + k_map_points +
                       "Content:\n{1\n(1,1:0,0:9,9,0\n)\n}1\n"
                       "Input:1:deleted.tex\n{2\n(1,2:0,0:9,9,0\n)\n}2\n"
                       "Input:1:chapters/one.tex\n{3\n(1,3:0,0:9,9,0\n)\n}3\n";
    auto boxes = map_synctex_lines(text, m_dir / "build");
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].file, "main.tex");
    EXPECT_EQ(boxes[1].file, "main.tex");
    EXPECT_EQ(boxes[2].file, "chapters/one.tex");
}

TEST(SourceBoxes, SelectKeepsOneFileAndRangeInOrder) {
    // The fourth value, x, serves as an identifier for the picked boxes. The seventh box repeats
    // the first, x included, to show that selection does not remove duplicates.
    std::vector<SourceBox> boxes = {
        {"a.tex", 5, 1, 1}, {"a.tex", 4, 1, 2}, {"A.tex", 5, 1, 3}, {"a.tex", 5, 2, 4},
        {"b.tex", 5, 1, 5}, {"a.tex", 6, 1, 6}, {"a.tex", 5, 1, 1}, {"dir\\a.tex", 5, 1, 8},
    };
    auto xs = [](const std::vector<SourceBox>& picked) {
        std::vector<double> out;
        for (const SourceBox& box : picked)
            out.push_back(box.x);
        return out;
    };
    EXPECT_EQ(xs(select_source_boxes(boxes, "a.tex", 5, 5)), (std::vector<double>{1, 4, 1}));
    EXPECT_EQ(xs(select_source_boxes(boxes, "a.tex", 4, 6)), (std::vector<double>{1, 2, 4, 6, 1}));
    EXPECT_TRUE(select_source_boxes(boxes, "a.tex", 5, 4).empty());
    // Names are compared exactly: a backslash does not match a slash, just as "A.tex" above is not
    // "a.tex".
    EXPECT_TRUE(select_source_boxes(boxes, "dir/a.tex", 0, 100).empty());
    EXPECT_TRUE(select_source_boxes({}, "a.tex", 0, 100).empty());
}

TEST(SourceBoxes, JsonFormAndReadingBack) {
    SourceBox box{"ch/a.tex", 3, 2, 1.5, 2.25, 10, 4};
    // Comparing the dumped text, not the values, also fixes the key order and the form of whole
    // coordinates, such as 10.0.
    EXPECT_EQ(to_json(box).dump(),
              R"({"file":"ch/a.tex","line":3,"page":2,"x":1.5,"y":2.25,"w":10.0,"h":4.0})");

    // Two forms are read: an object, with keys in a different order and an unknown key ignored,
    // and an array of the seven values by position.
    auto list = nlohmann::json::parse(
        R"([{"h":4,"w":10,"y":2.25,"x":1.5,"page":2,"line":3,"file":"ch/a.tex","extra":1},
            ["ch/a.tex",3,2,1.5,2.25,10,4]])");
    auto read = source_boxes_from_json(list);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 2u);
    for (const SourceBox& item : *read)
        EXPECT_EQ(to_json(item), to_json(box));

    // In order: a missing height, a negative line, a fractional line, a file that is not a string,
    // an array one value short, and an object where the list should be.
    const char* unreadable[] = {
        R"([{"file":"a","line":1,"page":1,"x":0,"y":0,"w":0}])",
        R"([{"file":"a","line":-1,"page":1,"x":0,"y":0,"w":0,"h":0}])",
        R"([{"file":"a","line":1.5,"page":1,"x":0,"y":0,"w":0,"h":0}])",
        R"([{"file":1,"line":1,"page":1,"x":0,"y":0,"w":0,"h":0}])",
        R"([["a",1,1,0,0,0]])",
        R"({"file":"a"})",
    };
    for (const char* text : unreadable) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(source_boxes_from_json(nlohmann::json::parse(text)));
    }
}

} // namespace
} // namespace quillora

namespace quillora {
namespace {

TEST(SynctexView, ChoosesNearestLineThenLowestPageThenTopmost) {
    auto pick = [](std::vector<SourceBox> boxes, std::uint32_t line) {
        auto box = choose_source_box(boxes, "a.tex", line);
        return box ? std::to_string(box->line) + "@" + std::to_string(box->page) + "y" +
                         std::to_string(int(box->y))
                   : std::string("none");
    };
    EXPECT_EQ(pick({{"a.tex", 12, 1, 0, 5}, {"a.tex", 11, 1, 0, 5}, {"a.tex", 10, 3, 0, 9}}, 10),
              "10@3y9");
    EXPECT_EQ(pick({{"a.tex", 12, 1, 0, 1},
                    {"a.tex", 11, 2, 0, 1},
                    {"a.tex", 11, 1, 0, 7},
                    {"a.tex", 11, 1, 0, 3}},
                   10),
              "11@1y3");
    EXPECT_EQ(pick({{"a.tex", 13, 1}, {"a.tex", 9, 1}, {"b.tex", 10, 1}}, 10), "none");
    // At the top of the 32-bit range, a limit computed as line + 2 would wrap to 0 and lose this
    // box.
    EXPECT_EQ(pick({{"a.tex", 4294967295u, 1}}, 4294967294u), "4294967295@1y0");
}

TEST(SynctexView, UnreadableSynctexFileGivesTheDecodersTextAlone) {
    TempDir project;
    write_text(project / "main.tex", "\\documentclass{article}\n");
    write_text(project / ".orvel/build/main.pdf", "%PDF-1.5 built");
    write_text(project / ".orvel/build/main.synctex.gz", "not gzip at all");
    // The revision matches the PDF on disk, so a mismatch there cannot be what decides the result.
    std::string revision = sha1_hex(std::string_view("%PDF-1.5 built"));
    auto located = locate_synctex(open_map_root(project.path()), project.path().string(),
                                  "main.tex", "main.tex", 1, "\\documentclass{article}", revision);
    ASSERT_FALSE(located);
    // This is zlib's own message, with no path or prefix added.
    EXPECT_EQ(located.error(), "incorrect header check");
    // Without any SyncTeX file the answer is nothing, not a failure.
    std::filesystem::remove(project / ".orvel/build/main.synctex.gz");
    located = locate_synctex(open_map_root(project.path()), project.path().string(), "main.tex",
                             "main.tex", 1, "\\documentclass{article}", revision);
    ASSERT_TRUE(located);
    EXPECT_FALSE(*located);
}

TEST(SynctexView, AnswersOnlyForTheRevisionOfThePdfOnDiskNow) {
    TempDir project;
    // The build folder holds the mirror of the sources that the engine read.
    write_text(project / ".orvel/build/main.tex", "\\documentclass{article}\n");
    write_text(project / ".orvel/build/main.synctex",
               "Input:1:" + (project / ".orvel/build/main.tex").string() + "\n" + k_map_points +
                   "Content:\n{1\n(1,1:10,20:9,9,0\n)\n}1\n");
    auto locate = [&](const std::string& pdf_text) {
        return locate_synctex(open_map_root(project.path()), project.path().string(), "main.tex",
                              "main.tex", 1, "\\documentclass{article}",
                              sha1_hex(std::string_view(pdf_text)));
    };
    // The PDF is rewritten in place with the same size, and then replaced by another file:
    // each time only the revision of the bytes on disk now is answered.
    for (const char* pdf : {"%PDF-1.5 one", "%PDF-1.5 two", "%PDF-1.5 three"}) {
        SCOPED_TRACE(pdf);
        if (std::string_view(pdf).ends_with("three")) {
            write_text(project / "next.pdf", pdf);
            std::filesystem::rename(project / "next.pdf", project / ".orvel/build/main.pdf");
        } else {
            // The first two texts have the same length, so the size does not reveal the rewrite;
            // the pause lets the modification time move on.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            write_text(project / ".orvel/build/main.pdf", pdf);
        }
        auto current = locate(pdf);
        ASSERT_TRUE(current) << current.error();
        ASSERT_TRUE(*current);
        EXPECT_EQ((*current)->line, 1u);
        // Asks for earlier revisions and for ones not written yet; both succeed without a box.
        for (const char* other : {"%PDF-1.5 one", "%PDF-1.5 two", "%PDF-1.5 three"}) {
            if (std::string_view(other) != pdf) {
                EXPECT_FALSE(*locate(other)) << other;
            }
        }
    }
}

// A source file that cannot be read is no failure: the front end then highlights nothing.
TEST(SynctexView, AnUnreadableSourceFileGivesNothing) {
    TempDir project;
    write_text(project / ".orvel/build/main.tex", "\\documentclass{article}\n");
    write_text(project / ".orvel/build/main.pdf", "%PDF-1.5 built");
    write_text(project / ".orvel/build/main.synctex",
               "Input:1:" + (project / ".orvel/build/main.tex").string() + "\n" + k_map_points +
                   "Content:\n{1\n(1,1:10,20:9,9,0\n)\n}1\n");
    std::string revision = sha1_hex(std::string_view("%PDF-1.5 built"));
    auto locate = [&] {
        return locate_synctex(open_map_root(project.path()), project.path().string(), "main.tex",
                              "main.tex", 1, "\\documentclass{article}", revision);
    };
    // The same lookup must first find a box, so that the empty answer below can only come from the
    // changed permissions.
    auto readable = locate();
    ASSERT_TRUE(readable) << readable.error();
    ASSERT_TRUE(*readable);
    std::filesystem::permissions(project / ".orvel/build/main.tex", std::filesystem::perms::none);
    // Root can read a file whatever its mode bits say, so the lookup runs without capabilities. A
    // fatal assertion inside the lambda leaves only the lambda.
    ASSERT_TRUE(testing::run_without_capabilities([&] {
        auto located = locate();
        ASSERT_TRUE(located) << located.error();
        EXPECT_FALSE(*located);
    }));
}

} // namespace
} // namespace quillora
