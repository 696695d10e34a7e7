// A review blob of a large file is hashed and written as a stream, and read back through the
// process's memory account: the blob is `sha1sum`'s for the file, the heap never holds the file
// whole while it is stored (counted_heap.cpp counts every block the program allocates), and a
// blob the stated whole could never hold is refused by name before a byte of it is read.
#include "core/backend/state_store.hpp"
#include "core/projects/registry.hpp"
#include "core/proposals/proposal_workspace.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/review_coding.hpp"
#include "core/review/review_store.hpp"
#include "core/review/undo_intent.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/hash.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quillora {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t k_large = std::uint64_t{96} << 20;
// What storing the blob may allocate beside its pieces: far below the file.
constexpr std::size_t k_heap_bound = std::size_t{8} << 20;

TEST(ReviewBlobStream, ALargeFileIsStoredAsAStreamAndItsReadIsCounted) {
    testing::TempDir dir;
    auto source_path = dir / "big.tex";
    testing::write_sparse(source_path, k_large, "\\end{document}\n");
    auto folder = dir / "review-x.blobs";
    fs::create_directories(folder);

    FlushBatch written;
    Result<std::string> id = failure("not stored");
    auto heap = testing::measure_heap([&] {
        auto source = open_regular_file(source_path, Links::NoFollow);
        ASSERT_TRUE(source) << source.error();
        id = write_review_blob_streamed(folder, *source, written);
    });
    ASSERT_TRUE(id) << id.error();
    EXPECT_LT(heap.peak, k_heap_bound);
    EXPECT_EQ(*id, testing::sha1sum_file(source_path));
    const auto size = fs::file_size(source_path);
    EXPECT_EQ(fs::file_size(folder / *id), size);
    // Only the blob is left in the folder, and it is noted for the flush.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_FALSE(written.empty());
    ASSERT_TRUE(flush_review_blobs(written));

    // The same content again keeps the blob in place (noted for the flush all the same).
    auto source = open_regular_file(source_path, Links::NoFollow);
    ASSERT_TRUE(source);
    auto again = write_review_blob_streamed(folder, *source, written);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *id);
    EXPECT_FALSE(written.empty());
    ASSERT_TRUE(flush_review_blobs(written));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    {
        // A blob past what the whole lets one read hold is refused at once, naming it.
        testing::StatedWhole whole(std::size_t{32} << 20);
        std::optional<Result<Bytes>> read;
        auto refused = testing::measure_heap([&] { read = read_review_blob(folder, *id); });
        ASSERT_FALSE(*read);
        EXPECT_NE(read->error().find((folder / *id).string()), std::string::npos) << read->error();
        EXPECT_NE(read->error().find("larger than"), std::string::npos) << read->error();
        EXPECT_LT(refused.peak, std::size_t{1} << 20);
    }
    {
        // Within the whole it is read, checked and handed over whole.
        testing::StatedWhole whole(std::size_t{1} << 30);
        auto read = read_review_blob(folder, *id);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->size(), size);
    }
}

// The copy hears the stop between its pieces, and a source that grows while it is read is refused
// rather than followed to an end it may never reach; neither leaves a file in the folder.
TEST(ReviewBlobStream, AStopOrAGrowingSourceEndsTheCopyAndLeavesNothing) {
    struct Case {
        std::string name;
        std::function<bool(const fs::path& source)> raised;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the stop raised", [](const fs::path&) { return true; }, k_shutting_down},
        {"the source grows by a piece while it is read",
         [](const fs::path& source) {
             std::ofstream(source, std::ios::app) << std::string(std::size_t{1} << 20, 'g');
             return false;
         },
         "changed while it was read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto source_path = dir / "big.tex";
        testing::write_text(source_path, std::string(std::size_t{3} << 20, 's'));
        auto folder = dir / "review-x.blobs";
        fs::create_directories(folder);
        FlushBatch written;
        auto source = open_regular_file(source_path, Links::NoFollow);
        ASSERT_TRUE(source) << source.error();
        bool grown = false;
        ShutdownCheck stop([&] {
            if (grown)
                return false;
            grown = true;
            return c.raised(source_path);
        });
        auto id = write_review_blob_streamed(folder, *source, written, stop);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), c.error);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
    }
}

// A blob that is not what its name says is refused however it differs.
TEST(ReviewBlobStream, ABlobOfAnotherLengthOrContentIsCorrupt) {
    testing::TempDir dir;
    auto folder = dir / "blobs";
    auto id = testing::write_blob(folder, "content");
    for (const char* held : {"", "conten", "content!", "CONTENT"}) {
        SCOPED_TRACE(held);
        testing::write_text(folder / id, held);
        EXPECT_EQ(testing::error_text(read_review_blob(folder, id)), "Corrupt review blob");
    }
    testing::write_text(folder / id, "content");
    auto read = read_review_blob(folder, id);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::string(read->begin(), read->end()), "content");
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that a stopped write left under a blob's name, before any review named it, is of the
// right size but maybe not the blob's bytes (its data never reached the disk: zeros), or the
// blob's bytes never flushed. Every way of storing a blob keeps it only when it holds the blob's
// bytes, writes it again otherwise, and flushes it either way before a review may name it.
TEST(ReviewBlobLeftover, IsKeptOnlyWithItsBytesAndFlushedAllTheSame) {
    // Past the size read whole, so that a file's blob takes the hashed path.
    Bytes content((std::size_t{4} << 20) + 7);
    for (std::size_t at = 0; at < content.size(); ++at)
        content[at] = std::uint8_t('a' + at % 23);
    const auto id = sha1_hex(content);
    using Store = std::function<Result<std::string>(const fs::path& dir, const fs::path& folder,
                                                    FlushBatch& written)>;
    auto from_file = [](const fs::path& dir, auto store) {
        auto source = open_regular_file(dir / "source.tex", Links::NoFollow);
        return source ? store(*source) : Result<std::string>(failure(source.error()));
    };
    const std::pair<const char*, Store> ways[] = {
        {"bytes in memory",
         [&](const fs::path&, const fs::path& folder, FlushBatch& written) {
             return write_review_blob(folder, content, written);
         }},
        {"a stream",
         [&](const fs::path& dir, const fs::path& folder, FlushBatch& written) {
             return from_file(dir, [&](File& file) {
                 return write_review_blob_streamed(folder, file, written);
             });
         }},
        {"a large file",
         [&](const fs::path& dir, const fs::path& folder, FlushBatch& written) {
             return from_file(
                 dir, [&](File& file) { return write_review_blob_of_file(folder, file, written); });
         }},
        {"a snapshot's link",
         [&](const fs::path& dir, const fs::path& folder,
             FlushBatch& written) -> Result<std::string> {
             auto from = dir / "earlier.blobs";
             fs::create_directories(from);
             write_bytes(from / id, content);
             StoredReview stored;
             stored.before["a.tex"] = id;
             TRY(link_snapshot_blobs(from, folder, stored, written));
             return id;
         }},
    };
    const std::pair<const char*, Bytes> leftovers[] = {
        {"zeros of its size", Bytes(content.size(), 0)},
        {"its own bytes", content},
        {"the first half of its bytes (a write cut short)",
         Bytes(content.begin(), content.begin() + std::ptrdiff_t(content.size() / 2))},
    };
    std::vector<fs::path> flushed;
    set_review_write_hook([&flushed](ReviewWriteStep step, const fs::path& path) {
        if (step == ReviewWriteStep::BlobFlushed)
            flushed.push_back(path);
    });
    struct Unhook {
        ~Unhook() { set_review_write_hook(nullptr); }
    } unhook;
    for (const auto& [way, store] : ways) {
        for (const auto& [left, bytes] : leftovers) {
            SCOPED_TRACE(std::string(way) + ", left: " + left);
            testing::TempDir dir;
            write_bytes(dir / "source.tex", content);
            auto folder = dir / "review-x.blobs";
            fs::create_directories(folder);
            write_bytes(folder / id, bytes);
            flushed.clear();
            FlushBatch written;
            auto stored = store(dir.path(), folder, written);
            EXPECT_EQ(stored.value_or(stored.error()), id);
            EXPECT_TRUE(flush_review_blobs(written));
            EXPECT_NE(std::find(flushed.begin(), flushed.end(), folder / id), flushed.end());
            // Every row is tried, whatever an earlier one found.
            auto read = read_review_blob(folder, id);
            EXPECT_TRUE(read && *read == content) << (read ? "other bytes" : read.error());
            EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
        }
    }
}

Bytes text_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string upper_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// A snapshot's blobs given to the next generation: a name that is no blob's is refused before
// anything is linked (it could lead out of the folder), and a copy made where a leftover stands
// is checked against its id as it is written.
TEST(SnapshotBlobLinks, NamesThatAreNoBlobsAndDamagedSourcesAreRefused) {
    const Bytes content = text_bytes("\\section{Kept}\n");
    const auto id = sha1_hex(content);
    struct Case {
        const char* name;
        std::string blob;     // the name the snapshot gives
        Bytes source;         // what the earlier generation holds under it
        bool leftover;        // a file of the same size in place in the next generation
        const char* expected; // the refusal
    };
    const Case cases[] = {
        {"a name leading out of the folder", "../outside.tex", content, false,
         "Invalid review blob identifier"},
        {"upper-case digits", upper_case(id), content, false, "Corrupt review blob"},
        {"a damaged source copied over a leftover", id, text_bytes("\\section{Lost}\n"), true,
         "Corrupt review blob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto from = dir / "earlier" / "snapshot-1.blobs";
        auto to = dir / "snapshot-2.blobs";
        fs::create_directories(from);
        write_bytes(from / c.blob, c.source);
        if (c.leftover) {
            fs::create_directories(to);
            write_bytes(to / c.blob, Bytes(c.source.size(), 0));
        }
        StoredReview stored;
        stored.after["a.tex"] = c.blob;
        FlushBatch written;
        auto linked = link_snapshot_blobs(from, to, stored, written);
        EXPECT_EQ(linked ? std::string("linked") : linked.error(), c.expected);
        EXPECT_FALSE(fs::exists(dir / "outside.tex"));
        if (c.leftover) {
            auto read = read_review_blob(to, id);
            EXPECT_FALSE(read && *read == c.source);
        }
    }
}

// An undo of a large file holds the review once, as it was read: no copy of it, and the
// project's file compared with it a piece at a time rather than read whole beside it. Both on
// the command's way and on the way that finishes an undo cut short.
TEST(ReviewUndoMemory, AnUndoHoldsTheReviewOnce) {
    const std::size_t size = std::size_t{8} << 20;
    const std::string before = std::string(size - 1, 'b') + "\n";
    const std::string after = std::string(size - 1, 'a') + "\n";
    for (bool finished_at_start : {false, true}) {
        SCOPED_TRACE(finished_at_start ? "finished from its record" : "the command");
        testing::TempDir dir;
        testing::TestBackend test{dir / "backend"};
        auto root = dir / "project";
        testing::write_text(root / "main.tex", after);
        auto project = register_project(test.backend, root);
        ASSERT_TRUE(project) << project.error();
        testing::write_stored_review(test.backend->data, project->id,
                                     {{{{"main.tex", before}}, {{"main.tex", after}}}});
        if (finished_at_start) {
            // The record an undo killed before its first file was put back leaves.
            auto review =
                load_stored_review(test.backend->data / ("review-" + project->id + ".json"), false);
            ASSERT_TRUE(review) << review.error();
            auto held = lock_projects(test.backend);
            ASSERT_TRUE(held) << held.error();
            ASSERT_TRUE(write_undo_intent(test.backend, *held, project->id, *review, {"main.tex"}));
        }
        Status undone;
        auto heap = testing::measure_heap([&] {
            if (finished_at_start) {
                undone = replay_undo_intent(test.backend, project->id);
                return;
            }
            auto answer =
                accept_review_changes(test.backend, project->id, {"main.tex"}, true, std::nullopt);
            undone = answer ? Status() : Status(failure(answer.error()));
        });
        ASSERT_TRUE(undone) << undone.error();
        EXPECT_EQ(testing::read_text(root / "main.tex"), before);
        EXPECT_LT(heap.peak, 2 * size + (std::size_t{4} << 20));
    }
}

} // namespace
} // namespace quillora
