// The stop's deadline on its real road: a command of the crash sweep's table whose step is held at
// one rename (the crash library's sleep, as a loaded disk or a stalled mount would hold it) while
// a real SIGTERM reaches the driver. The deadline ends the process with the step cut there; then
// two fresh starts on the same folders must find what the sweep's checks ask of a kill: the
// history goes on (a change, then "history_snapshot" with no warning and no growing `pending`),
// the user's `git commit` works, `git fsck --strict` is clean, no temporary or lock is left.

#include "tests/core/history/git_oracle.hpp"
#include "tests/support/crash_state.hpp"
#include "tests/support/crash_sweep.hpp"
#include "tests/support/test_support.hpp"
#include "tests/tools/crash_commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SlowedRename {
    std::string command;
    // The commits the cut command may leave made, once both starts have settled it.
    std::set<int> commits;
    // A text of the rename that is held ("<from> -> <to>"); "{paper}" stands for the project's
    // folder.
    std::string path;
};

std::string with_folder(std::string text, const fs::path& paper) {
    if (auto at = text.find("{paper}"); at != std::string::npos)
        text.replace(at, 7, paper.string());
    return text;
}

std::ostream& operator<<(std::ostream& out, const SlowedRename& slowed) {
    return out << slowed.command << " held at the rename of " << slowed.path;
}

class SlowedStepStop : public ::testing::TestWithParam<SlowedRename> {};

TEST_P(SlowedStepStop, ASigtermWhileARenameIsHeldLeavesAHistoryThatGoesOn) {
    const auto& slowed = GetParam();
    testing::CrashCommand command;
    for (auto& row : crash_commands())
        if (row.name == slowed.command)
            command = row;
    ASSERT_EQ(command.name, slowed.command);
    testing::TempDir folder;
    auto root = fs::canonical(folder.path());
    fs::create_directories(root / "projects");
    fs::create_directories(root / "home");
    Json context = command.make(root);
    std::string project_id = context.value("projectId", "");
    ASSERT_FALSE(project_id.empty());

    auto paper = root / "projects/paper";
    auto commits = [&] {
        auto counted = testing::git(paper, {"rev-list", "--count", "HEAD"});
        return counted.exit_code == 0 ? std::stoi(counted.output) : -1;
    };
    int commits_before = commits();
    auto point = root.parent_path() / (root.filename().string() + ".point");
    {
        testing::DriverSession driver(
            root, {.environment = testing::slow_rename_preload(
                       root, with_folder(slowed.path, root / "projects/paper"), 120, point)});
        ASSERT_TRUE(driver.call("get_system_info").contains("ok"));
        int index = 0;
        for (const auto& line : command.requests(context, root))
            driver.send_line(Json{
                {"id", "crash-sweep-" + std::to_string(index++)},
                {"command", line["command"]},
                {"args",
                 line["args"]}}.dump());
        // The step reaches the held rename: the point file names it as the wait begins.
        for (int waited = 0; waited < 600 && testing::read_text(point).empty(); ++waited)
            std::this_thread::sleep_for(100ms);
        std::string held = testing::read_text(point);
        ASSERT_NE(held.find("(sleeping)"), std::string::npos)
            << "no rename of a path holding \"" << slowed.path << "\" was reached";
        driver.stop(testing::DriverSession::Stop::Term);
        EXPECT_EQ(driver.wait_exit(60s), 0) << "held at: " << held << driver.stderr_text();
        // The command's answer never came: the deadline cut the step at the held rename.
        for (const auto& output : driver.lines())
            EXPECT_NE(output.value("id", Json()), Json("crash-sweep-0")) << output.dump();
    }
    EXPECT_FALSE(testing::leftover_temporaries(root).empty())
        << "the cut step left nothing of its own for the starts to settle";
    for (int start = 1; start <= 2; ++start)
        for (const auto& [check, text] :
             testing::check_start_after_cut(command, context, root, {project_id}))
            ADD_FAILURE() << slowed << ", start " << start << ": " << testing::check_name(check)
                          << ": " << text;
    // Each start made one probe commit of the history and one of the user's git.
    EXPECT_TRUE(slowed.commits.contains(commits() - commits_before - 4))
        << commits() - commits_before - 4 << " commits made by the cut command";
    fs::remove(point);
    fs::remove(point.string() + ".count");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SlowedStepStop,
    ::testing::Values(
        // The branch moves: the commit is written, its lock taken.
        SlowedRename{"history_snapshot", {0, 1}, "refs/heads/"},
        // The branch has moved; the user's index is replaced under git's index lock.
        SlowedRename{"history_snapshot", {1}, ".tmp -> {paper}/.git/index"},
        SlowedRename{"proposal_apply", {1}, "refs/heads/"},
        // A file of the application put in place, its journal written.
        SlowedRename{"proposal_apply", {1}, "paper/main.tex"}),
    [](const ::testing::TestParamInfo<SlowedRename>& info) {
        std::string name = info.param.command + "_" + std::to_string(info.index);
        return name;
    });

} // namespace
} // namespace quillora
