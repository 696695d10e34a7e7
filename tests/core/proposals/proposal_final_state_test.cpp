// "applied", "discarded" and "superseded" are final: no proposal operation, repair parent step or
// recovery rewrites them, and the project and its history stay as they are.
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/forked_child.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;

// Each call starts a backend of its own on the project's folder, so an interrupted application is
// settled before the record is read. The result is dereferenced unchecked: `id` must name a stored
// proposal.
Proposal record_of(const testing::ProposalProject& project, const std::string& id) {
    testing::TestBackend test(project.folder());
    return *load_proposal_state(test.backend, id);
}

// Writes the state straight into the record, without the operation that would lead there, so
// project files and history stay untouched. `proposal` is a copy: the caller's own keeps its old
// state and its generation. A failed ASSERT here leaves only this helper, not the calling test.
void set_state(const testing::ProposalProject& project, Proposal proposal,
               const std::string& state) {
    testing::TestBackend test(project.folder());
    proposal.state = state;
    ASSERT_TRUE(save_proposal_state(test.backend, proposal));
}

// The generation comes from the copy in hand, not from the stored record, so a caller holding an
// older copy sends the older number.
Json args_of(const Proposal& proposal) {
    return {{"proposalId", proposal.id}, {"generation", proposal.generation}};
}

TEST(ProposalFinalStates, NoOperationRewritesThem) {
    struct Case {
        const char* operation;
        const char* error;
    };
    // Discard refuses with a different message from apply and repair, so each operation carries
    // its own. With the three states this makes nine refusals.
    const Case cases[] = {
        {"proposal_discard", "Proposal is busy or changed"},
        {"proposal_apply", "Proposal is not ready for review"},
        {"proposal_repair", "Proposal is not ready for review"},
    };
    testing::ProposalProject project({{"main.tex", "main\n"}, {"b.tex", "b\n"}});
    testing::DriverSession session(project.folder());
    // Each round makes a fresh proposal in the same project. This works because no round applies
    // anything: "main.tex" still reads "main\n" when the next one starts.
    for (const char* state : {"applied", "discarded", "superseded"}) {
        auto proposal = project.make_proposal({{"main.tex", "new\n"}, {"c.tex", "c\n"}});
        set_state(project, proposal, state);
        // Taken after the state is set, so a later difference can only come from the operations.
        // `read_tree` leaves out ".git", which is why HEAD is compared separately.
        auto tree = testing::read_tree(project.root());
        auto head = git(project.root(), {"rev-parse", "HEAD"}).output;
        for (const auto& [operation, error] : cases) {
            SCOPED_TRACE(std::string(state) + " " + operation);
            auto answer = session.service(project.id(), operation, args_of(proposal));
            EXPECT_EQ(answer["error"], error) << answer.dump();
            EXPECT_EQ(record_of(project, proposal.id).state, state);
            EXPECT_EQ(testing::read_tree(project.root()), tree);
            EXPECT_EQ(git(project.root(), {"rev-parse", "HEAD"}).output, head);
        }
        // Reading still answers, and a recovery finds nothing to change.
        auto read = session.service(project.id(), "proposal_read",
                                    {{"proposalId", proposal.id},
                                     {"generation", proposal.generation},
                                     {"path", "main.tex"}});
        EXPECT_TRUE(read.contains("ok")) << read.dump();
        EXPECT_EQ(session.service(project.id(), "proposal_recover", Json::object())["ok"], nullptr);
        EXPECT_EQ(record_of(project, proposal.id).state, state);
    }
    // Checked once for all three rounds: neither the refusals nor the recovery sent the session a
    // review event.
    EXPECT_TRUE(session.events("project-review").empty());
}

// A second window (or instance) still showing an applied proposal cannot discard it.
TEST(ProposalFinalStates, AppliedProposalIsNotDiscarded) {
    testing::ProposalProject project({{"main.tex", "main\n"}, {"b.tex", "b\n"}});
    auto proposal = project.make_proposal({{"main.tex", "new\n"}});
    // Both sessions start before the application, so the second one began while the proposal was
    // still "ready" and must notice a change made through the first.
    testing::DriverSession first(project.folder());
    testing::DriverSession second(project.folder());
    auto applied = first.service(project.id(), "proposal_apply", args_of(proposal));
    ASSERT_TRUE(applied.contains("ok")) << applied.dump();
    // The arguments are those the first session applied with, as a window that never refreshed
    // would send them.
    auto discarded = second.service(project.id(), "proposal_discard", args_of(proposal));
    EXPECT_EQ(discarded["error"], "Proposal is busy or changed") << discarded.dump();
    EXPECT_EQ(record_of(project, proposal.id).state, "applied");
    EXPECT_EQ(testing::read_text(project.root() / "main.tex"), "new\n");
    EXPECT_EQ(git(project.root(), {"show", "HEAD:main.tex"}).output, "new\n");
}

// The repair's parent keeps a final state it reached meanwhile, whether the repair is discarded
// or applied.
TEST(ProposalFinalStates, ParentInFinalStateIsKept) {
    for (const char* ending : {"proposal_discard", "proposal_apply"}) {
        SCOPED_TRACE(ending);
        testing::ProposalProject project({{"main.tex", "1\n"}, {"b.tex", "b\n"}});
        auto proposal = project.make_proposal({{"main.tex", "2\n"}});
        // The proposal turned "1\n" into "2\n"; the project now says "3\n". Both sides differ from
        // the base and from each other, so applying has to report a conflict.
        testing::write_bytes(project.root() / "main.tex", "3\n");
        testing::DriverSession session(project.folder());
        auto conflicts = session.service(project.id(), "proposal_apply", args_of(proposal));
        // Conflicts come back under "ok" with their paths, not as an error. The repair below
        // starts from this outcome, hence the ASSERT.
        ASSERT_EQ(conflicts["ok"]["conflicts"], Json({"main.tex"})) << conflicts.dump();
        auto repaired = session.service(project.id(), "proposal_repair", args_of(proposal));
        ASSERT_TRUE(repaired.contains("ok")) << repaired.dump();
        std::string repair_id = repaired["ok"]["proposalId"];
        // The repair is a second proposal with its own id, and its parent waits as "original".
        // That state is not final, so the discard below is still accepted.
        ASSERT_EQ(record_of(project, proposal.id).state, "original");
        auto parent_discarded =
            session.service(project.id(), "proposal_discard", args_of(proposal));
        ASSERT_EQ(parent_discarded["ok"], nullptr) << parent_discarded.dump();

        // The repair has had no turn yet and is addressed at generation 0, unlike proposals from
        // `make_proposal`, which are at 2.
        auto answer =
            session.service(project.id(), ending, {{"proposalId", repair_id}, {"generation", 0}});
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_EQ(record_of(project, proposal.id).state, "discarded");
        EXPECT_EQ(record_of(project, repair_id).state,
                  std::string(ending) == "proposal_apply" ? "applied" : "discarded");
    }
}

// An application killed after its proposal was saved "applied" had ended; the next start only
// cleans up after it, even when a changed file was edited since: nothing is undone, no error.
TEST(ProposalFinalStates, RecoveryOfAnAppliedProposalOnlyCleansUp) {
    testing::ProposalProject project({{"main.tex", "main\n"}, {"b.tex", "b\n"}});
    auto proposal = project.make_proposal({{"main.tex", "new\n"}});
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        // The hook is set in the child only, so the test's own process never has it. `_exit` runs
        // no destructors, which leaves the journal on disk as a kill would.
        set_apply_step_hook([](ApplyStep step) {
            if (step == ApplyStep::AppliedSaved)
                ::_exit(42);
        });
        // Reaching the end of the operation gives 0 or 1, so neither can be mistaken for the
        // hook's 42.
        testing::TestBackend test(project.folder());
        ::_exit(
            run_proposal_operation(test.backend, project.id(), "proposal_apply", args_of(proposal))
                ? 0
                : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    auto journal = project.proposal_folder(proposal.id) / "application.json";
    // Without a journal left behind, the restart would have nothing to clean up and the checks
    // below would prove nothing.
    ASSERT_TRUE(fs::exists(journal));
    // A third text tells the outcomes apart: undoing would bring back "main\n", writing the
    // proposal again would give "new\n", and leaving the file alone keeps "edited\n".
    testing::write_bytes(project.root() / "main.tex", "edited\n");

    { testing::TestBackend restarted(project.folder()); }
    // This starts yet another backend, so the checks also cover a second start after the cleanup.
    auto record = record_of(project, proposal.id);
    EXPECT_EQ(record.state, "applied");
    EXPECT_FALSE(record.error) << *record.error;
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(project.proposal_folder(proposal.id) / "files"));
    EXPECT_EQ(testing::read_text(project.root() / "main.tex"), "edited\n");
    // The commit keeps the proposal's text while the working file keeps the later edit, which
    // stays uncommitted.
    EXPECT_EQ(git(project.root(), {"show", "HEAD:main.tex"}).output, "new\n");
}

} // namespace
} // namespace quillora
