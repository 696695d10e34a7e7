/*
 * Exercises reading and saving project files through a registered project in a temporary folder. A
 * read returns the bytes with a revision, the SHA-1 of the content, and a save must present the
 * revision it was based on, or none for a new file. The tests check that a stale revision, a lock,
 * a link or a wrong kind of file stops the save and leaves the content alone. Error texts are
 * compared exactly, because they are part of the behaviour being kept.
 */
#include "core/projects/file_access.hpp"
#include "core/projects/file_operations.hpp"
#include "core/projects/registry.hpp"
#include "platform/hash.hpp"
#include "platform/runtime/memory_account.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* k_changed = "File changed on disk. Reload before saving.";
constexpr const char* k_locked = "Project is locked by an agent turn or pending review";

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Gives each test its own project folder, backend and registration, so tests do not share files.
class FileAccessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder is created before it is registered.
        fs::create_directories(root);
        project = *register_project(test.backend, root);
    }
    // An expected value of nullopt claims that the file does not exist yet; otherwise it is the
    // revision the caller last saw.
    Result<std::string> write(std::string_view path, std::string_view text,
                              std::optional<std::string> expected) {
        return write_project_file(test.backend, project.id, path, bytes_of(text), expected);
    }
    // Declared first because the backend and the root path are built from it, and members are
    // destroyed in reverse order, so the folder outlives the backend.
    TempDir temp;
    testing::TestBackend test{temp.path()};
    fs::path root = temp / "project";
    Project project;
};

TEST_F(FileAccessTest, ReadReturnsBytesAndRevision) {
    testing::write_text(root / "main.tex", "hello");
    testing::write_text(root / "empty.tex", "");
    auto read = read_project_file(test.backend, project.id, "main.tex");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->bytes, bytes_of("hello"));
    EXPECT_EQ(read->revision, "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
    // The reply carries the content as an array of byte values, "h" being 104, so it need not be
    // valid text.
    EXPECT_EQ(file_read_reply(*read), "{\"bytes\":[104,101,108,108,111],\"revision\":"
                                      "\"aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d\"}");
    // An empty file has a revision too, which keeps it distinct from a missing one.
    EXPECT_EQ(read_project_file(test.backend, project.id, "empty.tex")->revision,
              "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    fs::create_directory(root / "folder");
    // The system's text alone, without the path in front.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"folder", "Is a directory (os error 21)"},
        {"", "Is a directory (os error 21)"},
        {"missing.tex", "No such file or directory (os error 2)"},
        {"nope/missing.tex", "No such file or directory (os error 2)"},
        {"main.tex/x.tex", "Not a directory (os error 20)"},
    };
    // The empty path names the project folder itself, hence the directory error. Using a file as a
    // folder gives error 20, not the error for a missing file.
    for (const auto& [path, text] : failures)
        EXPECT_EQ(read_project_file(test.backend, project.id, path).error(), text) << path;
    EXPECT_EQ(read_project_file(test.backend, "nope", "main.tex").error(), "Unknown project");
    EXPECT_EQ(read_project_file(test.backend, project.id, "../x").error(),
              "Expected a project-relative path");
}

TEST_F(FileAccessTest, ReadOfANamedPipeIsRefusedWithoutWaiting) {
    // A plain blocking open of a pipe waits for a writer, and none ever comes here, so a
    // regression would hang the test.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    auto read = read_project_file(test.backend, project.id, "pipe");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), (root / "pipe").string() + " is not a regular file");
}

// A file that the process's whole could never hold is refused at once, naming it and its size;
// one within the whole is read.
TEST_F(FileAccessTest, AReadOfAFileLargerThanTheWholeIsRefusedAtOnce) {
    testing::write_text(root / "small.tex", "small");
    fs::create_directories(root / "sub");
    { std::ofstream large(root / "sub" / "large.bin"); }
    // Extending the file sets its size to 1048577 bytes, one over the limit, without writing that
    // much data.
    fs::resize_file(root / "sub" / "large.bin", (std::size_t(1) << 20) + 1);
    MemoryAccount& account = MemoryAccount::process();
    // The account belongs to the whole process, so this limit holds outside this test's own
    // objects too.
    account.set_whole(std::size_t(1) << 20);
    auto large = read_project_file(test.backend, project.id, "sub/large.bin");
    auto small = read_project_file(test.backend, project.id, "small.tex");
    // Set back before the first ASSERT, since an early return would leave the limit in force for
    // later tests in the process.
    account.set_whole(0);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(),
              "sub/large.bin (1048577 bytes): larger than the 1048576 bytes the program may hold");
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(small->bytes, bytes_of("small"));
}

TEST_F(FileAccessTest, RevisionChecks) {
    // The missing parent folders are created along with the file.
    auto created = write("chapters/new/intro.tex", "one", std::nullopt);
    ASSERT_TRUE(created) << created.error();
    // The returned revision is the hash of the bytes just written, so the caller can save again
    // without reading first.
    EXPECT_EQ(*created, sha1_hex(std::string_view("one")));
    EXPECT_EQ(testing::read_text(root / "chapters/new/intro.tex"), "one");

    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    // The file now holds "one". None of these values is its revision, so each save must be refused
    // and the content must stay.
    const Case refused[] = {
        {"null for an existing file", std::nullopt},
        {"stale revision", sha1_hex(std::string_view("zero"))},
        {"revision in other case", "4D9Fa"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write("chapters/new/intro.tex", "two", c.expected).error(), k_changed);
        EXPECT_EQ(testing::read_text(root / "chapters/new/intro.tex"), "one");
    }
    // Saving identical content with the current revision succeeds and gives the same revision, as
    // it depends on the bytes alone.
    auto again = write("chapters/new/intro.tex", "one", *created);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *created);

    // A revision promises that the file exists. Once the file is deleted the save is refused, and
    // it must not bring the file back.
    fs::remove(root / "chapters/new/intro.tex");
    EXPECT_EQ(write("chapters/new/intro.tex", "x", *created).error(), k_changed);
    EXPECT_FALSE(fs::exists(root / "chapters/new/intro.tex"));
}

TEST_F(FileAccessTest, WriteReplacesWholeFileKeepingPermissions) {
    testing::write_text(root / "run.sh", "old");
    // Replacing a file by way of a temporary one would lose this mode unless it is carried over.
    fs::permissions(root / "run.sh", fs::perms(0750));
    auto revision = write("run.sh", "new content", sha1_hex(std::string_view("old")));
    ASSERT_TRUE(revision) << revision.error();
    EXPECT_EQ(testing::read_text(root / "run.sh"), "new content");
    EXPECT_EQ(fs::status(root / "run.sh").permissions(), fs::perms(0750));
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root))
        ++entries;
    // The saved file is the single entry expected in the folder.
    EXPECT_EQ(entries, 1u);
}

TEST_F(FileAccessTest, WriteRefusesLinksAndFolders) {
    testing::write_text(temp / "outside.tex", "secret");
    fs::create_symlink(temp / "outside.tex", root / "link.tex");
    fs::create_directory(root / "folder");
    // The link is reported as such, not as a changed file, and the file it points to keeps its
    // content.
    EXPECT_EQ(write("link.tex", "x", std::nullopt).error(), "Symlink operations are not supported");
    EXPECT_EQ(testing::read_text(temp / "outside.tex"), "secret");
    testing::write_text(root / "main.tex", "x");
    EXPECT_EQ(write("folder", "x", std::nullopt).error(), "Is a directory (os error 21)");
    EXPECT_EQ(write("main.tex/x.tex", "x", std::nullopt).error(), "Not a directory (os error 20)");
}

TEST_F(FileAccessTest, AProjectFolderGoneIsAnsweredWithTheSystemsTextAlone) {
    // The project stays registered while its folder is gone, so the failure comes from the file
    // system and not from the registry.
    fs::rename(root, temp / "moved");
    const std::string gone = "No such file or directory (os error 2)";
    EXPECT_EQ(read_project_file(test.backend, project.id, "main.tex").error(), gone);
    EXPECT_EQ(write("main.tex", "x", std::nullopt).error(), gone);
    auto made = mutate_project_path(test.backend, project.id, "sub", "mkdir", std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), gone);
}

TEST_F(FileAccessTest, LockedProjectRefusesWritesButReads) {
    testing::write_text(root / "main.tex", "v1");
    // The review file's presence is enough to lock the project; its content need not parse.
    testing::write_text(temp / ("data/review-" + project.id + ".json"), "not json");
    // The revision is correct, so the lock alone causes the refusal. Reading stays possible.
    EXPECT_EQ(write("main.tex", "v2", sha1_hex(std::string_view("v1"))).error(), k_locked);
    EXPECT_EQ(testing::read_text(root / "main.tex"), "v1");
    EXPECT_TRUE(read_project_file(test.backend, project.id, "main.tex"));
}

TEST_F(FileAccessTest, ConcurrentSavesWithTheSameRevisionOneWins) {
    // All eight writers start from this one revision.
    auto base = *write("race.tex", "base", std::nullopt);
    std::vector<std::thread> writers;
    std::atomic<int> won = 0, refused = 0;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while threads run. The rest
        // is captured by reference, which holds because the threads are joined before those locals
        // end.
        writers.emplace_back([&, i] {
            auto result = write("race.tex", "writer " + std::to_string(i), base);
            (result ? won : refused)++;
        });
    }
    for (auto& writer : writers)
        writer.join();
    // The first save changes the content, which makes the shared revision stale for the other
    // seven. Two winners would mean that checking and replacing are not one step.
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), 7);
}

TEST_F(FileAccessTest, NonUuidIdFailsBeforeTheRegistry) {
    auto result =
        write_project_file(test.backend, "not-a-uuid", "a.tex", bytes_of("x"), std::nullopt);
    ASSERT_FALSE(result);
    // A malformed id gets its own error when writing, whereas the read of "nope" above answers
    // "Unknown project".
    EXPECT_NE(result.error(), "Unknown project");
    EXPECT_FALSE(fs::exists(root / "a.tex"));
}

} // namespace
} // namespace quillora
