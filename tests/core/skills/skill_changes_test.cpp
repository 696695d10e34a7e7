/*
 * Checks importing, deleting and uninstalling skills against real folder trees. The tests lay out
 * source folders under `dir` and installed ones under `root`, make their calls through `backend`,
 * and compare the returned records or error texts with what is left on disk. Error texts are
 * compared whole, so a change of wording breaks a test. Several tests depend on the order of their
 * steps, since a later call works on the tree an earlier one left.
 */
#include "core/skills/skill_changes.hpp"
#include "core/skills/skill_staging.hpp"
#include "tests/core/skills/skills_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// `diff -r` of two trees: empty when they are equal.
std::string diff_trees(const fs::path& a, const fs::path& b) {
    return testing::shell_transcript("diff -r '" + a.string() + "' '" + b.string() + "'");
}

class SkillChangesTest : public testing::SkillsFixture {
  protected:
    // Keeps the order of the records, so a comparison with its result checks the import order as
    // well as the names.
    std::vector<std::string> folders_of(const std::vector<InstalledSkill>& skills) {
        std::vector<std::string> folders;
        for (const auto& skill : skills)
            folders.push_back(skill.folder);
        return folders;
    }
};

TEST_F(SkillChangesTest, RefusesSelectionsWithoutSkills) {
    write_text(dir / "file.txt", "x");
    EXPECT_EQ(import_skill_from_folder(backend, dir / "file.txt").error(),
              "Selected path is not a folder");
    EXPECT_EQ(import_skill_from_folder(backend, dir / "missing").error(),
              "Selected path is not a folder");
    write_text(dir / "plain" / "notes" / "readme.md", "x");
    EXPECT_EQ(import_skill_from_folder(backend, dir / "plain").error(),
              "Selected folder does not contain any agent skills. A skill must contain SKILL.md.");
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(SkillChangesTest, AfterTheShutdownNothingIsCopiedOrReplaced) {
    auto pack = dir / "pack";
    skill(pack / "a", "# A\n");
    skill(root / "a", "# Installed\n");
    // Sent before the import, so the refusal has to come before the installed `a`, which the
    // pack's `a` would replace, is touched.
    backend->shutdown.send(true);
    EXPECT_EQ(import_skill_from_folder(backend, pack).error(), "Backend is shutting down");
    EXPECT_EQ(testing::read_text(root / "a" / "SKILL.md"), "# Installed\n");
}

TEST_F(SkillChangesTest, ImportsNestedSkillsFlatInPathOrder) {
    auto pack = dir / "pack";
    skill(pack / "a", "# A\n\nFirst");
    write_text(pack / "a" / "sub" / "data.bin", std::string("\0\1\2", 3));
    skill(pack / "group" / "Data Viz (beta)", "# Viz\n");
    skill(pack / "group" / "b", "# B\n");
    // The pack's `b` has no such file, so the empty diff of `b` below shows that an import
    // replaces the installed folder instead of merging into it.
    write_text(root / "b" / "stale.txt", "old");
    auto imported = import_skill_from_folder(backend, pack);
    ASSERT_TRUE(imported) << imported.error();
    // The order follows the source paths, not the installed names: `group/Data Viz (beta)` comes
    // before `group/b` because `D` sorts below `b`, though `data-viz--beta` would sort after `b`.
    EXPECT_EQ(folders_of(*imported), (std::vector<std::string>{"a", "data-viz--beta", "b"}));
    EXPECT_EQ(diff_trees(pack / "a", root / "a"), "");
    EXPECT_EQ(diff_trees(pack / "group" / "b", root / "b"), "");
    EXPECT_EQ(imported->at(0).description, "First");

    // A selected folder that is one skill is imported whole, sub-skills included.
    skill(pack / "a" / "inner", "# Inner\n");
    auto single = import_skill_from_folder(backend, pack / "a");
    ASSERT_TRUE(single);
    EXPECT_EQ(folders_of(*single), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(fs::exists(root / "a" / "inner" / "SKILL.md"));
}

TEST_F(SkillChangesTest, SameNamesReplaceEachOtherAndInvalidNamesStop) {
    skill(dir / "pack" / "x" / "Tools", "# First\n");
    skill(dir / "pack" / "y" / "tools", "# Second\n");
    auto twins = import_skill_from_folder(backend, dir / "pack");
    ASSERT_TRUE(twins);
    // Both names turn into the folder `tools`. Each source still yields a record, but only one
    // folder remains, and `y/tools` wins because it comes later in path order.
    ASSERT_EQ(twins->size(), 2u);
    EXPECT_EQ(twins->at(0).name, "First");
    EXPECT_EQ(twins->at(1).name, "Second");
    EXPECT_EQ(testing::read_text(root / "tools" / "SKILL.md"), "# Second\n");

    skill(dir / "odd" / "a-first", "# First\n");
    skill(dir / "odd" / "\xc3\xa9\xc3\xa8", "# Accents\n");
    // Neither accented letter survives the cleaning of the name, which leaves it empty.
    EXPECT_EQ(import_skill_from_folder(backend, dir / "odd").error(),
              "Selected skill folder has an invalid name");
    // `a-first` comes earlier in path order, and the error on the later skill does not keep it
    // from being installed.
    EXPECT_TRUE(fs::exists(root / "a-first"));
}

TEST_F(SkillChangesTest, ImportingAnInstalledSkillItselfChangesNothing) {
    skill(root / "clean", "# Clean\n");
    auto same = import_skill_from_folder(backend, root / "clean");
    ASSERT_TRUE(same);
    EXPECT_EQ(folders_of(*same), (std::vector<std::string>{"clean"}));
    EXPECT_EQ(testing::read_text(root / "clean" / "SKILL.md"), "# Clean\n");
}

TEST_F(SkillChangesTest, RefusesSelectionsThatOverlapTheSkillsFolder) {
    // A skill inside the installed folder it would replace.
    skill(root / "tools" / "Tools", "# Inner\n");
    // `Tools` would be installed as `tools`, the very folder that holds it, so replacing that
    // folder would take the source away too.
    EXPECT_EQ(import_skill_from_folder(backend, root / "tools" / "Tools").error(),
              "Selected skill folder overlaps the skills folder");
    EXPECT_TRUE(fs::exists(root / "tools" / "Tools" / "SKILL.md"));
    // A skill that holds the skills folder.
    skill(dir / "home", "# Home as a skill\n");
    EXPECT_EQ(import_skill_from_folder(backend, dir / "home").error(),
              "Selected skill folder overlaps the skills folder");
}

TEST_F(SkillChangesTest, DeletesOneSkillByItsFolderName) {
    // Has to run while the skills root does not exist yet; once it does, an unknown name gives the
    // "not installed" error instead.
    EXPECT_EQ(delete_installed_skill(backend, "x").error(), "No global skills directory found");
    skill(root / "group" / "x", "# X\n");
    skill(root / "deeper" / "more" / "x", "# X2\n");
    skill(root / "writing", "# W\n");
    fs::create_directories(root / "plain");
    // Blanks are ignored only in the test for emptiness: three spaces count as empty, yet "
    // writing " is looked up with its spaces and does not match `writing`.
    EXPECT_EQ(delete_installed_skill(backend, "   ").error(), "Skill folder cannot be empty");
    EXPECT_EQ(delete_installed_skill(backend, " writing ").error(),
              "Skill ' writing ' is not installed");
    EXPECT_EQ(delete_installed_skill(backend, "Writing").error(),
              "Skill 'Writing' is not installed");
    EXPECT_EQ(delete_installed_skill(backend, "plain").error(), "Skill 'plain' is not installed");
    // One call removes one match. Two folders are named `x`, so two calls succeed and the third,
    // below, finds none; `group` stays though it is now empty.
    ASSERT_TRUE(delete_installed_skill(backend, "x"));
    ASSERT_TRUE(delete_installed_skill(backend, "x"));
    EXPECT_FALSE(fs::exists(root / "group" / "x"));
    EXPECT_FALSE(fs::exists(root / "deeper" / "more" / "x"));
    EXPECT_TRUE(fs::exists(root / "group"));
    EXPECT_EQ(delete_installed_skill(backend, "x").error(), "Skill 'x' is not installed");
}

// A deleted skill leaves the skills root in one rename: when its files are being removed, its
// name is already free and the whole skill lies in a staging folder beside the root, which goes
// with it.
TEST_F(SkillChangesTest, ADeletedSkillLeavesTheRootWhole) {
    skill(root / "x", "# X\n");
    testing::write_many_files(root / "x" / "files", 300);
    // Stays without a value if the step is never reached, so the final comparison fails in that
    // case too.
    std::optional<std::string> seen;
    set_skill_step_hook([&](std::string_view step) {
        if (step != "staging-removal")
            return;
        auto staged =
            testing::shell_transcript("find '" + root.parent_path().string() +
                                      "' -type f -path '*-installing-*/staged/x/files/*' | wc -l");
        seen = fmt::format("x {}, staged files {}", fs::exists(fs::symlink_status(root / "x")),
                           staged.substr(0, staged.find('\n')));
    });
    auto deleted = delete_installed_skill(backend, "x");
    // Cleared before the asserts, because the hook refers to locals of this test and a failing
    // assert returns at once.
    set_skill_step_hook({});
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(seen, "x false, staged files 300");
    EXPECT_EQ(testing::names_in(root.parent_path()), (std::set<std::string>{"skills"}));
}

TEST_F(SkillChangesTest, RemovesLinkedRootsAndSkillsAsLinks) {
    // The root itself is a skill and a link: deleting it removes the link only.
    skill(dir / "real", "# Real\n");
    fs::create_directories(root.parent_path());
    fs::create_directory_symlink(dir / "real", root);
    ASSERT_TRUE(delete_installed_skill(backend, "skills"));
    // `exists` follows links and is false for a dangling one, so the second check is needed to
    // show that the link itself is gone.
    EXPECT_FALSE(fs::exists(root) || fs::is_symlink(root));
    EXPECT_TRUE(fs::exists(dir / "real" / "SKILL.md"));

    fs::create_directory_symlink(dir / "real", root);
    ASSERT_TRUE(uninstall_scientific_skills(backend, std::nullopt));
    EXPECT_FALSE(fs::is_symlink(root));
    EXPECT_TRUE(fs::exists(dir / "real" / "SKILL.md"));
}

TEST_F(SkillChangesTest, UninstallsAWholeRoot) {
    skill(root / "a", "# A\n");
    auto project = dir / "project";
    skill(project / ".agents" / "skills" / "p", "# P\n");
    ASSERT_TRUE(uninstall_scientific_skills(backend, project.string()));
    EXPECT_FALSE(fs::exists(project / ".agents" / "skills"));
    EXPECT_TRUE(fs::exists(root / "a"));
    ASSERT_TRUE(uninstall_scientific_skills(backend, std::nullopt));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(uninstall_scientific_skills(backend, std::nullopt));
    EXPECT_EQ(uninstall_scientific_skills(backend, std::string("relative")).error(),
              "Project path must be absolute");
    // An empty string is not the same as no path: it is refused, and does not fall back to the
    // global root as `std::nullopt` does.
    EXPECT_EQ(uninstall_scientific_skills(backend, std::string()).error(),
              "Project path must be absolute");
}

} // namespace
} // namespace quillora
