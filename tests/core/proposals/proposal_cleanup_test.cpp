// The clean-up after an application's commit (the workspace and the journal removed) runs after
// the answer, on a task of its own that hears the stop; what a stop leaves, the next start
// settles.
#include "core/backend/lifecycle.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::git;

// More files than the removal passes between two looks at the stop.
constexpr int k_files = 300;

std::map<std::string, std::string> files(const std::string& text) {
    std::map<std::string, std::string> made;
    for (int i = 0; i < k_files; ++i)
        made["d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".tex"] =
            text + " " + std::to_string(i) + "\n";
    return made;
}

struct Applied {
    Applied() : project(files("old")) {
        testing::TextChanges changes;
        for (const auto& [path, text] : files("new"))
            changes[path] = text;
        proposal = project.make_proposal(changes);
    }
    fs::path journal() const { return project.proposal_folder(proposal.id) / "application.json"; }
    fs::path workspace() const { return project.proposal_folder(proposal.id) / "files"; }
    std::string commits() const {
        return git(project.root(), {"rev-list", "--count", "HEAD"}).output;
    }
    Result<std::string> apply(const Backend& backend) const {
        return within_operation(backend, [&] {
            return run_proposal_operation(
                backend, project.id(), "proposal_apply",
                {{"proposalId", proposal.id}, {"generation", proposal.generation}});
        });
    }
    // Applied and committed: the proposal's texts in the project, one commit more.
    void expect_committed() const {
        EXPECT_EQ(testing::read_tree(project.root()), files("new"));
        EXPECT_EQ(commits(), "2\n");
        EXPECT_EQ(testing::record_of(project, proposal).state, "applied");
    }

    testing::ProposalProject project;
    Proposal proposal;
};

// The clean-up held at its start: the answer comes all the same, with the commit made and the
// proposal "applied"; let go, the clean-up removes the workspace and then the journal.
TEST(ProposalCleanUp, TheAnswerDoesNotWaitForIt) {
    Applied made;
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> journal_next;
    set_apply_step_hook([&](ApplyStep step) {
        if (step == ApplyStep::CleanUpStarted) {
            started.set_value();
            (void)released.wait_for(60s);
        } else if (step == ApplyStep::BeforeJournalDeleted) {
            journal_next.set_value();
        }
    });
    {
        testing::TestBackend test(made.project.folder());
        auto answer = made.apply(test.backend);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(Json::parse(*answer)["conflicts"], Json::array());
        ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);
        // Answered while the clean-up is held.
        EXPECT_TRUE(fs::exists(made.journal()));
        EXPECT_TRUE(fs::exists(made.workspace()));
        release.set_value();
        EXPECT_EQ(journal_next.get_future().wait_for(60s), std::future_status::ready);
    }
    set_apply_step_hook(nullptr);
    made.expect_committed();
    EXPECT_FALSE(fs::exists(made.workspace()));
    EXPECT_FALSE(fs::exists(made.journal()));
}

// A stop while the clean-up runs ends it part-way (the journal of the applied proposal kept);
// the next start finishes it without a second commit.
TEST(ProposalCleanUp, AStoppedCleanUpIsSettledAtTheNextStart) {
    Applied made;
    std::promise<void> started;
    std::promise<Backend> named;
    std::shared_future<Backend> backend = named.get_future().share();
    set_apply_step_hook([&](ApplyStep step) {
        if (step != ApplyStep::CleanUpStarted)
            return;
        auto signal = backend.get().subscribe_shutdown();
        started.set_value();
        if (!signal.current())
            (void)signal.wait_for_change(std::chrono::steady_clock::now() + 60s);
    });
    {
        testing::TestBackend test(made.project.folder());
        named.set_value(test.backend);
        auto answer = made.apply(test.backend);
        ASSERT_TRUE(answer) << answer.error();
        ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);
        shutdown_backend(test.backend);
        set_apply_step_hook(nullptr);
        EXPECT_TRUE(fs::exists(made.journal()));
        EXPECT_TRUE(fs::exists(made.workspace()));
        auto record = load_proposal_state(test.backend, made.proposal.id);
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->state, "applied");
    }
    { testing::TestBackend restarted(made.project.folder()); }
    made.expect_committed();
    EXPECT_FALSE(fs::exists(made.workspace()));
    EXPECT_FALSE(fs::exists(made.journal()));
    testing::expect_repository_sound(made.project.root());
}

} // namespace
} // namespace quillora
