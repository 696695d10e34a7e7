#pragma once

// A project of many files with a ready proposal that rewrites each one, and an application of it
// that a crash cut short: for the tests of the application's and the replay's stops.
#include "core/history/history_state.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/stored_history_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora::testing {

inline std::string file_name(int i) {
    std::string number = std::to_string(i);
    return "f" + std::string(number.size() < 4 ? 4 - number.size() : 0, '0') + number + ".tex";
}

// A project of `count` files whose ready proposal rewrites each one.
struct ManyFileProposal {
    explicit ManyFileProposal(int count) : project(files(count, "old")) {
        TextChanges changes;
        for (const auto& [path, text] : files(count, "new"))
            changes[path] = text;
        proposal = project.make_proposal(changes);
    }

    static std::map<std::string, std::string> files(int count, const std::string& text) {
        std::map<std::string, std::string> made;
        for (int i = 0; i < count; ++i)
            made["d" + std::to_string(i % 10) + "/" + file_name(i)] =
                text + " " + std::to_string(i) + "\n";
        return made;
    }

    // Applies in a child process that ends (as in a crash) once the journal is written and the
    // proposal saved "applying", before any file is changed.
    void interrupt() const {
        pid_t pid = fork_when_threads_sleep();
        if (pid == 0) {
            set_apply_step_hook([](ApplyStep step) {
                if (step == ApplyStep::ApplyingSaved)
                    ::_exit(42);
            });
            ::_exit(run_operation(project, proposal, "proposal_apply") ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
        EXPECT_TRUE(std::filesystem::exists(journal()));
    }

    std::filesystem::path journal() const {
        return project.proposal_folder(proposal.id) / "application.json";
    }

    // Whether the first file an application writes holds its new bytes.
    bool first_written() const {
        return read_text(project.root() / "d0" / file_name(0)).starts_with("new ");
    }

    // How many of the project's files hold the proposal's bytes.
    std::size_t written() const {
        std::size_t count = 0;
        for (const auto& [path, text] : read_tree(project.root()))
            count += text.starts_with("new ");
        return count;
    }

    std::size_t commits() const {
        return std::stoul(git(project.root(), {"rev-list", "--count", "HEAD"}).output);
    }

    // An application stopped by the shutdown after it saved "applying": its journal is there,
    // nothing is committed, and nothing reads as a failure (no error, no history warning).
    void expect_left_for_the_next_start(const Backend& backend) const {
        EXPECT_TRUE(std::filesystem::exists(journal()));
        EXPECT_EQ(commits(), 1u);
        // Read without a start of its own, which would finish the application.
        auto record = load_proposal_state(backend, proposal.id);
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->state, "applying");
        EXPECT_FALSE(record->error) << *record->error;
        EXPECT_FALSE(testing::stored_history_state(project.root())->warning);
    }

    void expect_finished(int count) const {
        EXPECT_EQ(read_tree(project.root()), files(count, "new"));
        EXPECT_EQ(commits(), 2u);
        EXPECT_EQ(git(project.root(), {"status", "--porcelain"}).output, "");
        expect_repository_sound(project.root());
        auto record = record_of(project, proposal);
        EXPECT_EQ(record.state, "applied");
        EXPECT_FALSE(record.error) << *record.error;
        EXPECT_FALSE(std::filesystem::exists(journal()));
    }

    ProposalProject project;
    Proposal proposal;
};

} // namespace quillora::testing
