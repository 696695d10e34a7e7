#pragma once

#include "core/backend/backend.hpp"
#include "core/proposals/proposal_record.hpp"
#include "core/review/review.hpp"
#include "core/review/review_coding.hpp"
#include "platform/fs/record_batch.hpp"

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

// Stages "state.json" in `batch` (RecordBatch) rather than writing it; once the batch has named
// it, the record is announced as save_proposal_state announces it.
[[nodiscard]] Status stage_proposal_state(const Backend& backend, const Proposal& proposal,
                                          RecordBatch& batch);

// Announces the record as the "codex-event" "orvel/proposal"; its failure is ignored.
void announce_proposal_state(const Backend& backend, const Proposal& proposal);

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
// whose name is not a proposal id (a UUID in the hyphenated lower-case form) and entries without
// a readable "state.json" are skipped; any other failure (a record that does not read) fails the
// whole listing. Reads only; any thread.
[[nodiscard]] Result<std::vector<Proposal>> list_proposals(const Backend& backend,
                                                           std::string_view project_id);

// Whether list_proposals finds at least one proposal of the project.
[[nodiscard]] Result<bool> has_open_proposals(const Backend& backend, std::string_view project_id);

// Removes the workspace of a proposal in a final state that no open proposal names as parent.
// Reports nothing; never follows a link out of the workspace.
void remove_proposal_files(const Backend& backend, const Proposal& proposal);

// The workspace that remove_proposal_files would remove; none when it keeps it. Reads only.
[[nodiscard]] std::optional<std::filesystem::path>
proposal_files_to_remove(const Backend& backend, const Proposal& proposal);

} // namespace quillora
