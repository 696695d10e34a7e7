#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillora {

// Whether the agent's temporary folders (/tmp and its TMPDIR) stay among a turn's writable roots.
enum class TemporaryFolders { Writable, Excluded };

// The temporary folders of a turn on the project at `project_root`, for an agent started with
// `tmpdir` as its TMPDIR (none when unset). Excluded when the project, resolved through its
// links, lies in /tmp or in that TMPDIR, or holds one of them: a writable temporary folder would
// then let the agent write into the project directly. Both sides are compared as given (made
// absolute) and resolved, component by component. Writable everywhere else. Reads the file
// system only to resolve links; a path that cannot be resolved is compared as given.
TemporaryFolders temporary_folders_for(const std::filesystem::path& project_root,
                                       const std::optional<std::string>& tmpdir);

} // namespace quillora
