/*
 * Runs real git on a copy of a project, then adjusts the resulting tree by rules to predict what
 * the history should record. The central type is a map from full path to mode and object id, so
 * two trees can be compared directly. HEAD's tree has to be read before the snapshot moves HEAD,
 * because the prediction combines it with the tree git writes for the copy. Calls to git report
 * failures as non-fatal expectations, so a failed command still returns a tree, perhaps an empty
 * one.
 */
#include "tests/core/history/differential_oracle.hpp"

#include "tests/core/history/differential_world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace quillora::testing {

namespace fs = std::filesystem;

namespace {

// Cuts at each slash: "a/b.tex" gives "a" and "b.tex". A path without a slash gives one part, so
// the result is never empty, which the callers using back() and pop_back() rely on.
std::vector<std::string> oracle_components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    parts.push_back(path.substr(start));
    return parts;
}

bool oracle_one_of(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names)
        if (name == candidate)
            return true;
    return false;
}

// The tool and state folders: what lies below them is never a document file, and neither is a
// file bearing one of their names (any component of the path counts, its own name too).
bool oracle_in_tool_or_state_folder(const std::string& path) {
    for (const auto& part : oracle_components(path))
        if (oracle_one_of(part, {".git", "venv", ".orvel", ".claudeorvel", "target", ".codexorvel",
                                 "__pycache__", "node_modules"}))
            return true;
    return false;
}

// Folders the history's walk never enters for untracked files: dot-folders and tool folders.
bool oracle_in_unwalked_folder(const std::string& path) {
    auto parts = oracle_components(path);
    // The file's own name does not count here: ".hidden" at the top passes, while ".hidden/a.tex"
    // does not.
    parts.pop_back();
    for (const auto& part : parts)
        if (part.starts_with('.') ||
            oracle_one_of(part, {"env", "venv", "target", "__pycache__", "node_modules"}))
            return true;
    return false;
}

// Build by-products: left out unless tracked, whatever the ignore rules say.
bool oracle_is_by_product(const std::string& path) {
    auto name = oracle_components(path).back();
    if (name == ".env" || name.starts_with(".env."))
        return true;
    // These double endings need the whole path, since the last-dot test below would see only "gz"
    // or "xml".
    if (path.ends_with(".synctex.gz") || path.ends_with(".run.xml"))
        return true;
    auto dot = name.rfind('.');
    // A name whose only dot comes first has no extension, so ".log" is not a by-product but
    // "main.log" is.
    if (dot == std::string::npos || dot == 0)
        return false;
    return oracle_one_of(name.substr(dot + 1),
                         {"fdb_latexmk", "synctex", "pdf", "aux", "log", "out", "toc", "lof", "lot",
                          "fls", "bbl", "blg", "nav", "snm", "vrb", "bcf", "pyc"});
}

bool oracle_at_or_below(const std::string& path, const std::string& folder) {
    // The slash test keeps "sub dir-x.tex" from counting as below "sub dir".
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

} // namespace

RecordedTree recorded_tree(const fs::path& folder, const std::string& treeish) {
    RecordedTree tree;
    auto listed = run_git(folder, {"ls-tree", "-r", "-z", "--full-tree", treeish});
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    for (std::size_t at = 0; at < listed.output.size();) {
        // With -z each record ends in a NUL and paths come unquoted, so a newline or quote in a
        // name survives.
        auto end = listed.output.find('\0', at);
        std::string line = listed.output.substr(at, end - at);
        at = end + 1;
        // A record reads "mode type id", a tab, then the path. Only the first tab separates, so
        // later ones stay in the path.
        auto tab = line.find('\t');
        std::istringstream fields(line.substr(0, tab));
        std::string mode, type, id;
        fields >> mode >> type >> id;
        tree[line.substr(tab + 1)] = RecordedEntry{mode, id};
    }
    return tree;
}

std::optional<std::string> head_commit_of(const fs::path& folder) {
    // On a branch without commits this fails, and the caller gets nullopt instead of an error.
    auto head = run_git(folder, {"rev-parse", "-q", "--verify", "HEAD^{commit}"});
    if (head.exit_code != 0)
        return std::nullopt;
    return head.output.substr(0, head.output.find('\n'));
}

RecordedTree history_expected_tree(const RecordedTree& head, const RecordedTree& git,
                                   std::vector<std::string>& nested) {
    RecordedTree expected;
    std::vector<std::string> gitlinks;
    for (const auto& [path, entry] : head) {
        if (entry.mode == "160000") {
            gitlinks.push_back(path); // a submodule is kept as it is
            expected[path] = entry;
        } else if (oracle_in_tool_or_state_folder(path)) {
            expected[path] = entry;
        }
    }
    // Tracked documents enter the result only from git's tree, so one deleted on disk is absent
    // and counts as deleted.
    for (const auto& [path, entry] : git) {
        // This matches the link's own path too, so a submodule whose checkout moved keeps the id
        // from HEAD.
        bool below_gitlink = std::any_of(gitlinks.begin(), gitlinks.end(), [&](const auto& link) {
            return oracle_at_or_below(path, link);
        });
        if (below_gitlink || oracle_in_tool_or_state_folder(path))
            continue;
        if (entry.mode == "160000") {
            // Another repository inside the project: left out, and named unless the walk never
            // goes where it lies.
            if (!oracle_in_unwalked_folder(path))
                nested.push_back(path);
            continue;
        }
        auto tracked = head.find(path);
        // Tracked paths are settled before the by-product and folder tests, so a tracked
        // "main.pdf" is still updated.
        if (tracked != head.end()) {
            // Exec bits are never recorded: a tracked file keeps its mode.
            bool file = tracked->second.mode == "100644" || tracked->second.mode == "100755";
            // A file tracked as 100755 that git now lists as 100644 keeps 100755 with the new id;
            // a tracked link that became a file gets 100644.
            expected[path] = RecordedEntry{file ? tracked->second.mode : "100644", entry.id};
            continue;
        }
        if (entry.mode == "120000" || oracle_in_unwalked_folder(path) || oracle_is_by_product(path))
            continue;
        expected[path] = RecordedEntry{"100644", entry.id};
    }
    // A submodule or a tool folder's tracked entry stays as it stands only while no recorded file
    // takes the place of a folder above it: git drops it for the file, and so does the history.
    for (const auto& [path, entry] : head) {
        if (entry.mode != "160000" && !oracle_in_tool_or_state_folder(path))
            continue;
        // Tries every folder above the entry: for "d/env/nest" first "d", then "d/env".
        for (auto slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            if (expected.contains(path.substr(0, slash))) {
                expected.erase(path);
                break;
            }
    }
    return expected;
}

bool tracked_link_stands(const fs::path& project, const RecordedTree& head) {
    for (const auto& [path, entry] : head) {
        if (entry.mode == "160000" || oracle_in_tool_or_state_folder(path))
            continue;
        fs::path at = project;
        for (const auto& part : oracle_components(path)) {
            at /= part;
            // symlink_status does not follow links, so a link to a folder is seen as a link.
            auto type = fs::symlink_status(at).type();
            if (type == fs::file_type::symlink)
                return true;
            // A missing part or a plain file ends the descent, as nothing can lie below it.
            if (type != fs::file_type::directory)
                break;
        }
    }
    return false;
}

RecordedTree git_tree_of_copy(const fs::path& project, const fs::path& copy,
                              const std::optional<std::string>& head, const fs::path& excludes) {
    // The copy's path may be reused between rounds, and leftovers would be added as files.
    fs::remove_all(copy);
    fs::create_directories(copy);
    std::vector<std::string> args = {"-a"};
    // Only the top .git is skipped; nested repositories keep theirs, so git still sees them as
    // repositories.
    for (const auto& entry : fs::directory_iterator(project))
        if (entry.path().filename() != ".git")
            args.push_back(entry.path().string());
    args.push_back(copy.string());
    // Two arguments mean an empty project, for which cp would fail for lack of a source.
    if (args.size() > 2) {
        auto copied = testing::run_program("cp", args);
        EXPECT_EQ(copied.exit_code, 0) << copied.output;
    }
    run_git(copy, {"init", "-q", "-b", "main"});
    fs::create_directories(copy / ".git" / "objects" / "info");
    // The alternates file lets the copy read the project's objects, which update-ref and read-tree
    // need for the commit.
    std::ofstream(copy / ".git" / "objects" / "info" / "alternates")
        << (project / ".git" / "objects").string() << "\n";
    fs::create_directories(copy / ".git" / "info");
    fs::copy_file(project / ".git" / "info" / "exclude", copy / ".git" / "info" / "exclude",
                  fs::copy_options::overwrite_existing);
    run_git(copy, {"config", "core.excludesFile", excludes.string()});
    if (head) {
        run_git(copy, {"update-ref", "refs/heads/main", *head});
        // Filling the index from HEAD keeps tracked files that match an ignore rule; with an empty
        // index, add would leave them out.
        run_git(copy, {"read-tree", *head});
    }
    auto added = run_git(copy, {"add", "-A"});
    EXPECT_EQ(added.exit_code, 0) << added.output;
    auto written = run_git(copy, {"write-tree"});
    EXPECT_EQ(written.exit_code, 0) << written.output;
    return recorded_tree(copy, written.output.substr(0, written.output.find('\n')));
}

std::string tree_differences(const RecordedTree& expected, const RecordedTree& actual) {
    std::string text;
    int shown = 0;
    auto show = [&](const std::string& path, const RecordedTree& in, const char* side) {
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
        // The counter rises only for differing paths, since equal ones short-circuit, so at most
        // 12 lines are written.
        if (same || ++shown > 12)
            continue;
        text += "  " + path + ": " + show(path, expected, "git says ") + ", " +
                show(path, actual, "history recorded ") + "\n";
    }
    return text;
}

} // namespace quillora::testing
