/*
 * Checks how a project folder's link file, .quillora-sync.json, is written, read, reported and
 * removed. Each test works in temporary folders of its own, puts something at the link file's name
 * and looks at what the functions make of it. The rule running through the tests is that a file
 * which is missing, damaged, too big or not regular reads as no link, which sync_meta_command
 * reports as a successful null. Errors are left for a linked root, a write into a missing folder
 * and an unlink that cannot be done.
 */
#include "core/sync/sync_link.hpp"
#include "core/sync/sync_root.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The values cover the awkward cases: quotes that need escaping, a negative baseLastModified and a
// syncedAt too large for 32 bits.
const SyncMeta k_meta{"https://example.com", "p1", "Paper \"one\"", -5, 1700000000000};

TEST(SyncLink, TheFileIsWrittenInItsFixedFormatAndReadBack) {
    TempDir dir;
    ASSERT_TRUE(write_sync_metadata(dir.path(), k_meta));
    // The whole text is compared, so key order, the two-space indent and the missing final newline
    // are all part of the format.
    EXPECT_EQ(read_text(dir / ".quillora-sync.json"),
              "{\n  \"serverUrl\": \"https://example.com\",\n  \"projectId\": \"p1\",\n"
              "  \"name\": \"Paper \\\"one\\\"\",\n  \"baseLastModified\": -5,\n"
              "  \"syncedAt\": 1700000000000\n}");
    EXPECT_EQ(read_sync_metadata(dir.path()), k_meta);
    EXPECT_EQ(sync_meta_command(dir.path().string())->dump(),
              R"({"serverUrl":"https://example.com","projectId":"p1","name":"Paper \"one\"",)"
              R"("baseLastModified":-5,"syncedAt":1700000000000})");
    // Only the link file is there: the write leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A link at the folder's path is refused by name, as the other sync commands refuse it; its
// target's link file is not read. A missing folder has no link.
TEST(SyncLink, TheMetadataOfALinkedRootIsRefused) {
    TempDir dir;
    fs::create_directories(dir / "outside");
    // The target holds a valid link file, so following the link would give k_meta instead of an
    // error.
    ASSERT_TRUE(write_sync_metadata(dir / "outside", k_meta));
    fs::create_directory_symlink(dir / "outside", dir / "linked");
    auto linked = sync_meta_command((dir / "linked").string());
    ASSERT_FALSE(linked) << linked->dump();
    EXPECT_EQ(to_json(linked.error()).dump(),
              to_json(linked_root_error((dir / "linked").string())).dump());
    // The comparison above takes its expected value from linked_root_error itself and would hold
    // whatever that said; this one pins the words and the path.
    EXPECT_NE(to_json(linked.error())
                  .dump()
                  .find((dir / "linked").string() + ": the project folder is a symbolic link"),
              std::string::npos)
        << to_json(linked.error()).dump();
    auto missing = sync_meta_command((dir / "missing").string());
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->is_null());
}

TEST(SyncLink, DamagedFilesReadAsNoLink) {
    // A valid end for the object, so that cases using it differ in their first keys or in what
    // follows the closing brace.
    const std::string good_tail = R"("name":"n","baseLastModified":1,"syncedAt":2})";
    // The flag tells whether the text must read as a link. Key order, unknown keys and trailing
    // white space are accepted. A missing or repeated key, a number written as 1.0 or as a string,
    // and other text after the object are not. A negative syncedAt is refused, although k_meta
    // shows that baseLastModified may be negative. 18446744073709551616 is 2^64, one more than an
    // unsigned 64-bit integer holds, and the byte \xff cannot occur in UTF-8.
    const std::pair<std::string, bool> cases[] = {
        {"not json", false},
        {R"({"serverUrl":"s","projectId":"p",)" + good_tail, true},
        {R"({"projectId":"p",)" + good_tail, false},
        {R"({"serverUrl":"s","projectId":"p","name":"n","baseLastModified":1,"syncedAt":-2})",
         false},
        {R"({"serverUrl":"s","projectId":"p","name":"n","baseLastModified":1.0,"syncedAt":2})",
         false},
        {R"({"serverUrl":"s","projectId":"p","name":"n","baseLastModified":"1","syncedAt":2})",
         false},
        {R"({"serverUrl":"s","projectId":"p","projectId":"q",)" + good_tail, false},
        {R"({"extra":[1],"syncedAt":2,"serverUrl":"s","projectId":"p","name":"n",)"
         R"("baseLastModified":1})",
         true},
        {R"({"serverUrl":"s","projectId":"p",)" + good_tail + " \n", true},
        {R"({"serverUrl":"s","projectId":"p",)" + good_tail + " x", false},
        {R"({"serverUrl":"s","projectId":"p","name":"n","baseLastModified":1,)"
         R"("syncedAt":18446744073709551616})",
         false},
        {"{\"serverUrl\":\"s\",\"projectId\":\"p\",\"name\":\"\xff\",\"baseLastModified\":1,"
         "\"syncedAt\":2}",
         false},
        {"[]", false},
    };
    for (const auto& [text, readable] : cases) {
        TempDir dir;
        write_text(dir / ".quillora-sync.json", text);
        EXPECT_EQ(read_sync_metadata(dir.path()).has_value(), readable) << text;
    }
}

TEST(SyncLink, ExtraKeysAreDroppedByTheNextWrite) {
    TempDir dir;
    write_text(dir / ".quillora-sync.json",
               R"({"syncedAt":2,"extra":true,"serverUrl":"s","projectId":"p","name":"n",)"
               R"("baseLastModified":1})");
    auto meta = read_sync_metadata(dir.path());
    ASSERT_TRUE(meta);
    // The write gets just what the read returned, so the file is made anew from those fields, not
    // edited in place.
    ASSERT_TRUE(write_sync_metadata(dir.path(), *meta));
    EXPECT_EQ(read_text(dir / ".quillora-sync.json").find("extra"), std::string::npos);
}

TEST(SyncLink, OnlyARegularSmallFileIsRead) {
    TempDir dir;
    TempDir outside;
    ASSERT_TRUE(write_sync_metadata(outside.path(), k_meta));
    auto folder_case = dir / "folder";
    // A folder stands where the file should be.
    fs::create_directories(folder_case / ".quillora-sync.json");
    EXPECT_FALSE(read_sync_metadata(folder_case));

    auto fifo_case = dir / "fifo";
    fs::create_directories(fifo_case);
    // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody
    // does here, so a plain open would hang the test.
    ASSERT_EQ(::mkfifo((fifo_case / ".quillora-sync.json").c_str(), 0600), 0);
    EXPECT_FALSE(read_sync_metadata(fifo_case)); // returns at once, never waits for a writer

    auto link_case = dir / "link";
    fs::create_directories(link_case);
    // The target is a valid link file, so the refusal can come only from its being reached through
    // a link.
    fs::create_symlink(outside / ".quillora-sync.json", link_case / ".quillora-sync.json");
    EXPECT_FALSE(read_sync_metadata(link_case));

    auto big_case = dir / "big";
    fs::create_directories(big_case);
    // White space after the object is allowed, as the damaged-file cases show, so the 71680 added
    // spaces leave the text valid and its size is the one reason to refuse it.
    std::string padded = to_json(k_meta).dump() + std::string(70 * 1024, ' ');
    write_text(big_case / ".quillora-sync.json", padded);
    EXPECT_FALSE(read_sync_metadata(big_case));

    EXPECT_FALSE(read_sync_metadata(dir / "missing"));
    EXPECT_TRUE(sync_meta_command((dir / "missing").string())->is_null());
}

TEST(SyncLink, WritingIntoAMissingFolderFails) {
    TempDir dir;
    // The write reports an error and does not create the folder.
    auto written = write_sync_metadata(dir / "missing", k_meta);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, "io");
    EXPECT_TRUE(written.error().message.starts_with("failed to write sync metadata: "));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(SyncLink, Unlinking) {
    TempDir dir;
    auto project = dir / "p";
    fs::create_directories(project);
    // Comparing with false checks the value of a successful result: there was no link to remove.
    // EXPECT_FALSE on the result would test for an error instead.
    EXPECT_EQ(unlink_project_command(project.string()), false);

    ASSERT_TRUE(write_sync_metadata(project, k_meta));
    // A file of the project's own, to show that unlinking removes the link file and leaves the
    // rest.
    write_text(project / "main.tex", "x");
    EXPECT_EQ(unlink_project_command(project.string()), true);
    EXPECT_FALSE(fs::exists(project / ".quillora-sync.json"));
    EXPECT_TRUE(fs::exists(project / "main.tex"));

    auto missing = unlink_project_command((dir / "nope").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              sync_error_io("project folder not found: " + (dir / "nope").string()).error());
    // A path that exists but is not a folder is an error too, not a plain false.
    write_text(dir / "file", "x");
    EXPECT_FALSE(unlink_project_command((dir / "file").string()));

    // An empty folder at the link file's name could be deleted by a general remove call, so the
    // last check of this test makes sure that it is still there.
    fs::create_directories(project / ".quillora-sync.json");
    auto folder = unlink_project_command(project.string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, "io");
    EXPECT_TRUE(folder.error().message.starts_with("failed to remove .quillora-sync.json: "))
        << folder.error().message;
    EXPECT_TRUE(fs::is_directory(project / ".quillora-sync.json"));
}

// Whatever stands at the link file's name that is not a regular file (a pipe, a socket, a link
// to a pipe or to the outside folder's link file) is no link, read at once without waiting for a
// writer and without following the link; the next link written takes its place.
TEST(SyncLink, ASpecialFileOrALinkAtTheLinkFilesNameIsNoLinkAtOnce) {
    TempDir dir;
    TempDir outside;
    ASSERT_TRUE(write_sync_metadata(outside.path(), k_meta));
    ASSERT_EQ(::mkfifo((outside / "pipe").c_str(), 0600), 0);
    // Each case has a name, also used for its folder, and a function that creates the special file
    // at the path it is given.
    const std::pair<std::string, std::function<void(const fs::path&)>> cases[] = {
        {"pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"socket", [](const fs::path& at) { testing::make_socket(at); }},
        {"link to a pipe", [&](const fs::path& at) { fs::create_symlink(outside / "pipe", at); }},
        {"link to a link file",
         [&](const fs::path& at) { fs::create_symlink(outside / ".quillora-sync.json", at); }},
    };
    for (const auto& [name, make] : cases) {
        // Adds the case's name to failure messages, which would otherwise look alike for all four.
        SCOPED_TRACE(name);
        auto folder = dir / name;
        fs::create_directories(folder);
        make(folder / ".quillora-sync.json");
        EXPECT_FALSE(read_sync_metadata(folder));
        auto meta = sync_meta_command(folder.string());
        // Success holding null, unlike a link at the project folder itself, which is an error.
        ASSERT_TRUE(meta);
        EXPECT_TRUE(meta->is_null()) << meta->dump();
        // The link is written over it, never through it.
        ASSERT_TRUE(write_sync_metadata(folder, k_meta));
        EXPECT_EQ(read_sync_metadata(folder), k_meta);
        // Reading back k_meta would also work after a write through the link, as the outside file
        // holds the same values; this check tells the two apart.
        EXPECT_FALSE(fs::is_symlink(folder / ".quillora-sync.json"));
    }
    EXPECT_EQ(read_sync_metadata(outside.path()), k_meta);
}

} // namespace
} // namespace quillora::sync
