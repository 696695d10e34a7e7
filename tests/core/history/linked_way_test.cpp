// A link left standing where a tracked folder was: the history's read of the project meets it on
// the way to the folder's tracked files. It is no passing move, so the snapshot and the restore
// refuse it by name as a link (the file and the project-path check's own text) instead of asking
// for another try that would meet the same link; nothing behind it is read or written.
#include "core/projects/registry.hpp"
#include "core/services/project_service.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::write_text;

TEST(HistoryLinkedWay, ALinkWhereATrackedFolderWasIsRefusedNamingTheFile) {
    testing::TempDir temp;
    testing::TestBackend test{temp / "backend"};
    auto root = temp / "project";
    auto outside = temp / "outside";
    write_text(root / "main.tex", "main\n");
    write_text(root / "sub/a.tex", "inside a\n");
    write_text(outside / "sub/a.tex", "OUTSIDE a\n");
    write_text(outside / "sub/b.tex", "OUTSIDE b\n");
    auto project = *register_project(test.backend, root);
    auto init = run_project_service(test.backend, project.id, "history_init", Json::object());
    ASSERT_TRUE(init) << init.error();
    auto head = git(root, {"rev-parse", "HEAD"}).output;
    fs::rename(root / "sub", temp / "sub-aside");
    fs::create_directory_symlink(outside / "sub", root / "sub");
    write_text(root / "main.tex", "main, edited\n");
    auto outside_before = testing::tree_snapshot(outside);

    const struct {
        const char* operation;
        Json args;
    } steps[] = {
        {"history_snapshot", {{"message", "edited"}}},
        {"history_restore", {{"snapshotId", head.substr(0, head.find('\n'))}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.operation);
        auto answer = run_project_service(test.backend, project.id, step.operation, step.args);
        ASSERT_FALSE(answer) << answer->json_text.substr(0, 400);
        EXPECT_EQ(answer.error(), "sub/a.tex: Symlink operations are not supported");
        EXPECT_EQ(git(root, {"rev-parse", "HEAD"}).output, head);
        EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
    }
    EXPECT_EQ(testing::read_text(root / "main.tex"), "main, edited\n");
}

} // namespace
} // namespace quillora
