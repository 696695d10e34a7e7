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
#include "tests/core/history/differential_world.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::run_git;

struct TreeEntry {
    std::string mode;
    std::string id;
    bool operator==(const TreeEntry&) const = default;
};
using TreeMap = std::map<std::string, TreeEntry>;

// `git ls-tree -r` of `treeish` in `folder`: every blob, link and gitlink by its full path.
TreeMap list_tree(const fs::path& folder, const std::string& treeish) {
    TreeMap tree;
    auto listed = run_git(folder, {"ls-tree", "-r", "-z", "--full-tree", treeish});
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    for (std::size_t at = 0; at < listed.output.size();) {
        auto end = listed.output.find('\0', at);
        std::string line = listed.output.substr(at, end - at);
        at = end + 1;
        auto tab = line.find('\t');
        std::istringstream fields(line.substr(0, tab));
        std::string mode, type, id;
        fields >> mode >> type >> id;
        tree[line.substr(tab + 1)] = TreeEntry{mode, id};
    }
    return tree;
}

std::optional<std::string> head_of(const fs::path& folder) {
    auto head = run_git(folder, {"rev-parse", "-q", "--verify", "HEAD^{commit}"});
    if (head.exit_code != 0)
        return std::nullopt;
    return head.output.substr(0, head.output.find('\n'));
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    parts.push_back(path.substr(start));
    return parts;
}

bool one_of(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names)
        if (name == candidate)
            return true;
    return false;
}

// The tool and state folders: what lies below them is never a document file, and neither is a
// file bearing one of their names (any component of the path counts, its own name too).
bool in_tool_or_state_folder(const std::string& path) {
    for (const auto& part : components(path))
        if (one_of(part, {".git", "venv", ".orvel", ".claudeorvel", "target", ".codexorvel",
                          "__pycache__", "node_modules"}))
            return true;
    return false;
}

// Folders the history's walk never enters for untracked files: dot-folders and tool folders.
bool in_unwalked_folder(const std::string& path) {
    auto parts = components(path);
    parts.pop_back();
    for (const auto& part : parts)
        if (part.starts_with('.') ||
            one_of(part, {"env", "venv", "target", "__pycache__", "node_modules"}))
            return true;
    return false;
}

// Build by-products: left out unless tracked, whatever the ignore rules say.
bool is_by_product(const std::string& path) {
    auto name = components(path).back();
    if (name == ".env" || name.starts_with(".env."))
        return true;
    if (path.ends_with(".synctex.gz") || path.ends_with(".run.xml"))
        return true;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    return one_of(name.substr(dot + 1),
                  {"fdb_latexmk", "synctex", "pdf", "aux", "log", "out", "toc", "lof", "lot", "fls",
                   "bbl", "blg", "nav", "snm", "vrb", "bcf", "pyc"});
}

bool at_or_below(const std::string& path, const std::string& folder) {
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

// What the history must record, from HEAD's tree before the step (`head`) and git's tree of the
// same folder (`git`); `nested` takes the repositories inside the project that git would add
// and the history leaves out.
TreeMap expected_tree(const TreeMap& head, const TreeMap& git, std::vector<std::string>& nested) {
    TreeMap expected;
    std::vector<std::string> gitlinks;
    for (const auto& [path, entry] : head) {
        if (entry.mode == "160000") {
            gitlinks.push_back(path); // a submodule is kept as it is
            expected[path] = entry;
        } else if (in_tool_or_state_folder(path)) {
            expected[path] = entry;
        }
    }
    for (const auto& [path, entry] : git) {
        bool below_gitlink = std::any_of(gitlinks.begin(), gitlinks.end(),
                                         [&](const auto& link) { return at_or_below(path, link); });
        if (below_gitlink || in_tool_or_state_folder(path))
            continue;
        if (entry.mode == "160000") {
            // Another repository inside the project: left out, and named unless the walk never
            // goes where it lies.
            if (!in_unwalked_folder(path))
                nested.push_back(path);
            continue;
        }
        auto tracked = head.find(path);
        if (tracked != head.end()) {
            // Exec bits are never recorded: a tracked file keeps its mode.
            bool file = tracked->second.mode == "100644" || tracked->second.mode == "100755";
            expected[path] = TreeEntry{file ? tracked->second.mode : "100644", entry.id};
            continue;
        }
        if (entry.mode == "120000" || in_unwalked_folder(path) || is_by_product(path))
            continue;
        expected[path] = TreeEntry{"100644", entry.id};
    }
    return expected;
}

// Whether a tracked document file is a link now, or has one on its way: the step must refuse.
bool tracked_link_stands(const fs::path& project, const TreeMap& head) {
    for (const auto& [path, entry] : head) {
        if (entry.mode == "160000" || in_tool_or_state_folder(path))
            continue;
        fs::path at = project;
        for (const auto& part : components(path)) {
            at /= part;
            auto type = fs::symlink_status(at).type();
            if (type == fs::file_type::symlink)
                return true;
            if (type != fs::file_type::directory)
                break;
        }
    }
    return false;
}

// git's tree of an identical copy of `project` (its files copied with `cp -a`, its repository
// sharing the project's objects, HEAD at `head`, the same info/exclude and excludes file).
TreeMap git_tree_of_copy(const fs::path& project, const fs::path& copy,
                         const std::optional<std::string>& head, const fs::path& excludes) {
    fs::remove_all(copy);
    fs::create_directories(copy);
    std::vector<std::string> args = {"-a"};
    for (const auto& entry : fs::directory_iterator(project))
        if (entry.path().filename() != ".git")
            args.push_back(entry.path().string());
    args.push_back(copy.string());
    if (args.size() > 2) {
        auto copied = testing::run_program("cp", args);
        EXPECT_EQ(copied.exit_code, 0) << copied.output;
    }
    run_git(copy, {"init", "-q", "-b", "main"});
    fs::create_directories(copy / ".git" / "objects" / "info");
    std::ofstream(copy / ".git" / "objects" / "info" / "alternates")
        << (project / ".git" / "objects").string() << "\n";
    fs::create_directories(copy / ".git" / "info");
    fs::copy_file(project / ".git" / "info" / "exclude", copy / ".git" / "info" / "exclude",
                  fs::copy_options::overwrite_existing);
    run_git(copy, {"config", "core.excludesFile", excludes.string()});
    if (head) {
        run_git(copy, {"update-ref", "refs/heads/main", *head});
        run_git(copy, {"read-tree", *head});
    }
    auto added = run_git(copy, {"add", "-A"});
    EXPECT_EQ(added.exit_code, 0) << added.output;
    auto written = run_git(copy, {"write-tree"});
    EXPECT_EQ(written.exit_code, 0) << written.output;
    return list_tree(copy, written.output.substr(0, written.output.find('\n')));
}

std::string differences(const TreeMap& expected, const TreeMap& actual) {
    std::string text;
    int shown = 0;
    auto show = [&](const std::string& path, const TreeMap& in, const char* side) {
        auto found = in.find(path);
        return std::string(side) +
               (found == in.end() ? "(none)"
                                  : found->second.mode + " " + found->second.id.substr(0, 10));
    };
    std::set<std::string> paths;
    for (const auto& [path, entry] : expected)
        paths.insert(path);
    for (const auto& [path, entry] : actual)
        paths.insert(path);
    for (const auto& path : paths) {
        auto a = expected.find(path);
        auto b = actual.find(path);
        bool same = a != expected.end() && b != actual.end() && a->second == b->second;
        if (same || ++shown > 12)
            continue;
        text += "  " + path + ": " + show(path, expected, "git says ") + ", " +
                show(path, actual, "history recorded ") + "\n";
    }
    return text;
}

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
        auto before = head_of(project);
        TreeMap first_git;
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
            auto expected = expected_tree({}, first_git, nested);
            auto head = head_of(project);
            auto actual = head ? list_tree(project, *head) : TreeMap{};
            ASSERT_TRUE(expected == actual) << "seed " << seed << ", the first commit:\n"
                                            << differences(expected, actual) << "commits:\n"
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
        auto before = head_of(project);
        auto head = before ? list_tree(project, *before) : TreeMap{};
        std::string message = "docs(history): round " + std::to_string(round);
        if (tracked_link_stands(project, head)) {
            auto refused = snapshot_history(project, message);
            ASSERT_FALSE(refused) << "a tracked path that is a link was recorded";
            EXPECT_TRUE(refused.error().find("History does not modify tracked symbolic links") !=
                            std::string::npos ||
                        refused.error().find("Symlink operations are not supported") !=
                            std::string::npos)
                << refused.error();
            EXPECT_EQ(head_of(project), before);
            std::vector<std::string> tracked;
            for (const auto& [path, entry] : head)
                tracked.push_back(path);
            world.replace_tracked_links(tracked);
        }
        auto git = git_tree_of_copy(project, copy, before, world.excludes_file());
        std::vector<std::string> nested;
        auto expected = expected_tree(head, git, nested);
        auto made = snapshot_history(project, message);
        ASSERT_TRUE(made) << made.error();
        auto after = head_of(project);
        auto actual = after ? list_tree(project, *after) : TreeMap{};
        ASSERT_TRUE(expected == actual) << differences(expected, actual);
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

// A folder whose only tracked file lies in a tool folder below it (kept as it is by every step)
// becomes a file: git records the file in its place, and so must the history.
TEST(DifferentialCases, AFileWhereAFolderOfAToolFolderEntryStoodIsRecorded) {
    testing::TempDir dir;
    fs::path project = dir.path() / "project";
    fs::create_directories(project / "c:" / "data" / "-dash" / "sub dir" / "venv");
    run_git(project, {"init", "-q", "-b", "main"});
    testing::write_text(project / "main.tex", "\\documentclass{article}\n");
    testing::write_text(project / "c:" / "data" / "-dash" / "sub dir" / "venv" / "run.run.xml",
                        "x\n");
    run_git(project, {"add", "-A"});
    run_git(project,
            {"-c", "user.name=u", "-c", "user.email=u@example.com", "commit", "-q", "-m", "user"});
    auto initial = prepare_history_repository_from_disk(project, FilePatch{});
    ASSERT_TRUE(initial) << initial.error();
    fs::remove_all(project / "c:" / "data" / "-dash" / "sub dir");
    testing::write_text(project / "c:" / "data" / "-dash" / "sub dir", "now a file\n");
    auto made = snapshot_history(project, "docs(history): the folder became a file");
    ASSERT_TRUE(made) << made.error();
    auto head = head_of(project);
    ASSERT_TRUE(head);
    auto tree = list_tree(project, *head);
    EXPECT_TRUE(tree.contains("c:/data/-dash/sub dir"))
        << run_git(project, {"ls-tree", "-r", "HEAD"}).output;
}

} // namespace
} // namespace quillora
