#include "platform/fs/tree_writer.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>

#include <sys/stat.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

void write_file(TreeWriter& writer, const std::string& name, const std::string& text) {
    auto file = writer.create_file(name);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write_all(text));
    ASSERT_TRUE(file->close());
}

// The regular files below `folder` (links not followed), relative and sorted.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && !entry.is_symlink())
            files.push_back(fs::relative(entry.path(), folder).generic_string());
    std::ranges::sort(files);
    return files;
}

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A writer kept for its flush holds what it wrote open until then, never more than
// WrittenFiles::k_held files at a time, and nothing once flushed; a writer never flushed holds
// nothing of what it wrote.
TEST(TreeWriter, AWriterKeptForItsFlushHoldsABoundedNumberOfFiles) {
    TempDir dir;
    constexpr int k_files = 600;
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept for its flush" : "never flushed");
        auto root = dir / (kept ? "kept" : "plain");
        fs::create_directories(root);
        auto writer = TreeWriter::open(root);
        ASSERT_TRUE(writer) << writer.error();
        if (kept)
            writer->keep_changes_for_flush();
        auto before = open_descriptors();
        std::size_t most = 0;
        for (int i = 0; i < k_files; ++i) {
            ASSERT_TRUE(writer->enter("f" + std::to_string(i % 3)));
            ASSERT_TRUE(writer->write_file_atomic("n" + std::to_string(i), bytes_of("x"),
                                                  Flush::Later, {}));
            most = std::max(most, open_descriptors() - before);
        }
        if (kept) {
            EXPECT_GE(most, WrittenFiles::k_held);
            EXPECT_LE(most, WrittenFiles::k_held + 8);
        } else {
            EXPECT_LE(most, 4u);
        }
        ASSERT_TRUE(writer->flush());
        EXPECT_LE(open_descriptors() - before, 4u);
        EXPECT_EQ(files_below(root).size(), static_cast<std::size_t>(k_files));
    }
}

TEST(TreeWriter, WritesFoldersAndFilesBelowItsRoot) {
    TempDir dir;
    auto root = dir / "root";
    fs::create_directories(root / "existing");
    auto writer = TreeWriter::open(root);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->enter("a/b/c"));
    write_file(*writer, "one.txt", "1");
    ASSERT_TRUE(writer->enter("a/b"));
    write_file(*writer, "two.txt", "2");
    ASSERT_TRUE(writer->enter("existing"));
    write_file(*writer, "three.txt", "3");
    ASSERT_TRUE(writer->enter(""));
    write_file(*writer, "top.txt", "top");
    ASSERT_TRUE(writer->enter("a/b/c"));
    write_file(*writer, "one.txt", "again"); // a second entry of one name replaces the first
    ASSERT_TRUE(writer->check());
    EXPECT_EQ(files_below(root), (std::vector<std::string>{"a/b/c/one.txt", "a/b/two.txt",
                                                           "existing/three.txt", "top.txt"}));
    EXPECT_EQ(read_text(root / "a/b/c/one.txt"), "again");
    EXPECT_EQ(read_text(root / "existing/three.txt"), "3");
    for (const char* bad : {"../up", "/abs", "a/./b", "a/../b"})
        EXPECT_FALSE(writer->enter(bad)) << bad;
    for (const char* bad : {"", ".", "..", "a/b"})
        EXPECT_FALSE(writer->create_file(bad)) << bad;
}

// What already stands at a name is never written through: a link or a second name of an outside
// file is replaced, a link or a file where a folder belongs fails.
TEST(TreeWriter, NeverWritesThroughWhatStandsAtAName) {
    TempDir dir;
    auto root = dir / "root";
    auto outside = dir / "outside";
    write_text(outside / "target.txt", "outside");
    write_text(root / "plain", "a file");
    fs::create_directories(root / "a");
    fs::create_symlink(outside / "target.txt", root / "a" / "link.txt");
    fs::create_hard_link(outside / "target.txt", root / "a" / "hard.txt");
    fs::create_symlink(outside, root / "folder-link");
    fs::create_directories(root / "a" / "sub");

    auto writer = TreeWriter::open(root);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->enter("a"));
    write_file(*writer, "link.txt", "new link");
    write_file(*writer, "hard.txt", "new hard");
    EXPECT_FALSE(fs::is_symlink(root / "a" / "link.txt"));
    EXPECT_EQ(read_text(root / "a" / "link.txt"), "new link");
    EXPECT_EQ(read_text(root / "a" / "hard.txt"), "new hard");
    auto folder_there = writer->create_file("sub");
    ASSERT_FALSE(folder_there);
    EXPECT_EQ(folder_there.error(), "Is a directory (os error 21)");

    const std::pair<const char*, const char*> refused[] = {
        {"folder-link", "folder-link: "},
        {"folder-link/deeper", "folder-link: "},
        {"plain/deeper", "plain: Not a directory (os error 20)"},
    };
    for (const auto& [folder, message] : refused) {
        auto entered = writer->enter(folder);
        ASSERT_FALSE(entered) << folder;
        EXPECT_TRUE(entered.error().starts_with(message)) << entered.error();
    }
    EXPECT_EQ(files_below(outside), (std::vector<std::string>{"target.txt"}));
    EXPECT_EQ(read_text(outside / "target.txt"), "outside");
}

// A folder that was entered and then moved away or replaced by another program fails the next
// call that goes through it, whether it is still the current folder or entered again later, at
// any depth; it is never made again, and nothing reaches the place it went to.
TEST(TreeWriter, AFolderMovedAwayOrReplacedFailsTheNextStep) {
    using Interference = std::function<void(const fs::path& root, const fs::path& outside)>;
    auto deep = [](int levels) {
        fs::path path;
        for (int i = 0; i < levels; ++i)
            path /= "d" + std::to_string(i);
        return path;
    };
    const fs::path beyond_open = deep(static_cast<int>(TreeWriter::k_open_levels) + 8);
    const fs::path level_5 = deep(5);
    const fs::path level_past = deep(static_cast<int>(TreeWriter::k_open_levels) + 3);
    struct Case {
        std::string name;
        fs::path current; // the folder written into before the interference
        Interference interfere;
        std::vector<fs::path> next; // entered after it, each failing
        const char* text;           // how the lost folder is named: a link, or moved
    };
    auto swap_for_link = [](fs::path folder) -> Interference {
        return [folder](const fs::path& root, const fs::path& outside) {
            fs::rename(root / folder, root / "set-aside");
            fs::create_directory_symlink(outside, root / folder);
        };
    };
    auto move_outside = [](fs::path folder) -> Interference {
        return [folder](const fs::path& root, const fs::path& outside) {
            fs::rename(root / folder, outside / "moved");
        };
    };
    auto replace_by_folder = [](fs::path folder) -> Interference {
        return [folder](const fs::path& root, const fs::path&) {
            fs::rename(root / folder, root / "set-aside");
            fs::create_directory(root / folder);
        };
    };
    const std::vector<Case> cases = {
        {"current folder swapped for a link",
         "a/b",
         swap_for_link("a/b"),
         {"a/b", "a/b/c"},
         TreeWriter::k_link_text},
        {"parent swapped for a link",
         "a/b",
         swap_for_link("a"),
         {"a/b", "a/c", "a"},
         TreeWriter::k_link_text},
        {"current folder moved outside",
         "a/b",
         move_outside("a/b"),
         {"a/b", "a/b/c"},
         TreeWriter::k_moved_text},
        {"parent moved outside",
         "a/b",
         move_outside("a"),
         {"a/b", "a/c", "a"},
         TreeWriter::k_moved_text},
        {"replaced by a new folder",
         "a/b",
         replace_by_folder("a/b"),
         {"a/b", "a/b/c"},
         TreeWriter::k_moved_text},
        {"shallow level of a deep path",
         beyond_open,
         move_outside(level_5),
         {beyond_open},
         TreeWriter::k_moved_text},
        {"level past the open ones",
         beyond_open,
         swap_for_link(level_past),
         {beyond_open},
         TreeWriter::k_link_text},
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
        write_file(*writer, "before.txt", "before");
        c.interfere(root, outside);
        auto checked = writer->check();
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().ends_with(c.text)) << checked.error();
        for (const auto& next : c.next) {
            auto entered = writer->enter(next);
            ASSERT_FALSE(entered) << next;
            EXPECT_TRUE(entered.error().find(c.text) != std::string::npos ||
                        entered.error().find("os error") != std::string::npos)
                << entered.error();
        }
        // Leaving for another folder and coming back does not make the lost folder again.
        ASSERT_TRUE(writer->enter("elsewhere"));
        EXPECT_FALSE(writer->enter(c.current));
        EXPECT_FALSE(fs::is_directory(fs::symlink_status(root / c.current)) &&
                     !fs::is_empty(root / c.current));
        auto outside_files = files_below(outside);
        EXPECT_TRUE(std::ranges::find(outside_files, "sentinel.txt") != outside_files.end());
        for (const auto& file : outside_files)
            EXPECT_TRUE(file == "sentinel.txt" || file.ends_with("before.txt")) << file;
    }
}

// A file whose folder left meanwhile is taken back out of it.
TEST(TreeWriter, AFileWhoseFolderLeftIsRemovedFromIt) {
    TempDir dir;
    auto root = dir / "root";
    auto outside = dir / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    auto writer = TreeWriter::open(root);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->enter("a/b"));
    auto file = writer->create_file("late.txt");
    ASSERT_TRUE(file) << file.error();
    fs::rename(root / "a", outside / "a");
    ASSERT_TRUE(file->write_all(std::string_view("data")));
    ASSERT_TRUE(file->close());
    ASSERT_FALSE(writer->check());
    ASSERT_TRUE(writer->remove_file("late.txt"));
    EXPECT_TRUE(files_below(outside).empty());
}

// Files replaced, read and removed in the current folder act on the entries themselves: a link
// standing at a name is replaced or refused, never followed, and nothing is made where a folder
// is only looked for.
TEST(TreeWriter, ReplacesReadsAndRemovesEntriesInPlace) {
    TempDir dir;
    auto root = dir / "root";
    auto outside = dir / "outside";
    write_text(outside / "target.txt", "outside");
    write_text(root / "a" / "plain.txt", "plain");
    fs::create_directories(root / "a" / "full");
    write_text(root / "a" / "full" / "kept.txt", "kept");
    fs::create_directories(root / "a" / "empty");
    fs::create_symlink(outside / "target.txt", root / "a" / "link.txt");
    fs::create_directory_symlink(outside, root / "a" / "folder-link");
    auto writer = TreeWriter::open(root);
    ASSERT_TRUE(writer) << writer.error();

    auto missing = writer->enter_existing("a/none/deeper");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(*missing);
    EXPECT_FALSE(fs::exists(root / "a" / "none"));
    EXPECT_FALSE(writer->enter_existing("a/folder-link"));
    auto entered = writer->enter_existing("a");
    ASSERT_TRUE(entered && *entered);

    EXPECT_EQ(writer->read_file("plain.txt").value(), bytes_of("plain"));
    EXPECT_EQ(writer->read_file("none.txt").value(), std::nullopt);
    const std::pair<const char*, const char*> unreadable[] = {
        {"link.txt", "Too many levels of symbolic links (os error 40)"},
        {"full", "Is a directory (os error 21)"},
    };
    for (const auto& [name, message] : unreadable) {
        auto read = writer->read_file(name);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error(), message);
    }
    EXPECT_EQ(writer->info("none.txt").value(), std::nullopt);
    EXPECT_EQ(writer->info("link.txt").value()->type, EntryType::Link);

    ASSERT_TRUE(writer->write_file_atomic("link.txt", bytes_of("new"), Flush::Later,
                                          {FilePermissions::Kind::Exact, 0640}));
    EXPECT_FALSE(fs::is_symlink(root / "a" / "link.txt"));
    EXPECT_EQ(read_text(root / "a" / "link.txt"), "new");
    EXPECT_EQ(fs::status(root / "a" / "link.txt").permissions(), fs::perms(0640));
    auto onto_folder = writer->write_file_atomic("full", bytes_of("x"), Flush::Now, {});
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error(), "Is a directory (os error 21)");

    const std::pair<const char*, bool> folders[] = {
        {"empty", true}, {"full", false}, {"folder-link", false}, {"none", false}};
    for (const auto& [name, removed] : folders) {
        auto outcome = writer->remove_empty_folder(name);
        ASSERT_TRUE(outcome) << name << ": " << outcome.error();
        EXPECT_EQ(*outcome, removed) << name;
    }
    EXPECT_FALSE(fs::exists(root / "a" / "empty"));
    EXPECT_TRUE(fs::is_symlink(root / "a" / "folder-link"));
    ASSERT_TRUE(writer->remove_file("folder-link"));
    EXPECT_EQ(files_below(outside), (std::vector<std::string>{"target.txt"}));
    EXPECT_EQ(read_text(outside / "target.txt"), "outside");
    EXPECT_TRUE(writer->flush());
}

// Whole trees removed and entries moved inside the root: links are removed or moved as links,
// never followed, nothing is replaced, and a folder made again where one was removed or moved
// from is a new folder, not one moved away.
TEST(TreeWriter, RemovesTreesAndMovesEntriesWithoutLeavingTheRoot) {
    TempDir dir;
    auto root = dir / "root";
    auto outside = dir / "outside";
    write_text(outside / "kept.txt", "outside");
    write_text(root / "a" / "tree" / "sub" / "deep.txt", "deep");
    fs::create_directory_symlink(outside, root / "a" / "tree" / "sub" / "link");
    write_text(root / "a" / "file.txt", "file");
    write_text(root / "a" / "taken.txt", "taken");
    fs::create_directory_symlink(outside, root / "a" / "folder-link");
    fs::create_directories(root / "b");
    auto writer = TreeWriter::open(root);
    ASSERT_TRUE(writer) << writer.error();

    ASSERT_TRUE(writer->enter("a/tree/sub"));
    ASSERT_TRUE(writer->enter_existing("a").value());
    EXPECT_TRUE(writer->remove_tree("tree").value());
    EXPECT_FALSE(fs::exists(root / "a" / "tree"));
    EXPECT_FALSE(writer->remove_tree("none").value());
    EXPECT_TRUE(writer->remove_tree("folder-link").value());
    EXPECT_EQ(files_below(outside), (std::vector<std::string>{"kept.txt"}));
    ASSERT_TRUE(writer->enter("a/tree/sub")) << "made again after its removal";

    ASSERT_TRUE(writer->enter_existing("a").value());
    auto taken = writer->move("file.txt", "a", "taken.txt");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "File exists (os error 17)");
    EXPECT_EQ(read_text(root / "a" / "taken.txt"), "taken");
    ASSERT_TRUE(writer->enter_existing("a").value());
    EXPECT_FALSE(writer->move("file.txt", "c/d", "file.txt").value());
    ASSERT_TRUE(writer->enter_existing("a").value());
    EXPECT_TRUE(writer->move("file.txt", "b", "moved.txt").value());
    EXPECT_EQ(read_text(root / "b" / "moved.txt"), "file");
    ASSERT_TRUE(writer->enter_existing("a").value());
    EXPECT_TRUE(writer->move("tree", "b", "tree").value());
    EXPECT_TRUE(fs::is_directory(root / "b" / "tree" / "sub"));
    ASSERT_TRUE(writer->enter("a/tree")) << "made again after it moved";

    // A destination folder swapped for a link fails the move before anything moves.
    ASSERT_TRUE(writer->enter_existing("b").value());
    testing::swap_for_link(root / "b", dir / "b-moved", outside);
    ASSERT_TRUE(writer->enter_existing("a").value());
    EXPECT_FALSE(writer->move("taken.txt", "b", "taken.txt"));
    EXPECT_EQ(read_text(root / "a" / "taken.txt"), "taken");
    EXPECT_EQ(files_below(outside), (std::vector<std::string>{"kept.txt"}));
}

// A file written into a folder that another program moved away before the write fails the
// write; a file whose temporary could not be named by its full path is refused before anything
// is made.
TEST(TreeWriter, AtomicWritesFailWhereAPathCouldNotReachThem) {
    TempDir dir;
    auto root = dir / "root";
    fs::create_directories(root / "a");
    auto writer = TreeWriter::open(root);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->enter("a"));
    fs::rename(root / "a", dir / "moved");
    auto moved = writer->write_file_atomic("f.txt", bytes_of("f"), Flush::Later, {});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), std::string("a: ") + TreeWriter::k_moved_text);

    // The file's own path fits; its temporary's (".<uuid>.tmp" for ".tex") does not.
    fs::path deep = "b";
    auto room = [&] { return PATH_MAX - 2 - (root / deep / "x.tex").native().size(); };
    while (room() > 201)
        deep /= std::string(200, 'd');
    deep /= std::string(room() - 1, 'e');
    ASSERT_EQ((root / deep / "x.tex").native().size(), PATH_MAX - 2);
    ASSERT_TRUE(writer->enter(deep));
    auto refused = writer->write_file_atomic("x.tex", bytes_of("x"), Flush::Later, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "File name too long (os error 36)");
    EXPECT_TRUE(fs::is_empty(root / deep));
}

// Walking up a tree deeper than the open levels costs one step per level, and the folders
// left behind can be removed on the way.
TEST(TreeWriter, LeavesFolderByFolderUpADeepTree) {
    TempDir dir;
    auto root = dir / "root";
    fs::create_directories(root);
    auto writer = TreeWriter::open(root);
    ASSERT_TRUE(writer) << writer.error();
    fs::path path;
    const int depth = static_cast<int>(TreeWriter::k_open_levels) * 4;
    for (int level = 0; level < depth; ++level)
        path /= "d" + std::to_string(level);
    ASSERT_TRUE(writer->enter(path));
    std::size_t open = open_descriptors();
    for (int level = depth - 1; level >= 0; --level) {
        ASSERT_TRUE(writer->leave()) << level;
        auto removed = writer->remove_empty_folder("d" + std::to_string(level));
        ASSERT_TRUE(removed && *removed) << level;
    }
    EXPECT_LE(open_descriptors(), open);
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_TRUE(writer->leave()) << "the root stays the root";

    // A current folder moved into another folder does not lead to that folder.
    ASSERT_TRUE(writer->enter(path));
    fs::create_directory(dir / "elsewhere");
    fs::rename(root / path, dir / "elsewhere" / "moved");
    auto left = writer->leave();
    ASSERT_FALSE(left);
    EXPECT_TRUE(left.error().ends_with(TreeWriter::k_moved_text)) << left.error();
}

FileIdentity identity_of(const fs::path& path) {
    struct stat status;
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return FileIdentity{status.st_dev, status.st_ino};
}

// Given the folder the caller has just made, the writer refuses any other root; and the root
// itself must stay where it was opened, like every folder below it.
TEST(TreeWriter, TheRootIsTheFolderExpectedAndStaysInPlace) {
    TempDir dir;
    auto root = dir / "root";
    auto other = dir / "other";
    fs::create_directories(root);
    fs::create_directories(other);
    auto mismatched = TreeWriter::open(root, identity_of(other));
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error(), root.string() + ": " + TreeWriter::k_moved_text);
    EXPECT_TRUE(TreeWriter::open(root, identity_of(root)));
    EXPECT_TRUE(TreeWriter::open(root.string() + "/", identity_of(root)));
    fs::create_directory_symlink(root, dir / "root-link");
    EXPECT_FALSE(TreeWriter::open(dir / "root-link", identity_of(root)));

    using Interference = std::function<void(const fs::path& root, const fs::path& outside)>;
    const std::pair<std::string, Interference> cases[] = {
        {"swapped for a link",
         [](const fs::path& root, const fs::path& outside) {
             fs::rename(root, root.parent_path() / "set-aside");
             fs::create_directory_symlink(outside, root);
         }},
        {"moved outside", [](const fs::path& root,
                             const fs::path& outside) { fs::rename(root, outside / "moved"); }},
        {"replaced by a new folder",
         [](const fs::path& root, const fs::path&) {
             fs::rename(root, root.parent_path() / "set-aside");
             fs::create_directory(root);
         }},
    };
    for (const auto& [name, interfere] : cases) {
        SCOPED_TRACE(name);
        TempDir place;
        auto target = place / "root";
        auto outside = place / "outside";
        fs::create_directories(target);
        write_text(outside / "sentinel.txt", "outside");
        auto writer = TreeWriter::open(target, identity_of(target));
        ASSERT_TRUE(writer) << writer.error();
        write_file(*writer, "before.txt", "before");
        interfere(target, outside);
        auto checked = writer->check();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), target.string() + ": " + TreeWriter::k_moved_text);
        EXPECT_FALSE(writer->enter("a"));
        EXPECT_FALSE(writer->enter(""));
        auto outside_files = files_below(outside);
        for (const auto& file : outside_files)
            EXPECT_TRUE(file == "sentinel.txt" || file == "moved/before.txt") << file;
        EXPECT_FALSE(fs::exists(outside / "a"));
    }
}

// A link met where a folder is opened, at any level, is named as a link with its path: told from
// what the opening met, so a link swapped back for a folder before a second look is never
// answered "Not a directory". A folder that stands there by then is opened.
TEST(TreeWriter, ALinkWhereAFolderIsOpenedIsNamedAsALink) {
    struct Case {
        std::string name;
        std::string link;    // relative to the place: made a link to the outside folder
        std::string enter;   // entered below the root ("" opens the root only)
        bool back_to_folder; // the link is replaced by a folder before the second look
        std::string error;   // "" when the opening and the entering succeed
    };
    const std::string link_text = TreeWriter::k_link_text;
    const std::vector<Case> cases = {
        {"root", "root", "", false, "<place>/root: " + link_text},
        {"folder below the root", "root/a", "a/b", false, "a: " + link_text},
        {"deeper folder", "root/a/b", "a/b/c", false, "a/b: " + link_text},
        {"root back to a folder", "root", "", true, ""},
        {"folder back to a folder", "root/a/b", "a/b/c", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir place;
        auto outside = place / "outside";
        write_text(outside / "sentinel.txt", "outside");
        fs::create_directories(place / "root" / "a");
        fs::remove_all(place / c.link);
        fs::create_directory_symlink(outside, place / c.link);
        set_folder_open_hook([&](const std::string&) {
            if (!c.back_to_folder || !fs::is_symlink(place / c.link))
                return;
            fs::remove(place / c.link);
            fs::create_directory(place / c.link);
        });
        auto writer = TreeWriter::open(place / "root");
        Status outcome = writer ? writer->enter(c.enter) : Status(failure(writer.error()));
        set_folder_open_hook(nullptr);
        auto expected = c.error;
        if (expected.starts_with("<place>"))
            expected.replace(0, 7, place.path().string());
        EXPECT_EQ(outcome ? std::string() : outcome.error(), expected);
        EXPECT_EQ(files_below(outside), std::vector<std::string>{"sentinel.txt"});
        auto folder = Folder::open(place / c.link, Links::NoFollow);
        EXPECT_EQ(folder ? std::string() : folder.error(),
                  c.back_to_folder ? std::string() : (place / c.link).string() + ": " + link_text);
    }
}

// However deep the path, the writer keeps a bounded number of folders open.
TEST(TreeWriter, KeepsABoundedNumberOfFoldersOpen) {
    TempDir dir;
    auto root = dir / "root";
    fs::create_directories(root);
    std::size_t before = open_descriptors();
    auto writer = TreeWriter::open(root);
    ASSERT_TRUE(writer) << writer.error();
    fs::path path;
    for (int level = 0; level < 300; ++level)
        path /= "d";
    ASSERT_TRUE(writer->enter(path));
    write_file(*writer, "bottom.txt", "bottom");
    ASSERT_TRUE(writer->enter(path.parent_path()));
    write_file(*writer, "above.txt", "above");
    ASSERT_TRUE(writer->check());
    // The root, the folder holding it, the first levels and the deepest.
    EXPECT_LE(open_descriptors(), before + TreeWriter::k_open_levels + 3);
    EXPECT_EQ(read_text(root / path / "bottom.txt"), "bottom");
    EXPECT_EQ(read_text(root / path.parent_path() / "above.txt"), "above");
}

} // namespace
} // namespace quillora
