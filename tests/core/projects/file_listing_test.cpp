/*
 * Runs the project file listing against real folders in a temporary directory and checks both the
 * listing and the JSON reply made from it. The fixture registers a fresh project before each test,
 * so a test lays out files under root, calls list() and compares the result. Paths are sorted
 * before two or more are compared, because the order of files is not part of what is checked. For
 * folders the order does matter: a parent has to come before its children.
 */
#include "core/projects/file_listing.hpp"
#include "core/projects/registry.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class FileListingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root);
        project = *register_project(test.backend, root);
    }
    // A failure is recorded with its error text and an empty listing is returned, so the calling
    // test goes on and its own checks fail too. The streamed error() is evaluated only when the
    // check fails, so it is not called on a successful result.
    ProjectListing list() {
        auto listing = list_project_files(test.backend, project.id);
        EXPECT_TRUE(listing) << listing.error();
        return listing ? *listing : ProjectListing{};
    }
    const ListedFile* file(const ProjectListing& listing, const std::string& path) {
        for (const auto& entry : listing.files)
            if (entry.path == path)
                return &entry;
        return nullptr;
    }
    TempDir temp;
    // Built from temp, so it has to be declared after it: members are constructed in declaration
    // order and destroyed in reverse, which ends the backend before the directory object.
    testing::TestBackend test{temp.path()};
    fs::path root = temp / "project";
    Project project;
};

TEST_F(FileListingTest, EmptyProject) {
    auto listing = list();
    EXPECT_TRUE(listing.files.empty());
    EXPECT_TRUE(listing.folders.empty());
    EXPECT_EQ(project_listing_reply(listing), "{\"files\":[],\"folders\":[]}");
}

TEST_F(FileListingTest, SkipsToolAndHiddenFoldersAndLinks) {
    // Tool folders are matched by whole name and by case, at any depth used here: "target" is
    // skipped but "Target" is kept, and "node_modules_old" is kept too. The rule is for folders
    // such as "env", so the hidden file ".env" is still listed.
    for (const char* path : {"sub/a.tex", ".env", "sub/node_modules/x.js", "sub/venv/v",
                             "sub/.git/c", "env/e", "target/t", "__pycache__/p", "Target/kept",
                             "Venv/kept", "node_modules_old/kept", "sub/deeper/b.tex"})
        testing::write_text(root / path, "x");
    testing::write_text(temp / "outside/o.tex", "o");
    fs::create_directory_symlink(temp / "outside", root / "sub/away");
    // This link points back at the project itself, so a walk that followed it would find the same
    // tree again under loop/loop and so on.
    fs::create_directory_symlink(root, root / "loop");
    fs::create_symlink(root / "sub/a.tex", root / "alias.tex");

    auto listing = list();
    // The folders are copied in the order the listing gave them, because the parent-before-child
    // check below needs that order and not a sorted one.
    std::vector<std::string> files, folders = listing.folders;
    for (const auto& entry : listing.files)
        files.push_back(entry.path);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files,
              (std::vector<std::string>{".env", "Target/kept", "Venv/kept", "node_modules_old/kept",
                                        "sub/a.tex", "sub/deeper/b.tex"}));
    std::vector<std::string> sorted_folders = folders;
    std::sort(sorted_folders.begin(), sorted_folders.end());
    EXPECT_EQ(sorted_folders, (std::vector<std::string>{"Target", "Venv", "node_modules_old", "sub",
                                                        "sub/deeper"}));
    // A folder stands before everything inside it.
    auto position = [&](const std::string& folder) {
        // A folder that is absent gets the position one past the end; the comparison of the sorted
        // folders above is what shows that both names are present.
        return std::find(folders.begin(), folders.end(), folder) - folders.begin();
    };
    EXPECT_LT(position("sub"), position("sub/deeper"));
}

// A named pipe or a socket is no file of the project: it is not listed (its size says nothing,
// and reading it could wait for ever), at the top or below.
TEST_F(FileListingTest, LeavesOutPipesAndSockets) {
    testing::write_text(root / "main.tex", "x");
    testing::write_text(root / "sub/a.tex", "x");
    ASSERT_EQ(::mkfifo((root / "pipe.tex").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((root / "sub/pipe").c_str(), 0600), 0);
    // mknod creates the socket's directory entry directly, so no process has to bind or listen on
    // it.
    ASSERT_EQ(::mknod((root / "sub/socket").c_str(), S_IFSOCK | 0600, 0), 0);
    auto listing = list();
    std::vector<std::string> files;
    for (const auto& entry : listing.files)
        files.push_back(entry.path);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"main.tex", "sub/a.tex"}));
    EXPECT_EQ(listing.folders, (std::vector<std::string>{"sub"}));
}

// The token is size, colon, seconds, dot and nanoseconds of the modification time, so it changes
// with either of them but not with the contents alone.
TEST_F(FileListingTest, ChangeTokenFollowsSizeAndTime) {
    testing::write_text(root / "a.tex", "abc");
    // The first entry is the access time and the second the modification time; the token uses the
    // second.
    timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.tex").c_str(), times, 0), 0);
    auto first = list();
    ASSERT_EQ(first.files.size(), 1u);
    EXPECT_EQ(first.files[0].size, 3u);
    auto reply = project_listing_reply(first);
    EXPECT_EQ(reply, "{\"files\":[{\"path\":\"a.tex\",\"size\":3,\"changeToken\":\"3:1700000000."
                     "123456789\"}],\"folders\":[]}");

    testing::write_text(root / "a.tex", "xyz"); // same size
    // Writing the file moved its modification time to now, so the old time is put back. "abc" and
    // "xyz" are both 3 bytes, which makes the token, and with it the whole reply, the same as
    // before.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.tex").c_str(), times, 0), 0);
    EXPECT_EQ(project_listing_reply(list()), reply);
    // The nanoseconds go from 123456789 to 123456889, so a change far below a microsecond has to
    // reach the token.
    times[1].tv_nsec += 100; // touched: only the time differs
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.tex").c_str(), times, 0), 0);
    EXPECT_NE(project_listing_reply(list()), reply);
}

TEST_F(FileListingTest, NamesNeedingEscapesOrReplacement) {
    testing::write_text(root / "quote\"back\\slash.tex", "");
    // The byte 0xFF never occurs in valid UTF-8, so the reply carries the replacement character
    // U+FFFD (EF BF BD) in its place; JSON text could not hold the raw byte.
    testing::write_text(root / std::string("bad\xff.tex"), "");
    // Parsing the reply shows that the quote and the backslash were escaped so that they read back
    // unchanged.
    auto reply = parse_json(project_listing_reply(list()));
    ASSERT_TRUE(reply) << reply.error();
    std::vector<std::string> paths;
    for (const auto& entry : (*reply)["files"])
        paths.push_back(entry["path"]);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"bad\xEF\xBF\xBD.tex", "quote\"back\\slash.tex"}));
}

TEST_F(FileListingTest, Failures) {
    EXPECT_EQ(list_project_files(test.backend, "nope").error(), "Unknown project");
    // The project stays registered while its folder goes, so the answer is the system's error and
    // not "Unknown project".
    fs::remove_all(root);
    EXPECT_EQ(list_project_files(test.backend, project.id).error(),
              "No such file or directory (os error 2)");
}

} // namespace
} // namespace quillora
