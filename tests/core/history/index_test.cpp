// The index a recording leaves beside its commit, read by git and by the next snapshot: stat
// data it carries from the user's index vouch for no file they did not see. The git command
// line is the oracle.
#include "core/history/history_repository.hpp"
#include "core/history/project_access.hpp"
#include "core/history/project_files.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/storage/index_entries.hpp"
#include "core/projects/tree_scan.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace quillora {
namespace {

using testing::git;
using testing::write_bytes;

// Puts the file at `repo_path` (of the repository at `root`) in the racily clean state: its
// bytes changed behind an index entry that holds its present stat data and still names the blob
// HEAD holds, the index file written in the very instant of the file's last modification. The
// times are set, ten seconds in the past, so that any index written later is newer.
void make_racily_clean(const std::filesystem::path& root, const std::string& repo_path,
                       std::string_view changed) {
    auto path = root / repo_path;
    write_bytes(path, changed);
    auto info = file_info(path, Links::NoFollow);
    ASSERT_TRUE(info) << info.error();
    timespec past = info->modified;
    past.tv_sec -= 10;
    const timespec times[2] = {past, past};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    info = file_info(path, Links::NoFollow);
    ASSERT_TRUE(info) << info.error();

    auto repo = open_history_repo(root);
    ASSERT_TRUE(repo) << repo.error();
    auto index = read_repository_index(repo->get());
    ASSERT_TRUE(index) << index.error();
    const git_index_entry* entry = index_entry_at(index->get(), repo_path);
    ASSERT_NE(entry, nullptr);
    git_index_entry vouched = observed_entry(*info, entry->id);
    vouched.mode = entry->mode;
    vouched.path = entry->path;
    ASSERT_EQ(git_index_add(index->get(), &vouched), 0);
    ASSERT_EQ(git_index_write(index->get()), 0);
    auto index_file = root / ".git" / "index";
    ASSERT_EQ(::utimensat(AT_FDCWD, index_file.c_str(), times, 0), 0);
}

// git smudges a racily clean entry when it writes an index, so that a later reader checks the
// file's bytes. The history writes its index on its own: an entry the snapshot does not read
// again (a file outside the project, a tracked name the history cannot store) keeps its stat
// data into an index newer than them, where they look clean, unless the history smudges them as
// git does.
TEST(Index, RacilyCleanStatDataCarriedIntoTheHistorysIndexAreSmudged) {
    struct Case {
        const char* name;
        const char* project; // below the repository's root
        std::string file;    // its path in the repository
    };
    const Case cases[] = {
        {"a file outside the project in an enclosing repository", "paper", "notes.txt"},
        {"a tracked name that is not UTF-8", "", "t\xff.tex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto root = dir.path() / "repo";
        auto project = root / c.project;
        write_bytes(project / "main.tex", "one\n");
        write_bytes(root / c.file, "kept\n");
        ASSERT_NO_FATAL_FAILURE(testing::git_init(root));
        ASSERT_EQ(git(root, {"add", "-A"}).exit_code, 0);
        ASSERT_EQ(git(root, {"commit", "-q", "-m", "user"}).exit_code, 0);
        ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));

        ASSERT_NO_FATAL_FAILURE(make_racily_clean(root, c.file, "KEPT\n"));
        // Racily clean: git reads the bytes and sees the change.
        ASSERT_EQ(git(root, {"diff-files", "--name-only", "-z"}).output, c.file + '\0');
        write_bytes(project / "main.tex", "two\n");
        auto made = snapshot_history(project, "docs(history): beside");
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(made->has_value());

        // The history recorded the project's change and left the file as HEAD holds it; git
        // still sees the change behind the unchanged size and time.
        EXPECT_EQ(
            git(root, {"show", "HEAD:" + (project / "main.tex").lexically_relative(root).string()})
                .output,
            "two\n");
        EXPECT_EQ(git(root, {"show", "HEAD:" + c.file}).output, "kept\n");
        EXPECT_EQ(git(root, {"diff-files", "--name-only", "-z"}).output, c.file + '\0');
        testing::expect_repository_sound(root);
    }
}

// git smudges an entry it writes racily clean by setting its size to 0 and keeping its blob; such
// an entry vouches for nothing but an empty blob (ce_match_stat_basic). Here the file was emptied
// behind an entry that holds the empty file's stat data, size 0 and the blob of its former text,
// in an index written well after: git sees the change, and so must the snapshot.
TEST(Index, AFileBehindAnEntryGitSmudgedIsReadAgain) {
    testing::TempDir dir;
    auto project = dir.path() / "p";
    write_bytes(project / "main.tex", "\\section{Intro}\n");
    write_bytes(project / "other.tex", "other\n");
    ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
    auto path = project / "main.tex";
    write_bytes(path, "");
    auto info = file_info(path, Links::NoFollow);
    ASSERT_TRUE(info) << info.error();
    timespec past = info->modified;
    past.tv_sec -= 10;
    const timespec times[2] = {past, past};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    info = file_info(path, Links::NoFollow);
    ASSERT_TRUE(info) << info.error();
    {
        auto repo = open_history_repo(project);
        ASSERT_TRUE(repo) << repo.error();
        auto index = read_repository_index(repo->get());
        ASSERT_TRUE(index) << index.error();
        const git_index_entry* entry = index_entry_at(index->get(), "main.tex");
        ASSERT_NE(entry, nullptr);
        git_index_entry smudged = observed_entry(*info, entry->id);
        ASSERT_EQ(smudged.file_size, 0u);
        smudged.mode = entry->mode;
        smudged.path = entry->path;
        ASSERT_EQ(git_index_add(index->get(), &smudged), 0);
        ASSERT_EQ(git_index_write(index->get()), 0);
    }
    ASSERT_EQ(git(project, {"--no-optional-locks", "status", "--porcelain", "--untracked-files=no"})
                  .output,
              " M main.tex\n");

    auto made = snapshot_history(project, "docs(history): emptied");
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->has_value()) << "the change was missed";
    EXPECT_EQ((*made)->changed_files, std::vector<std::string>{"main.tex"});
    EXPECT_EQ(git(project, {"show", "HEAD:main.tex"}).output, "");
    EXPECT_EQ(git(project, {"diff", "--name-only", "HEAD"}).output, "");
    testing::expect_repository_sound(project);
}

// A project whose user committed main.tex and local.cfg with git, with the history prepared
// beside it and main.tex changed since.
void user_committed_project(const std::filesystem::path& project) {
    write_bytes(project / "main.tex", "one\n");
    write_bytes(project / "local.cfg", "shared\n");
    ASSERT_NO_FATAL_FAILURE(testing::git_init(project));
    ASSERT_EQ(git(project, {"add", "main.tex", "local.cfg"}).exit_code, 0);
    ASSERT_EQ(git(project, {"commit", "-q", "-m", "user"}).exit_code, 0);
    ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
    write_bytes(project / "main.tex", "two\n");
}

// Gives HEAD a commit whose tree holds main.tex with the mode 100664, as old gits wrote it, and
// resets the index to it (git reads the mode as 100644).
void commit_group_writable_mode(const std::filesystem::path& project) {
    std::string raw;
    std::istringstream listing(git(project, {"ls-tree", "HEAD"}).output);
    for (std::string line; std::getline(listing, line);) {
        // "<mode> blob <id>\t<name>"
        auto tab = line.find('\t');
        auto name = line.substr(tab + 1);
        git_oid id;
        ASSERT_EQ(git_oid_fromstr(&id, line.substr(tab - GIT_OID_HEXSZ, GIT_OID_HEXSZ).c_str()), 0);
        raw += (name == "main.tex" ? "100664" : line.substr(0, line.find(' '))) + " " + name;
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
    }
    git_repository* opened = nullptr;
    ASSERT_EQ(git_repository_open(&opened, project.c_str()), 0);
    RepoHandle repo(opened);
    git_odb* odb = nullptr;
    ASSERT_EQ(git_repository_odb(&odb, repo.get()), 0);
    git_oid tree;
    int written = git_odb_write(&tree, odb, raw.data(), raw.size(), GIT_OBJECT_TREE);
    git_odb_free(odb);
    ASSERT_EQ(written, 0);
    auto commit = git(project, {"commit-tree", oid_hex(tree), "-p", "HEAD", "-m", "old mode"});
    ASSERT_EQ(commit.exit_code, 0);
    commit.output.pop_back();
    ASSERT_EQ(git(project, {"reset", "-q", commit.output}).exit_code, 0);
    ASSERT_NE(git(project, {"cat-file", "tree", "HEAD^{tree}"}).output.find("100664 main.tex"),
              std::string::npos)
        << "HEAD's tree holds the old mode";
}

// "Externally staged" is what `git diff --cached` shows: an intent to add (`git add -N`, of an
// empty file too) and a HEAD entry of mode 100664 stage nothing, and a snapshot records the
// project's change; the file meant to be added is recorded and is no intent to add any more. A
// change staged for real still pauses the history.
TEST(Index, ExternallyStagedIsWhatGitDiffCachedShows) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;
        bool staged;
    };
    const Case cases[] = {
        {"an intent to add",
         [](const std::filesystem::path& project) {
             write_bytes(project / "n.tex", "new\n");
             ASSERT_EQ(git(project, {"add", "-N", "n.tex"}).exit_code, 0);
         },
         false},
        {"an intent to add of an empty file",
         [](const std::filesystem::path& project) {
             write_bytes(project / "n.tex", "");
             ASSERT_EQ(git(project, {"add", "-N", "n.tex"}).exit_code, 0);
         },
         false},
        {"a 100664 entry in HEAD", commit_group_writable_mode, false},
        {"a change staged with git add",
         [](const std::filesystem::path& project) {
             write_bytes(project / "local.cfg", "staged\n");
             ASSERT_EQ(git(project, {"add", "local.cfg"}).exit_code, 0);
         },
         true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        auto project = dir.path() / "p";
        ASSERT_NO_FATAL_FAILURE(user_committed_project(project));
        ASSERT_NO_FATAL_FAILURE(row.prepare(project));
        // The oracle: what git shows as staged.
        ASSERT_EQ(git(project, {"diff", "--cached", "--quiet"}).exit_code, row.staged ? 1 : 0);

        auto made = snapshot_history(project, "docs(history): beside the index");
        if (row.staged) {
            EXPECT_EQ(testing::error_of(made),
                      "History paused: commit or unstage externally staged changes first");
            continue;
        }
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(made->has_value());
        EXPECT_EQ(git(project, {"show", "HEAD:main.tex"}).output, "two\n");
        if (std::filesystem::exists(project / "n.tex")) {
            EXPECT_EQ(git(project, {"cat-file", "-e", "HEAD:n.tex"}).exit_code, 0);
        }
        EXPECT_EQ(git(project, {"diff", "--cached", "--name-only"}).output, "");
        EXPECT_EQ(git(project, {"diff", "--name-only"}).output, "");
        EXPECT_EQ(git(project, {"ls-files", "--stage", "main.tex"}).output.substr(0, 7), "100644 ");
        testing::expect_repository_sound(project);
        // The next snapshot is not paused either, and finds nothing to record.
        auto again = snapshot_history(project, "docs(history): again");
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(again->has_value());
    }
}

// The recording takes the index the snapshot's read judged files by as the user's index only
// while git has not written it since: a change made by git while the project is read reaches the
// recording, which refuses staged changes and keeps the user's flags.
TEST(Index, AnIndexGitWritesWhileTheProjectIsReadIsReadAgain) {
    struct Case {
        const char* name;
        const char* command[3]; // run by git during the read
        const char* refusal;    // the snapshot's failure, or null
        const char* listed;     // `git ls-files -v` after
    };
    const Case cases[] = {
        {"a file staged",
         {"add", "--", "staged.tex"},
         "History paused: commit or unstage externally staged changes first",
         "H local.cfg\nH main.tex\nH staged.tex\n"},
        {"a flag set",
         {"update-index", "--skip-worktree", "local.cfg"},
         nullptr,
         "S local.cfg\nH main.tex\nH staged.tex\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto project = dir.path() / "p";
        ASSERT_NO_FATAL_FAILURE(user_committed_project(project));
        write_bytes(project / "staged.tex", "staged\n");

        bool ran = false;
        set_worktree_read_hook([&](const std::string&) {
            if (std::exchange(ran, true))
                return;
            EXPECT_EQ(git(project, {c.command[0], c.command[1], c.command[2]}).exit_code, 0);
        });
        auto made = snapshot_history(project, "docs(history): beside git");
        set_worktree_read_hook({});
        ASSERT_TRUE(ran);
        if (c.refusal) {
            EXPECT_EQ(testing::error_of(made), c.refusal);
        } else {
            ASSERT_TRUE(made) << made.error();
            EXPECT_EQ(git(project, {"show", "HEAD:main.tex"}).output, "two\n");
        }
        EXPECT_EQ(git(project, {"ls-files", "-v", "--cached"}).output, c.listed);
    }
}

// The recording builds on HEAD as it finds it: HEAD's entries the read took are not used once a
// commit of the user's moved HEAD meanwhile. Here the user's commit changes a file whose bytes
// are then put back as they were when the read began; the read finds it unchanged, and the
// snapshot keeps the user's commit of it rather than the entry of the commit the read began on.
TEST(Index, ACommitMadeWhileTheProjectIsReadIsBuiltOn) {
    testing::TempDir dir;
    auto project = dir.path() / "p";
    ASSERT_NO_FATAL_FAILURE(user_committed_project(project));
    write_bytes(project / "new.tex", "new\n");

    bool ran = false;
    set_worktree_read_hook([&](const std::string&) {
        if (std::exchange(ran, true))
            return;
        write_bytes(project / "local.cfg", "changed\n");
        EXPECT_EQ(git(project, {"commit", "-qam", "user's own"}).exit_code, 0);
        write_bytes(project / "local.cfg", "shared\n");
    });
    auto made = snapshot_history(project, "docs(history): beside a commit");
    set_worktree_read_hook({});
    ASSERT_TRUE(ran);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(git(project, {"log", "-1", "--format=%s", "HEAD~1"}).output, "user's own\n");
    EXPECT_EQ(git(project, {"show", "HEAD:local.cfg"}).output, "changed\n");
    EXPECT_EQ(git(project, {"show", "HEAD:main.tex"}).output, "two\n");
    EXPECT_EQ(git(project, {"show", "HEAD:new.tex"}).output, "new\n");
    testing::expect_repository_sound(project);
}

} // namespace
} // namespace quillora
