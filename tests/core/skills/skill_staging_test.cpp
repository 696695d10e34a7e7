#include "core/skills/skill_changes.hpp"
#include "core/skills/skill_staging.hpp"
#include "platform/fs/file_lock.hpp"
#include "tests/core/skills/skills_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Runs `action` at the `occurrence`-th time a skills replacement reaches `step`; the hook is
// removed when this goes.
class SkillStepAt {
  public:
    SkillStepAt(std::string step, int occurrence, std::function<void()> action) {
        set_skill_step_hook([=, seen = 0](std::string_view at) mutable {
            if (at == step && ++seen == occurrence)
                action();
        });
    }
    ~SkillStepAt() { set_skill_step_hook({}); }
    SkillStepAt(const SkillStepAt&) = delete;
    SkillStepAt& operator=(const SkillStepAt&) = delete;
};

// The shutdown comes at each step of a re-import of `a` and `b` over one or two installed skills:
// before the replacing begins nothing installed changes; once it has begun every skill is
// replaced. Each skill is whole at the end, and no staging folder is left.
TEST(SkillReplacement, AReimportStoppedAtEachStepLeavesEverySkillWhole) {
    struct Case {
        const char* step;
        int occurrence;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"skill-search", 1, false},   {"skill-copy", 1, false},     {"skill-copy", 2, false},
        {"skills-staged", 1, true},   {"skill-set-aside", 1, true}, {"skill-replaced", 1, true},
        {"staging-removal", 1, true},
    };
    for (int installed : {1, 2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} #{}, {} installed", c.step, c.occurrence, installed));
            TempDir dir;
            testing::Reimport fixture(dir.path(), dir / "pack", installed);
            testing::Reimport::write_pack(fixture.pack, 600);
            testing::TestBackend test(dir.path());
            SkillStepAt stop(c.step, c.occurrence, [&] { test.backend->shutdown.send(true); });
            auto imported = import_skill_from_folder(test.backend, fixture.pack);
            if (c.replaced) {
                ASSERT_TRUE(imported) << imported.error();
                EXPECT_EQ(imported->size(), 2u);
            } else {
                EXPECT_EQ(testing::error_text(imported), "Backend is shutting down");
            }
            EXPECT_EQ(fixture.state_of("a"), c.replaced ? "new" : "old");
            EXPECT_EQ(fixture.state_of("b"), c.replaced       ? "new"
                                             : installed == 2 ? "old"
                                                              : "absent");
            EXPECT_EQ(fixture.stagings(), std::vector<std::string>());
        }
    }
}

// A copy that fails (a link back into the skill being copied) installs the skills copied before
// it and leaves the failed one's installed copy as it was.
TEST(SkillReplacement, AFailedCopyLeavesTheInstalledCopyWhole) {
    TempDir dir;
    testing::Reimport fixture(dir.path(), dir / "pack", 2);
    testing::Reimport::write_pack(fixture.pack, 100);
    fs::create_directory_symlink("..", fixture.pack / "b" / "files" / "loop");
    testing::TestBackend test(dir.path());
    auto imported = import_skill_from_folder(test.backend, fixture.pack);
    EXPECT_TRUE(testing::error_text(imported).starts_with("Failed to copy "))
        << testing::error_text(imported);
    fs::remove(fixture.pack / "b" / "files" / "loop");
    EXPECT_EQ(fixture.state_of("a"), "new");
    EXPECT_EQ(fixture.state_of("b"), "old");
    EXPECT_EQ(fixture.stagings(), std::vector<std::string>());
}

// The next start finds the staging folders a killed run left beside the root: an installed copy
// set aside goes back where nothing took its place, one already replaced goes with the rest, and
// installed skills, a folder in use (locked) and folders of other names stay as they are.
TEST(SkillReplacement, TheNextStartPutsBackWhatAKilledRunSetAside) {
    TempDir dir;
    auto root = dir / ".agents" / "skills";
    auto parent = root.parent_path();
    auto left = parent / ".skills-installing-0b6f6c53-3c1e-4d4f-9d3a-6e0f1c2b3a41";
    write_text(left / "aside" / "a" / "SKILL.md", "# Old a\n");
    write_text(left / "aside" / "b" / "SKILL.md", "# Old b\n");
    write_text(left / "staged" / "c" / "half.txt", "cut short");
    write_text(root / "b" / "SKILL.md", "# New b\n");
    write_text(root / "local" / "SKILL.md", "# Local\n");
    auto in_use = parent / ".skills-installing-7d2b4a10-9e8f-4c3d-a1b2-c3d4e5f60718";
    write_text(in_use / "aside" / "local" / "SKILL.md", "# Held\n");
    auto other = parent / ".skills-installing-not-a-uuid";
    write_text(other / "aside" / "x" / "SKILL.md", "# Other\n");
    {
        auto held = FileLock::try_acquire(in_use);
        ASSERT_TRUE(held && *held);
        settle_abandoned_skill_staging(root);
    }
    EXPECT_EQ(testing::read_text(root / "a" / "SKILL.md"), "# Old a\n");
    EXPECT_EQ(testing::read_text(root / "b" / "SKILL.md"), "# New b\n");
    EXPECT_EQ(testing::names_in(root), (std::set<std::string>{"a", "b", "local"}));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(in_use / "aside" / "local" / "SKILL.md"));
    EXPECT_TRUE(fs::exists(other / "aside" / "x" / "SKILL.md"));

    // Once free, the folder in use is settled too; its copy of "local" is no longer needed.
    settle_abandoned_skill_staging(root);
    EXPECT_FALSE(fs::exists(in_use));
    EXPECT_EQ(testing::read_text(root / "local" / "SKILL.md"), "# Local\n");
}

// A run killed before its staging folder was complete leaves it in any state: empty (killed
// before it was locked or filled), or with `staged` and no `aside`. The next start removes each,
// and nothing else.
TEST(SkillReplacement, TheNextStartRemovesAStagingFolderInEveryState) {
    TempDir dir;
    auto root = dir / ".agents" / "skills";
    auto parent = root.parent_path();
    write_text(root / "a" / "SKILL.md", "# A\n");
    auto empty = parent / ".skills-installing-1c0e6a52-5d5b-4f7e-8a0b-6f3b2b1d9e01";
    auto staged_only = parent / ".skills-installing-2d1f7b63-6e6c-4a8f-9b1c-7a4c3c2e0f12";
    auto staged_empty = parent / ".skills-installing-3e2a8c74-7f7d-4b90-ac2d-8b5d4d3f1a23";
    fs::create_directories(empty);
    write_text(staged_only / "staged" / "a" / "SKILL.md", "# Half\n");
    fs::create_directories(staged_empty / "staged");
    settle_abandoned_skill_staging(root);
    EXPECT_EQ(testing::names_in(parent), (std::set<std::string>{"skills"}));
    EXPECT_EQ(testing::read_text(root / "a" / "SKILL.md"), "# A\n");
}

// Where the file system swaps two entries in one step, a re-import never leaves an installed
// skill's name empty: at every step of the replacement each installed skill is whole, the old
// copy or the new one.
TEST(SkillReplacement, AnInstalledSkillIsNeverAbsentWhileItIsReplaced) {
    TempDir dir;
    testing::Reimport fixture(dir.path(), dir / "pack", 2);
    testing::Reimport::write_pack(fixture.pack, 50);
    testing::TestBackend test(dir.path());
    std::vector<std::string> seen;
    set_skill_step_hook([&](std::string_view step) {
        seen.push_back(
            fmt::format("{}: a {}, b {}", step, fixture.state_of("a"), fixture.state_of("b")));
    });
    auto imported = import_skill_from_folder(test.backend, fixture.pack);
    set_skill_step_hook({});
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "skill-search: a old, b old", "skill-copy: a old, b old",
                        "skill-copy: a old, b old", "skills-staged: a old, b old",
                        "skill-replaced: a new, b old", "skill-replaced: a new, b new",
                        "staging-removal: a new, b new"}));
    EXPECT_EQ(fixture.stagings(), std::vector<std::string>());
}

// The start-up sweep reads a staging folder through open folders: a link planted at its `aside`
// (or at its own name) is never followed, so nothing from elsewhere is moved into the skills
// root; the link goes with the staging folder and the outside folder stays as it was.
TEST(SkillReplacement, TheSweepNeverFollowsALinkPlantedInAStagingFolder) {
    TempDir dir;
    auto root = dir / ".agents" / "skills";
    auto parent = root.parent_path();
    write_text(dir / "outside" / "x" / "SKILL.md", "# Outside\n");
    write_text(root / "local" / "SKILL.md", "# Local\n");
    auto planted = parent / ".skills-installing-0b6f6c53-3c1e-4d4f-9d3a-6e0f1c2b3a41";
    fs::create_directories(planted / "staged");
    fs::create_directory_symlink(dir / "outside", planted / "aside");
    auto linked = parent / ".skills-installing-7d2b4a10-9e8f-4c3d-a1b2-c3d4e5f60718";
    fs::create_directory_symlink(dir / "outside", linked);
    settle_abandoned_skill_staging(root);
    EXPECT_EQ(testing::names_in(root), (std::set<std::string>{"local"}));
    EXPECT_EQ(testing::read_text(dir / "outside" / "x" / "SKILL.md"), "# Outside\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
    EXPECT_TRUE(fs::is_symlink(linked));
}

// The search for skill folders asks the shutdown between entries and stops at once.
TEST(SkillReplacement, TheSearchForSkillsHearsTheShutdownBetweenEntries) {
    TempDir dir;
    for (int i = 0; i < 50; ++i)
        fs::create_directories(dir / "tree" / fmt::format("d{:02}", i) / "empty");
    write_text(dir / "tree" / "z" / "SKILL.md", "# Z\n");
    for (int allowed : {0, 1, 20}) {
        SCOPED_TRACE(allowed);
        int asked = 0;
        std::vector<fs::path> found;
        auto searched = collect_skill_folders(dir / "tree", found,
                                              ShutdownCheck([&] { return ++asked > allowed; }));
        EXPECT_EQ(testing::error_text(searched), "Backend is shutting down");
        EXPECT_EQ(asked, allowed + 1);
        if (allowed <= 1) {
            EXPECT_TRUE(found.empty());
        }
    }
    std::vector<fs::path> found;
    ASSERT_TRUE(collect_skill_folders(dir / "tree", found, ShutdownCheck()));
    EXPECT_EQ(found, std::vector<fs::path>{dir / "tree" / "z"});
}

} // namespace
} // namespace quillora
