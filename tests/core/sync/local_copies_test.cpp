/*
 * Runs the command that looks for copies of a web project on disk and checks its JSON answer. Each
 * test builds folders in a temporary directory, writes link records into some of them, then calls
 * the command with a destination and extra folders to search. Two kinds of result are told apart:
 * a folder linked to the same project, and an entry of the destination whose name clashes with the
 * project's. The tests settle the order of results, what is passed over, and what happens when
 * folders change while the search runs.
 */
#include "core/sync/local_copies.hpp"
#include "core/sync/sync_link.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/sync_step_hook.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// The base stamp is 7 for each link, so it can be told from the 0 reported for an unlinked entry.
// ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the calling
// test goes on.
void link(const fs::path& folder, const std::string& server, const std::string& id,
          std::uint64_t synced_at) {
    fs::create_directories(folder);
    ASSERT_TRUE(write_sync_metadata(folder, SyncMeta{server, id, "n", 7, synced_at}));
}

Json scan(const std::string& server, const std::string& id, const std::string& name,
          const fs::path& destination, const std::vector<std::string>& search) {
    return Json::parse(
        find_local_copies_command(server, id, name, destination.string(), search).dump());
}

TEST(LocalCopies, LinkedCopiesAreFoundNewestFirst) {
    TempDir dir;
    auto destination = dir / "dest";
    auto other = dir / "other";
    // The trailing slash here and the missing scheme on the next line still match the server URL
    // asked for.
    link(destination / "Paper", "https://example.com/", "p1", 100);
    link(other / "Copy", "example.com", "p1", 300);
    link(other / "Case", "HTTPS://example.com", "p1", 500);             // scheme case differs
    link(other / "IdCase", "https://example.com", "P1", 600);           // id case differs
    link(other / "Elsewhere", "https://other.com", "p1", 700);          // other server
    fs::create_symlink(other / "Copy", destination / "Linked");         // links are not followed
    link(destination / "paper-name", "https://example.com", "p2", 900); // a conflict, but ignored

    // Blanks around the URL and the id are ignored. The destination is listed again among the
    // search folders, yet Paper is expected once, and the empty and the missing folder add
    // nothing.
    auto found = scan(" https://example.com ", " p1 ", "paper:name", destination,
                      {other.string(), destination.string(), "", (dir / "missing").string()});
    ASSERT_EQ(found.size(), 2u) << found.dump();
    EXPECT_EQ(found[0]["folder"], (other / "Copy").string());
    EXPECT_EQ(found[0]["kind"], "sameProject");
    EXPECT_EQ(found[0]["folderName"], "Copy");
    EXPECT_EQ(found[0]["serverUrl"], "example.com"); // as stored
    EXPECT_EQ(found[0]["syncedAt"], 300);
    EXPECT_EQ(found[0]["baseLastModified"], 7);
    EXPECT_EQ(found[1]["folder"], (destination / "Paper").string());
}

TEST(LocalCopies, NameConflictsInTheDestination) {
    TempDir dir;
    auto destination = dir / "dest";
    // The three names made here differ only in case, so the test needs a file system that keeps
    // them apart.
    fs::create_directories(destination / "MY-Paper");
    write_text(destination / "my-paper", "a file of that name");
    link(destination / "My-PAPER", "https://example.com", "other", 42);
    fs::create_directories(destination / "unrelated");

    // The colon is compared as a dash and case is ignored, so my:paper clashes with all three; a
    // plain file counts as much as a folder.
    auto found = scan("https://example.com", "p1", "my:paper", destination, {});
    ASSERT_EQ(found.size(), 3u) << found.dump();
    EXPECT_EQ(found[0]["folderName"], "My-PAPER");
    EXPECT_EQ(found[0]["projectId"], "other");
    EXPECT_EQ(found[0]["syncedAt"], 42);
    // Both have the time 0, so the path decides: M (0x4D) comes before m (0x6D).
    EXPECT_EQ(found[1]["folderName"], "MY-Paper"); // byte order of the paths among equal times
    EXPECT_EQ(found[2]["folderName"], "my-paper");
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(found[i]["kind"], "nameConflict");
        EXPECT_FALSE(found[i].contains("projectId"));
        EXPECT_FALSE(found[i].contains("serverUrl"));
        EXPECT_EQ(found[i]["baseLastModified"], 0);
        EXPECT_EQ(found[i]["syncedAt"], 0);
    }
    // Without an id or a server URL only the name check runs.
    EXPECT_EQ(scan("  ", "p1", "my:paper", destination, {}).size(), 3u);
    EXPECT_EQ(scan("https://example.com", "", "my:paper", destination, {}).size(), 3u);
}

// A listed folder swapped for a link to an outside project, or its link file swapped for a link
// to that project's link file, after the listing and before the link is read: neither link is
// followed, so the outside project is never answered as a copy.
TEST(LocalCopies, LinksPutInPlaceAfterTheListingAreNotFollowed) {
    TempDir dir;
    auto destination = dir / "dest";
    auto theirs = dir / "outside/Theirs";
    // The outside project has the newest time, so it would come first in the answer if either link
    // were followed.
    link(theirs, "https://example.com", "p1", 900);
    link(destination / "Folder", "https://example.com", "p1", 100);
    link(destination / "File", "https://example.com", "p1", 200);
    link(destination / "Kept", "https://example.com", "p1", 300);
    testing::StepHook hook("local-copies-listed", 1, [&] {
        testing::swap_for_link(destination / "Folder", dir / "aside", theirs);
        auto file = destination / "File" / k_link_file_name;
        fs::remove(file);
        fs::create_symlink(theirs / k_link_file_name, file);
    });
    auto found = scan("https://example.com", "p1", "x", destination, {});
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["folder"], (destination / "Kept").string());
}

TEST(LocalCopies, MissingFoldersGiveAnEmptyList) {
    TempDir dir;
    EXPECT_EQ(scan("https://e.com", "p", "x", dir / "missing", {(dir / "gone").string()}),
              Json::array());
    EXPECT_EQ(scan("https://e.com", "p", "x", "", {}), Json::array());
}

TEST(LocalCopies, UnicodeNamesCompareLowerCased) {
    TempDir dir;
    auto destination = dir / "dest";
    fs::create_directories(destination / "\u00c9T\u00c9 \u0130");
    auto found = scan("", "", "\u00e9t\u00e9 i\u0307", destination, {});
    ASSERT_EQ(found.size(), 1u) << found.dump();
}

} // namespace
} // namespace quillora::sync
