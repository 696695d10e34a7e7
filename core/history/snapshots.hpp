#pragma once

#include "core/history/content_file.hpp"
#include "core/history/history_state.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/snapshot_info.hpp"
#include "core/history/storage/index_entries.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

class HistoryStep;

using SnapshotResult = Result<std::optional<SnapshotInfo>>;

// Records the project's current document files under `message` (a fresh UUID as operation id),
// under the project's history lock. Nothing changed: no commit and nothing returned.
// The wait for the lock, the read of the files and the commit until it is published end at
// `stop` (see HistoryStop) with "Backend is shutting down", leaving nothing recorded.
[[nodiscard]] SnapshotResult snapshot_history(const std::filesystem::path& project,
                                              const std::string& message,
                                              HistoryStop stop = nullptr);
[[nodiscard]] SnapshotResult create_history_snapshot(const std::filesystem::path& project,
                                                     const std::string& message,
                                                     HistoryStop stop = nullptr);
// The same within the history step `step` begun where the command began (history_step.hpp):
// the project folder and repository it opened are the ones read and written, and a project
// folder or git folder swapped since it began fails the snapshot with check_repository_place's
// text before anything is read or written. The two above begin a step of their own, or join the
// one this thread has begun on the project.
[[nodiscard]] SnapshotResult snapshot_history(HistoryStep& step, const std::string& message,
                                              HistoryStop stop = nullptr);
[[nodiscard]] SnapshotResult create_history_snapshot(HistoryStep& step, const std::string& message,
                                                     HistoryStop stop = nullptr);

// The project's document files on disk against HEAD, read as a snapshot reads them: a file past
// k_streamed_file_bytes is never held whole, its blob written into the repository as a stream
// (write_streamed_files) and named in `blobs`. The disk's content at each path of `kept` is never
// taken: the path gets kept's content in `patch`, or (none) stays as HEAD holds it; `observed`
// (the stat data that lets git vouch for the disk's files) is then null. Names that
// are not UTF-8 go to `unrecorded`, nested repositories to `nested`, for warn_unrecorded_names.
// `held` is the caller's guard of the history lock, in a step begun on `project`. Fails as
// worktree_changes_against_head and write_streamed_files fail.
struct WorktreeCapture {
    FilePatch patch;
    StreamedBlobs blobs;
    std::vector<std::string> unrecorded;
    std::vector<std::string> nested;
};
[[nodiscard]] Result<WorktreeCapture> capture_worktree(const HistoryGuard& held,
                                                       const std::filesystem::path& project,
                                                       ObservedFiles* observed,
                                                       const FilePatch& kept, HistoryStop stop);
// The same within the history step `step`.
[[nodiscard]] Result<WorktreeCapture> capture_worktree(const HistoryGuard& held, HistoryStep& step,
                                                       ObservedFiles* observed,
                                                       const FilePatch& kept, HistoryStop stop);

// Records accepted agent changes under `operation_id` with a generated "docs(agent): " message
// (the commit subject, when given, replaces the generated subject line; prompts are appended).
// A file the patch adds that the repository's ignore rules leave out is not recorded; its path
// goes to `ignored` when given (see ignored_paths_warning). Takes the history lock. The wait for
// it and the commit until it is published end at `stop` with "Backend is shutting down": nothing
// is recorded then. The contents of `streamed` (their stand-ins in `patch`) are written into the
// repository from their files as streams (commit_accepted_changes).
[[nodiscard]] SnapshotResult
record_accepted_in_history(const std::filesystem::path& project, const std::string& operation_id,
                           FilePatch patch, const std::vector<std::string>& prompts,
                           const std::optional<std::string>& commit_subject,
                           std::vector<std::string>* ignored = nullptr, HistoryStop stop = nullptr,
                           const ContentFiles* streamed = nullptr);

// The same for a caller that holds the history lock (`held`, its guard). Both settle an
// interrupted restore first (settle_interrupted_restore), as every history write does. `stop`
// (optional) ends a commit still being built with "Backend is shutting down", nothing of it
// recorded (as record_history_operation's stop).
[[nodiscard]] SnapshotResult commit_accepted_changes(
    const HistoryGuard& held, const std::filesystem::path& project, const std::string& operation_id,
    FilePatch patch, const std::vector<std::string>& prompts,
    const std::optional<std::string>& commit_subject, std::vector<std::string>* ignored = nullptr,
    HistoryStop stop = nullptr, const ContentFiles* streamed = nullptr);

// The history warning that names accepted files the ignore rules kept out of the history:
// "Not recorded (ignored by the repository's ignore rules): <path>, <path>".
std::string ignored_paths_warning(const std::vector<std::string>& paths);

// Stores, as the history warning, the project files left out of the history because their path
// is not UTF-8 (`unrecorded`, shown with U+FFFD), the folders left out because they hold another
// repository (`nested`: "Not recorded (another repository inside the project): <folder>, ..."),
// and the ignore files the step left out (take_left_out_ignore_files); nothing happens when there
// are none. `held` is the caller's guard of the history lock.
[[nodiscard]] Status warn_unrecorded_names(const HistoryGuard& held,
                                           const std::filesystem::path& project,
                                           const std::vector<std::string>& unrecorded,
                                           const std::vector<std::string>& nested = {});
// The same for the files a listing of the project finds with such a path.
[[nodiscard]] Status warn_unrecorded_project_names(const HistoryGuard& held,
                                                   const std::filesystem::path& project);

} // namespace quillora
