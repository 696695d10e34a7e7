// The journal of an application names the contents it changes by files kept beside it: its
// record stays small whatever the files are, and a start-up reads it through the process's
// memory account. A journal of the older inline form is still finished when it fits, and
// refused by its size (naming it, the application left as it was) when it could never fit.
#include "core/proposals/journal.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/stated_whole.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_big = std::size_t(4) << 20;
constexpr std::size_t k_whole = std::size_t(24) << 20;

// A project with one large file, and a proposal that rewrites it whole.
struct LargeApplication {
    testing::ProposalProject project{{{"big.tex", std::string(k_big, 'a')}, {"keep.tex", "k\n"}}};
    Proposal proposal = project.make_proposal({{"big.tex", std::string(k_big, 'b')}});

    fs::path journal() const { return project.proposal_folder(proposal.id) / "application.json"; }

    // Applies in a child process that ends (as in a crash) once "applying" is saved.
    int apply_killed_once_applying() {
        pid_t pid = testing::fork_when_threads_sleep();
        if (pid == 0) {
            set_apply_step_hook([](ApplyStep step) {
                if (step == ApplyStep::ApplyingSaved)
                    ::_exit(42);
            });
            testing::TestBackend test(project.folder());
            (void)run_proposal_operation(
                test.backend, project.id(), "proposal_apply",
                {{"proposalId", proposal.id}, {"generation", proposal.generation}});
            ::_exit(1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The proposal's record once a backend has started (and finished what it could).
    Proposal record() {
        testing::TestBackend test(project.folder());
        return *load_proposal_state(test.backend, proposal.id);
    }
};

enum class Form { Named, Inline };

TEST(ProposalJournalContents, StartUpFinishesWithinTheWholeOrRefusesBySize) {
    struct Case {
        const char* name;
        Form form;
        bool finished;
    };
    // The inline form of two 4 MiB contents is a text of some 64 MiB: past what a read may hold
    // in a whole of 24 MiB. Named, the same contents take 8 MiB.
    const Case cases[] = {
        {"named contents", Form::Named, true},
        {"older inline form", Form::Inline, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        LargeApplication made;
        ASSERT_EQ(made.apply_killed_once_applying(), 42);
        ASSERT_TRUE(fs::exists(made.journal()));
        auto contents = journal_contents_folder(made.journal());
        // The record names the contents; it never holds them.
        EXPECT_LT(fs::file_size(made.journal()), std::uintmax_t(64) << 10);
        EXPECT_TRUE(fs::is_directory(contents));
        if (row.form == Form::Inline) {
            auto read = read_journal_file(made.journal(), ShutdownCheck(), RoomWait::AtOnce);
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->journal.after.at("big.tex"), Bytes(k_big, 'b'));
            testing::write_text(made.journal(), *serialize_journal(read->journal));
            fs::remove_all(contents);
        }
        auto root = made.project.root();
        Proposal state;
        {
            // A backend's start finishes what the journal holds before it answers.
            testing::StatedWhole whole(k_whole);
            testing::TestBackend restarted(made.project.folder());
            state = *load_proposal_state(restarted.backend, made.proposal.id);
        }
        if (row.finished) {
            EXPECT_EQ(state.state, "applied");
            EXPECT_FALSE(state.error) << *state.error;
            EXPECT_EQ(fs::file_size(root / "big.tex"), k_big);
            EXPECT_EQ(testing::read_text(root / "big.tex").substr(0, 4), "bbbb");
            EXPECT_FALSE(fs::exists(made.journal()));
            EXPECT_FALSE(fs::exists(contents));
            testing::expect_repository_sound(root);
        } else {
            // Refused at once by its size, naming it; nothing is undone and the journal stays
            // for a start with room enough.
            EXPECT_EQ(state.state, "applying");
            ASSERT_TRUE(state.error);
            EXPECT_NE(state.error->find("application.json"), std::string::npos) << *state.error;
            EXPECT_NE(state.error->find("bytes the program may hold"), std::string::npos)
                << *state.error;
            EXPECT_TRUE(fs::exists(made.journal()));
            EXPECT_EQ(testing::read_text(root / "big.tex").substr(0, 4), "aaaa");
            // With the room it needs, the next start finishes it.
            EXPECT_EQ(made.record().state, "applied");
            EXPECT_EQ(testing::read_text(root / "big.tex").substr(0, 4), "bbbb");
            EXPECT_FALSE(fs::exists(made.journal()));
        }
    }
}

} // namespace
} // namespace quillora
