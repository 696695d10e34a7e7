// The history's checks of a project-relative path go through the project folder its step opened:
// a link put at the registered path or on the way after that is never followed, and nothing of
// the tree it leads to is looked at or answered.
#include "core/history/history_reading.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/project_access.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/history/queries.hpp"
#include "core/history/recording.hpp"
#include "core/history/restore.hpp"
#include "core/history/snapshots.hpp"
#include "core/projects/registry.hpp"
#include "core/services/history_routing.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::write_bytes;

std::string head_of(const fs::path& folder) {
    auto id = git(folder, {"rev-parse", "HEAD"}).output;
    return id.substr(0, id.find('\n'));
}

// A project with b/one.tex recorded, and beside it an outside tree of the same shape.
class HeldPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        write_bytes(project / "main.tex", "main\n");
        write_bytes(project / "b/one.tex", "one\n");
        ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
        first = head_of(project);
        write_bytes(outside / "main.tex", "OUTSIDE main\n");
        write_bytes(outside / "b/one.tex", "OUTSIDE one\n");
    }
    void TearDown() override {
        set_history_read_hook({});
        set_recording_hook({});
    }
    // The project's path becomes a link to the outside tree (the project kept aside).
    void swap_project() {
        fs::rename(project, dir / "p.away");
        fs::create_directory_symlink(outside, project);
    }
    void undo_project() {
        fs::remove(project);
        fs::rename(dir / "p.away", project);
    }

    testing::TempDir dir;
    fs::path project = dir / "p";
    fs::path outside = dir / "outside";
    std::string first;
};

// A folder on the way swapped for a link once the read's step has opened the project: the file's
// way is walked from that opening and the link refused, whatever the snapshot holds.
TEST_F(HeldPaths, FileAtRefusesALinkOnTheWayMetAfterTheStepBegan) {
    bool swapped = false;
    set_history_read_hook([&](HistoryReadStep step) {
        if (step != HistoryReadStep::Begun || swapped)
            return;
        swapped = true;
        fs::rename(project / "b", project / "b.away");
        fs::create_directory_symlink(outside / "b", project / "b");
    });
    auto answer = file_at_snapshot(project, first, "b/one.tex");
    set_history_read_hook({});
    ASSERT_TRUE(swapped);
    EXPECT_EQ(testing::error_text(answer), "Symlink operations are not supported");
    fs::remove(project / "b");
    fs::rename(project / "b.away", project / "b");
    EXPECT_EQ(file_at_snapshot(project, first, "b/one.tex").value_or("?"), "one\n");
}

// The registered path swapped for a link to an outside tree, with a link on the file's way there,
// once the step has noted the project's place: the routing checks only the path's text, and the
// answer names the project's path (never the outside tree's verdict on its own link). Bad text is
// still refused before the version is read, and a static link is refused as one.
TEST_F(HeldPaths, FileAtThroughTheRoutingNeverWalksTheRegisteredPath) {
    testing::TestBackend backend{dir / "backend"};
    auto registered = register_project(backend.backend, project);
    ASSERT_TRUE(registered) << registered.error();
    auto run = [&](Json args) {
        return run_history_operation(backend.backend, registered->id, registered->root,
                                     "history_file_at", std::move(args));
    };
    EXPECT_EQ(testing::error_of(run({{"filePath", "../x"}})), "Expected a project-relative path");
    EXPECT_EQ(testing::error_of(run({{"filePath", "b/one.tex"}})), "Missing snapshotId");
    fs::remove_all(outside / "b");
    fs::create_directory_symlink(dir / "p.away" / "b", outside / "b");
    const Json args = {{"filePath", "b/one.tex"}, {"snapshotId", first}};
    set_history_route_hook([&] { swap_project(); });
    auto swapped = testing::error_of(run(args));
    set_history_route_hook({});
    undo_project();
    EXPECT_TRUE(swapped.starts_with(project.native() + ": ")) << swapped;
    EXPECT_TRUE(swapped.find("moved or replaced") != std::string::npos ||
                swapped.find("symbolic link") != std::string::npos)
        << swapped;
    swap_project();
    auto linked = testing::error_of(run(args));
    undo_project();
    EXPECT_EQ(linked,
              project.native() + ": the project folder is a symbolic link; it is not followed");
    EXPECT_EQ(run(args).value_or("?"), OrderedJson("one\n"));
}

// The file's path is refused before the version is named, as the path rules answer it: a link on
// its way, and a project folder that is gone, answer before a missing snapshotId does.
TEST_F(HeldPaths, FileAtRefusesThePathBeforeTheSnapshotIdIsRead) {
    testing::TestBackend backend{dir / "backend"};
    auto registered = register_project(backend.backend, project);
    ASSERT_TRUE(registered) << registered.error();
    auto run = [&](Json args) {
        return run_history_operation(backend.backend, registered->id, registered->root,
                                     "history_file_at", std::move(args));
    };
    fs::rename(project / "b", project / "b.away");
    fs::create_directory_symlink(outside / "b", project / "b");
    EXPECT_EQ(testing::error_of(run({{"filePath", "b/one.tex"}})),
              "Symlink operations are not supported");
    EXPECT_EQ(testing::error_of(run({{"filePath", "b/one.tex"}, {"snapshotId", first}})),
              "Symlink operations are not supported");
    fs::remove(project / "b");
    fs::rename(project / "b.away", project / "b");
    fs::rename(project, dir / "p.away");
    const std::string gone = "No such file or directory (os error 2)";
    EXPECT_EQ(testing::error_of(run({{"filePath", "main.tex"}})), gone);
    EXPECT_EQ(testing::error_of(run({{"filePath", "main.tex"}, {"snapshotId", first}})), gone);
    fs::rename(dir / "p.away", project);
    EXPECT_EQ(run({{"filePath", "b/one.tex"}, {"snapshotId", first}}).value_or("?"),
              OrderedJson("one\n"));
}

// The registered path swapped for a link to an outside tree holding the version's new file once
// the restore's checkpoint is recorded: the check for an untracked file looks in the project the
// restore opened, never in the outside tree, which stays as it was.
TEST_F(HeldPaths, RestoreLooksForUntrackedFilesInTheProjectItOpened) {
    write_bytes(project / "c/new.tex", "new\n");
    ASSERT_TRUE(snapshot_history(project, "docs(history): with c"));
    auto version = head_of(project);
    fs::remove_all(project / "c");
    ASSERT_TRUE(snapshot_history(project, "docs(history): without c"));
    write_bytes(project / "main.tex", "changed\n");
    write_bytes(outside / "c/new.tex", "OUTSIDE new\n");
    auto outside_before = testing::tree_snapshot(outside);
    bool swapped = false;
    set_recording_hook([&](RecordingStep step) {
        if (step != RecordingStep::LockReleased || swapped)
            return;
        swapped = true;
        swap_project();
    });
    auto answer = testing::error_text(restore_history(project, version));
    set_recording_hook({});
    ASSERT_TRUE(swapped);
    undo_project();
    EXPECT_EQ(answer.find("Untracked file would be overwritten"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("OUTSIDE"), std::string::npos) << answer;
    EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
    EXPECT_FALSE(fs::exists(project / "c/new.tex"));
}

// A link where the version has a file HEAD lacks, or on the way to it, is still refused naming the
// file; a file standing there is still the untracked file's refusal.
TEST_F(HeldPaths, RestoreStillRefusesLinksAndUntrackedFiles) {
    write_bytes(project / "c/d/new.tex", "new\n");
    ASSERT_TRUE(snapshot_history(project, "docs(history): with c"));
    auto version = head_of(project);
    fs::remove_all(project / "c");
    ASSERT_TRUE(snapshot_history(project, "docs(history): without c"));
    write_bytes(outside / "d/new.tex", "OUTSIDE\n");
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string answer;
    };
    const Case cases[] = {
        {"c a link", [&] { fs::create_directory_symlink(outside, project / "c"); },
         "c/d/new.tex: Symlink operations are not supported"},
        {"the file a link",
         [&] {
             fs::create_directories(project / "c/d");
             fs::create_symlink(outside / "d/new.tex", project / "c/d/new.tex");
         },
         "c/d/new.tex: Symlink operations are not supported"},
        {"the file there", [&] { write_bytes(project / "c/d/new.tex", "mine\n"); },
         "Untracked file would be overwritten: c/d/new.tex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        EXPECT_EQ(testing::error_text(restore_history(project, version)), c.answer);
        fs::remove_all(project / "c");
    }
    EXPECT_EQ(testing::read_text(outside / "d/new.tex"), "OUTSIDE\n");
}

} // namespace
} // namespace quillora
