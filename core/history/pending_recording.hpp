#pragma once

#include "core/history/history_state.hpp"
#include "core/history/snapshot_info.hpp"
#include "core/history/storage/index_entries.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quillora {

class HistoryStep;

// Captures {id, message, patch} in `pending` of the history state, then commits every pending
// operation in capture order (record_history_changes). An id already completed records nothing;
// an id already pending commits the captured version. Returns the SnapshotInfo of the last commit
// made, or nothing. `held` is the caller's guard of the project's history lock; runs on the
// blocking pool. `observed` (optional) holds what the caller read of the files, for the index left
// behind; the recording of its operation takes the HEAD entries it holds. `stop` (optional) ends a
// commit still being built, before anything is published, with "Backend is shutting down": the
// index lock is gone, and the operation this call captured leaves `pending` without a warning
// (nothing of it was recorded; its files are still on disk for the next step). Operations pending
// from earlier steps stay pending as they were, for a retry. `blobs` names the blobs already
// written for files the patch does not hold (a snapshot's large files, streamed), captured with it.
[[nodiscard]] Result<std::optional<SnapshotInfo>>
record_history_operation(const HistoryGuard& held, const std::filesystem::path& project,
                         std::string operation_id, std::string message, FilePatch patch,
                         ObservedFiles* observed = nullptr, HistoryStop stop = nullptr,
                         StreamedBlobs blobs = {});
// The same within the history step `step` (its project, place and repository).
[[nodiscard]] Result<std::optional<SnapshotInfo>>
record_history_operation(const HistoryGuard& held, HistoryStep& step, std::string operation_id,
                         std::string message, FilePatch patch, ObservedFiles* observed = nullptr,
                         HistoryStop stop = nullptr, StreamedBlobs blobs = {});

// Commits the pending operations of `state` from the front, saving the state after each one. A
// failure keeps the operation first in `pending`, stores the message as `warning` and returns it.
// `held` is the caller's guard of the project's history lock. `stop` as above, but a stop leaves
// every operation still pending where it was, without a warning.
[[nodiscard]] Result<std::optional<SnapshotInfo>>
record_history_changes(const HistoryGuard& held, const std::filesystem::path& project,
                       HistoryState& state, ObservedFiles* observed = nullptr,
                       HistoryStop stop = nullptr);

} // namespace quillora
