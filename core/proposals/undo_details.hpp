#pragma once

#include "core/proposals/journal.hpp"
#include "platform/fs/tree_writer.hpp"

#include <filesystem>

namespace quillora {

// Notes in the journal what undoing it will need and the project `project` holds open can tell
// only now,
// before anything is written: the permission bits of every changed file that exists, and the
// folders that writing its new files will create. Paths the project path rules refuse are left
// out (nothing is written for them). Each changed path's folder is walked once for all its files
// from the held root, never through a link, and each file looked at once in it. Only queries the
// file system; the writer's current folder becomes its root.
void note_undo_details(TreeWriter& project, Journal& journal);

// Adds to the journal's created folders those that writing its new files into `root` would
// create now in the project `project` holds open (for a recovery about to write what an
// interrupted application left unwritten).
void note_folders_to_create(TreeWriter& project, Journal& journal);

} // namespace quillora
