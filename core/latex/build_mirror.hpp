#pragma once

#include "platform/fs/folder.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>

namespace quillora {

// <root>/.orvel/build: the folder in which a project's builds mirror its sources and run TeX.
std::filesystem::path build_dir_path(const std::filesystem::path& root);

enum class MirrorMode {
    FirstBuild, // create the build folder and copy everything but dot folders
    Reuse,      // synchronise: copy only what changed, skip TeX by-products and tool folders
};

// How much one mirror may take in. Folder links are followed (shared figure and bibliography
// folders stay supported), so a link to "/" or the home folder must not copy the whole disk.
struct MirrorLimits {
    std::uint64_t entries = 100'000;  // files and folders
    std::uint64_t bytes = 8ull << 30; // of files
};

// How the mirror walks (the error is the system's text): every folder is listed through its
// opening. A folder listed as a folder is entered from the open folder that lists it, never
// through a link: one swapped for a link between its listing and its opening fails the walk with
// "<path>: " + k_folder_link_text. A link to a folder is followed, wherever it leads (shared
// figure and bibliography folders), and the folder it names is walked through its opening; but
// never into the build folder or a folder below it, never into the project folder or a folder of
// it that the walk passes over (.git, say), and never into a folder the walk is already inside, so
// a link to an ancestor cannot recurse without end. A link to a file is copied as the file it
// names; a link that leads nowhere fails the walk. Entries that are neither files nor folders
// (pipes, sockets, devices) are passed over without being opened: reading a pipe could block the
// build for ever. Copies keep the source's last-write time, so an unchanged file is not copied
// again.
//
// Mirrors the project held open as `project` (the command's opening of the project folder whose
// path is `root`) into `build_dir`, a folder below it. The project's files are read through that
// opening (a link put at `root` meanwhile is not followed); the build folder is entered and
// written through it too, never through a link, and each copy is a new file (a link or a hard
// link found at its name is replaced, never written through). The build folder is cleared of
// links, hard-linked files, pipes, sockets and devices before the walk (remove_unsafe_entries),
// so that TeX's outputs written by name there go to files of the build folder's own. FirstBuild
// fails with "Failed to create build dir: <error>" or "Failed to copy project: <error>", Reuse with
// "Failed to sync project: <error>"; the first error ends the walk and what was copied before
// stays. Nothing is ever deleted from the build folder, except that a first build that passes
// `limits` removes its partial mirror. Fails before writing anything with "Unsafe build folder:
// <path> is a symbolic link; remove it and compile again" when the build folder or ".orvel" is a
// link (check_build_folder), with "Failed to create build dir: <build_dir> is not inside the
// project" for a build folder elsewhere, and with "Project too large to build: more than <n> files
// and folders" or "... more than <n> bytes of files" when the walk passes `limits` (no file is
// copied past them). Changes `project`'s current folder. Blocking; callers hold the project's build
// lock.
[[nodiscard]] Status copy_project_to_build_dir(TreeWriter& project,
                                               const std::filesystem::path& root,
                                               const std::filesystem::path& build_dir,
                                               MirrorMode mode, const MirrorLimits& limits = {});

// copy_project_to_build_dir into the project's own build folder (build_dir_path(root)), which
// it hands back open: entered through the same opening of the project as the mirror's writes, so
// TeX started in it (its handle_path as the working folder) reads and writes this very folder,
// whatever is put at the project's or the build folder's path afterwards. Fails as
// copy_project_to_build_dir does.
[[nodiscard]] Result<Folder> mirror_into_held_build_dir(TreeWriter& project,
                                                        const std::filesystem::path& root,
                                                        MirrorMode mode,
                                                        const MirrorLimits& limits = {});

// Fails with "Unsafe build folder: <path> is a symbolic link; remove it and compile again" when
// the build folder `build_dir` or its ".orvel" parent is a link now, looked at through the
// project's opening `project` (whose folder's path is `root`); with "Failed to create build dir:
// <build_dir> is not inside the project" when it lies elsewhere. Checked before the mirror writes
// anything (TeX then runs in the folder the mirror wrote, held open, never entered by its path).
// Changes `project`'s current folder.
[[nodiscard]] Status check_build_folder(TreeWriter& project, const std::filesystem::path& root,
                                        const std::filesystem::path& build_dir);

} // namespace quillora
