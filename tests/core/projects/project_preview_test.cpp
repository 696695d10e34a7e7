/*
 * Checks which PDFs and TeX sources a project preview offers and in what order. Tests create files
 * with fixed times through file(), build the preview and compare the JSON lists without sorting
 * them, because the order is the result under test.
 */
#include "core/projects/project_preview.hpp"
#include "core/projects/registry.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class ProjectPreviewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root);
        project = *register_project(test.backend, root);
    }
    // The time is set after the write, which would otherwise leave the current time; ranking and
    // revisions depend on it.
    void file(const std::string& path, const std::string& text, time_t seconds = 1700000000) {
        testing::write_text(root / path, text);
        timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, (root / path).c_str(), times, 0);
    }
    Json preview() {
        auto result = build_project_preview(test.backend, project.id);
        EXPECT_TRUE(result) << result.error();
        return result ? *result : Json();
    }
    std::vector<std::string> pdf_paths(const Json& reply) {
        std::vector<std::string> paths;
        for (const auto& pdf : reply["pdfs"])
            paths.push_back(pdf["path"]);
        return paths;
    }
    TempDir temp;
    testing::TestBackend test{temp.path()};
    fs::path root = temp / "project";
    Project project;
};

TEST_F(ProjectPreviewTest, BuiltPdfFirstAndMainSourceFirst) {
    file("main.tex", "\\documentclass{article}");
    file("appendix.tex", "x");
    file(".orvel/build/main.pdf", "%PDF");
    file(".orvel/build/main.tex", "copy");
    file(".orvel/build/main.log", "log");
    auto reply = preview();
    EXPECT_EQ(pdf_paths(reply), (std::vector<std::string>{".orvel/build/main.pdf"}));
    // "%PDF" is 4 bytes, and the time set by file() has no nanoseconds, which gives
    // 4:1700000000.000000000.
    EXPECT_EQ(reply["pdfs"][0]["revision"], "4:1700000000.000000000");
    // Sources named main.tex come before appendix.tex despite the alphabet, with the project's own
    // ahead of the build folder's copy.
    EXPECT_EQ(reply["texFiles"], Json({"main.tex", ".orvel/build/main.tex", "appendix.tex"}));
}

TEST_F(ProjectPreviewTest, PdfRanks) {
    file("paper.tex", "x");
    file("paper.pdf", "pdf", 1700000000);
    file("figures/plot.pdf", "pdf", 1700000500);
    file("old.pdf", "pdf", 1700000000);
    file("new.pdf", "pdf", 1700000100);
    file("same-b.pdf", "pdf", 1600000000);
    file("same-a.pdf", "pdf", 1600000000);
    file("empty.pdf", "");
    file("LOUD.PDF", "pdf", 1500000000);
    file("Shout.TEX", "x");
    auto reply = preview();
    // paper.pdf leads because paper.tex stands beside it, although new.pdf is 100 seconds newer.
    // The other top-level PDFs go from newest to oldest, with equal times settled by path, so
    // same-a.pdf precedes same-b.pdf. figures/plot.pdf is the newest of all but comes last, being
    // in a sub-folder. The empty PDF is left out.
    EXPECT_EQ(pdf_paths(reply),
              (std::vector<std::string>{"paper.pdf", "new.pdf", "old.pdf", "same-a.pdf",
                                        "same-b.pdf", "LOUD.PDF", "figures/plot.pdf"}));
    // The .tex ending is case-sensitive, so Shout.TEX is missing here, while LOUD.PDF was accepted
    // above.
    EXPECT_EQ(reply["texFiles"], Json({"paper.tex"}));
}

TEST_F(ProjectPreviewTest, EmptyProjectAndLinkedBuildFolder) {
    auto reply = preview();
    EXPECT_EQ(reply["pdfs"], Json::array());
    EXPECT_EQ(reply["texFiles"], Json::array());
    // createdAt may be null, so readers of the reply must not count on a number.
    EXPECT_TRUE(reply["createdAt"].is_null() || reply["createdAt"].is_number_unsigned());

    testing::write_text(temp / "elsewhere/build/main.pdf", "pdf");
    // The build folder is reached through a link here, so its main.pdf must not be offered.
    fs::create_directory_symlink(temp / "elsewhere", root / ".orvel");
    file("root.pdf", "pdf");
    EXPECT_EQ(pdf_paths(preview()), (std::vector<std::string>{"root.pdf"}));
    EXPECT_EQ(build_project_preview(test.backend, "nope").error(), "Unknown project");
}

} // namespace
} // namespace quillora
