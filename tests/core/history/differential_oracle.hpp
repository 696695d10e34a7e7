#pragma once

// What git records of a project folder, and what the history must record of it: the judge of the
// differential test. Where the history leaves something out on purpose (exec bits, dot- and tool
// folders, by-products, untracked links, nested repositories, submodules kept as they are), the
// expected tree models it, and nothing else.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillora::testing {

// One entry of a tree as `git ls-tree` shows it.
struct RecordedEntry {
    std::string mode;
    std::string id;
    bool operator==(const RecordedEntry&) const = default;
};
// Every blob, link and gitlink of a tree by its full path.
using RecordedTree = std::map<std::string, RecordedEntry>;

// `git ls-tree -r` of `treeish` in `folder` (gtest expectations).
RecordedTree recorded_tree(const std::filesystem::path& folder, const std::string& treeish);
// The commit HEAD names in `folder`, if any.
std::optional<std::string> head_commit_of(const std::filesystem::path& folder);

// What the history must record, from HEAD's tree before the step (`head`) and git's tree of the
// same folder (`git`); `nested` takes the repositories inside the project that git would add
// and the history leaves out.
RecordedTree history_expected_tree(const RecordedTree& head, const RecordedTree& git,
                                   std::vector<std::string>& nested);

// Whether a tracked document file is a link now, or has one on its way: the step must refuse.
bool tracked_link_stands(const std::filesystem::path& project, const RecordedTree& head);

// git's tree of an identical copy of `project` (its files copied with `cp -a` to `copy`, its
// repository sharing the project's objects, HEAD at `head`, the same info/exclude and excludes
// file): what `git add -A && git write-tree` gives there (gtest expectations).
RecordedTree git_tree_of_copy(const std::filesystem::path& project,
                              const std::filesystem::path& copy,
                              const std::optional<std::string>& head,
                              const std::filesystem::path& excludes);

// The first paths where `expected` (git's side) and `actual` (the history's) differ, a line each.
std::string tree_differences(const RecordedTree& expected, const RecordedTree& actual);

} // namespace quillora::testing
