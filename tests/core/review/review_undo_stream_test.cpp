// A reviewed file larger than the program's stated whole is undone through its blobs, never held:
// the file on disk is hashed as a stream and the version before the turn written from its blob a
// piece at a time, on the command's way and on the way that finishes an undo cut short. Reading
// the pending review counts its contents before it reads them, answers as before when they fit,
// and refuses at once, naming the file and the whole, when they cannot.
#include "core/backend/state_store.hpp"
#include "core/projects/registry.hpp"
#include "core/review/file_change.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/review_listing.hpp"
#include "core/review/review_refresh.hpp"
#include "core/review/review_store.hpp"
#include "core/review/turn_review.hpp"
#include "core/review/undo_intent.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/stat.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

// The whole stated in these tests, and files past it.
constexpr std::size_t k_undo_stream_whole = std::size_t{8} << 20;
constexpr std::size_t k_undo_stream_size = std::size_t{12} << 20;
// What an undo may allocate beside its pieces: far below one file.
constexpr std::size_t k_undo_stream_heap = std::size_t{4} << 20;

std::string undo_stream_text(char fill, std::size_t size = k_undo_stream_size) {
    return std::string(size - 1, fill) + "\n";
}

TEST(ReviewUndoStream, AFileLargerThanTheWholeIsUndoneThroughItsBlobs) {
    const std::string before = undo_stream_text('b');
    const std::string after = undo_stream_text('a');
    std::string edited = after;
    edited[edited.size() - 2] = 'x';
    struct Row {
        const char* name;
        std::optional<std::string> before, after, on_disk;
        bool replayed;                   // finished from the record of an undo cut short
        const char* error;               // a part of the failure; none when undone
        std::optional<std::string> left; // the file afterwards; none: no file
    };
    const Row rows[] = {
        {"modified", before, after, after, false, nullptr, before},
        {"added", std::nullopt, after, after, false, nullptr, std::nullopt},
        {"deleted", before, std::nullopt, std::nullopt, false, nullptr, before},
        {"changed on disk in its last line", before, after, edited, false,
         "File changed on disk: sub/big.tex", edited},
        {"modified, finished at start", before, after, after, true, nullptr, before},
        {"deleted, finished at start", before, std::nullopt, std::nullopt, true, nullptr, before},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        testing::TestBackend test{dir / "backend"};
        auto root = dir / "project";
        fs::create_directories(root / "sub");
        auto file = root / "sub" / "big.tex";
        if (row.on_disk) {
            testing::write_text(file, *row.on_disk);
            ASSERT_EQ(::chmod(file.c_str(), 0750), 0);
        }
        auto project = register_project(test.backend, root);
        ASSERT_TRUE(project) << project.error();
        testing::ReviewLevel level;
        if (row.before)
            level.before["sub/big.tex"] = *row.before;
        if (row.after)
            level.after["sub/big.tex"] = *row.after;
        level.before["small.tex"] = level.after["small.tex"] = "kept\n";
        auto review_path = testing::write_stored_review(test.backend->data, project->id, {level});
        const auto stored_text = testing::read_text(review_path);
        // The revision as a whole load finds it, before the whole is stated.
        auto whole_review = load_stored_review(review_path, false);
        ASSERT_TRUE(whole_review) << whole_review.error();
        const auto revision = review_revision(*whole_review);
        whole_review = failure("let go");
        if (row.replayed) {
            auto held = lock_projects(test.backend);
            ASSERT_TRUE(held) << held.error();
            ASSERT_TRUE(
                write_undo_intent(test.backend, *held, project->id, revision, {"sub/big.tex"}));
        }

        testing::StatedWhole whole(k_undo_stream_whole);
        Status undone;
        auto heap = testing::measure_heap([&] {
            if (row.replayed) {
                undone = replay_undo_intent(test.backend, project->id);
                return;
            }
            auto answer =
                accept_review_changes(test.backend, project->id, {"sub/big.tex"}, true, revision);
            undone = answer ? Status() : Status(failure(answer.error()));
        });
        EXPECT_LT(heap.peak, k_undo_stream_heap);
        if (row.error) {
            ASSERT_FALSE(undone);
            EXPECT_NE(undone.error().find(row.error), std::string::npos) << undone.error();
            EXPECT_EQ(testing::read_text(review_path), stored_text);
        } else {
            ASSERT_TRUE(undone) << undone.error();
            // Only the unchanged file is left: the review is gone, and its record.
            EXPECT_FALSE(fs::exists(review_path));
            EXPECT_FALSE(fs::exists(*undo_intent_path(test.backend, project->id)));
        }
        ASSERT_EQ(fs::exists(file), row.left.has_value());
        if (row.left) {
            EXPECT_EQ(testing::read_text(file), *row.left);
            // A file put back over the reviewed one keeps its mode.
            if (row.on_disk) {
                EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0750));
            }
        }
    }
}

// The start-up's update of a project's review reads an active review's files; one that is not
// active is left alone unread, whatever its size.
TEST(ReviewUndoStream, AReviewThatIsNotActiveIsLeftUnreadByTheStartUp) {
    testing::TempDir dir;
    testing::TestBackend test{dir / "backend"};
    auto root = dir / "project";
    testing::write_text(root / "big.tex", undo_stream_text('a'));
    auto project = register_project(test.backend, root);
    ASSERT_TRUE(project) << project.error();
    auto review_path = testing::write_stored_review(
        test.backend->data, project->id,
        {{{{"big.tex", undo_stream_text('b')}}, {{"big.tex", undo_stream_text('a')}}}});
    const auto stored_text = testing::read_text(review_path);

    testing::StatedWhole whole(k_undo_stream_whole);
    Status updated;
    auto heap =
        testing::measure_heap([&] { updated = update_turn_review(test.backend, project->id); });
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_LT(heap.peak, k_undo_stream_heap);
    EXPECT_EQ(testing::read_text(review_path), stored_text);
}

// The refresh stores each reviewed file as it is now as a blob, copied a piece at a time: an edit
// becomes the after side, a file back as it was before the turn leaves the review.
TEST(ReviewUndoStream, ARefreshStoresTheFilesAsTheyAreNowAsStreams) {
    const std::string before = undo_stream_text('b');
    const std::string after = undo_stream_text('a');
    std::string edited = after;
    edited[edited.size() - 2] = 'x';
    struct Row {
        const char* name;
        std::string on_disk;
        bool left; // whether a review is left
    };
    const Row rows[] = {{"edited after the turn", edited, true},
                        {"back as it was before the turn", before, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        testing::TestBackend test{dir / "backend"};
        auto root = dir / "project";
        testing::write_text(root / "big.tex", row.on_disk);
        auto project = register_project(test.backend, root);
        ASSERT_TRUE(project) << project.error();
        auto review_path = testing::write_stored_review(
            test.backend->data, project->id, {{{{"big.tex", before}}, {{"big.tex", after}}}});

        std::optional<testing::StatedWhole> whole(k_undo_stream_whole);
        Status refreshed;
        auto heap = testing::measure_heap(
            [&] { refreshed = refresh_stored_review(test.backend, project->id); });
        ASSERT_TRUE(refreshed) << refreshed.error();
        EXPECT_LT(heap.peak, k_undo_stream_heap);
        whole.reset();
        ASSERT_EQ(fs::exists(review_path), row.left);
        if (!row.left)
            continue;
        auto review = load_stored_review(review_path, false);
        ASSERT_TRUE(review) << review.error();
        EXPECT_EQ(review->after.at("big.tex"), Bytes(edited.begin(), edited.end()));
        EXPECT_EQ(review->before.at("big.tex"), Bytes(before.begin(), before.end()));
    }
}

// A keep that makes the history's first version reads the review's contents before it whole: one
// holding a file the whole could never hold is refused at once, naming the file, and nothing
// changes.
TEST(ReviewUndoStream, AKeepOfAFileLargerThanTheWholeIsRefusedByName) {
    testing::TempDir dir;
    testing::TestBackend test{dir / "backend"};
    auto root = dir / "project";
    testing::write_text(root / "big.tex", undo_stream_text('a'));
    auto project = register_project(test.backend, root);
    ASSERT_TRUE(project) << project.error();
    auto review_path = testing::write_stored_review(
        test.backend->data, project->id,
        {{{{"big.tex", undo_stream_text('b')}}, {{"big.tex", undo_stream_text('a')}}}});
    const auto stored_text = testing::read_text(review_path);

    testing::StatedWhole whole(k_undo_stream_whole);
    auto kept = accept_review_changes(test.backend, project->id, {"big.tex"}, false, std::nullopt);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "big.tex (" + std::to_string(k_undo_stream_size) +
                                " bytes): larger than the " + std::to_string(k_undo_stream_whole) +
                                " bytes the program may hold");
    EXPECT_EQ(testing::read_text(review_path), stored_text);
    EXPECT_EQ(testing::read_text(root / "big.tex"), undo_stream_text('a'));
}

TEST(ReviewListingWhole, TheContentsAreCountedOrRefusedAtOnceByName) {
    const std::string small_before = undo_stream_text('b', std::size_t{1} << 20);
    const std::string small_after = undo_stream_text('a', std::size_t{1} << 20);
    const std::string binary("\xff\xfe\x00z", 4);
    struct Row {
        const char* name;
        std::map<std::string, std::string> before, after;
        const char* refused; // the start of the refusal; none when answered
    };
    const std::string whole_text = std::to_string(k_undo_stream_whole);
    const std::string one_large = "big.tex (" + std::to_string(k_undo_stream_size) +
                                  " bytes): larger than the " + whole_text + " bytes";
    const std::string together = "the changed files of the review (" +
                                 std::to_string(2 * (std::size_t{5} << 20)) +
                                 " bytes): larger than the " + whole_text + " bytes";
    const Row rows[] = {
        {"texts and a binary file within the whole",
         {{"a.tex", small_before}, {"b.bin", binary}, {"same.tex", "x"}},
         {{"a.tex", small_after}, {"c.tex", "new\n"}, {"same.tex", "x"}},
         nullptr},
        {"one file past the whole",
         {{"big.tex", undo_stream_text('b')}},
         {{"big.tex", undo_stream_text('a')}},
         one_large.c_str()},
        {"two sides within it, past it together",
         {{"big.tex", undo_stream_text('b', std::size_t{5} << 20)}},
         {{"big.tex", undo_stream_text('a', std::size_t{5} << 20)}},
         together.c_str()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        testing::TestBackend test{dir / "backend"};
        auto root = dir / "project";
        fs::create_directories(root);
        auto project = register_project(test.backend, root);
        ASSERT_TRUE(project) << project.error();
        auto review_path = testing::write_stored_review(test.backend->data, project->id,
                                                        {{row.before, row.after}});
        auto whole_review = load_stored_review(review_path, false);
        ASSERT_TRUE(whole_review) << whole_review.error();
        const Json expected = {
            {"active", false},
            {"revision", review_revision(*whole_review)},
            {"changes",
             file_changes_to_json(whole_review->before, whole_review->after, BinaryRule::NotUtf8)}};
        whole_review = failure("let go");

        testing::StatedWhole whole(k_undo_stream_whole);
        const auto counted_before = MemoryAccount::process().counted();
        std::optional<Result<JsonPieces>> pieces;
        auto heap = testing::measure_heap(
            [&] { pieces = read_pending_review_pieces(test.backend, project->id); });
        if (row.refused) {
            ASSERT_FALSE(*pieces);
            EXPECT_TRUE((*pieces).error().starts_with(row.refused)) << (*pieces).error();
            EXPECT_LT(heap.peak, std::size_t{1} << 20);
            continue;
        }
        ASSERT_TRUE(*pieces) << (*pieces).error();
        // The contents are counted while the answer holds them, and given back with it.
        EXPECT_GE(MemoryAccount::process().counted(), counted_before + 2 * small_after.size());
        EXPECT_EQ(join_json_pieces(**pieces), expected.dump());
        pieces.reset();
        EXPECT_EQ(MemoryAccount::process().counted(), counted_before);
    }
}

} // namespace
} // namespace quillora
