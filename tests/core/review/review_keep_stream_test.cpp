// A keep of a reviewed file larger than the program's stated whole works on the review's blobs:
// the acceptance intent is written from them a piece at a time, in the same text a review loaded
// whole gives, and the history records the file from its blob as a stream, as git would.
#include "core/history/history_repository.hpp"
#include "core/projects/registry.hpp"
#include "core/review/accept_intents.hpp"
#include "core/review/history_acceptance.hpp"
#include "core/review/keep_by_blobs.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/review_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillora {
namespace {

namespace fs = std::filesystem;

// The whole stated in these tests, and files past it.
constexpr std::size_t k_keep_stream_whole = std::size_t{8} << 20;
constexpr std::size_t k_keep_stream_size = std::size_t{12} << 20;
// What a keep may allocate beside its pieces: far below one file.
constexpr std::size_t k_keep_stream_heap = std::size_t{4} << 20;

std::string keep_stream_text(char fill, std::size_t size = k_keep_stream_size) {
    return std::string(size - 1, fill) + "\n";
}

// The intent written from the blobs is the text of the review loaded whole, byte for byte, and
// the stored form written out independently (two spaces of indent, each byte on its own line).
TEST(ReviewKeepStream, TheIntentFromTheBlobsIsTheTextOfTheWholeReview) {
    const std::string binary("\xff\x00\x7f\n", 4);
    struct Row {
        const char* name;
        std::vector<testing::ReviewLevel> levels;
        std::vector<std::string> paths;
        bool implicit;
    };
    testing::ReviewLevel top{{{"a.tex", "old\n"}, {"gone.tex", binary}},
                             {{"a.tex", "new\n"}, {"added.tex", ""}}};
    top.history_id = "h1";
    top.prompts = Json::array({"first prompt", "second \"one\""});
    testing::ReviewLevel earlier{{{"a.tex", "older\n"}}, {{"a.tex", "old\n"}}};
    // Past the pieces the intent is written in, every byte value in it.
    std::string many(std::size_t{300} << 10, '\0');
    for (std::size_t at = 0; at < many.size(); ++at)
        many[at] = static_cast<char>(at * 7 % 256);
    const Row rows[] = {
        {"one level", {top}, {"a.tex", "gone.tex"}, false},
        {"a chain of two levels, implicit", {top, earlier}, {"a.tex"}, true},
        {"no contents", {testing::ReviewLevel{}}, {}, false},
        {"a content of many pieces",
         {{{{"big.bin", many}}, {{"big.bin", "x"}}}},
         {"big.bin"},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        const std::string id = "5b3c0e8a-3f4e-4a8e-9b1e-0c6f2d9a7e11";
        auto review_path = testing::write_stored_review(dir / "data", id, row.levels);
        auto whole = load_stored_review(review_path, false);
        ASSERT_TRUE(whole) << whole.error();
        auto expected = serialize_acceptance_intent({std::move(*whole), row.paths, row.implicit});
        ASSERT_TRUE(expected) << expected.error();
        OrderedJson independent = {{"review", testing::plain_review_json(id, row.levels)},
                                   {"paths", row.paths},
                                   {"implicit", row.implicit}};
        EXPECT_EQ(*expected, independent.dump(2));

        auto blobs = load_blob_review(review_path);
        ASSERT_TRUE(blobs) << blobs.error();
        auto target = dir / "intent.json";
        ASSERT_TRUE(write_blob_accept_intent(target, *blobs, row.paths, row.implicit));
        EXPECT_EQ(testing::read_text(target), *expected);
    }
}

// A blob that does not hold its id's bytes fails the intent, and an intent already there stays.
TEST(ReviewKeepStream, ACorruptBlobLeavesTheIntentAsItWas) {
    testing::TempDir dir;
    auto review_path =
        testing::write_stored_review(dir / "data", "p", {{{{"a.tex", "old\n"}}, {}}});
    auto blobs = load_blob_review(review_path);
    ASSERT_TRUE(blobs) << blobs.error();
    testing::write_text(blobs->folder / blobs->stored.before.at("a.tex"), "odd\n");
    auto target = dir / "intent.json";
    testing::write_text(target, "earlier");
    auto written = write_blob_accept_intent(target, *blobs, {"a.tex"}, false);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("changed while it was read"), std::string::npos)
        << written.error();
    EXPECT_EQ(testing::read_text(target), "earlier");
}

// The history's last commit holds `big.tex` of the project `root` as git would hash the file on
// disk (none: no file), and the file is as the commit has it.
void expect_keep_stream_recorded(const fs::path& root, bool present) {
    auto listed = testing::git(root, {"ls-tree", "HEAD", "big.tex"});
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    if (present) {
        auto object = testing::git(root, {"hash-object", "big.tex"});
        ASSERT_EQ(object.exit_code, 0) << object.output;
        EXPECT_EQ(listed.output, "100644 blob " + testing::line_of(object.output) + "\tbig.tex\n");
    } else {
        EXPECT_EQ(listed.output, "");
    }
    EXPECT_EQ(testing::git(root, {"status", "--porcelain", "--", "big.tex"}).output, "");
}

TEST(ReviewKeepStream, AFileLargerThanTheWholeIsKeptThroughItsBlobs) {
    const std::string before = keep_stream_text('b');
    const std::string after = keep_stream_text('a');
    std::string edited = after;
    edited[edited.size() - 2] = 'x';
    struct Row {
        const char* name;
        std::optional<std::string> before, after;
        std::optional<std::string> on_disk; // none: the after side
        bool stale_revision;                // the keep names a revision of another review
        const char* error;                  // the failure; none when kept
    };
    const Row rows[] = {
        {"modified", before, after, std::nullopt, false, nullptr},
        {"added", std::nullopt, after, std::nullopt, false, nullptr},
        {"deleted", before, std::nullopt, std::nullopt, false, nullptr},
        {"changed on disk in its last line", before, after, edited, false,
         "File changed on disk: big.tex. Refresh the review before accepting."},
        {"a stale revision", before, after, std::nullopt, true,
         "Review changed. Refresh before accepting."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        testing::TestBackend test{dir / "backend"};
        auto root = dir / "project";
        fs::create_directories(root);
        testing::write_text(root / "main.tex", "main\n");
        auto file = root / "big.tex";
        // The history's first version holds the file as it was before the turn.
        if (row.before)
            testing::write_text(file, *row.before);
        ASSERT_TRUE(prepare_history_repository_from_disk(root, {}));
        if (row.on_disk || row.after)
            testing::write_text(file, row.on_disk ? *row.on_disk : *row.after);
        else
            fs::remove(file);
        auto project = register_project(test.backend, root);
        ASSERT_TRUE(project) << project.error();
        testing::ReviewLevel level;
        if (row.before)
            level.before["big.tex"] = *row.before;
        if (row.after)
            level.after["big.tex"] = *row.after;
        level.before["small.tex"] = level.after["small.tex"] = "kept\n";
        auto review_path = testing::write_stored_review(test.backend->data, project->id, {level});
        const auto stored_text = testing::read_text(review_path);
        const auto revision = row.stale_revision ? testing::revision_of(project->id, level, {"x"})
                                                 : testing::revision_of(project->id, level);

        testing::StatedWhole whole(k_keep_stream_whole);
        std::optional<Result<Json>> answer;
        auto heap = testing::measure_heap([&] {
            answer = accept_review_changes(test.backend, project->id, {"big.tex"}, false, revision);
        });
        EXPECT_LT(heap.peak, k_keep_stream_heap);
        if (row.error) {
            ASSERT_FALSE(*answer);
            EXPECT_EQ((*answer).error(), row.error);
            // Nothing was written: the review is as it was, no intent, the file as it is.
            EXPECT_EQ(testing::read_text(review_path), stored_text);
            EXPECT_FALSE(fs::exists(*accept_intent_path(test.backend, project->id)));
            EXPECT_EQ(testing::read_text(file), row.on_disk ? *row.on_disk : *row.after);
            continue;
        }
        ASSERT_TRUE(*answer) << (*answer).error();
        EXPECT_EQ((**answer)["historyWarning"], Json(nullptr));
        // Only the unchanged file was left: the review is gone, and its intent.
        EXPECT_FALSE(fs::exists(review_path));
        EXPECT_FALSE(fs::exists(*accept_intent_path(test.backend, project->id)));
        EXPECT_TRUE(history_holds_operation(test.backend, project->id,
                                            testing::revision_of(project->id, level, {"big.tex"})));
        expect_keep_stream_recorded(root, row.after.has_value());
    }
}

// A keep cut short once its intent was written is finished by the start-up through the review's
// blobs, the intent compared with them a piece at a time. An intent whose review is no longer the
// stored one is left to the reader of the whole intent, which refuses it at once by its size.
TEST(ReviewKeepStream, AKeepCutShortIsFinishedAtStartThroughTheBlobs) {
    const std::string before = keep_stream_text('b');
    const std::string after = keep_stream_text('a');
    struct Row {
        const char* name;
        std::optional<std::string> before, after;
        bool review_changed; // the stored review changed after the intent was written
        bool recorded;       // the history recorded the keep, then the file was edited on disk
    };
    const Row rows[] = {
        {"modified", before, after, false, false},
        {"deleted", before, std::nullopt, false, false},
        {"the review changed since", before, after, true, false},
        {"recorded, then edited on disk", before, after, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        testing::TestBackend test{dir / "backend"};
        auto root = dir / "project";
        fs::create_directories(root);
        testing::write_text(root / "main.tex", "main\n");
        auto file = root / "big.tex";
        if (row.before)
            testing::write_text(file, *row.before);
        ASSERT_TRUE(prepare_history_repository_from_disk(root, {}));
        if (row.after)
            testing::write_text(file, *row.after);
        else
            fs::remove(file);
        auto project = register_project(test.backend, root);
        ASSERT_TRUE(project) << project.error();
        testing::ReviewLevel level;
        if (row.before)
            level.before["big.tex"] = *row.before;
        if (row.after)
            level.after["big.tex"] = *row.after;
        level.before["small.tex"] = level.after["small.tex"] = "kept\n";
        auto review_path = testing::write_stored_review(test.backend->data, project->id, {level});
        auto intent_path = *accept_intent_path(test.backend, project->id);
        {
            auto blobs = load_blob_review(review_path);
            ASSERT_TRUE(blobs) << blobs.error();
            ASSERT_TRUE(write_blob_accept_intent(intent_path, *blobs, {"big.tex"}, false));
            if (row.recorded) {
                ASSERT_TRUE(
                    record_kept_blobs(test.backend, project->id, *blobs, {"big.tex"},
                                      testing::revision_of(project->id, level, {"big.tex"})));
                testing::write_text(file, "edited\n");
            }
        }
        if (row.review_changed) {
            level.after["small.tex"] = "edited\n";
            review_path = testing::write_stored_review(test.backend->data, project->id, {level});
        }
        const auto intent_text = testing::read_text(intent_path);

        testing::StatedWhole whole(k_keep_stream_whole);
        Status replayed;
        auto heap = testing::measure_heap(
            [&] { replayed = replay_accept_intent(test.backend, project->id); });
        EXPECT_LT(heap.peak, k_keep_stream_heap);
        if (row.review_changed) {
            ASSERT_FALSE(replayed);
            EXPECT_NE(replayed.error().find("larger than"), std::string::npos) << replayed.error();
            EXPECT_EQ(testing::read_text(intent_path), intent_text);
            EXPECT_TRUE(fs::exists(review_path));
            continue;
        }
        ASSERT_TRUE(replayed) << replayed.error();
        EXPECT_FALSE(fs::exists(intent_path));
        if (row.recorded) {
            // The keep cannot be repeated over the edit; the history holds it, so the intent has
            // done its work, and the review is left for the user to resolve.
            EXPECT_TRUE(fs::exists(review_path));
            EXPECT_EQ(testing::read_text(file), "edited\n");
            continue;
        }
        EXPECT_FALSE(fs::exists(review_path));
        expect_keep_stream_recorded(root, row.after.has_value());
    }
}

} // namespace
} // namespace quillora
