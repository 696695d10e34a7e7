// An application that is undone leaves no trace in the project: the folders it created go, each
// file comes back with the permission bits it had, and the failure names the file it concerns.
#include "core/proposals/application_rollback.hpp"
#include "core/proposals/journal.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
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

// The application deletes "run.sh", adds "new1/new2/y.tex" and cannot write "z.tex": it is undone
// at once, and the message names "z.tex".
TEST(ProposalRollbackTraces, FailedWriteNamesItsPathAndLeavesNothing) {
    ::umask(022);
    testing::ProposalProject project(
        {{"a.tex", "a\n"}, {"run.sh", "#!/bin/sh\n"}, {"z.tex", "z\n"}});
    make_script_executable(project);
    auto proposal = project.make_proposal(
        {{"run.sh", std::nullopt}, {"new1/new2/y.tex", "y\n"}, {"z.tex", "Z\n"}});
    auto before = testing::read_tree(project.root());
    ImmutableFile locked(project.root() / "z.tex");
    if (!locked.immutable())
        GTEST_SKIP() << "this file system or process cannot make a file immutable";

    auto applied = run_operation(project, proposal, "proposal_apply");
    ASSERT_FALSE(applied);
    const std::string message = "z.tex: Operation not permitted (os error 1)";
    EXPECT_EQ(applied.error(), message);
    EXPECT_EQ(testing::read_tree(project.root()), before);
    EXPECT_FALSE(fs::exists(project.root() / "new1"));
    EXPECT_EQ(mode_of(project.root() / "run.sh"), 0750u);
    auto record = record_of(project, proposal);
    EXPECT_EQ(record.state, "ready");
    EXPECT_EQ(record.error, message);
    EXPECT_FALSE(fs::exists(project.proposal_folder(proposal.id) / "application.json"));
    EXPECT_EQ(git(project.root(), {"status", "--porcelain"}).output, "");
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
        pid_t pid = ::fork();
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
        EXPECT_FALSE(fs::exists(project.root() / "d")) << "the start's own folders go too";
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
    note_undo_details(project.root(), journal);
    EXPECT_EQ(journal.created_folders,
              (std::vector<std::string>{"four", "one", "one/two", "three"}));
    for (const auto& [path, bytes] : journal.after)
        testing::write_bytes(project.root() / path, std::string(bytes.begin(), bytes.end()));
    testing::write_bytes(project.root() / "three/mine.tex", "mine\n");
    fs::create_directories(project.root() / "four/sub");

    EXPECT_TRUE(roll_back_application(project.root(), journal).empty());
    EXPECT_TRUE(fs::exists(project.root() / "old/a.tex"));
    EXPECT_FALSE(fs::exists(project.root() / "old/b.tex"));
    EXPECT_FALSE(fs::exists(project.root() / "one"));
    EXPECT_TRUE(fs::exists(project.root() / "three/mine.tex"));
    EXPECT_FALSE(fs::exists(project.root() / "three/d.tex"));
    EXPECT_TRUE(fs::exists(project.root() / "four/sub"));
}

} // namespace
} // namespace quillora
