// The start of an agent turn reads the project, prepares its history and copies the project into
// the new proposal's workspace without holding a large file whole (counted_heap.cpp counts every
// block the program allocates): the workspace's copy, the snapshots' blob and the history's first
// commit all hold the file's bytes, named by the ids `sha1sum` and `git hash-object` give.
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/review/review_store.hpp"
#include "core/review/turn_review.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

// What starting the turn may allocate beside its pieces.
constexpr std::size_t k_start_heap_bound = std::size_t{16} << 20;
// Three times that bound: a start that read the file whole would pass it.
constexpr std::uint64_t k_start_large = std::uint64_t{48} << 20;

enum class History { Prepared, None };

struct Case {
    const char* name;
    History history;
};

// A row shows by its name in the test's listing.
void PrintTo(const Case& row, std::ostream* out) {
    *out << row.name;
}

class TurnStartStream : public ::testing::TestWithParam<Case> {};

TEST_P(TurnStartStream, ALargeProjectFileIsCopiedAndStoredAsAStream) {
    testing::ProposalProject project({{"main.tex", "main\n"}, {"figures/small.tex", "small\n"}});
    if (GetParam().history == History::None)
        fs::remove_all(project.root() / ".git");
    testing::write_sparse(project.root() / "figures/big.dat", k_start_large, "\\end{document}\n");
    ASSERT_EQ(::chmod((project.root() / "figures/big.dat").c_str(), 0755), 0);
    const auto big_id = testing::sha1sum_file(project.root() / "figures/big.dat");
    testing::TestBackend test(project.folder());

    Result<Proposal> started = failure("not started");
    Status prepared;
    auto heap = testing::measure_heap([&] {
        // As a send starts its turn: the history first, then the proposal from the same scan.
        std::optional<SplitScan> scanned;
        prepared = ensure_history_for_turn(test.backend, project.id(), scanned);
        if (prepared)
            started = start_proposal(test.backend, project.id(), std::nullopt, "Edit it",
                                     std::nullopt, std::move(scanned));
    });
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(started) << started.error();
    EXPECT_LT(heap.peak, k_start_heap_bound);

    auto workspace = *proposal_files_dir(test.backend, *started);
    EXPECT_EQ(testing::sha1sum_file(workspace / "figures/big.dat"), big_id);
    EXPECT_EQ(testing::read_tree(workspace).at("figures/small.tex"), "small\n");
    EXPECT_EQ(fs::status(workspace / "figures/big.dat").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec)
        << "the copy keeps the project file's bits";

    const std::map<std::string, std::string> files = {
        {"figures/big.dat", big_id},
        {"figures/small.tex", testing::sha1sum_of("small\n")},
        {"main.tex", testing::sha1sum_of("main\n")}};
    // Snapshot 0 and the running turn's snapshot 1 both name the contents by id, each in its
    // own blob folder.
    for (auto generation : {started->generation - 1, started->generation}) {
        SCOPED_TRACE(generation);
        auto at = *started;
        at.generation = generation;
        auto path = *proposal_snapshot_path(test.backend, at);
        auto stored = load_stored_review_naming_blobs(path);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(stored->before, files);
        EXPECT_EQ(stored->after, files);
        EXPECT_EQ(testing::sha1sum_file(review_blob_folder(path) / big_id), big_id);
    }

    // A history made by the start records the file's blob as git names it, as a new file.
    if (GetParam().history == History::None) {
        auto object = testing::git(project.root(), {"hash-object", "figures/big.dat"});
        auto listed = testing::git(project.root(), {"ls-tree", "HEAD", "figures/big.dat"});
        ASSERT_EQ(listed.exit_code, 0) << listed.output;
        EXPECT_EQ(listed.output,
                  "100644 blob " + testing::line_of(object.output) + "\tfigures/big.dat\n");
    }

    // The turn ends on the copy as any other.
    testing::write_text(workspace / "main.tex", "new\n");
    auto finished = finish_proposal_turn(test.backend, started->id, ThreadEnd::Completed);
    ASSERT_TRUE(finished) << finished.error();
    auto record = *load_proposal_state(test.backend, started->id);
    auto changes = load_proposal_snapshot_changes(test.backend, record);
    ASSERT_TRUE(changes) << changes.error();
    EXPECT_EQ(changes->after.size(), 1u);
    EXPECT_EQ(changes->before.count("figures/big.dat"), 0u) << "the large file is unchanged";
}

INSTANTIATE_TEST_SUITE_P(Histories, TurnStartStream,
                         ::testing::Values(Case{"HistoryPrepared", History::Prepared},
                                           Case{"NoHistoryYet", History::None}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace quillora
