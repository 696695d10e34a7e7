#pragma once

// Renames that never replace, also on file systems that refuse the system's no-replace rename.
// For platform/ code and its tests; everything else uses Folder::rename or rename_no_replace.

#include "platform/result.hpp"

namespace quillora {

// How a move by steps gives a file (anything but a folder) its new name.
enum class HardLinks {
    Use,   // a hard link at the new name, then the old name removed; as Avoid where the file
           // system has no hard links
    Avoid, // a look at the new name, then a plain rename
};

// Renames the entry `name` of the folder `from_folder` to `to_name` in `to_folder` (open folder
// handles, or AT_FDCWD for names relative to the working folder) in one step, never following a
// link in either name and never replacing anything at the new name: fails with "File exists (os
// error 17)" then. Where the file system refuses the no-replace rename (the NFS client, 9p and
// FUSE file systems without it answer EINVAL, others ENOSYS or EOPNOTSUPP) the entry is moved
// by steps as rename_no_replace_by_steps does. Fails with the system's text.
[[nodiscard]] Status rename_no_replace_at(int from_folder, const char* name, int to_folder,
                                          const char* to_name);

// The move by steps for file systems without the no-replace rename, relative to the same two
// folders throughout. With HardLinks::Use a file (or link, or anything else but a folder) first
// gets its new name as a hard link, which never replaces anything, and then loses its old name
// (when the old name cannot be removed, the new one is removed again and the move fails); in
// between both names hold it, so nothing is lost when the process stops there. A folder, or a
// file where the file system has no hard links (or with HardLinks::Avoid), is renamed plainly
// once a look found nothing at the new name: only something created there between the look and
// the rename can then be replaced (a file, or an empty folder where a folder goes). Fails with
// "File exists (os error 17)" when the new name is taken, else with the system's text.
[[nodiscard]] Status rename_no_replace_by_steps(int from_folder, const char* name, int to_folder,
                                                const char* to_name,
                                                HardLinks hard_links = HardLinks::Use);

} // namespace quillora
