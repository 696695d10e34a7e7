// The end of the start-up's replay of an interrupted application, between its history commit and
// the saving of "applied": a kill there leaves a replay that the next start finishes without a
// second commit, and a clean-up that fails once "applied" is saved leaves the proposal applied.
#include "core/backend/backend_event.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/proposals/proposal_application.hpp"
#include "shell/host_messages.hpp"
#include "tests/core/proposals/many_file_proposal.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::ManyFileProposal;

constexpr int k_count = 3;

// Ends the process, as a kill would, once the replay has announced its history outcome: its
// commit is made, the proposal is not saved "applied" yet.
class KillAtHistory final : public EventSink {
  public:
    void emit(BackendEvent event) override {
        if (std::holds_alternative<events::History>(event))
            ::_exit(42);
    }
};

TEST(ProposalReplayMarking, AKillAfterTheReplaysCommitLeavesOneCommitToTheNextStart) {
    ManyFileProposal made(k_count);
    made.interrupt();
    auto folder = made.project.folder();
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        auto backend = create_backend({folder / "data", folder / "home", folder / "temp"},
                                      std::make_shared<KillAtHistory>(),
                                      std::make_shared<ShellHostMessages>());
        if (backend) {
            testing::wait_for_start_up(*backend);
            shutdown_backend(*backend);
        }
        ::_exit(backend ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    EXPECT_EQ(made.commits(), 2u);
    EXPECT_TRUE(fs::exists(made.journal()));

    { testing::TestBackend restarted(folder); }
    made.expect_finished(k_count);
}

TEST(ProposalReplayMarking, ACleanUpThatFailsAfterAppliedIsSavedLeavesTheProposalApplied) {
    ManyFileProposal made(k_count);
    made.interrupt();
    // The journal cannot be removed: a folder stands at its name.
    auto journal = made.journal();
    set_apply_step_hook([&journal](ApplyStep step) {
        if (step != ApplyStep::BeforeJournalDeleted)
            return;
        fs::remove(journal);
        fs::create_directories(journal / "held");
    });
    struct RemoveHook {
        ~RemoveHook() { set_apply_step_hook(nullptr); }
    } remove_hook;

    { testing::TestBackend started(made.project.folder()); }
    EXPECT_EQ(testing::read_tree(made.project.root()), ManyFileProposal::files(k_count, "new"));
    EXPECT_EQ(made.commits(), 2u);
    auto record = testing::record_of(made.project, made.proposal);
    EXPECT_EQ(record.state, "applied");
    EXPECT_FALSE(record.error) << *record.error;
}

} // namespace
} // namespace quillora
