#pragma once

#include "platform/fs/tree_writer.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// Turns a project-relative path from the front end, the agent or a build ("/" separators) into
// the checked path under the project root. The rules apply in this order, the first failure
// ends the call:
//   - a "\" or ":" anywhere, a NUL byte, a leading "/" or "//", a first component "." or a ".."
//     anywhere: "Expected a project-relative path" (empty, repeated and inner "." components
//     are dropped; the empty path names the root itself);
//   - the root cannot be canonicalised: the system's text (the project folder is gone);
//   - a symbolic link on any component of the way: "Symlink operations are not supported";
//   - no existing ancestor: "Invalid path"; the existing ancestor cannot be canonicalised: the
//     system's text; it lies outside the canonical root: "Path escapes project directory".
// Returns the canonical root followed by the components (not the canonical form of the target,
// which may not exist yet). Every look is by path, so a folder swapped for a link between two
// looks can give any of these answers: a command holding the project's opening uses the form
// below instead. Only queries the file system, opening nothing; any thread.
[[nodiscard]] Result<std::filesystem::path> resolve_project_path(const std::filesystem::path& root,
                                                                 std::string_view relative_path);

// resolve_project_path for the project opened at a command's entry (`project`, a ProjectHandle
// or another writer of the project folder; `root` its registered path, which the answer begins
// with). The components are walked from the open project folder, one folder at a time from the
// folder before and never through a link, so no path is read again and a folder or the project
// folder swapped meanwhile is never followed: a link found on the way, or at the end, fails with
// "Symlink operations are not supported", and nothing can lead out of the project ("Path escapes
// project directory" and "Invalid path" never come from here). The checks of the text come first,
// as above. The walk ends quietly where the path stops existing, at a file, or at a folder that
// cannot be entered: the command's own use of the path through its opening fails there, naming
// it. Only queries the file system.
[[nodiscard]] Result<std::filesystem::path> resolve_project_path(const TreeWriter& project,
                                                                 const std::filesystem::path& root,
                                                                 std::string_view relative_path);

// The failure text `error` of a file command's step through the project's opening, with a link
// met there (a folder swapped for one after the path was checked: "<path>: " +
// k_folder_link_text; a file that is one: "<path>: Too many levels of symbolic links (os error
// 40)") answered as the path rules answer a link, after its path: "<path>: Symlink operations
// are not supported". Any other text is given back as it is.
[[nodiscard]] std::string link_answered_as_symlink(std::string error);

// The text of the path rules' refusal of a link.
inline constexpr const char* k_symlink_refused = "Symlink operations are not supported";

// resolve_project_path for a path that a walk of the project itself found, failing as that call
// fails: the walk entered every folder without following a link and names only entries it
// listed, so no component can be a link, "." or "..", or lead out of the root, and what is left
// to check is the text ("Expected a project-relative path"; a name or the whole path too long
// for the system). `canonical_root` is the root's canonicalisation (canonical_path), or its
// failure, found once for many paths. Any thread.
[[nodiscard]] Status check_walked_project_path(const Result<std::filesystem::path>& canonical_root,
                                               std::string_view relative_path);

// Takes the paths that lie under `base` (component by component, exact comparison; "/" and "\"
// both separate, repeated separators and "." components do not count) and returns each one's
// rest as text joined with "/", U+FFFD for invalid UTF-8; the base itself gives "". Other paths
// are dropped; the order is kept. An empty base keeps every path.
std::vector<std::string> paths_relative_to(std::vector<std::filesystem::path> paths,
                                           const std::filesystem::path& base);

} // namespace quillora
