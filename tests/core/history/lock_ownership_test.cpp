// Which of git's lock files a history step takes for its own: the index lock removed by hand and
// taken again by a git process, and the locks a step of the legacy migration or of a label's
// removal may leave.
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/labels.hpp"
#include "core/history/project_access.hpp"
#include "core/history/recording.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/status.hpp"
#include "core/history/storage/config_edit.hpp"
#include "core/history/storage/index_lock.hpp"
#include "core/history/storage/packed_refs.hpp"
#include "core/history/storage/step_marker.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/json/json_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/history/recorded_project.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::expect_history_goes_on;
using testing::git;
using testing::write_bytes;

using Project = testing::RecordedProject;

// Our index.lock removed by hand while the step holds it, and taken at once by a git process:
// the step's release leaves the git's lock where it is.
TEST(LockOwnership, AnIndexLockRetakenByGitIsNotReleasedByUs) {
    Project project;
    auto lock = project.git_dir() / "index.lock";
    set_recording_hook([&](RecordingStep step) {
        if (step != RecordingStep::IndexReplaced)
            return;
        fs::remove(lock);
        write_bytes(lock, "DIRC the git's own");
    });
    write_bytes(project.root / "main.tex", "v2\n");
    auto snapshot = snapshot_history(project.root, "docs(history): lock retaken");
    set_recording_hook(nullptr);
    ASSERT_TRUE(snapshot) << snapshot.error();
    ASSERT_TRUE(fs::exists(lock));
    EXPECT_EQ(*read_file_text(lock), "DIRC the git's own");
}

// A label's removal notes the packed list's lock by the very text libgit2 writes into it: the
// list it leaves is what was noted, whether the file came from git (peeled ids noted) or not.
TEST(LockOwnership, ALabelsRemovalNotesThePackedListLibgit2Writes) {
    enum class Header { Git, None };
    for (auto header : {Header::Git, Header::None}) {
        SCOPED_TRACE(header == Header::Git ? "git's header" : "no header");
        Project project;
        auto head = project.head();
        ASSERT_TRUE(add_history_label(project.root, head, "v1"));
        ASSERT_TRUE(add_history_label(project.root, head, "a0"));
        ASSERT_EQ(git(project.root, {"tag", "-a", "-m", "annotated", "zz"}).exit_code, 0);
        ASSERT_EQ(git(project.root, {"pack-refs", "--all"}).exit_code, 0);
        auto packed_path = project.git_dir() / "packed-refs";
        auto text = *read_file_text(packed_path);
        if (header == Header::None) {
            text = text.substr(text.find('\n') + 1);
            std::string kept;
            for (std::size_t at = 0; at < text.size();) {
                auto end = text.find('\n', at);
                auto line = text.substr(at, end - at + 1);
                if (!line.starts_with("^"))
                    kept += line;
                at = end + 1;
            }
            text = kept;
            write_bytes(packed_path, text);
        }
        auto repo = open_history_repo(project.root);
        ASSERT_TRUE(repo) << repo.error();
        auto expected = packed_refs_without(repo->get(), text, "refs/tags/v1");
        repo->reset();
        ASSERT_TRUE(remove_history_label(project.root, "v1"));
        EXPECT_EQ(*read_file_text(packed_path), expected);
        EXPECT_NE(expected.find("^"), std::string::npos) << expected;
        EXPECT_EQ(expected.find("refs/tags/v1"), std::string::npos) << expected;
        testing::expect_repository_sound(project.root);
    }
}

TEST(LockOwnership, TheConfigurationLosesOnlyTheLinesOfTheNamedEntries) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> edited;
    };
    const Case cases[] = {
        {"both, tabs and spaces", "[core]\n\tbare = false\n\tworktree = /w\n  excludesFile=/x\n",
         "[core]\n\tbare = false\n"},
        {"none set", "[core]\n\tbare = false\n", std::nullopt},
        {"another section's key", "[other]\n\tworktree = /w\n", std::nullopt},
        {"a sub-section", "[core \"x\"]\n\tworktree = /w\n", std::nullopt},
        {"a longer key", "[core]\n\tworktreeX = /w\n", std::nullopt},
        {"a continued value, then the next section",
         "[CORE]\n\tWorkTree = /a\\\n/b\n[user]\n\tname = u\n", "[CORE]\n[user]\n\tname = u\n"},
        {"a flag without value, no final newline", "[core]\n\tworktree", "[core]\n"},
        {"a backslash in a comment continues nothing",
         "[core]\n\tworktree = /w ; old \\\n\tbare = false\n", "[core]\n\tbare = false\n"},
        {"an escaped backslash ends the value",
         "[core]\r\n\tworktree = \"C:\\\\\"\r\n[user]\r\n\tname = u\r\n",
         "[core]\r\n[user]\r\n\tname = u\r\n"},
        {"a kept value continued onto a line like a key",
         "[core]\n\tpager = less \\\nworktree = /w\n", std::nullopt},
        {"a quoted continued value", "[core]\n\tworktree = \"/a \\\n# b\"\n\tbare = false\n",
         "[core]\n\tbare = false\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(config_without(test.text, {"core.worktree", "core.excludesfile"}), test.edited);
    }
}

// A legacy history's migration removes its configuration's entries under the step's marker, which
// notes config.lock by the exact text to be written and the identity of the file staged with it:
// killed with that file staged, the next step clears it; a config.lock a live git made meanwhile
// where ours would be stays, the same file.
TEST(LockOwnership, AConfigurationLockIsOursByItsIdentityAndText) {
    enum class Left { AsKilled, ALiveGits };
    for (auto left : {Left::AsKilled, Left::ALiveGits}) {
        SCOPED_TRACE(left == Left::AsKilled ? "as killed" : "a live git's");
        testing::TempDir dir;
        auto project = dir / "p";
        auto legacy = testing::make_legacy_history(project);
        auto config_text = *read_file_text(legacy / ".git/config");
        pid_t pid = testing::fork_when_threads_sleep();
        if (pid == 0) {
            set_step_marker_hook([](MarkerStep step) {
                if (step == MarkerStep::Noted)
                    ::_exit(42);
            });
            auto prepared = prepare_history_repository(project, *scan_workspace_files(project));
            ::_exit(prepared ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 42);
        auto lock = project / ".git/config.lock";
        ASSERT_FALSE(fs::exists(lock));
        // The note of config.lock names the text without the entries.
        int notes = 0;
        for (const auto& entry : fs::directory_iterator(project / ".git")) {
            if (!entry.path().filename().string().starts_with(k_step_marker_prefix))
                continue;
            auto text = *read_file_text(entry.path());
            for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
                 at = end + 1) {
                auto line = Json::parse(text.substr(at, end - at));
                if (line.value("lock", "") != "config.lock")
                    continue;
                ++notes;
                EXPECT_EQ(line.value("content", Json()),
                          *config_without(config_text, {"core.worktree", "core.excludesfile"}));
            }
        }
        EXPECT_EQ(notes, 1);
        bool live = left == Left::ALiveGits;
        if (live)
            write_bytes(lock, "");
        struct stat before {};
        if (live) {
            ASSERT_EQ(::stat(lock.c_str(), &before), 0);
        }
        auto prepared = prepare_history_repository(project, *scan_workspace_files(project));
        ASSERT_TRUE(prepared) << prepared.error();
        write_bytes(project / "a.tex", "new\n");
        auto snapshot = snapshot_history(project, "docs(history): after the kill");
        ASSERT_TRUE(snapshot) << snapshot.error();
        EXPECT_EQ(fs::exists(lock), left == Left::ALiveGits);
        if (live) {
            struct stat after {};
            ASSERT_EQ(::stat(lock.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        for (const auto& entry : fs::directory_iterator(project / ".git"))
            EXPECT_EQ(entry.path().filename().string().find(".quillora-"), std::string::npos)
                << entry.path();
    }
}

} // namespace
} // namespace quillora
