/*
 * Checks how a click in a PDF is traced back to a source line, from the smallest parts up. Unit
 * lines, record fields and line splitting are tried on bare strings, then parse_synctex_for_edit
 * on whole SyncTeX texts in memory, and last lookup_synctex_task on real files in a temporary
 * folder. The file tests share one SynctexCache for the whole program, so the order of writes,
 * waits and lookups inside them matters.
 */
#include "core/latex/synctex_cache.hpp"
#include "core/latex/synctex_edit.hpp"
#include "core/latex/synctex_syntax.hpp"
#include "tests/support/gzip_text.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <fstream>
#include <thread>

namespace quillora {
namespace {

using testing::TempDir;

using testing::gzip_text;

// Replaces the whole file. The stream closes on return, so a lookup that follows sees all the
// bytes; binary mode keeps compressed data unchanged.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

// A preamble whose unit makes one SyncTeX unit one PDF point: unit 65536000 * 72.27 / 72 / 1000.
const std::string k_points_preamble = "SyncTeX Version:1\n"
                                      "Input:1:./main.tex\n"
                                      "Input:2:/texmf/article.cls\n"
                                      "Magnification:1000\n"
                                      "Unit:65781.76\n"
                                      "X Offset:0\n"
                                      "Y Offset:0\n"
                                      "Content:\n";

TEST(SynctexSyntax, ScaleOfTheUsualPreambleMakesPdfPoints) {
    synctex::Units units;
    EXPECT_NEAR(units.scale(), 72.0 / 72.27 / 65536.0, 1e-18);
    EXPECT_NEAR(units.scale() * 65536, 0.99626, 1e-5);
    ASSERT_TRUE(units.apply("Magnification:2000"));
    EXPECT_NEAR(units.scale() * 65536, 2 * 0.99626, 1e-5);
    // A unit that cannot be parsed falls back to 1 instead of keeping the 7 set just before. The
    // line still counts as a unit line, so apply answers true; false is for lines with another
    // key, such as Output.
    ASSERT_TRUE(units.apply("Unit:7"));
    ASSERT_TRUE(units.apply("Unit: not a number"));
    EXPECT_EQ(units.unit, 1);
    EXPECT_FALSE(units.apply("Output:pdf"));
}

TEST(SynctexSyntax, RecordFields) {
    struct Case {
        const char* rest;
        bool read;
        std::uint32_t tag, line;
        std::int64_t x, y;
    };
    // A second number after the line and everything after the second colon are accepted and
    // dropped, while a third coordinate refuses the record. 4294967296 is 2^32, one more than a
    // 32-bit line number can hold. Refused rows leave their numbers at zero, which are not
    // compared.
    const Case cases[] = {
        {"1,5:100,200", true, 1, 5, 100, 200},
        {"1,5,9:100,200:3,4,5", true, 1, 5, 100, 200},
        {"+1,+5:+100,-200", true, 1, 5, 100, -200},
        {"1,5:100,200,300", false},
        {"1,5:100", false},
        {"1:100,200", false},
        {"1,5", false},
        {" 1,5:100,200", false},
        {"1,4294967296:1,2", false},
        {"1,-5:1,2", false},
        {"1,5:1.5,2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        auto record = synctex::parse_record(c.rest);
        ASSERT_EQ(record.has_value(), c.read);
        if (!c.read)
            continue;
        EXPECT_EQ(record->tag, c.tag);
        EXPECT_EQ(record->line, c.line);
        EXPECT_EQ(record->x, c.x);
        EXPECT_EQ(record->y, c.y);
    }
}

TEST(SynctexSyntax, LinesAreTrimmedAndEmptyOnesSkipped) {
    std::vector<std::string> lines;
    // The bytes C2 A0 and E3 80 80 are the no-break and the ideographic space, so trimming covers
    // more than ASCII. The literal is split before "c" because a hex escape would otherwise take
    // that letter as another digit. The last line has no newline and must still arrive.
    synctex::for_each_line("a\r\n  b \n\n\t\r\n\xC2\xA0"
                           "c\xE3\x80\x80\nlast",
                           [&](std::string_view line) {
                               lines.emplace_back(line);
                               return true;
                           });
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "last"}));
}

TEST(SynctexEdit, NearestPointOfThePageNamesItsSource) {
    const std::string text = k_points_preamble + "{1\n"
                                                 "x1,10:100,100\n"
                                                 "x1,11:200,100\n"
                                                 "x7,99:150,300\n"
                                                 "}1\n"
                                                 "{2\n"
                                                 "x1,20:100,100\n"
                                                 "g1,21:100,100\n"
                                                 "}2\n"
                                                 "{3\n"
                                                 "}3\n"
                                                 "Postamble:\n";
    struct Case {
        std::uint32_t page;
        double x, y;
        std::optional<std::uint32_t> line;
    };
    const Case cases[] = {
        {1, 90, 95, 10},       {1, 190, 100, 11},
        {1, 150, 100, 10},     // equal distance: the earlier record wins
        {1, 150, 290, {}},     // nearest has an undeclared input: nothing, no second choice
        {2, 100, 100, 20},     // two records at one place: the earlier
        {3, 0, 0, {}},         // a page without records
        {4, 0, 0, {}},         // a page that does not exist
        {1, NAN, NAN, 10},     // nothing is nearer than the first record
        {1, 1e300, 1e300, 10}, // distances overflow to infinity: the first record stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.page << ":" << c.x << ":" << c.y);
        auto result = parse_synctex_for_edit(text, c.page, c.x, c.y);
        ASSERT_EQ(result.has_value(), c.line.has_value());
        if (!result)
            continue;
        EXPECT_EQ(result->file, "./main.tex");
        EXPECT_EQ(result->line, *c.line);
        EXPECT_EQ(result->column, 0u);
    }
}

TEST(SynctexEdit, InputsDeclaredBetweenPagesAreResolved) {
    // TeX declares an \include'd chapter when it opens it, after the first page.
    const std::string text = k_points_preamble + "{1\nx1,3:10,10\n}1\n"
                                                 "Input:3:./chapters/one.tex\n"
                                                 "{2\nx3,7:10,10\n}2\n"
                                                 "Postamble:\n"
                                                 "Input:4:/late.tex\n";
    auto result = parse_synctex_for_edit(text, 2, 10, 10);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->file, "./chapters/one.tex");
    EXPECT_EQ(result->line, 7u);
}

TEST(SynctexEdit, RecordsOutsideContentOrAfterThePostambleDoNotCount) {
    const std::string text = "Input:1:a.tex\n{1\nx1,1:0,0\n}1\nUnit:65781.76\nContent:\n"
                             "{1\nx1,2:50,50\n}1\nPostamble:\n{1\nx1,3:0,0\n}1\n";
    auto result = parse_synctex_for_edit(text, 1, 0, 0);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->line, 2u);
}

TEST(SynctexEdit, PreambleUnitsScaleAndShiftPositions) {
    // Default units: 65536 SyncTeX units are 72/72.27 PDF points.
    const std::string text = "Input:1:a.tex\nContent:\n{1\nx1,1:65536,0\nx1,2:0,0\n}1\n";
    EXPECT_EQ(parse_synctex_for_edit(text, 1, 0.99626, 0)->line, 1u);
    EXPECT_EQ(parse_synctex_for_edit(text, 1, 0.49, 0)->line, 2u);
    const std::string doubled = "Input:1:a.tex\nMagnification:2000\nX "
                                "Offset:65536\nContent:\n{1\nx1,1:0,0\nx1,2:65536,0\n}1\n";
    EXPECT_EQ(parse_synctex_for_edit(doubled, 1, 2 * 0.99626, 0)->line, 1u);
    EXPECT_EQ(parse_synctex_for_edit(doubled, 1, 4 * 0.99626, 0)->line, 2u);
}

class SynctexLookupFiles : public ::testing::Test {
  protected:
    // The cache outlives a single test, so it is emptied before each one to keep earlier answers
    // out.
    void SetUp() override { synctex::SynctexCache::shared().clear(); }
    std::filesystem::path gz() const { return m_dir / "main.synctex.gz"; }
    std::filesystem::path plain() const { return m_dir / "main.synctex"; }
    Result<SynctexResult> lookup(std::uint32_t page = 1) {
        return lookup_synctex_task(gz(), plain(), page, 10, 10);
    }
    TempDir m_dir;
};

// 655360 is 10 * 65536, about 9.96 points in the default units, close to the fixture's click at
// 10,10. As the sole record of page 1 it answers any click there.
const std::string k_small = "Input:1:./main.tex\nContent:\n{1\nx1,4:655360,655360\n}1\n";

TEST_F(SynctexLookupFiles, CompressedFileWinsOverPlainOne) {
    write_bytes(gz(), gzip_text(k_small));
    write_bytes(plain(), "Input:1:./other.tex\nContent:\n{1\nx1,9:0,0\n}1\n");
    auto result = lookup();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->file, "./main.tex");
    EXPECT_EQ(result->line, 4u);
    // The cache is not cleared here: with the compressed file gone, the plain one has to answer
    // even though the first was just read.
    std::filesystem::remove(gz());
    EXPECT_EQ(lookup()->file, "./other.tex");
}

// The steps build on each other: every write replaces what the step before left at that path, and
// the plain file is not created until the compressed one is gone.
TEST_F(SynctexLookupFiles, Failures) {
    EXPECT_EQ(lookup().error(), "No synctex data found. Recompile with synctex enabled.");

    write_bytes(gz(), "this is not gzip");
    EXPECT_EQ(lookup().error(), "Failed to decompress synctex: incorrect header check");

    std::string compressed = gzip_text(k_small);
    // Half the stream keeps a good gzip header, so the error is the early end and not the header.
    write_bytes(gz(), compressed.substr(0, compressed.size() / 2));
    EXPECT_EQ(lookup().error(), "Failed to decompress synctex: unexpected end of file");

    write_bytes(gz(), "");
    EXPECT_EQ(lookup().error(), "Failed to decompress synctex: unexpected end of file");

    // FF cannot occur in UTF-8. The data inflates well, yet the error keeps the decompression
    // prefix because the text is checked as part of that step.
    write_bytes(gz(), gzip_text("Input:1:\xFF.tex\nContent:\n"));
    EXPECT_EQ(lookup().error(), "Failed to decompress synctex: stream did not contain valid UTF-8");

    std::filesystem::remove(gz());
    // A directory at the path exists but cannot be read as a file, which gives a read error
    // instead of "No synctex data found".
    std::filesystem::create_directory(gz());
    EXPECT_EQ(lookup().error(), "Failed to read synctex.gz: Is a directory (os error 21)");
    std::filesystem::remove(gz());

    // C3 opens a two-byte character and "(" cannot continue it.
    write_bytes(plain(), "Input:1:\xC3(.tex\n");
    EXPECT_EQ(lookup().error(), "Failed to read synctex: stream did not contain valid UTF-8");

    write_bytes(plain(), "just some text\nnot synctex at all\n");
    EXPECT_EQ(lookup().error(), "Could not resolve source location");

    write_bytes(plain(), k_small);
    EXPECT_EQ(lookup(2).error(), "Could not resolve source location");
}

TEST_F(SynctexLookupFiles, RewrittenFileIsReadAgain) {
    write_bytes(gz(), gzip_text(k_small));
    ASSERT_EQ(lookup()->line, 4u);
    ASSERT_EQ(lookup()->line, 4u); // from memory
    // Same size, new content: the modification time tells the versions apart.
    std::string same_size = k_small;
    // Turns "x1,4" into "x1,5": the offset 3 skips "x1,".
    same_size[same_size.find("x1,4") + 3] = '5';
    // Leaves time for the file clock to move on; two writes within one tick could carry the same
    // modification time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_bytes(gz(), gzip_text(same_size));
    EXPECT_EQ(lookup()->line, 5u);
    // A file that became unreadable is not answered from memory.
    write_bytes(gz(), "broken");
    EXPECT_FALSE(lookup());
}

TEST_F(SynctexLookupFiles, LookupsDuringAPreloadShareItsParse) {
    write_bytes(gz(), gzip_text(k_small));
    std::thread preload([&] {
        synctex::SynctexCache::shared().preload({gz(), synctex::Compression::Gzip});
    });
    std::vector<std::thread> clicks;
    // Each thread writes its own element and the vector does not grow, so no lock is needed. A
    // failed lookup leaves 0 there, which the comparison with 4 catches.
    std::vector<std::uint32_t> lines(8, 0);
    for (std::size_t i = 0; i < lines.size(); ++i)
        clicks.emplace_back([&, i] {
            if (auto result = lookup())
                lines[i] = result->line;
        });
    preload.join();
    for (auto& click : clicks)
        click.join();
    EXPECT_EQ(lines, std::vector<std::uint32_t>(8, 4u));
    // A failed read is not kept: once the file is whole again it is answered.
    write_bytes(gz(), "broken");
    // The preload meets the broken file first, so the lookup after it shows that this failure
    // still reaches the caller.
    synctex::SynctexCache::shared().preload({gz(), synctex::Compression::Gzip});
    EXPECT_FALSE(lookup());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_bytes(gz(), gzip_text(k_small));
    EXPECT_EQ(lookup()->line, 4u);
}

} // namespace
} // namespace quillora
