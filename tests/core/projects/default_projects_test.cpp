/*
 * Checks how projects are discovered in the default folders under the user's Documents, using a
 * temporary home. Files get fixed modification times so that the newest-first order can be
 * predicted, and the same result is then turned into its JSON reply. A second test covers a
 * default folder that cannot be read.
 */
#include "core/projects/default_projects.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The time is set after the write, because writing would refresh it.
void write_at(const fs::path& path, const std::string& text, time_t seconds) {
    testing::write_text(path, text);
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void set_folder_time(const fs::path& path, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(DefaultProjects, FindsProjectsNewestFirst) {
    TempDir temp;
    testing::TestBackend test(temp.path());
    auto documents = temp / "home/Documents";
    // Default folders that do not exist yet give an empty list, not an error.
    EXPECT_TRUE(discover_default_projects(test.backend)->empty());

    auto quillora = documents / "Quillora";
    write_at(quillora / "old/main.tex", "x", 1000);
    // This file is newer than main.tex and lies in a hidden subfolder, yet it sets the project's
    // time to 5000 and puts "old" first.
    write_at(quillora / "old/.codexorvel/history/logs/HEAD", "x", 5000);
    // The extension matches in any case, and a project needs no main.tex.
    write_at(quillora / "loud/paper.LTX", "x", 2000);
    write_at(quillora / "tie-1/document.tex", "x", 3000);
    // The next three are not projects: a .tex file only in a subfolder, a hidden folder, and a
    // loose file.
    write_at(quillora / "nested/sub/a.tex", "x", 9000);
    write_at(quillora / ".hidden/main.tex", "x", 9000);
    write_at(quillora / "stray.tex", "x", 9000);
    write_at(documents / "Codex-Orvel/tie-2/main.tex", "x", 3000);
    write_at(temp / "elsewhere/linked/main.tex", "x", 4000);
    fs::create_directory_symlink(temp / "elsewhere/linked", quillora / "via-link");
    // Creating entries refreshes a folder's own time. Setting it to 10 afterwards leaves the file
    // times to decide the order.
    for (auto folder : {"old", "loud", "tie-1", "nested", "via-link"})
        set_folder_time(quillora / folder, 10);
    set_folder_time(temp / "elsewhere/linked", 10);
    set_folder_time(documents / "Codex-Orvel/tie-2", 10);

    auto found = discover_default_projects(test.backend);
    ASSERT_TRUE(found) << found.error();
    std::vector<std::string> names;
    for (const auto& project : *found)
        names.push_back(project.name);
    // The times are 5000, 4000, 3000, 3000 and 2000. The tied pair comes from two different
    // default folders, and sorting by full path would reverse it.
    EXPECT_EQ(names, (std::vector<std::string>{"old", "via-link", "tie-1", "tie-2", "loud"}));
    // Times are reported in milliseconds: 5000 s becomes 5000000.
    EXPECT_EQ((*found)[0].last_modified, 5000000u);
    EXPECT_TRUE((*found)[0].has_main_tex);
    // The path stays the link's own and is not resolved to its target.
    EXPECT_EQ((*found)[1].path, (quillora / "via-link").string());
    EXPECT_FALSE((*found)[4].has_main_tex);

    auto reply = default_projects_reply(*found).dump();
    EXPECT_NE(reply.find("{\"path\":\"" + (quillora / "old").string() +
                         "\",\"name\":\"old\",\"last_modified\":5000000,\"has_main_tex\":true}"),
              std::string::npos);
}

TEST(DefaultProjects, UnreadableCandidateFailsTheWholeDiscovery) {
    // Root ignores permission bits, so the expected failure could not occur.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every folder";
    TempDir temp;
    testing::TestBackend test(temp.path());
    auto candidate = temp / "home/Documents/Quillora";
    fs::create_directories(candidate);
    fs::permissions(candidate, fs::perms::none);
    auto found = discover_default_projects(test.backend);
    // Access is restored before the ASSERT, which leaves the test when it fails.
    fs::permissions(candidate, fs::perms::owner_all);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "Failed to read default project directory: Permission denied (os "
                             "error 13)");
}

} // namespace
} // namespace quillora
