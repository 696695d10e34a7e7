/*
 * Sets up a project whose first version is already recorded, and checks that its history still
 * works after whatever a test did to it. The constructor writes one file and prepares the
 * repository; head and pending then read the result from git and from the stored state. The
 * closing check records once through the library and once through plain git, since both must be
 * able to go on.
 */
#include "tests/core/history/recorded_project.hpp"
#include "tests/support/stored_history_state.hpp"

#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_access.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/storage/step_marker.hpp"
#include "core/projects/tree_scan.hpp"
#include "tests/core/history/git_oracle.hpp"

#include <gtest/gtest.h>

namespace quillora::testing {

namespace fs = std::filesystem;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// EXPECT is used because gtest's ASSERT macros return from the function, which a constructor does
// not allow.
RecordedProject::RecordedProject() {
    write_bytes(root / "main.tex", "v1\n");
    auto prepared = prepare_history_repository(root, *scan_workspace_files(root));
    EXPECT_TRUE(prepared) << prepared.error();
}

std::string RecordedProject::head() const {
    return trimmed(git(root, {"rev-parse", "HEAD"}).output);
}

std::size_t RecordedProject::pending() const {
    auto state = testing::stored_history_state(root);
    // An unreadable state gives 999, so a comparison with 0 fails instead of passing as nothing
    // pending.
    return state ? state->pending.size() : 999;
}

void expect_history_goes_on(const RecordedProject& project, const std::string& text) {
    write_bytes(project.root / "main.tex", text);
    auto snapshot = snapshot_history(project.root, "docs(history): goes on");
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(git(project.root, {"show", "HEAD:main.tex"}).output, text);
    EXPECT_EQ(project.pending(), 0u);
    EXPECT_FALSE(testing::stored_history_state(project.root)->warning);
    // A second call on the same project needs a different text, or git finds nothing to commit
    // here and exits with an error.
    write_bytes(project.root / "user.tex", "mine: " + text);
    EXPECT_EQ(git(project.root, {"add", "user.tex"}).exit_code, 0);
    auto commit = git(project.root, {"commit", "-q", "-m", "the user's own"});
    EXPECT_EQ(commit.exit_code, 0) << commit.output;
    expect_repository_sound(project.root);
    for (const auto& entry : fs::directory_iterator(project.git_dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(k_step_marker_prefix))
            << entry.path();
}

} // namespace quillora::testing
