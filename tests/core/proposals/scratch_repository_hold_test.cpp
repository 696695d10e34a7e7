// Two merges of one proposal, by two instances sharing a data folder, use its scratch repository
// one after the other: neither removes the repository the other writes into. Driven through the
// scratch repository's step hook.
#include "core/backend/lifecycle.hpp"
#include "core/proposals/proposal_merge.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/scratch_repository.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/uuid.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/gate.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;

// A guard against a hang when a merge does not wait as it should: the test then fails.
constexpr auto k_hang_guard = std::chrono::seconds(60);

class ScratchRepositoryHold : public ::testing::Test {
  protected:
    void TearDown() override { set_scratch_step_hook(nullptr); }

    testing::TempDir dir;
    testing::TestBackend first{dir.path()};
    testing::TestBackend second{dir.path()};
};

bool holds_blob(git_repository* repository, const git_oid& id) {
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repository) != 0)
        return false;
    bool found = git_odb_exists(odb, &id) == 1;
    git_odb_free(odb);
    return found;
}

// The first merge pauses where the old race struck: holding a broken repository it is about to
// remove, and holding the fresh repository it has just made. The second merge, begun then, waits
// for it; the first writes a blob and lets go; the second then opens the first's repository,
// blob and all.
TEST_F(ScratchRepositoryHold, ASecondMergeWaitsAndUsesTheFirstsRepository) {
    struct Case {
        const char* name;
        bool broken; // a creation's leftover lock file stands in "merge.git"
        ScratchStep paused_at;
    };
    const Case cases[] = {
        {"broken repository about to be removed", true, ScratchStep::RemovingBroken},
        {"fresh repository just made", false, ScratchStep::Opened},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = new_uuid_v4();
        auto folder = *proposal_dir(first.backend, id) / "merge.git";
        if (c.broken)
            testing::write_bytes(folder / "HEAD.lock", "");
        testing::Gate paused;
        testing::Gate second_waits;
        std::thread::id first_thread;
        set_scratch_step_hook([&](ScratchStep step) {
            if (step == ScratchStep::Waiting)
                second_waits.open();
            if (step == c.paused_at && std::this_thread::get_id() == first_thread) {
                paused.open();
                EXPECT_TRUE(second_waits.wait_open(k_hang_guard))
                    << "the second merge did not wait";
            }
        });
        git_oid written{};
        std::optional<FileIdentity> firsts;
        Status first_result = failure("not run");
        std::thread first_merge([&] {
            first_thread = std::this_thread::get_id();
            auto opened = open_merge_repository(first.backend, id);
            if (!opened) {
                first_result = failure(opened.error());
                return;
            }
            firsts = file_info(folder, Links::NoFollow)->identity();
            if (git_blob_create_from_buffer(&written, opened->get(), "first", 5) != 0) {
                first_result = failure("the blob was not written");
                return;
            }
            first_result = {};
        });
        ASSERT_TRUE(paused.wait_open(k_hang_guard));
        auto opened = open_merge_repository(second.backend, id);
        if (opened)
            opened->held.reset(); // a first merge still waiting (a fault) must not hang the test
        first_merge.join();
        set_scratch_step_hook(nullptr);
        ASSERT_TRUE(first_result) << first_result.error();
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_TRUE(holds_blob(opened->get(), written)) << "the first merge's repository went";
        ASSERT_TRUE(firsts);
        EXPECT_EQ(file_info(folder, Links::NoFollow)->identity(), *firsts);
    }
}

// A file stands at the repository's name; after the first merge saw it, another merge removed
// it and put its own repository there. The first merge leaves that repository in place and uses
// it, blob and all.
TEST_F(ScratchRepositoryHold, ANonFolderRemovedNeverTakesAnotherMergesRepository) {
    auto id = new_uuid_v4();
    auto folder = *proposal_dir(first.backend, id) / "merge.git";
    testing::write_bytes(folder, "not a repository");
    git_oid written{};
    std::optional<FileIdentity> seconds;
    bool replaced = false;
    set_scratch_step_hook([&](ScratchStep step) {
        if (step != ScratchStep::RemovingOther || replaced)
            return;
        replaced = true;
        fs::remove(folder);
        auto other = open_merge_repository(second.backend, id);
        ASSERT_TRUE(other) << other.error();
        ASSERT_EQ(git_blob_create_from_buffer(&written, other->get(), "second", 6), 0);
        seconds = file_info(folder, Links::NoFollow)->identity();
    });
    auto opened = open_merge_repository(first.backend, id);
    set_scratch_step_hook(nullptr);
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(seconds);
    EXPECT_EQ(file_info(folder, Links::NoFollow)->identity(), *seconds);
    EXPECT_TRUE(holds_blob(opened->get(), written)) << "the other merge's repository went";
}

// A merge waiting for another one's repository ends when its backend's shutdown begins, and
// leaves the repository to its holder.
TEST_F(ScratchRepositoryHold, AWaitHearsTheShutdown) {
    auto id = new_uuid_v4();
    auto held = open_merge_repository(first.backend, id);
    ASSERT_TRUE(held) << held.error();
    git_oid written{};
    ASSERT_EQ(git_blob_create_from_buffer(&written, held->get(), "first", 5), 0);
    set_scratch_step_hook([&](ScratchStep step) {
        if (step == ScratchStep::Waiting)
            shutdown_backend(second.backend); // before the wait: it must not begin
    });
    auto refused = open_merge_repository(second.backend, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Backend is shutting down");
    EXPECT_TRUE(holds_blob(held->get(), written));
}

// The start-up of another instance leaves a closed proposal's repository alone while a merge
// that began before the proposal closed still holds it, and removes it once let go.
TEST_F(ScratchRepositoryHold, TheStartLeavesAHeldRepository) {
    auto id = new_uuid_v4();
    auto folder = *proposal_dir(first.backend, id) / "merge.git";
    auto held = open_merge_repository(first.backend, id);
    ASSERT_TRUE(held) << held.error();
    Proposal proposal;
    proposal.id = id;
    proposal.project_id = new_uuid_v4();
    proposal.state = "applied";
    testing::write_bytes(*proposal_dir(first.backend, id) / "state.json",
                         serialize_proposal(proposal).dump());
    { testing::TestBackend third{dir.path()}; }
    EXPECT_TRUE(fs::exists(folder / "HEAD"));
    held = failure("let go");
    { testing::TestBackend fourth{dir.path()}; }
    EXPECT_FALSE(fs::exists(folder));
}

} // namespace
} // namespace quillora
