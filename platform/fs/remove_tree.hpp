#pragma once

#include "platform/fs/file_status.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace quillora {

// Removes a folder and everything inside it, depth first. Links met inside are removed as links
// and never entered, so nothing outside the folder is touched; a link given as `folder` itself is
// removed as a link. Holds one folder open at a time, so any depth is removed without running
// out of descriptors; a folder moved elsewhere while it is being emptied stops the removal.
// Stops at the first failure with the system's text, leaving what it had not yet removed.
[[nodiscard]] Status remove_tree(const std::filesystem::path& folder);

// The same, asking `stop` before each entry inside the folder is removed: once it answers true
// the removal ends with "removal stopped", leaving the rest as it is. An empty folder (or a link
// or file given as `folder`) is removed without asking.
[[nodiscard]] Status remove_tree(const std::filesystem::path& folder,
                                 const std::function<bool()>& stop);

class Folder;

// Removes the folder `name` of the open folder `parent` and everything inside it, as remove_tree
// does, reaching it through `parent` wherever that is now; it must be the folder `expected`: a
// link, a file or another folder there is left as it is, and the removal fails with
// "<name>: not the folder expected".
[[nodiscard]] Status remove_tree_in(const Folder& parent, const std::string& name,
                                    const FileIdentity& expected);

// The failure of a removal that `stop` ended.
inline constexpr const char* k_removal_stopped = "removal stopped";

} // namespace quillora
