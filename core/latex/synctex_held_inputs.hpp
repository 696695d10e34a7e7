#pragma once

// The files that a SyncTeX file's "Input:" names stand for, looked at through a folder held open
// (a folder of the project entered from the command's opening), never through a path.

#include "core/latex/synctex_cost.hpp"
#include "platform/fs/folder.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillora::synctex {

// Resolves names against the open folder `base_folder`, whose path (as the command knows it) is
// `base`. A relative name is taken below `base`, an absolute one as it is; a name that does not
// lie below `base` once its "." and ".." parts are settled names nothing. What remains is walked
// from `base_folder` one folder at a time, never by path: a link met on the way (or at the end)
// is resolved by reading its target and walking that again from `base_folder`, so a link
// leading out of `base`, a link chain of more than 40 links, and anything outside are never
// looked at. Each distinct folder of the names is resolved once and kept, counted against
// `cost`. One thread at a time.
class HeldInputNames {
  public:
    HeldInputNames(const Folder& base_folder, const std::filesystem::path& base, IndexCost& cost);

    // The existing entry `name` stands for, relative to `base` with "/" separators ("" for the
    // base itself), or nothing when it does not exist below `base` or cannot be looked at. `over`
    // is set when remembering a folder would pass the budget.
    std::optional<std::string> relative_of(std::string_view name, bool& over);

  private:
    std::optional<std::string> resolve(const std::filesystem::path& path, int hops, bool& over);
    // The link-free form of the folder `relative` (below `base`), or nothing; remembered.
    const std::string* folder_of(const std::string& relative, int hops, bool& over);
    std::optional<std::string> walk_folder(std::string_view relative, int hops, bool& over);
    // The folder `resolved` (link-free, below `base`) opened, kept for the next name.
    const Folder* open_resolved(const std::string& resolved);
    // Where the link `name` of `folder` (at `resolved` below `base`) points, followed by `rest`.
    std::optional<std::filesystem::path> link_target(const Folder& folder,
                                                     const std::string& resolved,
                                                     const std::string& name,
                                                     std::string_view rest) const;

    const Folder& m_base_folder;
    std::filesystem::path m_base;
    IndexCost& m_cost;
    std::unordered_map<std::string, std::optional<std::string>> m_folders;
    std::optional<std::pair<std::string, Folder>> m_open;
};

} // namespace quillora::synctex
