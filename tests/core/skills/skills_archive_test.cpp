#include "core/skills/skills_archive.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_text;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    auto text = testing::read_text(path);
    return {text.begin(), text.end()};
}

// Every file and folder below `root`, relative, sorted: to prove nothing else was written.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         it != fs::recursive_directory_iterator(); it.increment(error))
        entries.push_back(it->path().lexically_relative(root).string());
    std::ranges::sort(entries);
    return entries;
}

class SkillsArchiveTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path temp = dir / "temp" / "install";
    fs::path root = dir / "home" / ".agents" / "skills";
    fs::path outside = dir / "outside";

    void SetUp() override {
        fs::create_directories(temp);
        write_text(outside / "sentinel.txt", "untouched");
    }
    // The archives written by Python's tarfile, made once per test.
    std::vector<std::uint8_t> hostile(const std::string& name) {
        auto archives = dir / "archives";
        if (!fs::exists(archives)) {
            EXPECT_EQ(testing::shell_transcript("python3 '" QUILLORA_SOURCE_DIR
                                                "/tests/fixtures/skills/make_archive.py' '" +
                                                archives.string() + "' '" + outside.string() + "'"),
                      "");
        }
        return read_bytes(archives / (name + ".tar.gz"));
    }
    // A repository archived by git, with a pax header, one top folder and a folder link.
    std::vector<std::uint8_t> git_archive() {
        auto repo = dir / "repo";
        write_text(repo / "README.md", "readme");
        write_text(repo / "scientific-skills" / "alpha" / "SKILL.md", "# Alpha\n\nFirst.\n");
        write_text(repo / "scientific-skills" / "alpha" / "scripts" / "run.py", "print(1)\n");
        write_text(repo / "scientific-skills" / "beta" / "skill.md", "# Beta\n");
        write_text(repo / "scientific-skills" / "beta" / "refs" / "data.csv", "a,b\n1,2\n");
        fs::create_directory_symlink("../alpha/scripts",
                                     repo / "scientific-skills" / "beta" / "linked");
        auto path = dir / "repo.tar.gz";
        EXPECT_EQ(testing::shell_transcript(
                      "cd '" + repo.string() +
                      "' && git init -q && git add -A && git -c user.name=t -c user.email=t@t "
                      "commit -qm init && git archive --format=tar.gz "
                      "--prefix=scientific-agent-skills-main/ HEAD > '" +
                      path.string() + "'"),
                  "");
        return read_bytes(path);
    }
};

TEST_F(SkillsArchiveTest, InstallsWhatTarUnpacks) {
    auto bytes = git_archive();
    ASSERT_TRUE(extract_skills_archive(bytes, temp));
    EXPECT_FALSE(fs::exists(temp / "repo-raw"));
    EXPECT_EQ(find_skills_source(temp / "repo").value_or(""), temp / "repo" / "scientific-skills");
    write_text(root / "local" / "SKILL.md", "# Local\n");
    write_text(root / "alpha" / "old.txt", "old copy");
    auto installed = install_skills_from_archive(temp / "repo", root);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, 2u);

    auto oracle = dir / "oracle";
    fs::create_directories(oracle);
    EXPECT_EQ(testing::shell_transcript("tar -xzf '" + (dir / "repo.tar.gz").string() + "' -C '" +
                                        oracle.string() + "'"),
              "");
    // Links are never written: the oracle's go too.
    EXPECT_EQ(testing::shell_transcript("find '" + oracle.string() + "' -type l -delete"), "");
    auto unpacked = oracle / "scientific-agent-skills-main" / "scientific-skills";
    for (const char* skill : {"alpha", "beta"})
        EXPECT_EQ(testing::shell_transcript("diff -r '" + (unpacked / skill).string() + "' '" +
                                            (root / skill).string() + "'"),
                  "")
            << skill;
    EXPECT_FALSE(fs::is_symlink(root / "beta" / "linked"));
    EXPECT_EQ(testing::read_text(root / "local" / "SKILL.md"), "# Local\n");
    // Nothing is left beside the skills: no staging folder, no backup.
    EXPECT_EQ(tree(root.parent_path()).size(), tree(root).size() + 1);
    for (const auto& entry : tree(root))
        EXPECT_FALSE(entry.starts_with(".")) << entry;
}

// Stopped (the backend shutting down): the unpacking ends at the next entry or piece of data,
// and the staging ends before the next skill with its folder removed and no skill replaced.
TEST_F(SkillsArchiveTest, UnpackingAndStagingStopWhenCancelled) {
    auto bytes = git_archive();
    for (int allowed : {0, 1, 3}) {
        SCOPED_TRACE(allowed);
        UnpackLimits limits;
        int asked = 0;
        limits.cancelled = [&] { return ++asked > allowed; };
        auto extracted = extract_skills_archive(bytes, temp, limits);
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error(), "Failed to extract tarball: cancelled");
        EXPECT_EQ(asked, allowed + 1);
    }
    ASSERT_TRUE(extract_skills_archive(bytes, temp));
    write_text(root / "alpha" / "old.txt", "old copy");
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(allowed);
        int asked = 0;
        auto installed = install_skills_from_archive(
            temp / "repo", root, ShutdownCheck([&] { return ++asked > allowed; }));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "Backend is shutting down");
        EXPECT_EQ(tree(root), (std::vector<std::string>{"alpha", "alpha/old.txt"}));
        EXPECT_EQ(tree(root.parent_path()).size(), 3u); // no staging folder beside the root
    }
}

TEST_F(SkillsArchiveTest, RefusesMalformedArchives) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not_gzip", "Failed to extract tarball: "},
        {"gzip_not_tar", "Failed to extract tarball: "},
        {"plain_tar", "Failed to extract tarball: not in gzip format"},
        {"truncated", "Failed to extract tarball: "},
        {"files_only", "Downloaded tarball did not contain a repository directory"},
        {"dotdot", "Failed to extract tarball: unsafe entry ../escaped.txt"},
        {"absolute",
         "Failed to extract tarball: unsafe entry " + (dir / "outside").string() + "/absolute.txt"},
    };
    for (const auto& [name, expected] : cases) {
        auto extracted = extract_skills_archive(hostile(name), temp);
        ASSERT_FALSE(extracted) << name;
        EXPECT_TRUE(extracted.error().starts_with(expected)) << name << ": " << extracted.error();
    }
    EXPECT_EQ(tree(outside), (std::vector<std::string>{"sentinel.txt"}));
    EXPECT_FALSE(fs::exists(dir / "temp" / "escaped.txt"));

    auto bomb = extract_skills_archive(hostile("bomb"), temp, {.max_bytes = 1 << 20});
    EXPECT_EQ(testing::error_text(bomb), "Failed to extract tarball: archive too large");
    auto many = extract_skills_archive(hostile("two_top"), temp, {.max_entries = 2});
    EXPECT_EQ(testing::error_text(many), "Failed to extract tarball: archive too large");
}

TEST_F(SkillsArchiveTest, WritesNoLinksDevicesOrPrivilegeBits) {
    for (const char* name : {"link_etc", "hardlink", "through_link", "fifo"}) {
        ASSERT_TRUE(extract_skills_archive(hostile(name), temp)) << name;
        auto skill = temp / "repo" / "skills" / "x";
        EXPECT_TRUE(fs::exists(skill / "SKILL.md")) << name;
        for (const auto& entry : tree(temp / "repo")) {
            auto status = fs::symlink_status(temp / "repo" / entry);
            EXPECT_TRUE(fs::is_directory(status) || fs::is_regular_file(status))
                << name << ": " << entry;
        }
        EXPECT_FALSE(fs::exists(skill / "passwd")) << name;
        ASSERT_TRUE(install_skills_from_archive(temp / "repo", root)) << name;
        if (std::string(name) == "through_link") {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "x" / "out")));
            EXPECT_TRUE(fs::exists(root / "x" / "out" / "pwned.txt"));
        }
    }
    struct stat status;
    ASSERT_EQ(::stat((root / "x" / "setuid").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07000, 0u);
    EXPECT_EQ(tree(outside), (std::vector<std::string>{"sentinel.txt"}));
}

// Every regular file below `root` with its size on disk and its length.
std::uint64_t largest_file(const fs::path& root) {
    std::uint64_t largest = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         it != fs::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file())
            largest = std::max<std::uint64_t>(largest, it->file_size());
    return largest;
}

TEST_F(SkillsArchiveTest, RefusesDataPastAnEntrysSizeAndNamesTheFileSystemCannotHold) {
    std::string top = "scientific-agent-skills-main/";
    std::string deep_name = top;
    for (int level = 0; level < 25000; ++level)
        deep_name += "d/";
    deep_name += "f.txt";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sparse_past_size",
         "Failed to extract tarball: " + top + "skills/x/evil.bin: data beyond the entry's size"},
        {"deep", "Failed to extract tarball: entry name too long for the file system: " +
                     deep_name.substr(0, 200) + "..."},
        {"long_name", "Failed to extract tarball: entry name too long for the file system: " +
                          (top + "skills/x/" + std::string(300, 'n')).substr(0, 200) + "..."},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        auto extracted = extract_skills_archive(hostile(name), temp);
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error(), expected);
        // Nothing of the refused entry was written: no data, no folder of its name.
        EXPECT_LE(largest_file(temp), 1024u);
        EXPECT_FALSE(fs::exists(temp / "repo-raw" / top / "d"));
        clear_extraction_folders(temp);
        EXPECT_TRUE(fs::is_empty(temp));
    }
    EXPECT_EQ(tree(outside), (std::vector<std::string>{"sentinel.txt"}));
}

TEST_F(SkillsArchiveTest, AnHonestSparseFileIsWrittenWhole) {
    ASSERT_TRUE(extract_skills_archive(hostile("sparse_honest"), temp));
    auto installed = install_skills_from_archive(temp / "repo", root);
    ASSERT_TRUE(installed) << installed.error();
    std::string expected((1 << 20) + 4096, '\0');
    expected.replace(0, 512, std::string(512, 'x'));
    expected.replace(1 << 20, 512, std::string(512, 'y'));
    EXPECT_EQ(testing::read_text(root / "x" / "holes.bin"), expected);
    // The real size counts against the budget.
    auto small = extract_skills_archive(hostile("sparse_honest"), temp, {.max_bytes = 1 << 20});
    EXPECT_EQ(testing::error_text(small), "Failed to extract tarball: archive too large");
}

TEST_F(SkillsArchiveTest, ChoosesTheRepositoryFolderThatHoldsSkills) {
    ASSERT_TRUE(extract_skills_archive(hostile("two_top"), temp));
    EXPECT_TRUE(fs::exists(temp / "repo" / "skills" / "gamma" / "SKILL.md"));
    EXPECT_FALSE(fs::exists(temp / "repo-raw"));

    ASSERT_TRUE(extract_skills_archive(hostile("no_skills"), temp));
    auto none = install_skills_from_archive(temp / "repo", root);
    EXPECT_EQ(testing::error_text(none),
              "skills directory not found in downloaded repo at " + (temp / "repo").string());

    ASSERT_TRUE(extract_skills_archive(hostile("duplicates"), temp));
    auto twins = install_skills_from_archive(temp / "repo", root);
    ASSERT_TRUE(twins) << twins.error();
    EXPECT_EQ(*twins, 1u);
    EXPECT_EQ(testing::read_text(root / "twin" / "SKILL.md"), "# First\n\nText\n");
}

TEST_F(SkillsArchiveTest, ReportsASkillsRootThatCannotBeCreated) {
    write_text(temp / "repo" / "skills" / "alpha" / "SKILL.md", "# New\n");
    write_text(dir / "blocked-file", "x");
    auto failed = install_skills_from_archive(temp / "repo", dir / "blocked-file" / "skills");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to create target dir: ")) << failed.error();
}

} // namespace
} // namespace quillora
