#pragma once

#include "core/backend/backend.hpp"
#include "core/proposals/proposal_record.hpp"
#include "core/proposals/snapshot_blobs.hpp"
#include "core/review/review.hpp"
#include "core/review/review_coding.hpp"
#include "platform/fs/flush_batch.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/record_batch.hpp"
#include "platform/fs/tree_writer.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

class UnreadCopies;

// A new proposal's workspace: the copy of the project's files the agent works in, with the
// proposal's record and first snapshot beside it.

// Makes a new proposal in state "ready" at generation 0: its workspace holds `after`, its first
// snapshot `before` and `after`. A copy that fails before the record is written leaves no folder
// behind (nothing would name what it wrote); the failure is its step's.
[[nodiscard]] Result<Proposal> copy_proposal_workspace(const Backend& backend,
                                                       const std::string& project_id,
                                                       const std::optional<std::string>& thread_id,
                                                       const FileMap& before, const FileMap& after,
                                                       const std::optional<std::string>& parent);

// A proposal just made for an agent turn: its record at generation 0 and its snapshot 0 as
// stored (each content named by its blob id).
struct CopiedProposal {
    Proposal proposal;
    StoredReview snapshot;
};

// Makes a new proposal like copy_proposal_workspace with `files` on both sides, and puts the
// blobs of generation 1 in place too, so that the turn's snapshot, naming the same contents, is
// stored with stage_review_naming_blobs alone. Its blobs are noted in `records.files()` and its
// snapshot 0 and record staged in `records`, nothing flushed: the caller stages what comes next
// (the turn's snapshot and record) and commits them all together (commit_review_records), which
// names each record after what it names. `workspace_written` (when given) is called on the
// caller's thread with the new proposal once its workspace holds the files, before anything is
// flushed or named: work it starts then (the agent's thread request) overlaps those.
[[nodiscard]] Result<CopiedProposal> copy_proposal_workspace_for_turn(
    const Backend& backend, const std::string& project_id,
    const std::optional<std::string>& thread_id, const FileMap& files, RecordBatch& records,
    const std::function<void(const Proposal&)>& workspace_written = nullptr);

// The project files that a split scan left unread (scan_held_project_files_split): their
// project-relative paths, and the project they are read from, held open by `project` (its root
// found at `root`, which names them in failures). A file that `copies` (when given) took already
// is taken from its copy instead, never read from the project again.
struct UnreadProjectFiles {
    const std::vector<std::string>& paths;
    TreeWriter& project;
    std::filesystem::path root;
    const UnreadCopies* copies = nullptr;
};

// The same with the files of a split scan: those it read (`files`) as above, and each one it left
// unread (`unread`) read from the project a piece at a time, after the others: hashed and stored
// as a blob as it is read, its workspace copy made from that blob, never held whole. A file gone
// since the scan is left out. Fails as above, or with "<path>: <text>" for a file that cannot be
// read (opened as open_unread_file opens it).
[[nodiscard]] Result<CopiedProposal> copy_proposal_workspace_for_turn(
    const Backend& backend, const std::string& project_id,
    const std::optional<std::string>& thread_id, const FileMap& files,
    const UnreadProjectFiles& unread, RecordBatch& records,
    const std::function<void(const Proposal&)>& workspace_written = nullptr);

// The workspace folder "files" of `proposal` in the data folder, opened (a link there refused).
// Fails with the system's text.
[[nodiscard]] Result<Folder> open_proposal_workspace(const Backend& backend,
                                                     const Proposal& proposal);

// Brings the folder `folder` of the data folder (a workspace, or a folder of one) from `old_files`
// to `new_files`, as apply_file_changes does, through a writer of its own opened on it (only when
// anything changes). Never a project: a project is written through the command's opening.
[[nodiscard]] Status write_workspace_changes(const std::filesystem::path& folder,
                                             const FileMap& old_files, const FileMap& new_files);

} // namespace quillora
