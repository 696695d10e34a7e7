#pragma once

#include "core/backend/backend.hpp"
#include "core/backend/shutdown_check.hpp"
#include "core/history/content_file.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/proposal_record.hpp"
#include "core/review/review.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/runtime/memory_account.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillora {

// An application holds no large file whole: the proposal's contents past k_whole_read_bytes stay
// in their blobs, the project's in the project, each named by its SHA-1 and standing in the file
// maps by content_stand_in, so that the merge compares them as it compares the others.

// The snapshot of the proposal's current generation as load_proposal_snapshot_changes reads it
// (the paths whose versions differ), except that a blob past k_whole_read_bytes is not read: its
// entry stands in for it, and it goes to `base` (the before side) or `theirs` (the after side)
// with its blob as its file. Its bytes are checked against its id when they are read. Fails as
// that load does.
[[nodiscard]] Result<Review> load_proposal_snapshot_changes_kept(const Backend& backend,
                                                                 const Proposal& proposal,
                                                                 ContentFiles& base,
                                                                 ContentFiles& theirs);

// The project's files as scan_open_project_files_with_hidden reads them from the open folder
// `root` (found at `root_path`), through `project` (that folder as the command opened it), except
// that a file the split scan leaves unread is hashed a piece at a time: its entry stands in for
// it, and it goes to `ours` with no file (the project's own). `room` takes the account's room for
// the files read whole. `stop` is heard between files and pieces (k_shutting_down). Fails as the
// scan does.
[[nodiscard]] Result<ScanMap> scan_project_keeping_large(Folder& root,
                                                         const std::filesystem::path& root_path,
                                                         TreeWriter& project, ContentFiles& ours,
                                                         MemoryAccount::Charge& room,
                                                         const ShutdownCheck& stop);

// Where any version of a path is kept on disk, makes every version of it so, so that two versions
// compare equal exactly when their bytes do: a version of `base` or `theirs` held whole becomes the
// blob of its id in `blobs` (the snapshot's blob folder, which holds it), one of `ours` the
// project's own file. A version of `base` or `theirs` whose blob is missing there (a record of an
// older form held it inline) is written there first, flushed. Fails with the system's text.
[[nodiscard]] Status keep_large_paths_together(FileMap& base, FileMap& theirs, FileMap& ours,
                                               ContentFiles& kept_base, ContentFiles& kept_theirs,
                                               ContentFiles& kept_ours,
                                               const std::filesystem::path& blobs);

// Where the proposal and the project both changed a large path and every version of it is text,
// the merge needs the three whole, as a text merge of any size does: they are read, counted in the
// process's memory account at once, without waiting for room this application may hold itself
// (refused past what its whole lets a read hold, naming the file; `rooms` keeps their room while
// they are held); their entries take their bytes and the path leaves the kept maps. Every other
// large path stays on disk. `stop` is heard between files (k_shutting_down). Fails with the
// reader's or the system's text.
[[nodiscard]] Status hold_large_paths_to_merge(FileMap& base, FileMap& theirs, FileMap& ours,
                                               ContentFiles& kept_base, ContentFiles& kept_theirs,
                                               ContentFiles& kept_ours, TreeWriter& project,
                                               const std::filesystem::path& root,
                                               std::vector<MemoryAccount::Charge>& rooms,
                                               const ShutdownCheck& stop);

// The ids of `kept` by path.
[[nodiscard]] std::map<std::string, std::string> kept_content_ids(const ContentFiles& kept);

// The content kept for `path` in `kept` when `bytes` is its stand-in; else null.
[[nodiscard]] const ContentFile* kept_content_of(const ContentFiles& kept, const std::string& path,
                                                 const Bytes& bytes);

} // namespace quillora
