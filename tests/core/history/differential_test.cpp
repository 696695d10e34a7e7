// The history against git: random project folders and random changes, each snapshot's tree
// compared with what `git add -A && git write-tree` gives on an identical copy of the folder whose
// repository shares the same HEAD. Where the history leaves something out on purpose (the
// README's table: exec bits, dot- and tool folders, by-products, untracked links, nested
// repositories, submodules kept as they are), the oracle models it, and nothing else.
//
// The suite runs a few seeds; QUILLORA_DIFFERENTIAL=long (`make differential`) runs hundreds of
// rounds and a project of 100,000 files. QUILLORA_DIFFERENTIAL_SEED=<n> runs that seed alone.
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_files.hpp"
#include "core/history/snapshots.hpp"
#include "tests/core/history/differential_oracle.hpp"
#include "tests/core/history/differential_world.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git_tree_of_copy;
using testing::head_commit_of;
using testing::history_expected_tree;
using testing::recorded_tree;
using testing::RecordedTree;
using testing::run_git;
using testing::tracked_link_stands;
using testing::tree_differences;

struct DifferentialRun {
    std::vector<std::uint64_t> seeds;
    testing::DifferentialSize size;
    // The long run or a chosen seed: every seed in one test, not one seed a test.
    bool in_one_test = false;
};

DifferentialRun chosen_run() {
    DifferentialRun run;
    const char* mode = std::getenv("QUILLORA_DIFFERENTIAL");
    bool long_run = mode && std::string(mode) == "long";
    if (long_run) {
        run.size = {.rounds = 24, .operations = 12, .files = 300, .large_folder = 2000, .depth = 5};
        for (std::uint64_t seed = 1; seed <= 30; ++seed)
            run.seeds.push_back(seed);
        run.in_one_test = true;
    } else {
        run.size = {.rounds = 6, .operations = 4, .files = 25, .large_folder = 100, .depth = 4};
        run.seeds = {1, 2, 3};
    }
    if (const char* seed = std::getenv("QUILLORA_DIFFERENTIAL_SEED")) {
        run.seeds = {std::strtoull(seed, nullptr, 10)};
        run.in_one_test = true;
    }
    return run;
}

class Differential : public ::testing::Test {
  protected:
    // One seed: a first tree, then rounds of changes, each ending in a snapshot checked against
    // git. Stops at the first difference, which names the seed, the round and its changes.
    void run_seed(std::uint64_t seed, testing::DifferentialSize size) {
        testing::TempDir dir;
        testing::DifferentialWorld world(dir.path(), seed, size);
        const fs::path& project = world.project();
        bool unborn = seed % 3 == 0;
        world.make_first_tree(!unborn);
        auto before = head_commit_of(project);
        RecordedTree first_git;
        if (unborn)
            first_git = git_tree_of_copy(project, dir / "copy", before, world.excludes_file());
        // The first version as history_init reads it (large files streamed; the unborn seed), or
        // read whole.
        auto initial = seed % 2 == 0
                           ? prepare_history_repository_from_disk(project, FilePatch{})
                           : prepare_history_repository(project, [&]() -> Result<FileMap> {
                                 return load_history_worktree(project);
                             });
        ASSERT_TRUE(initial) << "seed " << seed << ": " << initial.error();
        if (unborn) {
            std::vector<std::string> nested;
            auto expected = history_expected_tree({}, first_git, nested);
            auto head = head_commit_of(project);
            auto actual = head ? recorded_tree(project, *head) : RecordedTree{};
            ASSERT_TRUE(expected == actual) << "seed " << seed << ", the first commit:\n"
                                            << tree_differences(expected, actual) << "commits:\n"
                                            << run_git(project, {"log", "--format=%s"}).output;
        }
        for (int round = 1; round <= size.rounds; ++round) {
            auto changes = world.change(round + static_cast<int>(seed),
                                        1 + static_cast<int>(world.random()() % size.operations));
            std::string trace =
                "seed " + std::to_string(seed) + ", round " + std::to_string(round) + " after:";
            for (const auto& change : changes)
                trace += " [" + change + "]";
            SCOPED_TRACE(trace);
            check_snapshot(world, dir / "copy", round);
            if (HasFailure())
                return;
        }
    }

    void check_snapshot(testing::DifferentialWorld& world, const fs::path& copy, int round) {
        const fs::path& project = world.project();
        auto before = head_commit_of(project);
        auto head = before ? recorded_tree(project, *before) : RecordedTree{};
        std::string message = "docs(history): round " + std::to_string(round);
        if (tracked_link_stands(project, head)) {
            auto refused = snapshot_history(project, message);
            ASSERT_FALSE(refused) << "a tracked path that is a link was recorded";
            EXPECT_TRUE(refused.error().find("History does not modify tracked symbolic links") !=
                            std::string::npos ||
                        refused.error().find("Symlink operations are not supported") !=
                            std::string::npos)
                << refused.error();
            EXPECT_EQ(head_commit_of(project), before);
            std::vector<std::string> tracked;
            for (const auto& [path, entry] : head)
                tracked.push_back(path);
            world.replace_tracked_links(tracked);
        }
        auto git = git_tree_of_copy(project, copy, before, world.excludes_file());
        std::vector<std::string> nested;
        auto expected = history_expected_tree(head, git, nested);
        auto made = snapshot_history(project, message);
        ASSERT_TRUE(made) << made.error();
        auto after = head_commit_of(project);
        auto actual = after ? recorded_tree(project, *after) : RecordedTree{};
        ASSERT_TRUE(expected == actual) << tree_differences(expected, actual);
        testing::expect_repository_sound(project);
        if (!nested.empty()) {
            auto state = testing::stored_history_state(project);
            ASSERT_TRUE(state) << state.error();
            std::string warning = state->warning.value_or("");
            for (const auto& path : nested)
                EXPECT_NE(warning.find(path), std::string::npos)
                    << "a nested repository not named in the warning: " << path << "\n"
                    << warning;
        }
    }
};

// The suite's seeds, one test each so that they run side by side; the long run and a chosen seed
// run through SnapshotsRecordWhatGitRecords/0 alone.
class DifferentialSeed : public Differential, public ::testing::WithParamInterface<int> {};

TEST_P(DifferentialSeed, SnapshotsRecordWhatGitRecords) {
    auto run = chosen_run();
    bool chosen = run.in_one_test;
    if (chosen && GetParam() != 0)
        GTEST_SKIP() << "the long run or the chosen seed runs in the first of these tests";
    std::vector<std::uint64_t> seeds =
        chosen ? run.seeds : std::vector<std::uint64_t>{run.seeds[GetParam()]};
    for (auto seed : seeds) {
        run_seed(seed, run.size);
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, DifferentialSeed, ::testing::Values(0, 1, 2));

// The long run's large project: 100,000 files in a few folders, a handful of rounds.
TEST_F(Differential, LargeProjectRecordsWhatGitRecords) {
    const char* mode = std::getenv("QUILLORA_DIFFERENTIAL");
    if (!mode || std::string(mode) != "long")
        GTEST_SKIP() << "runs with QUILLORA_DIFFERENTIAL=long (make differential)";
    run_seed(1000,
             {.rounds = 3, .operations = 20, .files = 2000, .large_folder = 98'000, .depth = 4});
}

// A folder holding a tracked file of a tool folder (kept as it is by every step) becomes a file:
// git records the file in its place and drops the entries below it, and so must the history,
// wherever the entries below the folder lie among the others of the index.
TEST(DifferentialCases, AFileWhereAFolderOfAToolFolderEntryStoodIsRecorded) {
    struct Case {
        const char* name;
        std::vector<std::string> tracked; // committed by the user's git, with main.tex
        std::string folder;               // then a file
        std::vector<std::string> changed; // the snapshot's changed files
        const char* submodule = nullptr;  // a repository committed as a submodule at this path
    };
    const Case cases[] = {
        {"the tool folder's file alone, first of the index",
         {"c:/data/-dash/sub dir/venv/run.run.xml"},
         "c:/data/-dash/sub dir",
         {"c:/data/-dash/sub dir"}},
        {"documents before it in the index, beside it and after it",
         {"#hash.tex", "--opt/a.tex", "c:/data/-dash/sub dir/data/file.pdf",
          "c:/data/-dash/sub dir/venv/run.run.xml", "c:/data/-dash/sub dir-x.tex", "z.tex"},
         "c:/data/-dash/sub dir",
         {"c:/data/-dash/sub dir", "c:/data/-dash/sub dir/data/file.pdf"}},
        {"a folder further up",
         {"a.tex", "d/e/node_modules/m.js", "d/e/f.tex", "d/g.tex"},
         "d",
         {"d", "d/e/f.tex", "d/g.tex"}},
        {"names that sort between the folder's name and its entries",
         {"sub dir!", "sub dir.tex", "sub dir/.orvel/state.json", "sub dir/x.tex"},
         "sub dir",
         {"sub dir", "sub dir/x.tex"}},
        {"a submodule below the folder", {"a.tex", "d/g.tex"}, "d", {"d", "d/g.tex"}, "d/env/nest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        fs::path project = dir.path() / "project";
        fs::create_directories(project);
        run_git(project, {"init", "-q", "-b", "main"});
        testing::write_text(project / "main.tex", "\\documentclass{article}\n");
        for (const auto& path : c.tracked)
            testing::write_text(project / path, path + "\n");
        if (c.submodule) {
            fs::path nested = project / c.submodule;
            testing::write_text(nested / "inner.tex", "inner\n");
            run_git(nested, {"init", "-q", "-b", "main"});
            run_git(nested, {"add", "-A"});
            run_git(nested, {"-c", "user.name=u", "-c", "user.email=u@example.com", "commit", "-q",
                             "-m", "nested"});
        }
        run_git(project, {"add", "-A"});
        run_git(project, {"-c", "user.name=u", "-c", "user.email=u@example.com", "commit", "-q",
                          "-m", "user"});
        auto initial = prepare_history_repository_from_disk(project, FilePatch{});
        ASSERT_TRUE(initial) << initial.error();
        fs::remove_all(project / c.folder);
        testing::write_text(project / c.folder, "now a file\n");

        auto before = head_commit_of(project);
        ASSERT_TRUE(before);
        auto tracked = recorded_tree(project, *before);
        if (c.submodule) {
            ASSERT_EQ(tracked[c.submodule].mode, "160000");
        }
        testing::write_text(dir.path() / "excludes", "");
        std::vector<std::string> nested;
        auto expected = history_expected_tree(
            tracked,
            git_tree_of_copy(project, dir.path() / "copy", before, dir.path() / "excludes"),
            nested);
        auto made = snapshot_history(project, "docs(history): the folder became a file");
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(made->has_value());
        EXPECT_EQ((*made)->changed_files, c.changed);
        auto head = head_commit_of(project);
        ASSERT_TRUE(head);
        auto actual = recorded_tree(project, *head);
        EXPECT_TRUE(actual.contains(c.folder))
            << run_git(project, {"ls-tree", "-r", "HEAD"}).output;
        EXPECT_TRUE(expected == actual) << tree_differences(expected, actual);
        testing::expect_repository_sound(project);
    }
}

} // namespace
} // namespace quillora
