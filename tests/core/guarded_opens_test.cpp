// Every file opened on a thread that serves a command, by our code or by a library inside the
// process (libgit2 above all), is judged on the opened descriptor: a named pipe or a device fails
// the open at once, a git file past the bound of its kind is refused unread, and the answer names
// the file. A test-wide alarm turns a step that waits for ever into a failure.
#include "core/history/history_repository.hpp"
#include "core/history/labels.hpp"
#include "core/history/queries.hpp"
#include "core/history/restore.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/status.hpp"
#include "core/history/storage/git_support.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/fs/guarded_opens.hpp"
#include "platform/runtime/thread_start.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <git2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::TempDir;
using testing::write_text;

// Runs `body` on a thread of the program's own, as every command runs, and returns its value.
template <class Body> auto on_program_thread(Body body) {
    std::optional<decltype(body())> value;
    auto thread = start_thread([&] { value.emplace(body()); });
    EXPECT_TRUE(thread) << thread.error();
    thread->join();
    return std::move(*value);
}

// The peak of this process's resident memory, in bytes.
std::uint64_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

class GuardedOpensTest : public ::testing::Test {
  public:
    void SetUp() override { ::alarm(300); }
    void TearDown() override { ::alarm(0); }
    TempDir dir;
};

// What each opening call gives on a program thread, for each kind of entry: a pipe or a device
// is refused at once (ENXIO), what may be read passes, and a regular file is handed over without
// O_NONBLOCK. A caller that asks for O_NONBLOCK itself judges what it opened.
TEST_F(GuardedOpensTest, EveryOpeningCallJudgesTheDescriptor) {
    auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_text(dir / "file", "text");
    struct Call {
        const char* name;
        std::function<int(const char*)> open; // a descriptor, or -1 with errno
    };
    const std::vector<Call> calls = {
        {"open", [](const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }},
        {"open64", [](const char* path) { return ::open64(path, O_RDONLY | O_CLOEXEC); }},
        {"openat", [](const char* path) { return ::openat(AT_FDCWD, path, O_RDONLY); }},
        {"openat64", [](const char* path) { return ::openat64(AT_FDCWD, path, O_RDONLY); }},
        {"openat for writing", [](const char* path) { return ::openat(AT_FDCWD, path, O_WRONLY); }},
        {"fopen",
         [](const char* path) {
             FILE* file = std::fopen(path, "rbe");
             if (!file)
                 return -1;
             int fd = ::dup(::fileno(file));
             std::fclose(file);
             return fd;
         }},
        {"fopen64",
         [](const char* path) {
             FILE* file = ::fopen64(path, "r");
             if (!file)
                 return -1;
             int fd = ::dup(::fileno(file));
             std::fclose(file);
             return fd;
         }},
    };
    struct Entry {
        fs::path path;
        bool passes;
    };
    const std::vector<Entry> entries = {
        {fifo, false},       {"/dev/zero", false}, {dir / "file", true},
        {"/dev/null", true}, {dir.path(), true},
    };
    for (const auto& call : calls) {
        for (const auto& entry : entries) {
            if (std::string(call.name) == "openat for writing" && entry.path == dir.path())
                continue; // a folder is never opened for writing
            SCOPED_TRACE(std::string(call.name) + " of " + entry.path.string());
            auto [fd, error, flags] = on_program_thread([&] {
                int opened = call.open(entry.path.c_str());
                int saved = errno;
                int flags = opened >= 0 ? ::fcntl(opened, F_GETFL) : 0;
                return std::tuple<int, int, int>(opened, saved, flags);
            });
            if (!entry.passes) {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(error, ENXIO);
                continue;
            }
            EXPECT_GE(fd, 0) << std::strerror(error);
            if (entry.path == dir / "file") {
                EXPECT_EQ(flags & O_NONBLOCK, 0);
            }
            if (fd >= 0)
                ::close(fd);
        }
    }
    // The caller's own judgement, and the same refusal through a stream of the C++ library.
    auto own = on_program_thread([&] {
        int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        return fd >= 0;
    });
    EXPECT_TRUE(own);
    auto streamed = on_program_thread([&] { return std::ifstream(fifo).is_open(); });
    EXPECT_FALSE(streamed);
    // On a thread that serves no command (a test's own), nothing changes.
    int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

// A project with a first version, whose branch is a symbolic reference to a named pipe: a chain
// that no look at a name before libgit2's opening follows.
class ReferenceChain : public GuardedOpensTest {
  public:
    void SetUp() override {
        GuardedOpensTest::SetUp();
        write_text(project / "main.tex", "main\n");
        ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
        auto branch = git(project, {"symbolic-ref", "HEAD"}).output;
        branch.erase(branch.find_last_not_of('\n') + 1);
        write_text(project / ".git" / branch, "ref: refs/heads/deep\n");
        ASSERT_EQ(::mkfifo(deep.c_str(), 0644), 0);
    }
    fs::path project = dir / "p";
    fs::path deep = project / ".git/refs/heads/deep";
};

// Without the construction, the step's thread waits in the kernel for a writer of the pipe (shown
// by its wait channel), holding the history; the test then opens the pipe to let it go. On a
// program thread every step answers at once.
TEST_F(ReferenceChain, WithoutTheGuardTheStepWaitsForAPartnerWithItEveryStepAnswers) {
    std::atomic<pid_t> tid = 0;
    std::atomic<bool> ended = false;
    std::thread unguarded([&] {
        tid = ::gettid();
        (void)read_history_status(project);
        ended = true;
    });
    auto channel = [&] {
        std::ifstream wchan("/proc/self/task/" + std::to_string(tid.load()) + "/wchan");
        std::string text;
        std::getline(wchan, text);
        return text;
    };
    bool waited =
        testing::eventually([&] { return ended || (tid != 0 && channel() == "wait_for_partner"); });
    EXPECT_TRUE(waited && !ended) << "the unguarded step did not wait on the pipe";
    // Lets it go: a writer comes and leaves at once.
    while (!ended) {
        int writer = ::open(deep.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    unguarded.join();

    // Each step answers; what reads the branch fails rather than wait.
    auto status = on_program_thread([&] { return read_history_status(project); });
    auto log = on_program_thread([&] { return history_log(project, 50, 0); });
    auto snapshot = on_program_thread([&] { return snapshot_history(project, "docs: snap"); });
    EXPECT_FALSE(snapshot);
}

// A sparse file of 3 GiB at each git file the history reads whole is refused unread, naming the
// file and its bound; the process never holds it. Each row has a project of its own, and a user
// (libgit2's global configuration) of its own.
TEST_F(GuardedOpensTest, AHugeGitFileIsRefusedByNameUnread) {
    const std::uint64_t huge = std::uint64_t(3) << 30;
    // Where a row's file lies: in the project ("BRANCH" standing for its branch's name), in the
    // git folder of its linked worktree "wt" (whose history the steps then read), in the user's
    // home, or in a folder beside the project that the project's configuration names.
    enum class Place { Project, Worktree, Home, Named };
    struct Row {
        const char* name;
        std::uint64_t bound;
        Place place = Place::Project;
        bool read = true; // false: none of these steps reads it (the peak shows nothing was taken)
    };
    const std::vector<Row> rows = {
        {".git/HEAD", k_pointer_file_bound},
        {".git/BRANCH", k_pointer_file_bound},
        {".git/refs/tags/big", k_pointer_file_bound},
        {".git/config", k_rules_file_bound},
        {".gitignore", k_rules_file_bound},
        {".git/info/exclude", k_rules_file_bound},
        {".git/packed-refs", k_large_git_file_bound, Place::Project, false},
        {".git/objects/info/alternates", k_pointer_file_bound},
        {".git/index", k_large_git_file_bound},
        {".git/commondir", k_pointer_file_bound},
        {".git/worktrees/wt/gitdir", k_pointer_file_bound, Place::Worktree},
        {".git/quillora-step-0b8e8f2c-6a55-4c1e-9d7a-2f1e3c4b5a69", k_large_git_file_bound},
        {".git/objects/HEAD_OBJECT", k_loose_object_bound},
        {".gitconfig", k_rules_file_bound, Place::Home},
        {"included.conf", k_rules_file_bound, Place::Named},
        {"excludes", k_rules_file_bound, Place::Named},
    };
    ensure_git_initialized();
    int made = 0;
    for (const auto& row : rows) {
        std::string name = row.name;
        SCOPED_TRACE(name);
        auto project = dir / ("p" + std::to_string(made));
        auto home = dir / ("home" + std::to_string(made));
        auto beside = dir / ("named" + std::to_string(made++));
        fs::create_directories(home);
        fs::create_directories(beside);
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.c_str());
        write_text(project / "main.tex", "main\n");
        ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
        ASSERT_EQ(git(project, {"tag", "big"}).exit_code, 0);
        auto head = git(project, {"rev-parse", "HEAD"}).output;
        head.erase(head.find_last_not_of('\n') + 1);
        auto branch = git(project, {"symbolic-ref", "HEAD"}).output;
        branch.erase(branch.find_last_not_of('\n') + 1);
        if (auto at = name.find("BRANCH"); at != std::string::npos)
            name.replace(at, 6, branch);
        if (auto at = name.find("HEAD_OBJECT"); at != std::string::npos)
            name.replace(at, 11, head.substr(0, 2) + "/" + head.substr(2));
        fs::path path = project / name;
        fs::path stepped = project;
        if (row.place == Place::Worktree) {
            stepped = dir / "wt";
            fs::remove_all(stepped);
            ASSERT_EQ(git(project, {"worktree", "add", "-q", stepped.string()}).exit_code, 0);
        } else if (row.place == Place::Home) {
            path = home / name;
        } else if (row.place == Place::Named) {
            path = beside / name;
            auto key = name == "excludes" ? "core.excludesFile" : "include.path";
            ASSERT_EQ(git(project, {"config", key, path.string()}).exit_code, 0);
        }
        write_text(stepped / "new.tex", "new\n");
        // The object row replaces HEAD's commit where it lies loose.
        if (std::string_view(row.name).ends_with("HEAD_OBJECT")) {
            ASSERT_TRUE(fs::exists(path));
        }
        fs::remove(path);
        write_text(path, "");
        fs::resize_file(path, huge);
        auto status = on_program_thread([&] { return read_history_status(stepped); });
        auto snapshot = on_program_thread([&] { return snapshot_history(stepped, "docs: s"); });
        auto log = on_program_thread([&] { return history_log(stepped, 50, 0); });
        auto label = on_program_thread([&] {
            return add_history_label(stepped, head, name.ends_with("big") ? "big" : "fresh");
        });
        auto after = on_program_thread([&] { return read_history_status(stepped); });
        std::string seen = status ? std::string() : status.error();
        seen += "\n" + (label ? std::string() : label.error());
        seen += "\n" + (snapshot ? std::string() : snapshot.error());
        seen += "\n" + (log ? std::string() : log.error());
        // A dead step's marker is left for the user, named in the history's warning.
        seen += "\n" + (after ? after->dump() : after.error());
        // A step never takes a file it could not read for another reason.
        EXPECT_EQ(seen.find("externally staged"), std::string::npos) << seen;
        if (!row.read)
            continue;
        // Named by its path, or (the labels' own reads) by its path in the git folder.
        EXPECT_NE(seen.find(name.substr(name.find_last_of('/') + 1)), std::string::npos) << seen;
        EXPECT_NE(seen.find("larger than " + std::to_string(row.bound) + " bytes, the bound of "),
                  std::string::npos)
            << seen;
    }
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, nullptr);
    EXPECT_LT(peak_resident_bytes(), std::uint64_t(1) << 30);
}

// A reader that inflates a loose object a piece at a time lifts the loose objects' bound for its
// thread while it reads, and for nothing else: another kind keeps its bound, and the bound is
// back once it is done.
TEST_F(GuardedOpensTest, PieceReadsOfALooseObjectLiftItsBoundAlone) {
    const std::uint64_t huge = k_loose_object_bound + 1;
    auto git_folder = dir.path() / "p" / ".git";
    fs::create_directories(git_folder / "refs");
    auto object = git_folder / "objects" / "ab" / std::string(38, 'c');
    auto index = git_folder / "index";
    for (const auto& path : {object, index}) {
        write_text(path, "");
        fs::resize_file(path, huge);
    }
    struct Row {
        const char* name;
        const fs::path* path;
        bool pieces; // read under LoosePieceReads
        int error;   // 0: opened
    };
    const Row rows[] = {
        {"a loose object read whole", &object, false, EFBIG},
        {"a loose object read in pieces", &object, true, 0},
        {"the index while pieces are read", &index, true, EFBIG},
        {"a loose object once the pieces are read", &object, false, EFBIG},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto error = on_program_thread([&] {
            std::optional<LoosePieceReads> pieces;
            if (row.pieces)
                pieces.emplace();
            int fd = ::open(row.path->c_str(), O_RDONLY | O_CLOEXEC);
            int got = fd < 0 ? errno : 0;
            if (fd >= 0)
                ::close(fd);
            return got;
        });
        EXPECT_EQ(error, row.error);
    }
}

// A restore reads a version's loose blob itself, a piece at a time, past the loose objects'
// bound: here a blob whose object file is followed by a hole past the bound (the inflated stream
// ends before it), which libgit2's own read refuses unread.
TEST_F(GuardedOpensTest, ARestoreReadsALooseBlobPastTheBoundInPieces) {
    auto project = dir.path() / "p";
    write_text(project / "main.tex", "main\n");
    write_text(project / "big.tex", "held in a padded object\n");
    ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
    auto version = testing::line_of(git(project, {"rev-parse", "HEAD"}).output);
    auto blob = testing::line_of(git(project, {"rev-parse", "HEAD:big.tex"}).output);
    auto object = project / ".git" / "objects" / blob.substr(0, 2) / blob.substr(2);
    ASSERT_TRUE(fs::exists(object));
    fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
    fs::resize_file(object, k_loose_object_bound + 1);
    fs::remove(project / "big.tex");
    ASSERT_TRUE(on_program_thread([&] { return snapshot_history(project, "docs: without"); }));
    auto whole = on_program_thread(
        [&] { return testing::error_of(file_at_snapshot(project, version, "big.tex")); });
    EXPECT_NE(whole.find("the bound of a loose object"), std::string::npos) << whole;
    auto restored = on_program_thread([&] { return restore_history(project, version); });
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(testing::read_text(project / "big.tex"), "held in a padded object\n");
    EXPECT_LT(peak_resident_bytes(), std::uint64_t(1) << 30);
}

} // namespace
} // namespace quillora
