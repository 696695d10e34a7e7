/*
 * Checks writing through a temporary file and a rename, the JSON store on top of it, and the
 * clean-up of what broken writes leave behind. The tests work on real files in a temporary folder
 * and mostly judge by what it holds afterwards: the target's text, and a listing in which a
 * leftover temporary would show. The form of a temporary's name links the parts, since the sweeps
 * recognise leftovers by it, so one test pins that form and later ones build names to match or
 * just miss it.
 */
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/json/json_store.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

namespace quillora {
namespace {

using testing::TempDir;

// Sorted because a directory iterator gives no fixed order. Hidden and temporary names are
// included, which is what lets the tests notice a leftover.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicWrite, TemporaryNameReplacesOnlyTheLastExtension) {
    // A random (version 4) UUID in lower case: the third group starts with 4, the fourth with 8,
    // 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    struct Case {
        const char* target;
        const char* prefix;
    };
    // The last extension gives way to the UUID, so "archive.tar.gz" keeps "archive.tar.". The
    // leading dot of ".gitignore" does not begin an extension, so that name is kept whole.
    for (auto [target, prefix] :
         {Case{"/d/projects.json", "projects."}, Case{"/d/archive.tar.gz", "archive.tar."},
          Case{"/d/0123abcd", "0123abcd."}, Case{"/d/.gitignore", ".gitignore."}}) {
        auto name = atomic_temporary_path(target).filename().string();
        SCOPED_TRACE(name);
        ASSERT_TRUE(name.starts_with(prefix));
        ASSERT_TRUE(name.ends_with(".tmp"));
        // Cuts off the prefix and the 4 characters of ".tmp". For "projects." that is 49 - 9 - 4 =
        // 36 characters, the length of a UUID.
        auto middle = name.substr(std::strlen(prefix), name.size() - std::strlen(prefix) - 4);
        EXPECT_TRUE(std::regex_match(middle, uuid)) << middle;
        // The temporary must be in the target's own folder, since a rename cannot cross file
        // systems.
        EXPECT_EQ(atomic_temporary_path(target).parent_path(), "/d");
    }
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    auto target = dir / "projects.json";
    ASSERT_TRUE(write_file_atomic(target, std::string_view("first")).has_value());
    ASSERT_TRUE(write_file_atomic(target, std::string_view("second")).has_value());
    EXPECT_EQ(testing::read_text(target), "second");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"projects.json"});
}

TEST(AtomicWrite, FailureLeavesTheTargetIntactAndNoTemporaryFile) {
    TempDir dir;
    auto target = dir / "state.json";
    testing::write_text(target, "old");

    // The rename fails when the target is a non-empty folder; the temporary file was written.
    auto folder_target = dir / "busy";
    testing::write_text(folder_target / "inside", "x");
    auto renamed = write_file_atomic(folder_target, std::string_view("new"));
    ASSERT_FALSE(renamed.has_value());
    EXPECT_NE(renamed.error().find("(os error"), std::string::npos) << renamed.error();

    // Here the failure comes earlier, as there is no folder to hold the temporary.
    auto missing = write_file_atomic(dir / "no-such-folder" / "x.json", std::string_view("new"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    EXPECT_EQ(testing::read_text(target), "old");
    // A temporary left by the failed rename would be listed here beside the two entries.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"busy", "state.json"}));
}

TEST(AtomicWrite, ReadOnlyFolderFailsWithTheSystemText) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    auto target = dir / "projects.json";
    testing::write_text(target, "[]");
    // Without write permission on the folder no new entry can be made in it, even though the
    // target itself is writable.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_exec);
    auto result = write_file_atomic(target, std::string_view("new"));
    // Restored before the first assertion, because a failed ASSERT leaves the test at once and the
    // folder could then not be emptied.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Permission denied (os error 13)");
    EXPECT_EQ(testing::read_text(target), "[]");
}

TEST(JsonStore, StoredFormIsTwoSpacePrettyWithoutFinalNewline) {
    TempDir dir;
    struct Case {
        OrderedJson value;
        const char* stored;
    };
    // OrderedJson keeps the order of insertion, so the last case expects "z" before "a".
    OrderedJson project;
    project["id"] = "p";
    project["name"] = "Thesis";
    OrderedJson one = OrderedJson::array({project});
    for (const auto& [value, stored] :
         {Case{OrderedJson::array(), "[]"}, Case{OrderedJson::object(), "{}"},
          Case{one, "[\n  {\n    \"id\": \"p\",\n    \"name\": \"Thesis\"\n  }\n]"},
          Case{OrderedJson{{"z", 1}, {"a", OrderedJson::array()}},
               "{\n  \"z\": 1,\n  \"a\": []\n}"}}) {
        ASSERT_TRUE(write_json_store(dir / "store.json", value).has_value());
        EXPECT_EQ(testing::read_text(dir / "store.json"), stored);
    }
    // Dynamic objects come out in ascending key order.
    ASSERT_TRUE(write_json_store(dir / "store.json", Json{{"z", 1}, {"a", 2}}).has_value());
    EXPECT_EQ(testing::read_text(dir / "store.json"), "{\n  \"a\": 2,\n  \"z\": 1\n}");
}

TEST(JsonStore, UnserialisableValueWritesNothing) {
    TempDir dir;
    // The bytes 0xff and 0xfe do not occur in UTF-8, so the value cannot be turned into JSON text.
    auto result = write_json_store(dir / "store.json", Json(std::string("\xff\xfe")));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("UTF-8"), std::string::npos) << result.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "store.json"));
    // The folder must be empty, so not even a temporary may remain.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(RemoveQuietly, RemovesFoldersButNotFilesOrLinkTargets) {
    TempDir dir;
    testing::write_text(dir / "work" / "nested" / "file", "x");
    testing::write_text(dir / "outside" / "keep", "x");
    // The link sits inside the folder to be removed; following it would delete "keep" outside.
    std::filesystem::create_directory_symlink(dir / "outside", dir / "work" / "link");
    testing::write_text(dir / "plain", "x");

    remove_quietly(dir / "work");
    remove_quietly(dir / "plain");
    // A path that does not exist must be passed over without an exception.
    remove_quietly(dir / "missing");

    EXPECT_FALSE(std::filesystem::exists(dir / "work"));
    EXPECT_TRUE(std::filesystem::exists(dir / "outside" / "keep"));
    EXPECT_TRUE(std::filesystem::exists(dir / "plain"));
}

TEST(StrayTemporaries, OnlyTheTemporariesOfTheGivenTargetsGo) {
    const char* uuid = "0b0c3e5e-6f4d-4b1a-9c2d-3e4f5a6b7c8d";
    // Each name with whether the sweep should remove it. The last ones fail on form: upper-case
    // digits, a UUID of version 1, no UUID, and an ordinary file.
    const std::pair<std::string, bool> names[] = {
        {std::string("main.") + uuid + ".tmp", true},
        {std::string("Makefile.") + uuid + ".tmp", true},
        {std::string("a.b.") + uuid + ".tmp", false}, // the temporary of "a.b.x", not asked for
        {std::string("other.") + uuid + ".tmp", false},
        {"main.0B0C3E5E-6F4D-4B1A-9C2D-3E4F5A6B7C8D.tmp", false},
        {"main.0b0c3e5e-6f4d-1b1a-9c2d-3e4f5a6b7c8d.tmp", false},
        {"main.tmp", false},
        {"main.tex", false},
    };
    TempDir dir;
    for (const auto& [name, removed] : names)
        testing::write_text(dir / name, "x");
    // The folder and the link have proper temporary names and their targets are asked for below,
    // so what must spare them is that they are not regular files.
    std::filesystem::create_directory(dir / (std::string("folder.") + uuid + ".tmp"));
    std::filesystem::create_symlink(dir / "main.tex", dir / (std::string("link.") + uuid + ".tmp"));

    // The folder "gone" does not exist, which must not keep the others from being swept.
    remove_atomic_temporaries_beside({dir / "main.tex", dir / "Makefile", dir / "link.tex",
                                      dir / "folder.tex", dir / "gone" / "x.tex"});

    for (const auto& [name, removed] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(std::filesystem::exists(dir / name), !removed);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / (std::string("folder.") + uuid + ".tmp")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / (std::string("link.") + uuid + ".tmp")));
    // The name is a valid temporary, so the file survived above because its target was not given.
    // With nothing before the UUID it is not one.
    EXPECT_TRUE(is_atomic_temporary_name(std::string("a.b.") + uuid + ".tmp"));
    EXPECT_FALSE(is_atomic_temporary_name(std::string(".") + uuid + ".tmp"));

    // A write's own temporary has such a name.
    EXPECT_TRUE(
        is_atomic_temporary_name(atomic_temporary_path(dir / "x.json").filename().string()));
}

// A sweep of another instance that starts while a write is under way leaves that write's
// temporary alone, however old its last write, and removes only an abandoned one beside it.
TEST(StrayTemporaries, ASweepLeavesTheTemporaryOfAWriteInProgress) {
    TempDir dir;
    auto target = dir / "notes.json";
    // Named as a temporary of the same target, so its name does not set it apart from that of the
    // write in progress.
    auto abandoned = atomic_temporary_path(target);
    testing::write_text(abandoned, "left by a killed write");
    timespec later = file_clock_now();
    // A cutoff an hour ahead makes both temporaries count as old, so age alone would condemn the
    // live one too.
    later.tv_sec += 3600;
    std::size_t removed = 0;
    auto written = write_file_atomic_streamed(target, [&](const ByteSink& sink) -> Status {
        // Writes the first part before the sweep, so the sweep runs in the middle of the write.
        TRY(sink("{\"a\":"));
        auto folder = Folder::open(dir.path(), Links::NoFollow);
        if (!folder)
            return failure(folder.error());
        removed = remove_atomic_temporaries_written_before(*folder, later);
        return sink("1}");
    });
    ASSERT_TRUE(written) << written.error();
    // The one removed is the abandoned file; the full text below shows that the live temporary
    // survived and was renamed into place.
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(testing::read_text(target), "{\"a\":1}");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"notes.json"});
}

} // namespace
} // namespace quillora
