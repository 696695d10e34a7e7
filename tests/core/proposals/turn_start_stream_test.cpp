// The start of an agent turn copies the project's files into the new proposal's workspace and
// stores them as blobs of its first snapshots without holding a large one whole (counted_heap.cpp
// counts every block the program allocates): the workspace's copy and the snapshot's blob both
// hold the file's bytes, named by the id `sha1sum` gives.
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

#include <sys/stat.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t k_large = std::uint64_t{96} << 20;
// What starting the turn may allocate beside its pieces: far below the large file.
constexpr std::size_t k_heap_bound = std::size_t{16} << 20;

TEST(TurnStartStream, ALargeProjectFileIsCopiedAndStoredAsAStream) {
    testing::ProposalProject project({{"main.tex", "main\n"}, {"figures/small.tex", "small\n"}});
    testing::write_sparse(project.root() / "figures/big.dat", k_large, "\\end{document}\n");
    ASSERT_EQ(::chmod((project.root() / "figures/big.dat").c_str(), 0755), 0);
    const auto big_id = testing::sha1sum_file(project.root() / "figures/big.dat");
    testing::TestBackend test(project.folder());

    Result<Proposal> started = failure("not started");
    Status prepared;
    auto heap = testing::measure_heap([&] {
        // As a send starts its turn: the history (already made) first, then the proposal.
        prepared = ensure_history_for_turn(test.backend, project.id());
        if (prepared)
            started =
                start_proposal(test.backend, project.id(), std::nullopt, "Edit it", std::nullopt);
    });
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(started) << started.error();
    EXPECT_LT(heap.peak, k_heap_bound);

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

    // The turn ends on the copy as any other, and the snapshot reads back whole where asked.
    testing::write_text(workspace / "main.tex", "new\n");
    auto finished = finish_proposal_turn(test.backend, started->id, ThreadEnd::Completed);
    ASSERT_TRUE(finished) << finished.error();
    auto record = *load_proposal_state(test.backend, started->id);
    auto changes = load_proposal_snapshot_changes(test.backend, record);
    ASSERT_TRUE(changes) << changes.error();
    EXPECT_EQ(changes->after.size(), 1u);
    EXPECT_EQ(changes->before.count("figures/big.dat"), 0u) << "the large file is unchanged";
}

} // namespace
} // namespace quillora
