// An application that is undone leaves no trace in the project: the folders it created go, each
// file comes back with the permission bits it had, and the failure names the file it concerns.
// The writes fail without privileges (a file size limit), and also over an immutable file where
// the privilege exists.
#include "core/proposals/application_rollback.hpp"
#include "core/proposals/journal.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/undo_details.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/forked_child.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::longest_path;
using testing::mode_of;
using testing::record_of;
using testing::run_operation;

// Makes a file immutable (as `chattr +i` does) for the guard's lifetime, where the file system
// and the process's privileges allow it.
class ImmutableFile {
  public:
    explicit ImmutableFile(fs::path path) : m_path(std::move(path)) { m_set = set(true); }
    ~ImmutableFile() {
        if (m_set)
            (void)set(false);
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;
    bool immutable() const { return m_set; }

  private:
    bool set(bool on) {
        int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    fs::path m_path;
    bool m_set = false;
};

// Gives the project's "run.sh" the bits 0750, which git records as executable.
void make_script_executable(const testing::ProposalProject& project) {
    fs::permissions(project.root() / "run.sh", fs::perms(0750));
    git(project.root(), {"add", "-A"});
    git(project.root(), {"commit", "-q", "-m", "script"});
}

// Limits the size of the files this process writes (RLIMIT_FSIZE, which needs no privilege)
// from `set` until destroyed; a longer write then fails with "File too large" instead of raising
// SIGXFSZ.
class FileSizeLimit {
  public:
    FileSizeLimit() {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    void set(rlim_t bytes) {
        rlimit limit{bytes, m_saved.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }

  private:
    rlimit m_saved{};
    void (*m_handler)(int) = SIG_DFL;
};

// An application that deletes the executable "run.sh", adds "new1/new2/y.tex", rewrites "o.tex"
// (bits 0604) and then fails to write "z.tex", the last path in order.
struct FailingApplication {
    static constexpr std::size_t k_new_z_size = 256 * 1024;

    FailingApplication()
        : project(
              {{"a.tex", "a\n"}, {"o.tex", "o\n"}, {"run.sh", "#!/bin/sh\n"}, {"z.tex", "z\n"}}) {
        fs::permissions(project.root() / "o.tex", fs::perms(0604));
        make_script_executable(project);
        proposal = project.make_proposal({{"run.sh", std::nullopt},
                                          {"new1/new2/y.tex", "y\n"},
                                          {"o.tex", "O\n"},
                                          {"z.tex", std::string(k_new_z_size, 'Z')}});
        before = testing::read_tree(project.root());
    }

    // The application failed with `message` and was undone at once: the files and their bits as
    // before, the created folders gone, the proposal free again with the message recorded.
    void expect_undone(const Result<std::string>& applied, const std::string& message) const {
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), message);
        EXPECT_EQ(testing::read_tree(project.root()), before);
        EXPECT_FALSE(fs::exists(project.root() / "new1"));
        EXPECT_EQ(mode_of(project.root() / "run.sh"), 0750u);
        EXPECT_EQ(mode_of(project.root() / "o.tex"), 0604u);
        auto record = record_of(project, proposal);
        EXPECT_EQ(record.state, "ready");
        EXPECT_EQ(record.error, message);
        EXPECT_FALSE(fs::exists(project.proposal_folder(proposal.id) / "application.json"));
        EXPECT_EQ(git(project.root(), {"status", "--porcelain"}).output, "");
    }

    testing::ProposalProject project;
    Proposal proposal;
    std::map<std::string, std::string> before;
};

// The write of "z.tex" fails for want of room (a file size limit put in place half-way, once the
// new folders are made): undone at once, and the message names "z.tex". Needs no privilege.
TEST(ProposalRollbackTraces, FailedWriteNamesItsPathAndLeavesNothing) {
    ::umask(022);
    FailingApplication failing;
    Result<std::string> applied;
    {
        FileSizeLimit limit;
        set_apply_step_hook([&](ApplyStep step) {
            if (step != ApplyStep::HalfFilesWritten)
                return;
            EXPECT_TRUE(fs::exists(failing.project.root() / "new1/new2/y.tex"));
            limit.set(FailingApplication::k_new_z_size / 2);
        });
        applied = run_operation(failing.project, failing.proposal, "proposal_apply");
        set_apply_step_hook(nullptr);
    }
    failing.expect_undone(applied, "z.tex: File too large (os error 27)");
}

// The same with "z.tex" made immutable, where the file system and the process's privileges
// (CAP_LINUX_IMMUTABLE) allow it: the rename over it is refused.
TEST(ProposalRollbackTraces, FailedWriteOverAnImmutableFileLeavesNothing) {
    ::umask(022);
    FailingApplication failing;
    ImmutableFile locked(failing.project.root() / "z.tex");
    if (!locked.immutable())
        GTEST_SKIP() << "this file system or process cannot make a file immutable";
    auto applied = run_operation(failing.project, failing.proposal, "proposal_apply");
    failing.expect_undone(applied, "z.tex: Operation not permitted (os error 1)");
}

// An application killed half-way whose rest can never be written is undone by the next start,
// from a journal as written now and from one of an earlier version, which kept neither the
// permission bits nor the folders the application created: the deleted script then comes back
// executable as git records it.
TEST(ProposalRollbackTraces, RecoveryUndoesFromJournalsOfEitherVersion) {
    for (bool earlier_version : {false, true}) {
        SCOPED_TRACE(earlier_version ? "journal of an earlier version" : "journal as written");
        ::umask(022);
        testing::ProposalProject project(
            {{"run.sh", "#!/bin/sh\n"}, {"z.tex", "z\n"}, {"zz.tex", "zz\n"}});
        make_script_executable(project);
        auto proposal = project.make_proposal({{"run.sh", std::nullopt},
                                               {"new1/new2/y.tex", "y\n"},
                                               {"z.tex", "Z\n"},
                                               {"zz.tex", "ZZ\n"}});
        auto before = testing::read_tree(project.root());
        pid_t pid = testing::fork_when_threads_sleep();
        if (pid == 0) {
            set_apply_step_hook([](ApplyStep step) {
                if (step == ApplyStep::HalfFilesWritten)
                    ::_exit(42);
            });
            ::_exit(run_operation(project, proposal, "proposal_apply") ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
        ASSERT_FALSE(fs::exists(project.root() / "run.sh"));
        ASSERT_TRUE(fs::exists(project.root() / "new1/new2/y.tex"));

        // The journal also names a path that can never be written, so the start undoes it.
        auto journal_path = project.proposal_folder(proposal.id) / "application.json";
        auto journal = Json::parse(testing::read_text(journal_path));
        auto too_long = longest_path(project.root());
        journal["after"][too_long] = Json::array({100});
        if (earlier_version) {
            journal.erase("modes");
            journal.erase("createdFolders");
        }
        testing::write_text(journal_path, journal.dump());

        { testing::TestBackend restarted(project.folder()); }
        EXPECT_EQ(testing::read_tree(project.root()), before);
        EXPECT_EQ(mode_of(project.root() / "run.sh"), earlier_version ? 0755u : 0750u);
        EXPECT_FALSE(fs::exists(project.root() / *fs::path(too_long).begin()))
            << "the start's own folders go too";
        if (!earlier_version) {
            EXPECT_FALSE(fs::exists(project.root() / "new1"));
        }
        auto record = record_of(project, proposal);
        EXPECT_EQ(record.state, "ready");
        EXPECT_EQ(record.error, too_long + ": File name too long (os error 36)");
        EXPECT_FALSE(fs::exists(journal_path));
        EXPECT_EQ(git(project.root(), {"rev-list", "--count", "HEAD"}).output, "2\n");
    }
}

// Only the folders the application created go, and only when empty: one that held a file before,
// or one that a user filled meanwhile, stays.
TEST(ProposalRollbackTraces, OnlyEmptyCreatedFoldersGo) {
    testing::ProposalProject project({{"old/a.tex", "a\n"}, {"b.tex", "b\n"}});
    Journal journal;
    journal.after = testing::file_map({{"old/b.tex", "b\n"},
                                       {"one/two/c.tex", "c\n"},
                                       {"three/d.tex", "d\n"},
                                       {"four/e.tex", "e\n"}});
    auto handle = open_project_handle(project.root());
    ASSERT_TRUE(handle) << handle.error();
    note_undo_details(*handle, journal);
    EXPECT_EQ(journal.created_folders,
              (std::vector<std::string>{"four", "one", "one/two", "three"}));
    for (const auto& [path, bytes] : journal.after)
        testing::write_bytes(project.root() / path, std::string(bytes.begin(), bytes.end()));
    testing::write_bytes(project.root() / "three/mine.tex", "mine\n");
    fs::create_directories(project.root() / "four/sub");

    EXPECT_TRUE(roll_back_application(*handle, project.root(), journal, nullptr).empty());
    EXPECT_TRUE(fs::exists(project.root() / "old/a.tex"));
    EXPECT_FALSE(fs::exists(project.root() / "old/b.tex"));
    EXPECT_FALSE(fs::exists(project.root() / "one"));
    EXPECT_TRUE(fs::exists(project.root() / "three/mine.tex"));
    EXPECT_FALSE(fs::exists(project.root() / "three/d.tex"));
    EXPECT_TRUE(fs::exists(project.root() / "four/sub"));
}

} // namespace
} // namespace quillora
