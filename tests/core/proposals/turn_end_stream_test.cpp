// The end of an agent turn stores the workspace's files as blobs of the proposal's next snapshot
// without holding a large one whole: it is hashed and copied a piece at a time (counted_heap.cpp
// counts every block the program allocates), the snapshot names it by the id `sha1sum` gives,
// and the proposal built on it is reviewed and applied as any other. A streamed blob's copy under
// way is never swept by a review file written meanwhile into the same folder.
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/review/review_store.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/path_writes.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;

// What ending the turn may allocate beside its pieces (about 2 MiB when it streams).
constexpr std::size_t k_turn_heap_bound = std::size_t{8} << 20;
// Three times the size up to which a file is read whole into its blob (4 MiB), and past the bound
// above by half again: a turn's end that held it whole would pass the bound.
constexpr std::uint64_t k_large_turn_file = std::uint64_t{12} << 20;

std::size_t incoming_files(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("incoming-"))
            ++count;
    return count;
}

TEST(TurnEndStream, ALargeWorkspaceFileIsStoredAsAStreamAndTheProposalAppliesIt) {
    testing::ProposalProject project({{"main.tex", "old\n"}, {"kept.tex", "same\n"}});
    Proposal started;
    std::string big_id;
    {
        testing::TestBackend test(project.folder());
        auto made =
            start_proposal(test.backend, project.id(), std::nullopt, "Edit it", std::nullopt);
        ASSERT_TRUE(made) << made.error();
        started = *made;
        auto workspace = *proposal_files_dir(test.backend, started);
        testing::write_sparse(workspace / "big.tex", k_large_turn_file, "\\end{document}\n");
        testing::write_text(workspace / "main.tex", "new\n");

        Status finished;
        auto heap = testing::measure_heap([&] {
            finished = finish_proposal_turn(test.backend, started.id, ThreadEnd::Completed);
        });
        ASSERT_TRUE(finished) << finished.error();
        EXPECT_LT(heap.peak, k_turn_heap_bound);

        auto record = *load_proposal_state(test.backend, started.id);
        EXPECT_EQ(record.state, "ready");
        auto path = *proposal_snapshot_path(test.backend, record);
        auto stored = load_stored_review_naming_blobs(path);
        ASSERT_TRUE(stored) << stored.error();
        big_id = testing::sha1sum_file(workspace / "big.tex");
        const std::map<std::string, std::string> after = {
            {"big.tex", big_id},
            {"kept.tex", testing::sha1sum_of("same\n")},
            {"main.tex", testing::sha1sum_of("new\n")}};
        const std::map<std::string, std::string> before = {
            {"kept.tex", testing::sha1sum_of("same\n")},
            {"main.tex", testing::sha1sum_of("old\n")}};
        EXPECT_EQ(stored->after, after);
        EXPECT_EQ(stored->before, before);
        auto blobs = review_blob_folder(path);
        EXPECT_EQ(fs::file_size(blobs / big_id), fs::file_size(workspace / "big.tex"));
        EXPECT_EQ(incoming_files(blobs), 0u);

        // The review of the proposal reads what the turn left.
        auto changes = load_proposal_snapshot_changes(test.backend, record);
        ASSERT_TRUE(changes) << changes.error();
        ASSERT_EQ(changes->after.size(), 2u);
        EXPECT_EQ(changes->after.at("big.tex").size(), fs::file_size(workspace / "big.tex"));
        EXPECT_EQ(changes->before.count("big.tex"), 0u);
        started = record;
    }
    auto applied = testing::run_operation(project, started, "proposal_apply");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(testing::sha1sum_file(project.root() / "big.tex"), big_id);
    EXPECT_EQ(testing::read_tree(project.root()).at("main.tex"), "new\n");
}

// A turn whose snapshot an earlier build stored in the older inline form (no blob folder) ends
// as any other: its contents become blobs, and the next snapshot names them.
TEST(TurnEndStream, ASnapshotOfTheOlderInlineFormEndsItsTurn) {
    testing::ProposalProject project({{"main.tex", "old\n"}, {"kept.tex", "same\n"}});
    testing::TestBackend test(project.folder());
    auto started =
        start_proposal(test.backend, project.id(), std::nullopt, "Edit it", std::nullopt);
    ASSERT_TRUE(started) << started.error();
    auto path = *proposal_snapshot_path(test.backend, *started);
    fs::remove_all(review_blob_folder(path));
    testing::ReviewLevel level;
    level.before = {{"kept.tex", "same\n"}, {"main.tex", "old\n"}};
    level.after = level.before;
    level.history_id = started->id;
    testing::write_text(path, testing::plain_review_json(project.id(), {level}).dump(2));
    testing::write_text(*proposal_files_dir(test.backend, *started) / "main.tex", "new\n");

    auto finished = finish_proposal_turn(test.backend, started->id, ThreadEnd::Completed);
    ASSERT_TRUE(finished) << finished.error();
    auto record = *load_proposal_state(test.backend, started->id);
    EXPECT_EQ(record.state, "ready");
    auto snapshot = load_proposal_snapshot(test.backend, record);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->before, testing::file_map({{"kept.tex", "same\n"}, {"main.tex", "old\n"}}));
    EXPECT_EQ(snapshot->after, testing::file_map({{"kept.tex", "same\n"}, {"main.tex", "new\n"}}));
}

// A streamed write paused in its read (its source a pipe the test feeds), while a review file is
// written into the same blob folder: the sweep of unnamed files leaves the locked copy under way,
// removes a stopped write's leftover, and the write then takes its name.
TEST(TurnEndStream, AStreamedCopyUnderWayIsNotSweptByAReviewWrittenBesideIt) {
    testing::TempDir dir;
    auto folder = dir / "review.blobs";
    fs::create_directories(folder);
    testing::write_text(folder / "incoming-left-by-a-stopped-write", "partial");
    auto pipe = dir / "source";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    FlushBatch written;
    std::optional<Result<std::string>> id;
    std::thread writer([&] {
        auto source = open_file(pipe, {.access = Access::Read});
        if (!source) {
            id = failure(source.error());
            return;
        }
        id = write_review_blob_streamed(folder, *source, written);
    });
    int feed = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    const std::string first = "first piece\n";
    ASSERT_EQ(::write(feed, first.data(), first.size()), ssize_t(first.size()));
    // Until the writer holds its copy locked (it then waits in its read for more).
    fs::path under_way;
    while (under_way.empty()) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            auto name = entry.path().filename().string();
            if (!name.starts_with("incoming-") || name == "incoming-left-by-a-stopped-write")
                continue;
            auto taken = FileLock::try_acquire(entry.path());
            if (taken && !*taken)
                under_way = entry.path();
        }
        if (under_way.empty())
            std::this_thread::yield();
    }

    StoredReview review;
    review.project_id = "p";
    ASSERT_TRUE(store_review_naming_blobs(dir / "review.json", review));
    EXPECT_TRUE(fs::exists(under_way));
    EXPECT_FALSE(fs::exists(folder / "incoming-left-by-a-stopped-write"));

    const std::string rest = "and the rest\n";
    ASSERT_EQ(::write(feed, rest.data(), rest.size()), ssize_t(rest.size()));
    ::close(feed);
    writer.join();
    ASSERT_TRUE(id && *id) << (id ? id->error() : "no answer");
    EXPECT_EQ(**id, testing::sha1sum_of(first + rest));
    EXPECT_TRUE(fs::exists(folder / **id));
    EXPECT_EQ(incoming_files(folder), 0u);
}

} // namespace
} // namespace quillora
