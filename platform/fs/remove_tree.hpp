#pragma once

#include "platform/fs/file_status.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace quillora {

class Folder;

// Removes the folder `name` of the open folder `parent` and everything inside it, as remove_tree
// does, reaching it through `parent` wherever that is now; it must be the folder `expected`: a
// link, a file or another folder there is left as it is, and the removal fails with
// "<shown>: not the folder expected". A folder that is a mount, or on another file system than
// `parent`, fails the same way with k_other_file_system. Failures name the folder and what is
// below it by `shown` (`name` when not given).
[[nodiscard]] Status remove_tree_in(const Folder& parent, const std::string& name,
                                    const FileIdentity& expected, const std::string& shown);
[[nodiscard]] Status remove_tree_in(const Folder& parent, const std::string& name,
                                    const FileIdentity& expected);

// Installs a hook that every removal of a tree calls with the path of the folder it is about to
// remove an entry from (as its failures name it), before the folder's place is checked (tests
// only; null removes it).
void set_removal_step_hook(std::function<void(const std::string& folder)> hook);

// The failure of a removal that `stop` ended.
inline constexpr const char* k_removal_stopped = "removal stopped";
// What a removal says of a folder moved out of its place while it was being emptied.
inline constexpr const char* k_moved_while_removed = "folder moved while it was being removed";
// What a removal says of a folder that is a mount (or on another file system): not entered.
inline constexpr const char* k_other_file_system =
    "another file system is mounted here; not removed";

} // namespace quillora
