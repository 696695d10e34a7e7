#pragma once

#include "core/proposals/journal.hpp"

#include <filesystem>

namespace quillora {

// Notes in the journal what undoing it will need and the project in `root` can tell only now,
// before anything is written: the permission bits of every changed file that exists, and the
// folders that writing its new files will create. Paths the project path rules refuse are left
// out (nothing is written for them). Each changed path's folder is walked once for all its files
// from the root, never through a link, and each file looked at once in it. Only queries the file
// system.
void note_undo_details(const std::filesystem::path& root, Journal& journal);

// Adds to the journal's created folders those that writing its new files into `root` would
// create now (for a recovery about to write what an interrupted application left unwritten).
void note_folders_to_create(const std::filesystem::path& root, Journal& journal);

} // namespace quillora
