// A review blob of a large file is hashed and written as a stream, and read back through the
// process's memory account: the blob is `sha1sum`'s for the file, the heap never holds the file
// whole while it is stored (counted_heap.cpp counts every block the program allocates), and a
// blob the stated whole could never hold is refused by name before a byte of it is read.
#include "core/review/review_store.hpp"
#include "platform/fs/path_writes.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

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

    // The same content again keeps the blob in place and notes nothing.
    auto source = open_regular_file(source_path, Links::NoFollow);
    ASSERT_TRUE(source);
    auto again = write_review_blob_streamed(folder, *source, written);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *id);
    EXPECT_TRUE(written.empty());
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

} // namespace
} // namespace quillora
