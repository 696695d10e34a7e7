// Every road that records a project's new file in the history writes a large file's blob as a
// stream: the blob is git's for the file (`git hash-object` is the oracle) and the heap never
// holds the file whole (counted_heap.cpp counts every block the program allocates).
#include "core/history/history_repository.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/streamed_files.hpp"
#include "core/projects/tree_scan.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Past the size that is streamed, by a few pieces of the stream: a road that held it whole would
// pass the bound below three times over.
constexpr std::uint64_t k_large = std::uint64_t{24} << 20;
// What a road may allocate beside the pieces of its stream (about a megabyte): far below the file.
constexpr std::size_t k_heap_bound = std::size_t{8} << 20;

// A project without a history: "main.tex", "added.tex" and the large "big.tex".
fs::path new_project(const testing::TempDir& dir) {
    auto project = dir.path() / "p";
    testing::write_bytes(project / "main.tex", "main after\n");
    testing::write_bytes(project / "added.tex", "added by the agent\n");
    testing::write_sparse(project / "big.tex", k_large, "\\end{document}\n");
    return project;
}

struct Road {
    const char* name;
    // Records big.tex (and the rest) in the history of `project`.
    std::function<Status(const fs::path& project)> record;
    // What HEAD holds of main.tex and added.tex afterwards (none: no such file).
    std::optional<std::string> main;
    std::optional<std::string> added;
};

TEST(StreamedRoads, ALargeNewFileIsRecordedWithoutBeingHeldWhole) {
    ASSERT_GT(k_large, k_streamed_file_bytes);
    const Road roads[] = {
        {"a snapshot",
         [](const fs::path& project) -> Status {
             TRY(prepare_history_repository(project, FileMap{}));
             TRY(snapshot_history(project, "docs(history): large"));
             return {};
         },
         "main after\n", "added by the agent\n"},
        {"the first version (history_init, an acceptance)",
         [](const fs::path& project) {
             return prepare_history_repository_from_disk(project, FilePatch{});
         },
         "main after\n", "added by the agent\n"},
        {"the first version under a pending review",
         [](const fs::path& project) {
             FilePatch kept{{"main.tex", testing::bytes_of("main before\n")},
                            {"added.tex", std::nullopt}};
             return prepare_history_repository_from_disk(project, kept);
         },
         "main before\n", std::nullopt},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        testing::TempDir dir;
        auto project = new_project(dir);
        auto used = testing::measure_heap([&] {
            auto recorded = road.record(project);
            ASSERT_TRUE(recorded) << recorded.error();
        });
        EXPECT_LT(used.peak, k_heap_bound);
        auto expected = testing::line_of(testing::git(project, {"hash-object", "big.tex"}).output);
        EXPECT_EQ(testing::line_of(testing::git(project, {"rev-parse", "HEAD:big.tex"}).output),
                  expected);
        for (const auto& [path, content] :
             {std::pair{"main.tex", road.main}, std::pair{"added.tex", road.added}}) {
            auto shown = testing::git(project, {"show", std::string("HEAD:") + path});
            EXPECT_EQ(shown.exit_code == 0, content.has_value()) << path;
            if (content) {
                EXPECT_EQ(shown.output, *content) << path;
            }
        }
        testing::expect_repository_sound(project);
    }
}

} // namespace
} // namespace quillora
