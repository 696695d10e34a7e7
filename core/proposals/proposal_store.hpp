#pragma once

#include "core/backend/backend.hpp"
#include "core/proposals/proposal_record.hpp"
#include "core/review/review.hpp"
#include "core/review/review_coding.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// Proposals live in one "proposals" folder of the data folder, one folder per proposal named by
// its id: "state.json", "snapshot-<generation>.json" with its blobs, the workspace "files",
// "merge.git" and, while an application runs, "application.json". Nothing here takes a lock:
// read-modify-write sequences of a record are made under the projects lock by their callers.

// The one "proposals" folder in the data folder, created with its parents when missing; fails
// with the system's text.
[[nodiscard]] Result<std::filesystem::path> proposals_root(const Backend& backend);

// "proposals/<id>", named with the id exactly as given once it parses as a UUID (else the UUID
// parser's message; nothing is built or created).
[[nodiscard]] Result<std::filesystem::path> proposal_dir(const Backend& backend,
                                                         std::string_view proposal_id);

// The workspace folder "files" of the proposal (not created).
[[nodiscard]] Result<std::filesystem::path> proposal_files_dir(const Backend& backend,
                                                               const Proposal& proposal);

// "snapshot-<generation>.json" of the record's current generation.
[[nodiscard]] Result<std::filesystem::path> proposal_snapshot_path(const Backend& backend,
                                                                   const Proposal& proposal);

// The record in the proposal's "state.json": the UUID parser's message, the system's text for a
// missing or unreadable file, or the reader's message. Reads only; any thread.
[[nodiscard]] Result<Proposal> load_proposal_state(const Backend& backend,
                                                   std::string_view proposal_id);

// Writes "state.json" and announces the record as the "codex-event" "orvel/proposal"; nothing is
// announced when the write fails.
[[nodiscard]] Status save_proposal_state(const Backend& backend, const Proposal& proposal);

// The snapshot of the record's current generation: base files in `before`, result in `after`.
[[nodiscard]] Result<Review> load_proposal_snapshot(const Backend& backend,
                                                    const Proposal& proposal);
// One side of the snapshot (the base files with `before_side`, else the result), failing as the
// whole load does.
[[nodiscard]] Result<FileMap>
load_proposal_snapshot_side(const Backend& backend, const Proposal& proposal, bool before_side);
// The snapshot with only the files the proposal changed: paths whose base and result differ.
[[nodiscard]] Result<Review> load_proposal_snapshot_changes(const Backend& backend,
                                                            const Proposal& proposal);

// The project's proposals that are not closed, in the order the folder enumerates them. Entries
// without a readable "state.json" are skipped; any other failure (a folder name that is not a
// UUID, a record that does not read) fails the whole listing. Reads only; any thread.
[[nodiscard]] Result<std::vector<Proposal>> list_proposals(const Backend& backend,
                                                           std::string_view project_id);

// Whether list_proposals finds at least one proposal of the project.
[[nodiscard]] Result<bool> has_open_proposals(const Backend& backend, std::string_view project_id);

// Makes a new proposal in state "ready" at generation 0: its workspace holds `after`, its first
// snapshot `before` and `after`. What was written before a failure stays.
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
// blobs of generation 1 in place too (on disk before the snapshot file), so that the turn's
// snapshot, naming the same contents, is stored with store_review_naming_blobs alone.
[[nodiscard]] Result<CopiedProposal>
copy_proposal_workspace_for_turn(const Backend& backend, const std::string& project_id,
                                 const std::optional<std::string>& thread_id, const FileMap& files);

// Refuses a path with a component that an isolation scan always leaves out (tool state such as
// ".git", tool folders such as "venv"): "Refusing a protected path: <path>".
[[nodiscard]] Status check_workspace_path(const std::string& path);

// Brings the folder `root` from `old` to `new`: every path that differs between the maps is
// checked first (the project path rules and check_workspace_path), so a refused path writes
// nothing; then removed paths are deleted and changed ones written atomically with their parents
// created, all flushed to disk together at the end. Stops at the first failure, without rollback;
// a failed write or removal names its path ("<path>: <system's text>").
[[nodiscard]] Status apply_file_changes(const std::filesystem::path& root, const FileMap& old_files,
                                        const FileMap& new_files);
// The same, calling `after_write` with the count of files written so far after each one.
[[nodiscard]] Status apply_file_changes(const std::filesystem::path& root, const FileMap& old_files,
                                        const FileMap& new_files,
                                        const std::function<void(std::size_t)>& after_write);
// Every rewrite keeps the file's permission bits; a new file gets the usual ones under the umask,
// with the execute bits when its path is in `executable_paths` (those git records as executable,
// so that the history and the file agree). The temporaries that a killed earlier write left
// beside the changed paths are removed before anything is written.
[[nodiscard]] Status apply_file_changes(const std::filesystem::path& root, const FileMap& old_files,
                                        const FileMap& new_files,
                                        const std::function<void(std::size_t)>& after_write,
                                        const std::set<std::string>& executable_paths);

// Gives each file of `files` under `destination` the permission bits of the same path under
// `source` (regular files on both sides only; links never followed). Fails with the system's
// text when the bits cannot be set.
[[nodiscard]] Status keep_file_modes(const std::filesystem::path& source,
                                     const std::filesystem::path& destination,
                                     const FileMap& files);

// Removes the workspace of a proposal in a final state that no open proposal names as parent.
// Reports nothing; never follows a link out of the workspace.
void remove_proposal_files(const Backend& backend, const Proposal& proposal);

} // namespace quillora
