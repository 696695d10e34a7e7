// What a recording takes from the project folder beyond plain files: the user's index flags,
// links, and names that are not UTF-8. The git command line is the oracle.
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_access.hpp"
#include "core/history/project_files.hpp"
#include "core/history/read_basis.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/restore.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/storage/index_entries.hpp"
#include "core/projects/tree_scan.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/busy_pool.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillora {
namespace {

using testing::git;
using testing::write_bytes;

std::string read_text(const std::filesystem::path& path) {
    auto text = read_file_text(path);
    return text ? *text : std::string("<missing>");
}

std::string head_id(const std::filesystem::path& project) {
    auto out = git(project, {"rev-parse", "HEAD"}).output;
    return out.substr(0, out.find('\n'));
}

class Worktree : public ::testing::Test {
  protected:
    void SetUp() override {
        write_bytes(project() / "main.tex", "one\n");
        write_bytes(project() / "local.cfg", "shared\n");
        ASSERT_TRUE(prepare_history_repository(project(), *scan_workspace_files(project())));
    }
    std::filesystem::path project() const { return m_dir / "p"; }
    void snapshot(const std::string& message) {
        auto made = snapshot_history(project(), "docs(history): " + message);
        ASSERT_TRUE(made) << made.error();
    }
    testing::TempDir m_dir;
};

TEST_F(Worktree, UserHeldIndexEntriesKeepContentAndFlag) {
    struct Case {
        const char* option;
        char listed; // first letter of `git ls-files -v`
    };
    for (const Case& c : {Case{"--skip-worktree", 'S'}, Case{"--assume-unchanged", 'h'}}) {
        SCOPED_TRACE(c.option);
        ASSERT_EQ(git(project(), {"update-index", c.option, "local.cfg"}).exit_code, 0);
        auto first = head_id(project());
        write_bytes(project() / "local.cfg", "password=hunter2\n");
        write_bytes(project() / "main.tex", std::string("two ") + c.option + "\n");
        snapshot("edit");
        write_bytes(project() / "main.tex", "three\n");
        snapshot("again");
        EXPECT_EQ(git(project(), {"show", "HEAD:local.cfg"}).output, "shared\n");
        EXPECT_EQ(git(project(), {"show", "HEAD:main.tex"}).output, "three\n");
        EXPECT_EQ(git(project(), {"ls-files", "-v", "local.cfg"}).output,
                  std::string(1, c.listed) + " local.cfg\n");
        EXPECT_EQ(read_text(project() / "local.cfg"), "password=hunter2\n");

        auto restored = restore_history(project(), first);
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_EQ(read_text(project() / "main.tex"), "one\n");
        EXPECT_EQ(read_text(project() / "local.cfg"), "password=hunter2\n");
        EXPECT_EQ(git(project(), {"ls-files", "-v", "local.cfg"}).output,
                  std::string(1, c.listed) + " local.cfg\n");
        EXPECT_EQ(git(project(), {"log", "--format=%s", "-1"}).output.substr(0, 31),
                  "docs(history): restore version ");
        testing::expect_repository_sound(project());
        ASSERT_EQ(
            git(project(), {"update-index", std::string("--no-") + (c.option + 2), "local.cfg"})
                .exit_code,
            0);
        write_bytes(project() / "local.cfg", "shared\n");
    }
}

// The recording and the read agree: a tracked path that is a link is refused before anything is
// captured, never written into a HEAD the next step refuses; once a file stands there again (or
// nothing), the history goes on, also from a HEAD an earlier build wrote with the link in it.
TEST_F(Worktree, TrackedPathThatIsALinkIsRefusedUntilAFileStandsThere) {
    write_bytes(m_dir / "outside" / "secret.txt", "TOP SECRET\n");
    struct Case {
        const char* name;
        bool head_holds_link;  // HEAD written with the link, as an earlier build wrote it
        bool replaced_by_file; // else the link is removed
    };
    const Case cases[] = {
        {"a tracked file replaced by a link, then by a file", false, true},
        {"a link in HEAD, then a file", true, true},
        {"a link in HEAD, then nothing", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(project() / "local.cfg", "shared\n");
        snapshot("back to a file");
        std::filesystem::remove(project() / "local.cfg");
        std::filesystem::create_symlink("../outside/secret.txt", project() / "local.cfg");
        if (c.head_holds_link) {
            ASSERT_EQ(git(project(), {"add", "local.cfg"}).exit_code, 0);
            ASSERT_EQ(git(project(), {"commit", "-qm", "link"}).exit_code, 0);
        }
        auto before = head_id(project());
        write_bytes(project() / "main.tex", std::string("changed: ") + c.name + "\n");
        auto refused = snapshot_history(project(), "docs(history): link");
        EXPECT_EQ(testing::error_of(refused), "History does not modify tracked symbolic links");
        EXPECT_EQ(head_id(project()), before);
        auto state = testing::stored_history_state(project());
        ASSERT_TRUE(state) << state.error();
        EXPECT_TRUE(state->pending.empty()) << "nothing captured";

        std::filesystem::remove(project() / "local.cfg");
        if (c.replaced_by_file)
            write_bytes(project() / "local.cfg", "file again\n");
        snapshot("the link is gone");
        auto listed = git(project(), {"ls-tree", "HEAD", "local.cfg"}).output;
        if (c.replaced_by_file) {
            EXPECT_EQ(listed.substr(0, 6), "100644") << listed;
            EXPECT_EQ(git(project(), {"show", "HEAD:local.cfg"}).output, "file again\n");
        } else {
            EXPECT_EQ(listed, "");
        }
        EXPECT_EQ(git(project(), {"show", "HEAD:main.tex"}).output,
                  std::string("changed: ") + c.name + "\n");
        EXPECT_NE(git(project(), {"grep", "-q", "TOP SECRET", "HEAD"}).exit_code, 0);
        write_bytes(project() / "main.tex", "next\n");
        snapshot("goes on");
        testing::expect_repository_sound(project());
    }
}

TEST_F(Worktree, NamesThatAreNotUtf8AreNamedNotDropped) {
    // One tracked by the user's git, two untracked that differ only in an invalid byte.
    write_bytes(project() / "t\xff.tex", "tracked\n");
    ASSERT_EQ(git(project(), {"add", "t\xff.tex"}).exit_code, 0);
    ASSERT_EQ(git(project(), {"commit", "-q", "-m", "user"}).exit_code, 0);
    write_bytes(project() / "t\xff.tex", "changed on disk\n");
    write_bytes(project() / "a\xfe.tex", "first\n");
    write_bytes(project() / "a\xfd.tex", "second\n");
    write_bytes(project() / "main.tex", "two\n");
    snapshot("names");

    EXPECT_EQ(git(project(), {"show", "HEAD:main.tex"}).output, "two\n");
    EXPECT_EQ(git(project(), {"show", "HEAD:t\xff.tex"}).output, "tracked\n");
    auto listed = git(project(), {"-c", "core.quotepath=false", "ls-files"}).output;
    EXPECT_EQ(listed, ".gitignore\nlocal.cfg\nmain.tex\nt\xff.tex\n");
    auto state = testing::stored_history_state(project());
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->warning);
    EXPECT_TRUE(state->warning->starts_with("Not recorded (file name is not valid UTF-8): "))
        << *state->warning;
    std::string replaced = "\xef\xbf\xbd";
    for (auto name : {"a" + replaced + ".tex", "t" + replaced + ".tex"})
        EXPECT_NE(state->warning->find(name), std::string::npos) << *state->warning;
    EXPECT_EQ(std::count(state->warning->begin(), state->warning->end(), ','), 2);
    testing::expect_repository_sound(project());
}

TEST_F(Worktree, SnapshotLeavesStatDataGitTrustsAndSeesEveryChange) {
    for (int i = 0; i < 20; ++i)
        write_bytes(project() / "chapters" / ("c" + std::to_string(i) + ".tex"), "text\n");
    write_bytes(project() / "main.tex", "two\n");
    snapshot("chapters");
    // git compares its stat data alone here: an entry without them would be listed.
    EXPECT_EQ(git(project(), {"diff-files", "--name-only"}).output, "");

    // Same size, same modification time, other bytes: the change time still tells.
    auto path = project() / "chapters" / "c3.tex";
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    write_bytes(path, "TEXT\n");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    write_bytes(project() / "main.tex", "three\n");
    snapshot("same size");
    EXPECT_EQ(git(project(), {"show", "HEAD:chapters/c3.tex"}).output, "TEXT\n");
    EXPECT_EQ(git(project(), {"status", "--porcelain"}).output, "");
    EXPECT_EQ(git(project(), {"diff-files", "--name-only"}).output, "");
    testing::expect_repository_sound(project());
}

// Makes the index entry of `path` claim the file's present stat data for the blob it records, as
// if the file had been read just before it was rewritten, and dates the index file
// `index_after` past the file's modification time (zero: the same instant, so racily clean).
void vouch_in_index(const std::filesystem::path& project, const std::string& path,
                    std::chrono::seconds index_after) {
    auto repo = open_history_repo(project);
    ASSERT_TRUE(repo) << repo.error();
    auto index = read_repository_index(repo->get());
    ASSERT_TRUE(index) << index.error();
    const git_index_entry* entry = index_entry_at(index->get(), path);
    ASSERT_NE(entry, nullptr);
    auto info = file_info(project / path, Links::NoFollow);
    ASSERT_TRUE(info) << info.error();
    git_index_entry vouched = observed_entry(*info, entry->id);
    vouched.mode = entry->mode;
    vouched.path = entry->path;
    ASSERT_EQ(git_index_add(index->get(), &vouched), 0);
    ASSERT_EQ(git_index_write(index->get()), 0);
    timespec written = info->modified;
    written.tv_sec += index_after.count();
    const timespec times[2] = {written, written};
    auto index_file = project / ".git" / "index";
    ASSERT_EQ(::utimensat(AT_FDCWD, index_file.c_str(), times, 0), 0);
}

// git's stat cache, as the snapshot uses it: a file whose index entry holds its present stat
// data is trusted without being read, unless it is racily clean (modified no earlier than the
// index was written, so that a change in that same instant keeps every stat datum); a file
// touched without a change records nothing.
TEST_F(Worktree, StatDataVouchForAFileOnlyWhenNotRacilyClean) {
    struct Case {
        const char* name;
        const char* text;                            // written over "one\n" (same size)
        std::optional<std::chrono::seconds> vouched; // the index dated this long after the file
        const char* recorded;                        // HEAD's text after the snapshot
    };
    using std::chrono::seconds;
    const Case cases[] = {
        {"changed behind its stat data, racily clean", "two\n", seconds(0), "two\n"},
        {"changed behind its stat data, index written later", "two\n", seconds(2), "one\n"},
        {"touched, unchanged", "one\n", std::nullopt, "one\n"},
        {"touched, unchanged, racily clean", "one\n", seconds(0), "one\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(project() / "main.tex", "one\n");
        snapshot("reset");
        auto head = head_id(project());
        write_bytes(project() / "main.tex", c.text);
        if (c.vouched) {
            ASSERT_NO_FATAL_FAILURE(vouch_in_index(project(), "main.tex", *c.vouched));
        }
        auto made = snapshot_history(project(), "docs(history): case");
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(git(project(), {"show", "HEAD:main.tex"}).output, c.recorded);
        // A snapshot with nothing to record makes no commit.
        EXPECT_EQ(made->has_value(), std::string(c.recorded) != "one\n");
        EXPECT_EQ(head_id(project()) != head, made->has_value());
        testing::expect_repository_sound(project());
    }
}

// The trees the snapshot leaves cached in the index are those of its commit: git writes the same
// tree from the index, and a commit the user makes beside the history changes only what it adds.
TEST_F(Worktree, CachedTreesOfTheIndexAreThoseOfTheCommit) {
    for (int i = 0; i < 5; ++i)
        for (const char* folder : {"a", "a/b", "a/b/c", "d"})
            write_bytes(project() / folder / ("f" + std::to_string(i) + ".tex"), "text\n");
    snapshot("tree");
    ASSERT_EQ(git(project(), {"update-index", "--skip-worktree", "local.cfg"}).exit_code, 0);
    ASSERT_EQ(git(project(), {"update-index", "--assume-unchanged", "a/b/f1.tex"}).exit_code, 0);
    for (int round = 0; round < 3; ++round) {
        write_bytes(project() / "a" / "b" / "c" / "f2.tex",
                    "round " + std::to_string(round) + "\n");
        write_bytes(project() / "local.cfg", "secret " + std::to_string(round) + "\n");
        snapshot("round");
        auto tree = git(project(), {"rev-parse", "HEAD^{tree}"}).output;
        EXPECT_EQ(git(project(), {"write-tree"}).output, tree);
        EXPECT_EQ(git(project(), {"ls-files", "-v", "local.cfg", "a/b/f1.tex"}).output,
                  "h a/b/f1.tex\nS local.cfg\n");
        testing::expect_repository_sound(project());
    }
    // The user's own commit beside the history: git trusts the cached trees.
    write_bytes(project() / "d" / "new.tex", "new\n");
    ASSERT_EQ(git(project(), {"add", "d/new.tex"}).exit_code, 0);
    ASSERT_EQ(git(project(), {"commit", "-q", "-m", "user"}).exit_code, 0);
    EXPECT_EQ(git(project(), {"diff", "--name-only", "HEAD~1", "HEAD"}).output, "d/new.tex\n");
    EXPECT_EQ(git(project(), {"show", "HEAD:a/b/c/f2.tex"}).output, "round 2\n");
    EXPECT_EQ(git(project(), {"show", "HEAD:local.cfg"}).output, "shared\n");
}

TEST_F(Worktree, NoHistoryStepCreatesAMissingProjectFolder) {
    auto moved = m_dir / "renamed";
    std::filesystem::rename(project(), moved);
    EXPECT_FALSE(snapshot_history(project(), "docs(history): gone"));
    set_history_warning(project(), "text");
    EXPECT_FALSE(std::filesystem::exists(project()));
}

std::set<std::string> head_files(const std::filesystem::path& project) {
    std::set<std::string> files;
    std::istringstream listed(git(project, {"ls-tree", "-r", "--name-only", "HEAD"}).output);
    for (std::string line; std::getline(listed, line);)
        files.insert(line);
    return files;
}

// Clears the scan's and the read's hooks when it goes.
struct ReadHooks {
    ~ReadHooks() {
        set_scan_entry_hook({});
        set_worktree_read_hook({});
        set_head_listing_hook({});
        set_basis_wait_hook({});
    }
};

// HEAD's files are listed beside the walk of the project: the folders the walk finishes first wait
// for them, held open, 64 at most (the walk then waits too), and are judged as any other, a file
// left to the user among them.
TEST_F(Worktree, FoldersWalkedBeforeHeadsFilesAreListedAreJudgedAsAnyOther) {
    constexpr int k_folders = 80;
    auto in = [](int i, const char* name) { return "parts/d" + std::to_string(i) + "/" + name; };
    for (int i = 0; i < k_folders; ++i) {
        for (const char* name : {"keep.tex", "change.tex", "gone.tex", "held.tex"})
            write_bytes(project() / in(i, name), std::string(name) + "\n");
    }
    snapshot("folders");
    // Every folder has a file left to the user: the walk meets the folders in the file system's
    // order, and those held are among them whichever they are.
    for (int i = 0; i < k_folders; ++i)
        ASSERT_EQ(git(project(), {"update-index", "--skip-worktree", in(i, "held.tex")}).exit_code,
                  0);
    std::set<std::string> expected = head_files(project());
    for (int i = 0; i < k_folders; ++i) {
        write_bytes(project() / in(i, "change.tex"), "changed " + std::to_string(i) + "\n");
        write_bytes(project() / in(i, "held.tex"), "held " + std::to_string(i) + "\n");
        std::filesystem::remove(project() / in(i, "gone.tex"));
        write_bytes(project() / in(i, "new.tex"), "new\n");
        expected.erase(in(i, "gone.tex"));
        expected.insert(in(i, "new.tex"));
    }
    ReadHooks hooks;
    // HEAD's files are listed only once the walk waits for them.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool listed_in_time = false;
    set_head_listing_hook([&listed_in_time, released] {
        // (A walk that never waits must not leave the listing waiting for ever.)
        listed_in_time = released.wait_for(testing::patient(std::chrono::seconds(30))) ==
                         std::future_status::ready;
    });
    std::vector<std::size_t> waits;
    set_basis_wait_hook([&](std::size_t held) {
        if (waits.empty())
            release.set_value();
        waits.push_back(held);
    });
    auto made = snapshot_history(project(), "docs(history): walked first");
    set_head_listing_hook({});
    set_basis_wait_hook({});
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(listed_in_time);
    // The 65th of the folders (the root and "parts" end last) waited with 64 held.
    EXPECT_EQ(waits, std::vector<std::size_t>{64});
    EXPECT_EQ(head_files(project()), expected);
    for (int i = 0; i < k_folders; i += 13)
        EXPECT_EQ(git(project(), {"show", "HEAD:" + in(i, "change.tex")}).output,
                  "changed " + std::to_string(i) + "\n");
    for (int i = 0; i < k_folders; ++i)
        EXPECT_EQ(git(project(), {"show", "HEAD:" + in(i, "held.tex")}).output, "held.tex\n");
    EXPECT_EQ(git(project(), {"status", "--porcelain"}).output, "");
    testing::expect_repository_sound(project());
}

// A folder of many files, whose metadata are looked up by several threads at once: each file is
// judged by its own, whether changed behind the same size, grown, removed, left to the user or
// untouched; git sees the disk as HEAD holds it.
TEST_F(Worktree, EveryFileOfALargeFolderIsJudgedByItsOwnMetadata) {
    auto name = [](int i) { return "big/f" + std::to_string(i) + ".tex"; };
    for (int i = 0; i < 1200; ++i)
        write_bytes(project() / name(i), "text " + std::to_string(i % 10) + "\n");
    snapshot("many");
    ASSERT_EQ(git(project(), {"update-index", "--skip-worktree", name(500)}).exit_code, 0);
    std::set<std::string> changed;
    for (int i : {3, 499, 501, 1199}) {
        // Same size as before, other bytes.
        write_bytes(project() / name(i), "TEXT " + std::to_string(i % 10) + "\n");
        changed.insert(name(i));
    }
    write_bytes(project() / name(700), "grown to another size\n");
    write_bytes(project() / name(500), "held back\n");
    std::filesystem::remove(project() / name(0));
    std::filesystem::remove(project() / name(800));
    snapshot("few");
    auto in_head = head_files(project());
    EXPECT_FALSE(in_head.contains(name(0)));
    EXPECT_FALSE(in_head.contains(name(800)));
    EXPECT_TRUE(in_head.contains(name(1)));
    for (const auto& path : changed)
        EXPECT_EQ(git(project(), {"show", "HEAD:" + path}).output.substr(0, 5), "TEXT ") << path;
    EXPECT_EQ(git(project(), {"show", "HEAD:" + name(700)}).output, "grown to another size\n");
    EXPECT_EQ(git(project(), {"show", "HEAD:" + name(500)}).output, "text 0\n");
    EXPECT_EQ(git(project(), {"show", "HEAD:" + name(501)}).output, "TEXT 1\n");
    EXPECT_EQ(git(project(), {"diff", "--name-only", "HEAD~1", "HEAD"}).output,
              "big/f0.tex\nbig/f1199.tex\nbig/f3.tex\nbig/f499.tex\nbig/f501.tex\n"
              "big/f700.tex\nbig/f800.tex\n");
    EXPECT_EQ(git(project(), {"status", "--porcelain"}).output, "");
    testing::expect_repository_sound(project());
}

// A folder renamed while a snapshot reads the project, at several moments of the read: HEAD
// afterwards holds its files under the old name or under the new one, never under neither (the
// snapshot reads again when a folder moved under it). Renamed at every read, the snapshot fails,
// names the folder and records nothing.
TEST_F(Worktree, AFolderRenamedDuringASnapshotKeepsItsFiles) {
    for (int i = 0; i < 12; ++i)
        write_bytes(project() / "chapters" / ("c" + std::to_string(i) + ".tex"), "text\n");
    snapshot("chapters");
    auto under = [&](const std::string& folder) {
        std::set<std::string> files = {".gitignore", "local.cfg", "main.tex"};
        for (int i = 0; i < 12; ++i)
            files.insert(folder + "/c" + std::to_string(i) + ".tex");
        return files;
    };
    struct Moment {
        const char* name;
        bool in_scan; // at the scan's entry named `at`, else at the read of the path `at`
        const char* at;
    };
    const Moment moments[] = {
        {"as the scan meets the folder", true, "{from}"},
        {"as the scan lists the folder's first file", true, "c0.tex"},
        {"as the scan lists the folder's last file", true, "c11.tex"},
        {"as the scan lists a file beside the folder", true, "main.tex"},
        {"before the first file is read", false, "{from}/c0.tex"},
        {"half-way through the folder's files", false, "{from}/c6.tex"},
        {"before the files beside it are read", false, "local.cfg"},
        {"after the last file is read", false, "main.tex"},
    };
    ReadHooks hooks;
    std::string from = "chapters", to = "parts";
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        std::string at = moment.at;
        if (auto brace = at.find("{from}"); brace != std::string::npos)
            at.replace(brace, 6, from);
        bool renamed = false;
        auto rename_once = [&, at](const std::string& reached) {
            if (renamed || reached != at)
                return;
            renamed = true;
            std::filesystem::rename(project() / from, project() / to);
        };
        if (moment.in_scan)
            set_scan_entry_hook([&, rename_once](const std::filesystem::path& path) mutable {
                rename_once(path.filename().string());
            });
        else
            set_worktree_read_hook(rename_once);
        auto head = head_id(project());
        write_bytes(project() / "main.tex", std::string("moment ") + moment.name + "\n");
        auto made = snapshot_history(project(), "docs(history): moment");
        set_scan_entry_hook({});
        set_worktree_read_hook({});
        ASSERT_TRUE(renamed);
        ASSERT_TRUE(made) << made.error();
        auto files = head_files(project());
        EXPECT_TRUE(files == under(from) || files == under(to))
            << testing::git(project(), {"ls-tree", "-r", "--name-only", "HEAD"}).output;
        EXPECT_NE(head_id(project()), head);
        // HEAD follows the disk again before the next moment.
        snapshot("settle");
        EXPECT_EQ(head_files(project()), under(to));
        std::swap(from, to);
    }

    // Renamed again at every read: the snapshot gives up, naming the folder.
    auto head = head_id(project());
    write_bytes(project() / "main.tex", "never recorded\n");
    set_worktree_read_hook([&](const std::string& path) {
        if (path.ends_with("/c3.tex")) {
            std::filesystem::rename(project() / from, project() / to);
            std::swap(from, to);
        }
    });
    auto made = snapshot_history(project(), "docs(history): moving");
    set_worktree_read_hook({});
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().ends_with(
        ": moved or changed while the history read the project; nothing was recorded, try again"))
        << made.error();
    EXPECT_TRUE(made.error().starts_with(project().string())) << made.error();
    EXPECT_EQ(head_id(project()), head);
    testing::expect_repository_sound(project());
}

// A socket put in a file's place: opening it fails (ENXIO), as root too. It is bound through its
// folder's descriptor, as a socket's path is short.
void put_socket_at(const std::filesystem::path& path) {
    std::filesystem::remove(path);
    int folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    auto through = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound =
        socket >= 0 && through.size() < sizeof(address.sun_path) &&
        (std::strcpy(address.sun_path, through.c_str()),
         ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0);
    if (socket >= 0)
        ::close(socket);
    ::close(folder);
    ASSERT_TRUE(bound) << through;
}

// The first file that fails the read is the answer: no folder after its own is judged, however
// many were being looked up meanwhile, and nothing is recorded.
TEST_F(Worktree, TheFirstFileThatFailsTheReadIsTheAnswer) {
    // More folders than are held for HEAD's files and looked up at once: whenever HEAD's files
    // are ready, the first failure comes while dozens of folders still wait to be judged.
    constexpr int k_folders = 80;
    for (int i = 0; i < k_folders; ++i)
        write_bytes(project() / ("parts/d" + std::to_string(i) + "/keep.tex"), "keep\n");
    snapshot("folders");
    for (int i = 0; i < k_folders; ++i)
        write_bytes(project() / ("parts/d" + std::to_string(i) + "/bad.tex"), "new\n");
    ReadHooks hooks;
    std::vector<std::string> met;
    set_worktree_read_hook([&](const std::string& path) {
        if (path.ends_with("/bad.tex")) {
            met.push_back(path);
            put_socket_at(project() / path);
        }
    });
    auto head = head_id(project());
    auto made = snapshot_history(project(), "docs(history): fails");
    set_worktree_read_hook({});
    ASSERT_FALSE(made);
    ASSERT_EQ(met.size(), 1u) << "a folder was judged after the failure";
    EXPECT_EQ(made.error(),
              (project() / met[0]).string() + ": No such device or address (os error 6)");
    EXPECT_EQ(head_id(project()), head);
}

// A process that can start no thread (at its thread limit) reads the project alone: HEAD's
// files, the index and every folder's metadata, each left to the reader, and it records what
// changed in folders past the few whose metadata are otherwise looked up at once.
TEST_F(Worktree, ASnapshotWhereNoThreadCanStartReadsEveryFolder) {
    constexpr int k_folders = 20;
    auto in = [](int i, const char* name) { return "parts/d" + std::to_string(i) + "/" + name; };
    for (int i = 0; i < k_folders; ++i) {
        for (const char* name : {"keep.tex", "change.tex", "gone.tex"})
            write_bytes(project() / in(i, name), std::string(name) + "\n");
    }
    snapshot("folders");
    std::set<std::string> expected = head_files(project());
    for (int i = 0; i < k_folders; ++i) {
        write_bytes(project() / in(i, "change.tex"), "changed " + std::to_string(i) + "\n");
        std::filesystem::remove(project() / in(i, "gone.tex"));
        write_bytes(project() / in(i, "new.tex"), "new\n");
        expected.erase(in(i, "gone.tex"));
        expected.insert(in(i, "new.tex"));
    }
    // Threads start again and the workers are let go however the snapshot ends.
    struct Occupied {
        Occupied() : busy(testing::occupy_idle_workers(gate)) {}
        ~Occupied() { release(); }
        void release() {
            fail_thread_starts(0);
            gate.open();
            for (auto& task : std::exchange(busy, {}))
                (void)task.join();
        }
        testing::Gate gate;
        std::vector<Task<void>> busy;
    } occupied;
    auto made = snapshot_history(project(), "docs(history): alone");
    occupied.release();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(head_files(project()), expected);
    for (int i = 0; i < k_folders; ++i)
        EXPECT_EQ(git(project(), {"show", "HEAD:" + in(i, "change.tex")}).output,
                  "changed " + std::to_string(i) + "\n");
    EXPECT_EQ(git(project(), {"status", "--porcelain"}).output, "");
    testing::expect_repository_sound(project());
}

// Another program removes and retypes files while a snapshot reads the project: the snapshot
// succeeds, leaving out what went and recording what stayed. A tracked file gone before it was
// looked at, or changed and gone before it was read, is recorded as deleted.
TEST_F(Worktree, ASnapshotHoldsWhileFilesComeAndGo) {
    write_bytes(project() / "tracked-gone.tex", "tracked\n");
    write_bytes(project() / "changed-gone.tex", "tracked\n");
    snapshot("tracked");
    for (const char* path : {"lists/gone-when-listed.tex", "gone-when-read.tex",
                             "folder-when-read.tex", "sub/file-when-read.tex", "stays.tex"})
        write_bytes(project() / path, "new\n");
    write_bytes(project() / "main.tex", "churned\n");
    write_bytes(project() / "changed-gone.tex", "changed, then gone\n");
    ReadHooks hooks;
    set_scan_entry_hook([&](const std::filesystem::path& path) {
        if (path.filename() == "gone-when-listed.tex" || path.filename() == "tracked-gone.tex")
            std::filesystem::remove(path);
    });
    set_worktree_read_hook([&](const std::string& path) {
        auto absolute = project() / path;
        if (path == "gone-when-read.tex" || path == "changed-gone.tex") {
            std::filesystem::remove(absolute);
        } else if (path == "folder-when-read.tex") {
            std::filesystem::remove(absolute);
            std::filesystem::create_directory(absolute);
        } else if (path == "sub/file-when-read.tex") {
            std::filesystem::remove_all(project() / "sub");
            write_bytes(project() / "sub", "now a file\n");
        }
    });
    auto made = snapshot_history(project(), "docs(history): churn");
    ASSERT_TRUE(made) << made.error();
    // The folder "sub" was replaced by a file while its file was read: the snapshot read the
    // project again and found that file.
    EXPECT_EQ(head_files(project()),
              (std::set<std::string>{".gitignore", "local.cfg", "main.tex", "stays.tex", "sub"}));
    EXPECT_EQ(git(project(), {"show", "HEAD:sub"}).output, "now a file\n");
    EXPECT_EQ(git(project(), {"show", "HEAD:main.tex"}).output, "churned\n");
    testing::expect_repository_sound(project());
}

} // namespace
} // namespace quillora
