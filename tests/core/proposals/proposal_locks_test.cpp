// No path takes a lock it already holds: an application whose rollback cannot put every file
// back answers, and the program goes on.
#include "core/backend/lifecycle.hpp"
#include "core/history/history_state.hpp"
#include "core/history/status.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/stored_history_state.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

std::string read_all(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// A folder the application writes into is swapped for a link after its first file (as a sync
// tool may do), so the next write fails and the rollback cannot go through the link: the answer
// names the path left as it is, the history warning is stored while the application holds the
// history lock, and the next requests and the shutdown go through. Runs in a child with an alarm,
// so that a hang fails the test instead of stopping it.
TEST(ProposalLocks, ARollbackThatKeepsAPathAnswersAndTheProgramGoesOn) {
    testing::ProposalProject project(
        {{"sub/a.tex", "a\n"}, {"sub/b.tex", "b\n"}, {"z.tex", "z\n"}});
    auto proposal =
        project.make_proposal({{"sub/a.tex", "A\n"}, {"sub/b.tex", "B\n"}, {"z.tex", "Z\n"}});
    auto root = project.root();
    int answers[2];
    ASSERT_EQ(::pipe(answers), 0);
    pid_t child = testing::fork_when_threads_sleep();
    if (child == 0) {
        ::close(answers[0]);
        ::alarm(60);
        set_apply_step_hook([&](ApplyStep step) {
            if (step != ApplyStep::FirstFileWritten)
                return;
            fs::rename(root / "sub", project.folder() / "elsewhere");
            fs::create_directory_symlink(project.folder() / "missing", root / "sub");
        });
        testing::TestBackend test(project.folder());
        Json args = {{"proposalId", proposal.id}, {"generation", proposal.generation}};
        auto applied = run_proposal_operation(test.backend, project.id(), "proposal_apply", args);
        std::string report = applied ? "applied" : applied.error();
        (void)!::write(answers[1], report.data(), report.size());
        // The projects lock, the data folder's lock and the history lock are all free again.
        auto listed =
            run_proposal_operation(test.backend, project.id(), "proposal_list", Json::object());
        auto prompt = set_history_include_prompt(root, true);
        shutdown_backend(test.backend);
        ::_exit(listed && prompt ? 0 : 3);
    }
    ::close(answers[1]);
    auto report = read_all(answers[0]);
    ::close(answers[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status))
        << "ended by signal " << WTERMSIG(status) << " (SIGALRM: the application hung)";
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_NE(report.find("not undone: sub/a.tex"), std::string::npos) << report;
    // Read as the child left them: a new backend would start a recovery.
    auto record =
        Json::parse(testing::read_text(project.proposal_folder(proposal.id) / "state.json"));
    EXPECT_EQ(record["error"], report);
    auto state = testing::stored_history_state(root);
    ASSERT_TRUE(state && state->warning);
    EXPECT_EQ(*state->warning, report);
    EXPECT_TRUE(state->include_prompt);
    EXPECT_EQ(testing::read_text(root / "z.tex"), "z\n");
}

} // namespace
} // namespace quillora
