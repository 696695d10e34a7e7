// The history's walks of the work tree go through the project folder the step opened, entering
// each folder through the folder that listed it: a sub-folder swapped for a link to an outside
// tree while the walk runs, and swapped back before it ends, is never followed, so nothing of the
// outside tree is read, answered or recorded. Sockets and pipes in the project are passed over.
#include "core/history/history_reading.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/project_access.hpp"
#include "core/history/project_files.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/status.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/review/history_acceptance.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::write_bytes;

constexpr const char* k_scan_outside = "OUTSIDE";

std::string files_text(const FileMap& files) {
    std::string text;
    for (const auto& [path, bytes] : files)
        text += path + ": " + std::string(bytes.begin(), bytes.end());
    return text;
}

// A project whose folder `sub` holds three files, and an outside tree beside it holding files of
// the same names (and one more) whose every byte differs.
class HeldScan : public ::testing::Test {
  public:
    // When the walk meets the swap: as it takes `sub` itself (before entering it), or as it takes
    // the first file inside `sub` (the folder entered already).
    enum class Moment { AtFolder, InsideFolder };

    void SetUp() override {
        write_bytes(project / "main.tex", "main\n");
        for (const char* name : {"a.tex", "b.tex", "c.tex"}) {
            write_bytes(project / "sub" / name, std::string("own ") + name + "\n");
            write_bytes(outside / name, std::string(k_scan_outside) + " " + name + "\n");
        }
        write_bytes(outside / "new.tex", std::string(k_scan_outside) + " new\n");
        outside_before = testing::tree_snapshot(outside);
    }
    void TearDown() override { set_scan_entry_hook({}); }

    void make_repository() {
        ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
        write_bytes(project / "sub/a.tex", "own a.tex changed\n");
    }

    // Swaps `sub` for a link to the outside tree once, at `moment`, and swaps it back at the
    // next entry the walk takes; an undo still due when the command ends is made then.
    void arm(Moment moment) {
        set_scan_entry_hook([this, moment](const fs::path& path) {
            if (swapped) {
                undo();
                return;
            }
            if (done)
                return;
            bool at = moment == Moment::AtFolder ? path == project / "sub"
                                                 : path.parent_path() == project / "sub";
            if (!at)
                return;
            testing::swap_for_link(project / "sub", dir / "sub.away", outside);
            swapped = done = true;
        });
    }
    void undo() {
        if (!swapped)
            return;
        fs::remove(project / "sub");
        fs::rename(dir / "sub.away", project / "sub");
        swapped = false;
    }
    void disarm() {
        set_scan_entry_hook({});
        undo();
    }

    testing::TempDir dir;
    fs::path project = dir / "p";
    fs::path outside = dir / "outside";
    std::map<std::string, std::string> outside_before;
    bool swapped = false;
    bool done = false;
};

const std::pair<HeldScan::Moment, const char*> k_moments[] = {
    {HeldScan::Moment::AtFolder, "as the walk takes sub"},
    {HeldScan::Moment::InsideFolder, "inside sub, entered"},
};

TEST_F(HeldScan, ASnapshotNeverRecordsAFolderSwappedForALinkAndBackDuringTheWalk) {
    make_repository();
    for (const auto& [moment, name] : k_moments) {
        SCOPED_TRACE(name);
        done = false;
        write_bytes(project / "main.tex", std::string("main ") + name + "\n");
        arm(moment);
        auto recorded = snapshot_history(project, "docs(history): walked");
        disarm();
        ASSERT_TRUE(done);
        ASSERT_TRUE(recorded) << recorded.error();
        // The commit holds the project's own files, and not one byte of the outside tree.
        EXPECT_NE(git(project, {"grep", "-q", k_scan_outside, "HEAD"}).exit_code, 0);
        EXPECT_EQ(git(project, {"show", "HEAD:sub/a.tex"}).output, "own a.tex changed\n");
        EXPECT_EQ(git(project, {"show", "HEAD:sub/b.tex"}).output, "own b.tex\n");
        EXPECT_NE(git(project, {"cat-file", "-e", "HEAD:sub/new.tex"}).exit_code, 0);
        EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
    }
}

// The reads of the work tree that answer files: the history's (a restore's and an acceptance's
// base), the acceptance's base without a repository, and the status.
struct WalkCommand {
    const char* name;
    bool with_repository;
    std::function<std::string(const HeldScan&)> run;
    bool walks = true;
};

const std::vector<WalkCommand>& walk_commands() {
    static const std::vector<WalkCommand> commands = {
        {"the acceptance's base, no repository", false,
         [](const HeldScan& f) {
             auto files = history_baseline_for_review(f.project, nullptr);
             return files ? files_text(*files) : "error: " + files.error();
         }},
        {"the work tree against HEAD", true,
         [](const HeldScan& f) {
             auto files = load_history_worktree(f.project);
             return files ? files_text(*files) : "error: " + files.error();
         }},
        {"history_status", true,
         [](const HeldScan& f) {
             auto status = read_history_status(f.project);
             return status ? status->dump() : "error: " + status.error();
         },
         false},
    };
    return commands;
}

TEST_F(HeldScan, AWalkNeverAnswersAFolderSwappedForALinkAndBack) {
    for (const auto& command : walk_commands()) {
        if (command.with_repository && !fs::exists(project / ".git"))
            make_repository();
        auto own = command.run(*this);
        ASSERT_FALSE(own.starts_with("error: ")) << command.name << ": " << own;
        for (const auto& [moment, name] : k_moments) {
            SCOPED_TRACE(std::string(command.name) + ", " + name);
            done = false;
            arm(moment);
            auto answer = command.run(*this);
            disarm();
            EXPECT_EQ(done, command.walks);
            // A plain scan without a repository to look the files up in leaves out the folder
            // that was a link as it listed it; every other answer is the project's own.
            if (command.with_repository || moment == HeldScan::Moment::InsideFolder)
                EXPECT_EQ(answer, own);
            else
                EXPECT_EQ(answer, "main.tex: main\n");
            EXPECT_EQ(answer.find(k_scan_outside), std::string::npos) << answer;
            EXPECT_EQ(answer.find(outside.string()), std::string::npos) << answer;
            EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
        }
    }
}

TEST_F(HeldScan, TheStatusNamesAnArchiveOnlyInsideTheProject) {
    make_repository();
    write_bytes(outside / "history.git/.git/HEAD", "ref: refs/heads/main\n");
    // The old archive's folder: a link out of the project is no archive of it.
    const std::pair<std::function<void()>, Json> cases[] = {
        {[&] { fs::create_directory_symlink(outside, project / ".claudeorvel"); }, nullptr},
        {[&] { fs::create_directories(project / ".claudeorvel/history.git/.git"); },
         (project / ".claudeorvel/history.git").string()},
    };
    for (const auto& [make, expected] : cases) {
        fs::remove_all(project / ".claudeorvel");
        make();
        auto status = read_history_status(project);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ((*status)["archivePath"], expected);
    }
}

// A tracked folder the user replaced by a file of the same name: its tracked files are gone
// (deleted), and the file is the project's own; the read never fails on it.
TEST_F(HeldScan, ATrackedFolderReplacedByAFileIsReadAsItsFilesDeleted) {
    make_repository();
    fs::remove_all(project / "sub");
    write_bytes(project / "sub", "now a file\n");
    auto files = load_history_worktree(project);
    ASSERT_TRUE(files) << files.error();
    ASSERT_TRUE(files->contains("sub"));
    const auto& sub = files->at("sub");
    EXPECT_EQ(std::string(sub.begin(), sub.end()), "now a file\n");
    EXPECT_FALSE(files->contains("sub/a.tex"));
    EXPECT_EQ(files->size(), 3u); // with main.tex and .gitignore
}

// The acceptance's base without a repository, its project folder moved away and another one put
// at its path once the read has begun: the place's change, never the folder put there.
TEST_F(HeldScan, TheAcceptanceBaseOfAProjectMovedAwayAnswersThePlacesChange) {
    set_history_read_hook([this](HistoryReadStep step) {
        if (step != HistoryReadStep::Begun || done)
            return;
        fs::rename(project, dir / "p.away");
        write_bytes(project / "main.tex", "another\n");
        done = true;
    });
    auto files = history_baseline_for_review(project, nullptr);
    set_history_read_hook({});
    ASSERT_TRUE(done);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), project.string() +
                                 ": moved or replaced during the history step; nothing was "
                                 "written there");
}

TEST_F(HeldScan, SocketsAndPipesArePassedOverUnopened) {
    make_repository();
    testing::make_socket(project / "sock");
    testing::make_socket(project / "sub/sock");
    ASSERT_EQ(::mkfifo((project / "pipe.tex").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((project / "sub/pipe.tex").c_str(), 0600), 0);
    auto recorded = snapshot_history(project, "docs(history): special files");
    ASSERT_TRUE(recorded) << recorded.error();
    const std::set<std::string> own = {".gitignore", "main.tex", "sub/a.tex", "sub/b.tex",
                                       "sub/c.tex"};
    auto listed = git(project, {"ls-tree", "-r", "--name-only", "HEAD"}).output;
    EXPECT_EQ(listed, ".gitignore\nmain.tex\nsub/a.tex\nsub/b.tex\nsub/c.tex\n");
    auto names = [](const FileMap& files) {
        std::set<std::string> names;
        for (const auto& [path, bytes] : files)
            names.insert(path);
        return names;
    };
    auto files = load_history_worktree(project);
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(names(*files), own);
    auto base = history_baseline_for_review(project, nullptr);
    ASSERT_TRUE(base) << base.error();
    EXPECT_EQ(names(*base), own);
}

} // namespace
} // namespace quillora
