// What the writer answers when a folder it entered is swapped, between two writes, for a link to
// a folder outside the root or for another real folder.
#include "platform/fs/tree_writer.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

Bytes swap_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Every entry below `folder` (links not followed), relative and sorted.
std::vector<std::string> entries_below(const fs::path& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        entries.push_back(fs::relative(entry.path(), folder).generic_string());
    std::ranges::sort(entries);
    return entries;
}

fs::path deep_path(std::size_t levels) {
    fs::path path;
    for (std::size_t i = 0; i < levels; ++i)
        path /= "d" + std::to_string(i);
    return path;
}

enum class Swap { ForLink, ForFolder };

// A folder entered and written into, then swapped before the next write: that write, and every
// later entering of the folder, answers the link message with the folder's path when a link now
// stands there, and the moved text when another real folder does; nothing is written into the
// link's target.
TEST(TreeWriterSwap, AnEnteredFolderSwappedIsNamedAsWhatNowStandsThere) {
    const fs::path deep = deep_path(TreeWriter::k_open_levels + 4);
    const fs::path past_open = deep_path(TreeWriter::k_open_levels + 2); // walked, not held open
    struct Case {
        const char* name;
        fs::path current; // written into before the swap
        fs::path swapped; // the folder swapped
        Swap swap;
        const char* text;
    };
    const Case cases[] = {
        {"the current folder, for a link", "a/b", "a/b", Swap::ForLink, TreeWriter::k_link_text},
        {"its parent, for a link", "a/b", "a", Swap::ForLink, TreeWriter::k_link_text},
        {"a level past the open ones, for a link", deep, past_open, Swap::ForLink,
         TreeWriter::k_link_text},
        {"the current folder, for a folder", "a/b", "a/b", Swap::ForFolder,
         TreeWriter::k_moved_text},
        {"its parent, for a folder", "a/b", "a", Swap::ForFolder, TreeWriter::k_moved_text},
        {"a level past the open ones, for a folder", deep, past_open, Swap::ForFolder,
         TreeWriter::k_moved_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto root = dir / "root";
        auto outside = dir / "outside";
        fs::create_directories(root);
        write_text(outside / "sentinel.txt", "outside");
        auto writer = TreeWriter::open(root);
        ASSERT_TRUE(writer) << writer.error();
        ASSERT_TRUE(writer->enter(c.current));
        ASSERT_TRUE(writer->write_file_atomic("first.txt", swap_bytes("1"), Flush::Later, {}));

        fs::rename(root / c.swapped, dir / "aside");
        if (c.swap == Swap::ForLink)
            fs::create_directory_symlink(outside, root / c.swapped);
        else
            fs::create_directory(root / c.swapped);
        const std::string expected = c.swapped.generic_string() + ": " + c.text;

        auto written = writer->write_file_atomic("second.txt", swap_bytes("2"), Flush::Later, {});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), expected);
        auto checked = writer->check();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), expected);
        // Entered again from the root, after leaving for another folder.
        ASSERT_TRUE(writer->enter("elsewhere"));
        auto entered = writer->enter(c.current);
        ASSERT_FALSE(entered);
        EXPECT_EQ(entered.error(), expected);

        EXPECT_EQ(entries_below(outside), std::vector<std::string>{"sentinel.txt"});
        EXPECT_EQ(read_text(outside / "sentinel.txt"), "outside");
        if (c.swap == Swap::ForFolder) {
            EXPECT_TRUE(fs::is_empty(root / c.swapped));
        }
    }
}

// A writer over an open folder writes into that very folder, wherever its path leads by then.
TEST(TreeWriterSwap, AWriterOverAnOpenFolderFollowsNoPath) {
    TempDir dir;
    auto held = dir / "held";
    auto outside = dir / "outside";
    fs::create_directories(held);
    write_text(outside / "sentinel.txt", "outside");
    auto folder = Folder::open(held, Links::NoFollow);
    ASSERT_TRUE(folder) << folder.error();
    testing::swap_for_link(held, dir / "aside", outside);

    auto writer = TreeWriter::over(*folder);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->enter("info"));
    ASSERT_TRUE(writer->write_file_atomic("exclude", swap_bytes("x"), Flush::Later, {}));
    EXPECT_EQ(read_text(dir / "aside" / "info" / "exclude"), "x");
    EXPECT_EQ(entries_below(outside), std::vector<std::string>{"sentinel.txt"});
}

} // namespace
} // namespace quillora
