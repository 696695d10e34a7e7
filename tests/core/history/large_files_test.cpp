// A snapshot of a file too large to hold whole writes its blob as a stream: the blob is git's
// for the file (`git hash-object` is the oracle), and an operation that waits in the history's
// state names that blob rather than holding the file's bytes.
#include "core/history/history_repository.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/status.hpp"
#include "core/history/streamed_files.hpp"
#include "core/projects/tree_scan.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::line_of;
using testing::write_bytes;
using testing::write_sparse;

// Past the size that is streamed, by some pieces of the stream.
constexpr std::uint64_t k_large = std::uint64_t{24} << 20;

// A project of the user's with its history prepared.
fs::path prepared_project(const testing::TempDir& dir) {
    auto project = dir.path() / "p";
    write_bytes(project / "main.tex", "main\n");
    write_bytes(project / "local.cfg", "shared\n");
    testing::git_init(project);
    EXPECT_EQ(git(project, {"add", "main.tex", "local.cfg"}).exit_code, 0);
    EXPECT_EQ(git(project, {"commit", "-q", "-m", "user"}).exit_code, 0);
    EXPECT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
    return project;
}

// A new large file, then the same file grown, is recorded with git's blob each time; a snapshot
// with nothing changed records nothing.
TEST(LargeFiles, ASnapshotRecordsALargeFileWithGitsBlob) {
    testing::TempDir dir;
    auto project = prepared_project(dir);
    ASSERT_GT(k_large, k_streamed_file_bytes);
    struct Step {
        const char* name;
        std::uint64_t zeros;
        const char* tail;
    };
    const Step steps[] = {
        {"a new file", k_large, "\\end{document}\n"},
        {"the tracked file changed", k_large + 4096, "\\end{document} again\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_NO_FATAL_FAILURE(write_sparse(project / "big.tex", step.zeros, step.tail));
        auto expected = line_of(git(project, {"hash-object", "big.tex"}).output);
        auto made = snapshot_history(project, "docs(history): large");
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(made->has_value());
        EXPECT_EQ((*made)->changed_files, std::vector<std::string>{"big.tex"});
        EXPECT_EQ(line_of(git(project, {"rev-parse", "HEAD:big.tex"}).output), expected);
        EXPECT_EQ(git(project, {"ls-files", "--stage", "big.tex"}).output.substr(0, 7), "100644 ");
        EXPECT_EQ(git(project, {"diff", "--name-only"}).output, "")
            << "git sees the file as recorded";
        testing::expect_repository_sound(project);
        auto again = snapshot_history(project, "docs(history): nothing");
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(again->has_value());
    }
    for (const auto& entry : fs::directory_iterator(project / ".git" / "objects"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("quillora-objects-"))
            << entry.path();
}

// A snapshot whose recording pauses keeps its operation pending with the large file's blob named,
// not its bytes; once the user unstages, the retry records the blob.
TEST(LargeFiles, APendingOperationNamesTheLargeFilesBlob) {
    testing::TempDir dir;
    auto project = prepared_project(dir);
    ASSERT_NO_FATAL_FAILURE(write_sparse(project / "big.tex", k_large, "tail\n"));
    auto expected = line_of(git(project, {"hash-object", "big.tex"}).output);
    write_bytes(project / "local.cfg", "staged\n");
    ASSERT_EQ(git(project, {"add", "local.cfg"}).exit_code, 0);

    auto paused = snapshot_history(project, "docs(history): paused");
    EXPECT_EQ(testing::error_of(paused),
              "History paused: commit or unstage externally staged changes first");
    auto state = testing::stored_history_state(project);
    ASSERT_TRUE(state) << state.error();
    ASSERT_EQ(state->pending.size(), 1u);
    const auto& operation = state->pending.front();
    EXPECT_FALSE(operation.patch.contains("big.tex"));
    ASSERT_EQ(operation.blobs.size(), 1u);
    EXPECT_EQ(oid_hex(operation.blobs.at("big.tex")), expected);
    EXPECT_LT(fs::file_size(project / ".codexorvel" / "history-state.json"), 4096u);

    ASSERT_EQ(git(project, {"reset", "-q"}).exit_code, 0);
    auto retried = retry_history(project);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(line_of(git(project, {"rev-parse", "HEAD:big.tex"}).output), expected);
    EXPECT_EQ(git(project, {"show", "HEAD:local.cfg"}).output, "staged\n");
    state = testing::stored_history_state(project);
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->pending.empty());
    testing::expect_repository_sound(project);
}

} // namespace
} // namespace quillora
