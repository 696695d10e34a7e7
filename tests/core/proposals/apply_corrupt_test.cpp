// A large content an application would write, whose stored copy no longer holds the bytes its id
// names, is never written into the project: a proposal's blob found corrupt refuses the
// application at once, by the blob's name; a journal's copy found corrupt at the next start
// undoes the application and names the copy.
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/review/review_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace quillora {
namespace {

namespace fs = std::filesystem;

// About 6 MiB of text lines naming `word`: past the size up to which a file is read whole.
std::string apply_corrupt_text(const std::string& word) {
    constexpr std::size_t k_apply_corrupt_large = std::size_t{6} << 20;
    std::string text;
    text.reserve(k_apply_corrupt_large + 64);
    for (std::size_t line = 0; text.size() < k_apply_corrupt_large; ++line)
        text += "Line " + std::to_string(line) + " of the " + word + " chapter.\n";
    return text;
}

// A large version of the proposal whose blob no longer holds its id's bytes (one byte turned) is
// never applied: the application is refused naming the blob, whether the version is copied into
// the journal or read whole for a merge, and the project and the proposal stay as they were.
TEST(ApplyStreamCorrupt, ACorruptLargeBlobOfTheProposalIsRefusedAndNothingChanges) {
    enum class Project { Unchanged, EditedInAnotherLine };
    struct Row {
        const char* name;
        Project project;
    };
    const Row rows[] = {{"copied into the journal", Project::Unchanged},
                        {"read whole for a merge", Project::EditedInAnotherLine}};
    const std::string old_text = apply_corrupt_text("old");
    const std::string first = "Line 0 of the old chapter.\n";
    const std::string proposed = "The first line, rewritten.\n" + old_text.substr(first.size());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::ProposalProject project({{"big.tex", old_text}, {"main.tex", "old\n"}});
        auto proposal = project.make_proposal({{"big.tex", proposed}});
        ASSERT_EQ(proposal.state, "ready");
        std::string current = old_text;
        if (row.project == Project::EditedInAnotherLine) {
            current += "A line the user added.\n";
            testing::write_text(project.root() / "big.tex", current);
        }
        testing::TestBackend test(project.folder());
        const auto blob = review_blob_folder(*proposal_snapshot_path(test.backend, proposal)) /
                          testing::sha1sum_of(proposed);
        ASSERT_EQ(fs::file_size(blob), proposed.size());
        {
            std::fstream turned(blob, std::ios::in | std::ios::out | std::ios::binary);
            turned.seekp(std::streamoff(proposed.size() / 2));
            turned.put('#');
        }

        auto applied = run_proposal_operation(
            test.backend, project.id(), "proposal_apply",
            {{"proposalId", proposal.id}, {"generation", proposal.generation}});
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), blob.native() + ": Corrupt review blob");
        EXPECT_EQ(testing::sha1sum_file(project.root() / "big.tex"), testing::sha1sum_of(current));
        auto record = load_proposal_state(test.backend, proposal.id);
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->state, "ready");
        EXPECT_FALSE(fs::exists(project.proposal_folder(proposal.id) / "application.json"));
    }
}

// An application stopped once its journal was written, whose journal's copy of the large new
// version no longer holds its id's bytes (one byte turned): the next start never writes those
// bytes into the project, undoes the application and names the copy in the proposal's record.
TEST(ApplyStreamCorrupt, ACorruptLargeContentOfAJournalIsNeverWrittenAtStart) {
    const std::string old_text = apply_corrupt_text("old");
    const std::string new_text = apply_corrupt_text("new");
    testing::ProposalProject project({{"big.tex", old_text}, {"main.tex", "old\n"}});
    auto proposal = project.make_proposal({{"big.tex", new_text}});
    ASSERT_EQ(proposal.state, "ready");
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        set_apply_step_hook([](ApplyStep step) {
            if (step == ApplyStep::ApplyingSaved)
                ::_exit(42);
        });
        {
            testing::TestBackend test(project.folder());
            (void)run_proposal_operation(
                test.backend, project.id(), "proposal_apply",
                {{"proposalId", proposal.id}, {"generation", proposal.generation}});
        }
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
    const auto journal = project.proposal_folder(proposal.id) / "application.json";
    const auto content =
        journal.parent_path() / "application.contents" / testing::sha1sum_of(new_text);
    ASSERT_TRUE(fs::exists(content));
    {
        std::fstream turned(content, std::ios::in | std::ios::out | std::ios::binary);
        turned.seekp(std::streamoff(new_text.size() / 2));
        turned.put('#');
    }

    {
        testing::TestBackend test(project.folder());
        auto record = load_proposal_state(test.backend, proposal.id);
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->state, "ready");
        ASSERT_TRUE(record->error);
        EXPECT_NE(record->error->find(content.filename().native()), std::string::npos)
            << *record->error;
    }
    EXPECT_EQ(testing::sha1sum_file(project.root() / "big.tex"), testing::sha1sum_of(old_text));
    EXPECT_FALSE(fs::exists(journal));
}

} // namespace
} // namespace quillora
