#pragma once

#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

// <root>/.orvel/build: the folder in which a project's builds mirror its sources and run TeX.
std::filesystem::path build_dir_path(const std::filesystem::path& root);

enum class MirrorMode {
    FirstBuild, // create the build folder and copy everything but dot folders
    Reuse,      // synchronise: copy only what changed, skip TeX by-products and tool folders
};

// Mirrors the project at `root` into `build_dir`. FirstBuild fails with "Failed to create build
// dir: <error>" or "Failed to copy project: <error>", Reuse with "Failed to sync project:
// <error>"; the first error ends the walk and what was copied before stays. Nothing is ever
// deleted from the build folder. Blocking; callers hold the project's build lock.
[[nodiscard]] Status copy_project_to_build_dir(const std::filesystem::path& root,
                                               const std::filesystem::path& build_dir,
                                               MirrorMode mode);

// The walks behind copy_project_to_build_dir; the error is the system's text. Folder links are
// followed, but never into a folder the walk is already inside (or into the destination), so a
// link to an ancestor cannot recurse without end. Entries that are neither files nor folders
// (pipes, sockets, devices) are passed over: reading a pipe could block the build for ever.
// Copies keep the source's last-write time, so an unchanged file is not copied again.
[[nodiscard]] Status copy_tree_to_build_dir(const std::filesystem::path& source,
                                            const std::filesystem::path& destination);
[[nodiscard]] Status sync_tree_to_build_dir(const std::filesystem::path& source,
                                            const std::filesystem::path& destination);

} // namespace quillora
