#pragma once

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
// which may not exist yet). Only queries the file system; any thread.
[[nodiscard]] Result<std::filesystem::path> resolve_project_path(const std::filesystem::path& root,
                                                                 std::string_view relative_path);

// Takes the paths that lie under `base` (component by component, exact comparison; "/" and "\"
// both separate, repeated separators and "." components do not count) and returns each one's
// rest as text joined with "/", U+FFFD for invalid UTF-8; the base itself gives "". Other paths
// are dropped; the order is kept. An empty base keeps every path.
std::vector<std::string> paths_relative_to(std::vector<std::filesystem::path> paths,
                                           const std::filesystem::path& base);

} // namespace quillora
