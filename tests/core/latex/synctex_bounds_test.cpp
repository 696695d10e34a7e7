// What a hostile SyncTeX file may cost and answer: boxes whose numbers are not finite, texts
// past the limit, records built to cost more memory than they take up, and many inputs.

#include "core/latex/synctex_cache.hpp"
#include "core/latex/synctex_edit.hpp"
#include "core/latex/synctex_map.hpp"
#include "core/latex/synctex_view.hpp"
#include "platform/hash.hpp"
#include "tests/support/gzip_text.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <fstream>
#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// The project folder opened, as a command's entry opens it.
Folder open_root(const std::filesystem::path& root) {
    auto folder = Folder::open(root, Links::NoFollow);
    if (!folder)
        std::abort();
    return std::move(*folder);
}

// The record bombs compress best at the highest level.
std::string best_gzip(const std::string& text) {
    return testing::gzip_text(text, Z_BEST_COMPRESSION);
}

void write_synctex_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

bool all_finite(const SourceBox& box) {
    return std::isfinite(box.x) && std::isfinite(box.y) && std::isfinite(box.w) &&
           std::isfinite(box.h);
}

// One SyncTeX unit is one PDF point with this unit.
const std::string k_points = "Unit:65781.76\n";

TEST(SynctexBounds, BoxesWhoseNumbersAreNotFiniteAreDropped) {
    TempDir dir;
    write_text(dir / "main.tex", "x");
    struct Case {
        const char* name;
        std::string preamble; // after the unit line
        std::string box;      // the "(" line of line 5, enclosing a point of line 6
        std::size_t boxes;
    };
    const std::string k_big = "9223372036854775807";
    const Case cases[] = {
        {"finite numbers keep the box and its point", "", "(1,5:10,100:300,8,2", 2},
        {"x that is not an integer", "", "(1,5:1e999,100:300,8,2", 0},
        {"x that overflows once scaled", "Magnification:1e300\n", "(1,5:" + k_big + ",100:3,8,2",
         0},
        {"y that overflows once scaled", "Magnification:1e300\n", "(1,5:10," + k_big + ":3,8,2", 0},
        {"top edge overflows", "Y Offset:-1e308\n", "(1,5:10,100:3,1e308,0", 0},
        {"width 1e999", "", "(1,5:10,100:1e999,8,2", 0},
        {"width inf", "", "(1,5:10,100:inf,8,2", 0},
        {"width -inf", "", "(1,5:10,100:-inf,8,2", 0},
        {"width nan", "", "(1,5:10,100:nan,8,2", 0},
        {"height inf", "", "(1,5:10,100:300,inf,2", 0},
        {"height nan", "", "(1,5:10,100:300,nan,2", 0},
        {"depth inf", "", "(1,5:10,100:300,8,inf", 0},
        {"depth nan", "", "(1,5:10,100:300,8,nan", 0},
        {"height inf and depth -inf", "", "(1,5:10,100:300,inf,-inf", 0},
        {"height plus depth overflows", "", "(1,5:10,100:300,1e308,1e308", 0},
        {"magnification 1e308", "Magnification:1e308\n", "(1,5:10,100:30000,8,2", 0},
        {"magnification inf", "Magnification:inf\n", "(1,5:10,100:300,8,2", 0},
        {"magnification nan", "Magnification:nan\n", "(1,5:10,100:300,8,2", 0},
        {"unit 1e308", "Unit:1e308\n", "(1,5:10,100:300,8,2", 0},
        {"unit 1e999", "Unit:1e999\n", "(1,5:10,100:300,8,2", 0},
        {"unit nan", "Unit:nan\n", "(1,5:10,100:300,8,2", 0},
        {"x offset inf", "X Offset:inf\n", "(1,5:10,100:300,8,2", 0},
        {"x offset 1e999", "X Offset:-1e999\n", "(1,5:10,100:300,8,2", 0},
        {"x offset nan", "X Offset:nan\n", "(1,5:10,100:300,8,2", 0},
        {"y offset inf", "Y Offset:inf\n", "(1,5:10,100:300,8,2", 0},
        {"y offset nan", "Y Offset:nan\n", "(1,5:10,100:300,8,2", 0},
        {"y offset that overflows once scaled", "Magnification:2000\nY Offset:1.7e308\n",
         "(1,5:10,100:300,8,2", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* kind : {"(", "h"}) {
            std::string box = c.box;
            box[0] = kind[0];
            std::string text = "Input:1:main.tex\n" + k_points + c.preamble + "Content:\n{1\n" +
                               box + "\nx1,6:20,100\n)\n}1\n";
            auto boxes = map_synctex_lines(text, dir.path());
            // An "h" box encloses nothing: its point is not mapped.
            std::size_t expected = kind[0] == 'h' ? std::min<std::size_t>(c.boxes, 1) : c.boxes;
            EXPECT_EQ(boxes.size(), expected) << kind;
            for (const SourceBox& found : boxes)
                EXPECT_TRUE(all_finite(found)) << kind;
        }
    }
}

// A view of main.tex line 1 in a project whose PDF lies beside main.tex, answered from the
// given SyncTeX text.
class SynctexViewProject : public ::testing::Test {
  protected:
    void SetUp() override {
        synctex::SynctexCache::shared().clear();
        write_text(m_dir / "main.tex", "first line\nsecond line\n");
        write_text(m_dir / "main.pdf", "%PDF-1.5 fake");
    }
    void TearDown() override { synctex::set_resolve_inputs_hook({}); }
    Result<OrderedJson> view(std::uint32_t line, const std::string& source_line) {
        return synctex_view_task(open_root(m_dir.path()), m_dir.path().string(), "main.tex",
                                 "main.tex", line, source_line,
                                 sha1_hex(std::string_view("%PDF-1.5 fake")));
    }
    TempDir m_dir;
};

TEST_F(SynctexViewProject, ViewsAnswerFiniteNumbersOrNull) {
    write_text(m_dir / "main.synctex", "Input:1:main.tex\n" + k_points +
                                           "Content:\n{1\n"
                                           "(1,1:10,100:inf,8,2\n)\n"
                                           "(1,1:10,200:300,8,2\n)\n"
                                           "(1,2:10,100:nan,8,2\n)\n"
                                           "(1,2:10,100:1e999,8,2\n)\n"
                                           "}1\n");
    auto first = view(1, "first line");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->is_object()) << first->dump();
    EXPECT_EQ(first->dump().find("null"), std::string::npos) << first->dump();
    EXPECT_EQ((*first)["line"], 1);
    EXPECT_NEAR((*first)["y"].get<double>(), 192, 0.01);
    EXPECT_NEAR((*first)["w"].get<double>(), 300, 0.01);
    // Line 2 has boxes, none of them finite.
    auto second = view(2, "second line");
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->is_null()) << second->dump();
}

TEST_F(SynctexViewProject, ManyInputsAreResolvedOncePerLoadedFile) {
    // Two hundred thousand declarations of one missing file, in a gzip file of a few kilobytes.
    std::string text;
    for (int i = 0; i < 200'000; ++i)
        text += "Input:2:missing.tex\n";
    text += "Input:1:main.tex\n" + k_points + "Content:\n{1\n(1,1:10,100:300,8,2\n)\n}1\n";
    write_synctex_bytes(m_dir / "main.synctex.gz", best_gzip(text));
    ASSERT_LT(fs::file_size(m_dir / "main.synctex.gz"), 20'000u);
    std::vector<fs::path> resolved;
    synctex::set_resolve_inputs_hook([&](const fs::path& base) { resolved.push_back(base); });
    for (int i = 0; i < 20; ++i) {
        auto box = view(1, "first line");
        ASSERT_TRUE(box) << box.error();
        ASSERT_TRUE(box->is_object()) << box->dump();
    }
    // The PDF lies in the project root: one folder, resolved once for all twenty views.
    EXPECT_EQ(resolved, std::vector<fs::path>{m_dir.path()});
    // A new version of the file is a new loaded map: its inputs are resolved again, once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_synctex_bytes(m_dir / "main.synctex.gz", best_gzip(text + "\n"));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(view(1, "first line"));
    EXPECT_EQ(resolved.size(), 2u);
}

// A page of `records` point records inside one box, `line_bytes` long each (with the newline).
std::string page_of_records(std::size_t records, std::size_t line_bytes) {
    std::string text = "Input:1:main.tex\nContent:\n{1\n(1,1:10,100:300,8,2\n";
    std::string record = "x1,1:1,1";
    record.insert(5, line_bytes - 1 - record.size(), '0'); // "x1,1:0001,1": same number
    for (std::size_t i = 0; i < records; ++i)
        text += record + "\n";
    return text + ")\n}1\n";
}

TEST(SynctexBounds, TextsPastTheLimitAreRefusedWhileReading) {
    TempDir dir;
    std::string text = page_of_records(100'000, 24);
    const std::size_t size = text.size();
    struct Case {
        const char* name;
        std::size_t limit;
        bool loads;
    };
    const Case cases[] = {{"at the limit", size, true},
                          {"one byte over the limit", size - 1, false},
                          {"far over the limit", size / 100, false}};
    for (synctex::Compression compression :
         {synctex::Compression::Gzip, synctex::Compression::Plain}) {
        bool gzip = compression == synctex::Compression::Gzip;
        fs::path path = dir / (gzip ? "main.synctex.gz" : "main.synctex");
        write_synctex_bytes(path, gzip ? best_gzip(text) : text);
        if (gzip) {
            ASSERT_LT(fs::file_size(path), size / 100); // a small file that expands a lot
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (gzip ? " (gzip)" : " (plain)"));
            synctex::SynctexCache cache(c.limit);
            auto index = cache.edit_index({path, compression});
            if (c.loads) {
                ASSERT_TRUE(index) << index.error().text;
                EXPECT_EQ((*index)->points.size(), 100'001u);
            } else {
                ASSERT_FALSE(index);
                EXPECT_EQ(index.error().text, "SyncTeX file too large");
                EXPECT_EQ(index.error().kind,
                          gzip ? synctex::ReadFailure::Decompress : synctex::ReadFailure::Read);
            }
        }
        // Inflating stops at the limit: the decoder never holds much more than it.
        if (gzip) {
            auto stopped = synctex::gunzip(best_gzip(text), size - 1);
            ASSERT_FALSE(stopped);
            EXPECT_EQ(stopped.error(), "SyncTeX file too large");
        }
    }
    // The shared cache of the lookups uses the real limit.
    EXPECT_EQ(synctex::k_max_synctex_text, std::size_t{512} << 20);
}

TEST(SynctexBounds, IndexesCostAtMostAboutTwiceTheirRecords) {
    TempDir dir;
    // Records of the length TeX writes hold their indexes in less than twice their bytes; records
    // written as short as the syntax allows would cost more and are refused.
    struct Case {
        const char* name;
        std::size_t line_bytes;
        bool loads;
    };
    const Case cases[] = {{"records as long as TeX writes them", 24, true},
                          {"short records", 17, true},
                          {"the shortest records", 9, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = page_of_records(200'000, c.line_bytes);
        fs::path path = dir / "main.synctex";
        write_synctex_bytes(path, text);
        synctex::SynctexCache cache;
        auto edit = cache.edit_index({path, synctex::Compression::Plain});
        auto line = cache.line_index({path, synctex::Compression::Plain});
        ASSERT_EQ(bool(edit), c.loads);
        ASSERT_EQ(bool(line), c.loads);
        if (c.loads) {
            EXPECT_LE((*edit)->cost() + (*line)->cost(), 2 * text.size());
            EXPECT_EQ((*line)->entries.size(), 200'001u);
        } else {
            EXPECT_EQ(edit.error().text, "SyncTeX file too large");
        }
    }
}

TEST(SynctexBounds, ClicksFindPointsBeyondThirtyTwoBits) {
    // Positions that do not fit in 32 bits are kept aside and still take part in the search.
    std::string text = "Input:1:a.tex\nInput:2:b.tex\nInput:3:c.tex\nUnit:65781.76\nContent:\n"
                       "{1\n"
                       "x1,1:0,0\n"
                       "x2,2:5000000000,-5000000000\n"
                       "x3,3:-2147483648,7\n"
                       "x1,4:2147483647,2147483647\n"
                       "}1\n";
    struct Case {
        double x;
        double y;
        const char* file;
        std::uint32_t line;
    };
    const Case cases[] = {{1, 1, "a.tex", 1},
                          {5e9, -5e9, "b.tex", 2},
                          {-2147483648.0, 7, "c.tex", 3},
                          {2147483647.0, 2147483647.0, "a.tex", 4}};
    synctex::EditIndex index = synctex::build_edit_index(text);
    EXPECT_EQ(index.wide.size(), 2u);
    for (const Case& c : cases) {
        auto found = synctex::nearest_source(index, 1, c.x, c.y);
        ASSERT_TRUE(found) << c.file;
        EXPECT_EQ(found->file, c.file);
        EXPECT_EQ(found->line, c.line);
    }
}

} // namespace
} // namespace quillora
