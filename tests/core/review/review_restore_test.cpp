// Undoing one reviewed file compares the project's file with the review's `after` version a piece
// at a time: a file of several pieces that differs anywhere (or in size) is refused, one that
// matches is put back.
#include "core/review/review_restore.hpp"
#include "tests/core/review/review_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Past the comparison's piece, so that a file is compared in several.
constexpr std::size_t k_large = (std::size_t(5) << 20) / 2;

TEST(ReviewRestore, ComparesTheFileAsAStream) {
    const std::string after(k_large, 'a');
    const std::string before(k_large, 'b');
    const auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> make; // none: the file is missing
        bool has_after;
        const char* error; // a part of the failure; none when restored
    };
    const auto with = [](std::string content) {
        return [content](const fs::path& file) { testing::write_text(file, content); };
    };
    auto last_differs = after;
    last_differs.back() = 'x';
    auto first_differs = after;
    first_differs.front() = 'x';
    const auto longer = after + "a";
    const auto shorter = after.substr(1);
    const std::string changed = "File changed since review";
    const Case cases[] = {
        {"the after version", with(after), true, nullptr},
        {"its last byte differs", with(last_differs), true, changed.c_str()},
        {"its first byte differs", with(first_differs), true, changed.c_str()},
        {"one byte longer", with(longer), true, changed.c_str()},
        {"one byte shorter", with(shorter), true, changed.c_str()},
        {"missing", nullptr, true, changed.c_str()},
        {"there without an after version", with(after), false, changed.c_str()},
        {"a folder", [](const fs::path& file) { fs::create_directories(file); }, true,
         "Is a directory"},
        {"a link to the after version",
         [&](const fs::path& file) {
             testing::write_text(file.parent_path() / "target", after);
             fs::create_symlink("target", file);
         },
         true, "Symlink"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto root = dir / "project";
        fs::create_directories(root / "part");
        auto file = root / "part" / "big.bin";
        if (row.make)
            row.make(file);
        auto project = *open_project_handle(root);
        Review review;
        review.before = {{"part/big.bin", bytes(before)}};
        if (row.has_after)
            review.after = {{"part/big.bin", bytes(after)}};
        auto restored = restore_review_file(root, project, review, "part/big.bin");
        if (!row.error) {
            ASSERT_TRUE(restored) << restored.error();
            EXPECT_EQ(testing::read_text(file), before);
            continue;
        }
        ASSERT_FALSE(restored);
        EXPECT_NE(restored.error().find(row.error), std::string::npos) << restored.error();
    }
}

} // namespace
} // namespace quillora
