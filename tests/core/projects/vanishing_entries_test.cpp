// Listings and tree scans of a folder whose entries come and go while it is read: an entry that
// is gone by the time it is read is no part of the answer, and nothing fails for it.

#include "core/projects/file_listing.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/fs/folder.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <sys/stat.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// The paths the plain walk hands over, walked from one opening of `root`.
Result<std::vector<std::string>> walk_paths(const fs::path& root,
                                            std::vector<ScannedFolder>& entered) {
    auto folder = TRY(Folder::open(root, Links::NoFollow));
    std::vector<std::string> non_utf8;
    std::vector<std::string> paths;
    TRY(visit_project_files(folder, root, non_utf8, entered,
                            [&](const Folder&, const char*, std::string&& relative) -> Status {
                                paths.push_back(std::move(relative));
                                return {};
                            }));
    return paths;
}

class Collector final : public ListingVisitor {
  public:
    void folder(std::string_view path) override { folders.emplace(path); }
    void file(std::string_view path, std::uint64_t, const timespec&) override {
        files.emplace(path);
    }
    std::set<std::string> files;
    std::set<std::string> folders;
};

Result<Collector> list(const fs::path& root) {
    Collector collector;
    auto folder = TRY(Folder::open(root));
    TRY(walk_project_listing(folder, "", collector));
    return collector;
}

std::set<std::string> scanned_keys(const ScanMap& map) {
    std::set<std::string> result;
    for (const auto& [key, value] : map)
        result.insert(key);
    return result;
}

// A project whose entries named "gone..." are removed the moment a walk has listed them and
// before it reads them, and whose folder "dying" is removed with its only file while it is read.
class VanishingEntries : public ::testing::Test {
  protected:
    void SetUp() override {
        set_listing_entry_hook([this](std::string_view name) { remove_named(name); });
        set_scan_entry_hook(
            [this](const fs::path& path) { remove_named(path.filename().string()); });
    }
    void TearDown() override {
        set_listing_entry_hook({});
        set_scan_entry_hook({});
    }
    // Lays the project out afresh (the walks remove parts of it).
    void lay_out() {
        fs::remove_all(m_root);
        for (const char* path : {"keep.tex", "gone.tex", "sub/keep.tex", "sub/gone.bib",
                                 "dying/only.tex", "gone-folder/inner.tex"})
            write_text(m_root / path, "x");
    }
    void remove_named(std::string_view name) {
        if (name.starts_with("gone")) {
            for (const fs::path& path : {m_root / name, m_root / "sub" / name})
                fs::remove_all(path);
        }
        if (name == "only.tex")
            fs::remove_all(m_root / "dying");
    }
    TempDir m_temp;
    fs::path m_root = m_temp / "project";
    const std::set<std::string> m_stayed = {"keep.tex", "sub/keep.tex"};
};

TEST_F(VanishingEntries, ListingsAndScansLeaveOutWhatWentAway) {
    lay_out();
    auto listed = list(m_root);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->files, m_stayed);
    // "dying" was there when it was entered; its file was not.
    EXPECT_EQ(listed->folders, (std::set<std::string>{"sub", "dying"}));

    lay_out();
    auto plain = scan_workspace_files(m_root);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(scanned_keys(*plain), m_stayed);

    lay_out();
    auto isolated = scan_workspace_files_with_hidden(m_root);
    ASSERT_TRUE(isolated) << isolated.error();
    EXPECT_EQ(scanned_keys(*isolated), m_stayed);

    lay_out();
    std::vector<ScannedFolder> entered;
    auto paths = walk_paths(m_root, entered);
    ASSERT_TRUE(paths) << paths.error();
    // The paths a scan would read, as the folders named them: files are not opened here, a
    // folder gone before it was entered gives none.
    EXPECT_EQ(std::set<std::string>(paths->begin(), paths->end()),
              (std::set<std::string>{"keep.tex", "gone.tex", "sub/keep.tex", "sub/gone.bib",
                                     "dying/only.tex"}));

    // A comparison finds what stayed; a file gone makes it differ, never fail.
    ScanMap stayed{{"keep.tex", {'x'}}, {"sub/keep.tex", {'x'}}};
    lay_out();
    auto held = Folder::open(m_root, Links::NoFollow);
    ASSERT_TRUE(held) << held.error();
    auto same = project_files_with_hidden_equal(*held, m_root, stayed);
    ASSERT_TRUE(same) << same.error();
    EXPECT_TRUE(*same);
    ScanMap before = stayed;
    before["gone.tex"] = {'x'};
    lay_out();
    auto held_again = Folder::open(m_root, Links::NoFollow);
    ASSERT_TRUE(held_again) << held_again.error();
    auto differs = project_files_with_hidden_equal(*held_again, m_root, before);
    ASSERT_TRUE(differs) << differs.error();
    EXPECT_FALSE(*differs);
}

// A folder of many files is read over several threads once it is listed: every file with its
// own bytes, what went away meanwhile left out, and a file swapped for a link after it was listed
// refused by name, as the walk refuses a link it meets.
TEST_F(VanishingEntries, AFolderOfManyFilesIsReadWhole) {
    std::map<std::string, std::string> written;
    for (int i = 0; i < 40; ++i) {
        auto name = "part" + std::to_string(i) + ".tex";
        write_text(m_root / name, name + std::string(std::size_t(i) * 1000, '%'));
        written[name] = name + std::string(std::size_t(i) * 1000, '%');
    }
    for (int i = 0; i < 5; ++i)
        write_text(m_root / ("gone" + std::to_string(i) + ".tex"), "x");
    auto scanned = scan_workspace_files_with_hidden(m_root);
    ASSERT_TRUE(scanned) << scanned.error();
    std::map<std::string, std::string> read;
    for (const auto& [path, bytes] : *scanned)
        read[path] = std::string(bytes.begin(), bytes.end());
    EXPECT_EQ(read, written);

    auto swapped = m_root / "part7.tex";
    set_scan_entry_hook([&](const fs::path& path) {
        if (path == swapped) {
            fs::remove(path);
            fs::create_symlink(m_root / "part1.tex", path);
        }
    });
    auto refused = scan_workspace_files_with_hidden(m_root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Cannot isolate symbolic link: " + swapped.string());
}

// A failure met while a folder is listed comes after the files listed before it: one of those
// that cannot be read is the failure, as when each file was read where it was listed.
TEST_F(VanishingEntries, AFileListedBeforeALinkFailsFirst) {
    // The link is made first: a folder that lists its newest entries first lists it last.
    auto link = m_root / "link0.tex";
    write_text(m_root / "part0.tex", "x");
    fs::create_symlink(m_root / "part0.tex", link);
    for (int i = 1; i < 40; ++i)
        write_text(m_root / ("part" + std::to_string(i) + ".tex"), "x");
    // The order the folder lists its entries in, with a link not listed first.
    std::vector<fs::path> order;
    for (int attempt = 1;; ++attempt) {
        order.clear();
        set_scan_entry_hook([&](const fs::path& path) { order.push_back(path); });
        auto refused = scan_workspace_files_with_hidden(m_root);
        ASSERT_FALSE(refused);
        ASSERT_EQ(refused.error(), "Cannot isolate symbolic link: " + link.string());
        if (order.front() != link)
            break;
        if (attempt == 20)
            GTEST_SKIP() << "this file system lists the link first under every name tried";
        fs::remove(link);
        link = m_root / ("link" + std::to_string(attempt) + ".tex");
        fs::create_symlink(m_root / "part0.tex", link);
    }
    auto first = order.front();
    set_scan_entry_hook([&](const fs::path& path) {
        if (path == first) {
            fs::remove(path);
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
    });
    auto failed = scan_workspace_files_with_hidden(m_root);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find(first.string() + " is not a regular file"), std::string::npos)
        << failed.error();
}

TEST_F(VanishingEntries, TheFolderAskedForMustStillBeThere) {
    set_listing_entry_hook({});
    set_scan_entry_hook({});
    auto listed = list(m_root);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "No such file or directory (os error 2)");
    auto scanned = scan_workspace_files(m_root);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error(), "No such file or directory (os error 2)");
}

// A folder renamed while it is scanned: its entries are still read through the folder that
// listed them, under the name it had when it was entered. The scan notes each folder it entered
// and tells the one that no longer stands at its path.
TEST(VanishingEntriesWhileMoving, AFolderRenamedWhileScannedIsReadWhole) {
    TempDir temp;
    fs::path root = temp / "project";
    for (const char* path : {"main.tex", "chapters/a.tex", "chapters/b.tex", "chapters/c.tex"})
        write_text(root / path, "x");
    bool renamed = false;
    set_scan_entry_hook([&](const fs::path& path) {
        if (!renamed && path.parent_path().filename() == "chapters") {
            renamed = true;
            fs::rename(root / "chapters", root / "parts");
        }
    });
    auto scanned = scan_workspace_files(root);
    ASSERT_TRUE(renamed);
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_TRUE(scanned->contains("chapters/a.tex") && scanned->contains("chapters/b.tex") &&
                scanned->contains("chapters/c.tex"))
        << ::testing::PrintToString(scanned_keys(*scanned));

    fs::rename(root / "parts", root / "chapters");
    renamed = false;
    std::vector<ScannedFolder> entered;
    auto listed = walk_paths(root, entered);
    set_scan_entry_hook({});
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> moved;
    for (const auto& folder : entered)
        if (auto path = moved_scanned_folder(root, folder))
            moved.push_back(path->string());
    EXPECT_EQ(moved, std::vector<std::string>{(root / "chapters").string()});
    EXPECT_EQ(entered.front().path, "");
}

// A folder that an isolation scan has entered and that is then moved out of the project with a
// link left in its place: the scan refuses the link it finds on the folder's path.
TEST(VanishingEntriesWhileMoving, AFolderSwappedForALinkWhileIsolatedIsRefused) {
    TempDir temp;
    fs::path root = temp / "project";
    fs::path outside = temp / "outside";
    for (const char* path : {"main.tex", "chapters/a.tex", "chapters/b.tex"})
        write_text(root / path, "x");
    bool swapped = false;
    set_scan_entry_hook([&](const fs::path& path) {
        if (!swapped && path.parent_path().filename() == "chapters") {
            swapped = true;
            fs::rename(root / "chapters", outside);
            fs::create_directory_symlink(outside, root / "chapters");
        }
    });
    auto scanned = scan_workspace_files_with_hidden(root);
    set_scan_entry_hook({});
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(scanned) << "read through the swapped folder: "
                          << ::testing::PrintToString(scanned_keys(*scanned));
    EXPECT_EQ(scanned.error(), "Symlink operations are not supported");
}

TEST(VanishingEntriesWhileWriting, ListingsAndScansHoldWhileFilesComeAndGo) {
    // Another thread writes files the way a save does (a temporary renamed into place) and
    // removes them, in the root and in a subfolder, while the folder is listed and scanned.
    TempDir temp;
    fs::path root = temp / "project";
    const std::set<std::string> stayed = {"main.tex", "sub/chapter.tex", "sub/deeper/notes.tex"};
    for (const auto& path : stayed)
        write_text(root / path, "x");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 0; !done && n < 1'000'000; ++n) {
            for (const fs::path& folder : {root, root / "sub", root / "sub/deeper"}) {
                fs::path temporary = folder / ("save-" + std::to_string(n) + ".tmp");
                write_text(temporary, "y");
                fs::rename(temporary, folder / "saved.tex");
                fs::create_directory(folder / ("made-" + std::to_string(n)));
                fs::remove(folder / "saved.tex");
                fs::remove(folder / ("made-" + std::to_string(n)));
            }
        }
    });
    auto rounds = [&] {
        for (int round = 0; round < 150; ++round) {
            auto listed = list(root);
            ASSERT_TRUE(listed) << listed.error();
            for (const auto& path : stayed)
                EXPECT_TRUE(listed->files.contains(path)) << path;
            auto scanned = scan_workspace_files(root);
            ASSERT_TRUE(scanned) << scanned.error();
            for (const auto& path : stayed)
                EXPECT_TRUE(scanned->contains(path)) << path;
        }
    };
    rounds();
    done = true;
    writer.join();
}

} // namespace
} // namespace quillora
