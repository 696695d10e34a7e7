// Applying a proposal holds no large file of the project or the proposal whole (counted_heap.cpp
// counts every block the program allocates): a large file the proposal adds, rewrites, shrinks or
// removes, and one it leaves alone, are compared by their ids and copied a piece at a time into
// the journal's contents, the project and the history, which records each as git would. An
// application ended abruptly is finished by the next start the same way.
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/review/review_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <ostream>

namespace quillora {
namespace {

namespace fs = std::filesystem;

// What applying, or finishing an application at start, may allocate beside its pieces.
constexpr std::size_t k_apply_stream_heap_bound = std::size_t{8} << 20;
// Three times the size up to which a file is read whole, and past the bound above by half again:
// an application that held one version of it whole would pass the bound.
constexpr std::size_t k_apply_stream_large = std::size_t{12} << 20;

// About k_apply_stream_large bytes of text lines, each naming `word`.
std::string apply_stream_text(const std::string& word) {
    std::string text;
    text.reserve(k_apply_stream_large + 64);
    for (std::size_t line = 0; text.size() < k_apply_stream_large; ++line)
        text += "Line " + std::to_string(line) + " of the " + word + " chapter.\n";
    return text;
}

// k_apply_stream_large zero bytes and a short tail: an asset.
std::string apply_stream_asset() {
    return std::string(k_apply_stream_large, '\0') + "tail";
}

enum class ApplyStreamCase { Adds, Rewrites, Shrinks, Removes, LeavesAlone };

// One case of a large file: the project's files, the proposal's changes, the large path, its text
// after the application (none: removed), and the paragraph the history's message gives a change.
struct ApplyStreamCaseFiles {
    std::map<std::string, std::string> files = {{"main.tex", "old\n"}};
    testing::TextChanges changes;
    std::string large_path;
    std::optional<std::string> expected;
    std::string paragraph;
};

ApplyStreamCaseFiles apply_stream_case(ApplyStreamCase change) {
    const std::string old_text = apply_stream_text("old");
    const std::string asset = apply_stream_asset();
    ApplyStreamCaseFiles made;
    switch (change) {
    case ApplyStreamCase::Adds:
        made.large_path = "figures/big.dat";
        made.expected = asset;
        made.changes = {{made.large_path, asset}, {"main.tex", "new\n"}};
        made.paragraph =
            "figures/big.dat: add asset (0 \u2192 " + std::to_string(asset.size()) + " bytes)";
        break;
    case ApplyStreamCase::Rewrites:
        made.large_path = "big.tex";
        made.files[made.large_path] = old_text;
        made.expected = apply_stream_text("new");
        made.changes = {{made.large_path, *made.expected}};
        made.paragraph = "big.tex: revise file (" + std::to_string(old_text.size()) + " \u2192 " +
                         std::to_string(made.expected->size()) + " bytes)";
        break;
    case ApplyStreamCase::Shrinks:
        made.large_path = "big.tex";
        made.files[made.large_path] = old_text;
        made.expected = "short\n";
        made.changes = {{made.large_path, *made.expected}};
        made.paragraph =
            "big.tex: revise file (" + std::to_string(old_text.size()) + " \u2192 6 bytes)";
        break;
    case ApplyStreamCase::Removes:
        made.large_path = "big.dat";
        made.files[made.large_path] = asset;
        made.changes = {{made.large_path, std::nullopt}};
        made.paragraph =
            "big.dat: remove asset (" + std::to_string(asset.size()) + " \u2192 0 bytes)";
        break;
    case ApplyStreamCase::LeavesAlone:
        made.large_path = "big.dat";
        made.files[made.large_path] = asset;
        made.expected = asset;
        made.changes = {{"main.tex", "new\n"}};
        made.paragraph = "main.tex: revise";
        break;
    }
    return made;
}

// The project holds the large file as the case expects, and the history's last commit records it
// as git would, its message telling the change.
void expect_large_file_recorded(const testing::ProposalProject& project,
                                const ApplyStreamCaseFiles& made) {
    const auto file = project.root() / made.large_path;
    if (made.expected) {
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(fs::file_size(file), made.expected->size());
        EXPECT_EQ(testing::sha1sum_file(file), testing::sha1sum_of(*made.expected));
    } else {
        EXPECT_FALSE(fs::exists(file));
    }
    auto listed = testing::git(project.root(), {"ls-tree", "HEAD", made.large_path});
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    if (made.expected) {
        auto object = testing::git(project.root(), {"hash-object", made.large_path});
        ASSERT_EQ(object.exit_code, 0) << object.output;
        EXPECT_EQ(listed.output,
                  "100644 blob " + testing::line_of(object.output) + "\t" + made.large_path + "\n");
    } else {
        EXPECT_EQ(listed.output, "");
    }
    auto message = testing::git(project.root(), {"log", "-1", "--format=%B"});
    ASSERT_EQ(message.exit_code, 0) << message.output;
    EXPECT_NE(message.output.find(made.paragraph), std::string::npos) << message.output;
    auto status = testing::git(project.root(), {"status", "--porcelain", "--", made.large_path});
    EXPECT_EQ(status.output, "") << "the history's commit and the file agree";
}

struct ApplyStreamRow {
    const char* name;
    ApplyStreamCase change;
};

void PrintTo(const ApplyStreamRow& row, std::ostream* out) {
    *out << row.name;
}

class ApplyStream : public ::testing::TestWithParam<ApplyStreamRow> {};

TEST_P(ApplyStream, ALargeFileIsAppliedAndRecordedWithoutBeingHeldWhole) {
    const auto change = GetParam().change;
    const auto made = apply_stream_case(change);
    testing::ProposalProject project(made.files);
    auto proposal = project.make_proposal(made.changes);
    ASSERT_EQ(proposal.state, "ready");

    Result<std::string> applied = failure("not run");
    fs::path journal;
    {
        testing::TestBackend test(project.folder());
        auto heap = testing::measure_heap([&] {
            applied = run_proposal_operation(
                test.backend, project.id(), "proposal_apply",
                {{"proposalId", proposal.id}, {"generation", proposal.generation}});
        });
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_LT(heap.peak, k_apply_stream_heap_bound);
        auto record = load_proposal_state(test.backend, proposal.id);
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->state, "applied");
        journal = *proposal_dir(test.backend, proposal.id) / "application.json";
    }
    // The clean-up after the answer is over once the backend has gone.
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(journal.parent_path() / "application.contents"));
    EXPECT_EQ(Json::parse(*applied),
              Json({{"conflicts", Json::array()}, {"historyWarning", nullptr}}));
    if (change == ApplyStreamCase::Adds || change == ApplyStreamCase::LeavesAlone) {
        EXPECT_EQ(testing::read_text(project.root() / "main.tex"), "new\n");
    }
    expect_large_file_recorded(project, made);
}

INSTANTIATE_TEST_SUITE_P(Rows, ApplyStream,
                         ::testing::Values(ApplyStreamRow{"Adds", ApplyStreamCase::Adds},
                                           ApplyStreamRow{"Rewrites", ApplyStreamCase::Rewrites},
                                           ApplyStreamRow{"Shrinks", ApplyStreamCase::Shrinks},
                                           ApplyStreamRow{"Removes", ApplyStreamCase::Removes},
                                           ApplyStreamRow{"LeavesAlone",
                                                          ApplyStreamCase::LeavesAlone}),
                         [](const ::testing::TestParamInfo<ApplyStreamRow>& info) {
                             return std::string(info.param.name);
                         });

// An application ended abruptly where the row says (a forked child ends there, as a crash would):
// the next start finishes it from its journal, the large contents compared by their ids and
// written a piece at a time.
struct ApplyStreamStop {
    const char* name;
    ApplyStreamCase change;
    ApplyStep stop_at;
};

void PrintTo(const ApplyStreamStop& row, std::ostream* out) {
    *out << row.name;
}

class ApplyStreamRecovery : public ::testing::TestWithParam<ApplyStreamStop> {};

TEST_P(ApplyStreamRecovery, TheNextStartFinishesItWithoutHoldingTheFileWhole) {
    const auto& row = GetParam();
    const auto made = apply_stream_case(row.change);
    testing::ProposalProject project(made.files);
    auto proposal = project.make_proposal(made.changes);
    ASSERT_EQ(proposal.state, "ready");

    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        set_apply_step_hook([stop_at = row.stop_at](ApplyStep step) {
            if (step == stop_at)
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
    ASSERT_TRUE(fs::exists(journal));

    auto heap = testing::measure_heap([&] { testing::TestBackend restarted(project.folder()); });
    EXPECT_LT(heap.peak, k_apply_stream_heap_bound);
    {
        testing::TestBackend test(project.folder());
        auto record = load_proposal_state(test.backend, proposal.id);
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->state, "applied");
        EXPECT_FALSE(record->error) << *record->error;
    }
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(journal.parent_path() / "application.contents"));
    expect_large_file_recorded(project, made);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ApplyStreamRecovery,
    ::testing::Values(
        ApplyStreamStop{"AddsJournalWritten", ApplyStreamCase::Adds, ApplyStep::JournalWritten},
        ApplyStreamStop{"AddsFirstFileWritten", ApplyStreamCase::Adds, ApplyStep::FirstFileWritten},
        ApplyStreamStop{"RewritesApplyingSaved", ApplyStreamCase::Rewrites,
                        ApplyStep::ApplyingSaved},
        ApplyStreamStop{"RewritesFirstFileWritten", ApplyStreamCase::Rewrites,
                        ApplyStep::FirstFileWritten},
        ApplyStreamStop{"RemovesFirstFileWritten", ApplyStreamCase::Removes,
                        ApplyStep::FirstFileWritten}),
    [](const ::testing::TestParamInfo<ApplyStreamStop>& info) {
        return std::string(info.param.name);
    });

// A large text that the proposal and the project both changed, in other lines, merges as any
// text does: the three versions are read whole for the merge, which keeps both changes.
TEST(ApplyStreamMerge, ALargeTextBothSidesChangedIsMergedAsText) {
    const std::string old_text = apply_stream_text("old");
    const std::string first = "Line 0 of the old chapter.\n";
    ASSERT_EQ(old_text.substr(0, first.size()), first);
    const std::string proposed = "The first line, rewritten.\n" + old_text.substr(first.size());
    testing::ProposalProject project({{"big.tex", old_text}, {"main.tex", "old\n"}});
    auto proposal = project.make_proposal({{"big.tex", proposed}});
    ASSERT_EQ(proposal.state, "ready");
    const std::string edited = old_text + "A line the user added.\n";
    testing::write_text(project.root() / "big.tex", edited);

    auto applied = testing::run_operation(project, proposal, "proposal_apply");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(Json::parse(*applied),
              Json({{"conflicts", Json::array()}, {"historyWarning", nullptr}}));
    const std::string merged = proposed + "A line the user added.\n";
    EXPECT_EQ(fs::file_size(project.root() / "big.tex"), merged.size());
    EXPECT_EQ(testing::sha1sum_file(project.root() / "big.tex"), testing::sha1sum_of(merged));
}

// An application that fails after it wrote a large file (the proposal also adds a path too long
// to be written, which sorts after it) is undone at once: the large file is compared by its id
// and written back from the journal's copy a piece at a time.
TEST(ApplyStreamRollback, AFailedApplicationPutsALargeFileBackAsAStream) {
    const std::string old_text = apply_stream_text("old");
    testing::ProposalProject project({{"big.tex", old_text}, {"main.tex", "old\n"}});
    auto proposal = project.make_proposal({{"big.tex", apply_stream_text("new")}});
    ASSERT_EQ(proposal.state, "ready");
    const auto too_long = testing::longest_path(project.root());
    ASSERT_LT(std::string("big.tex"), too_long);
    testing::TestBackend test(project.folder());
    {
        auto snapshot = load_proposal_snapshot(test.backend, proposal);
        ASSERT_TRUE(snapshot) << snapshot.error();
        snapshot->after[too_long] = testing::bytes_of("deep\n");
        ASSERT_TRUE(store_review(*proposal_snapshot_path(test.backend, proposal), *snapshot));
    }

    Result<std::string> applied = failure("not run");
    auto heap = testing::measure_heap([&] {
        applied = run_proposal_operation(
            test.backend, project.id(), "proposal_apply",
            {{"proposalId", proposal.id}, {"generation", proposal.generation}});
    });
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), too_long + ": File name too long (os error 36)");
    EXPECT_LT(heap.peak, k_apply_stream_heap_bound);
    EXPECT_EQ(testing::sha1sum_file(project.root() / "big.tex"), testing::sha1sum_of(old_text));
    EXPECT_EQ(testing::git(project.root(), {"status", "--porcelain"}).output, "");
    auto record = load_proposal_state(test.backend, proposal.id);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->state, "ready");
    EXPECT_FALSE(fs::exists(project.proposal_folder(proposal.id) / "application.json"));
}

} // namespace
} // namespace quillora
