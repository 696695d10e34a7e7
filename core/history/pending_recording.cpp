#include "core/history/pending_recording.hpp"

#include "core/backend/shutdown_check.hpp"
#include "core/history/history_step.hpp"
#include "core/history/recording.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/repository_place.hpp"

#include <algorithm>

namespace quillora {

namespace {

// record_history_changes for a step that has just captured the operation `captured` (null: none,
// as in a retry). A stop drops that operation alone: nothing of it was recorded, and its files are
// still where the step read them. Every other pending operation stays as it was, for the next
// step or a retry, and the stop is never stored as the warning.
Result<std::optional<SnapshotInfo>> record_pending(const HistoryGuard& held, HistoryStep& step,
                                                   HistoryState& state, ObservedFiles* observed,
                                                   HistoryStop stop, const std::string* captured) {
    const auto& project = step.project();
    std::optional<SnapshotInfo> last;
    while (!state.pending.empty()) {
        // Not copied: the contents of a pending operation can be most of the project.
        const Operation& operation = state.pending.front();
        std::string left;
        auto outcome = record_operation(held, step, operation, observed, stop, left);
        if (!outcome && outcome.error() == k_shutting_down && history_stop_raised(stop)) {
            // Stopped before anything was published.
            if (captured) {
                std::erase_if(state.pending,
                              [&](const Operation& pending) { return pending.id == *captured; });
                TRY(save_history_state(project, state));
            }
            return failure(outcome.error());
        }
        if (!outcome) {
            state.warning = outcome.error();
            if (auto saved = save_history_state(project, state); !saved)
                return failure(saved.error());
            return failure(outcome.error());
        }
        std::string id = operation.id;
        state.pending.erase(state.pending.begin());
        state.completed.push_back(std::move(id));
        if (state.completed.size() > k_completed_limit)
            state.completed.erase(state.completed.begin(),
                                  state.completed.end() - k_completed_limit);
        if (!state.pending.empty()) {
            // The next operation builds on the head of the repository the step began with, never
            // on one that a swap of `.git` put at its path since. The step has published an
            // operation already, and says so.
            auto* repo = TRY(step.repository());
            TRY(check_repository_place_after_writes(step.place(), repo));
            auto head = head_commit(repo);
            state.pending.front().head =
                head ? std::optional<std::string>(oid_hex(*git_commit_id(head.get())))
                     : std::nullopt;
        }
        state.warning = left.empty() ? std::nullopt : std::optional<std::string>(left);
        TRY(save_history_state(project, state));
        if (*outcome)
            last = std::move(*outcome);
    }
    return last;
}

} // namespace

Result<std::optional<SnapshotInfo>>
record_history_changes(const HistoryGuard& held, const std::filesystem::path& project,
                       HistoryState& state, ObservedFiles* observed, HistoryStop stop) {
    HistoryStep step;
    TRY(step.begin(project));
    return record_pending(held, step, state, observed, stop, nullptr);
}

Result<std::optional<SnapshotInfo>>
record_history_operation(const HistoryGuard& held, const std::filesystem::path& project,
                         std::string operation_id, std::string message, FilePatch patch,
                         ObservedFiles* observed, HistoryStop stop, StreamedBlobs blobs) {
    // Every part of the recording compares against the place noted here (or by the step that
    // called it), never against one noted afresh after a swap.
    HistoryStep step;
    TRY(step.begin(project));
    return record_history_operation(held, step, std::move(operation_id), std::move(message),
                                    std::move(patch), observed, stop, std::move(blobs));
}

Result<std::optional<SnapshotInfo>>
record_history_operation(const HistoryGuard& held, HistoryStep& step, std::string operation_id,
                         std::string message, FilePatch patch, ObservedFiles* observed,
                         HistoryStop stop, StreamedBlobs blobs) {
    const auto& project = step.project();
    auto state = TRY(load_history_state(project));
    if (std::find(state.completed.begin(), state.completed.end(), operation_id) !=
        state.completed.end())
        return std::optional<SnapshotInfo>{};
    bool already_pending = std::any_of(state.pending.begin(), state.pending.end(),
                                       [&](const Operation& op) { return op.id == operation_id; });
    if (!already_pending) {
        // Captured against the repository the step began with, or not at all.
        auto* repo = TRY(step.repository());
        TRY(check_repository_place(step.place(), repo));
        // A change captured on a detached HEAD could never be committed once a branch is
        // checked out again; it is refused before it is captured.
        std::string branch = TRY(check_history_branch(repo));
        auto head = head_commit(repo);
        Operation operation;
        operation.id = operation_id;
        operation.branch = std::move(branch);
        if (head)
            operation.head = oid_hex(*git_commit_id(head.get()));
        operation.message = std::move(message);
        operation.patch = std::move(patch);
        operation.blobs = std::move(blobs);
        state.pending.push_back(std::move(operation));
        TRY(save_history_state(project, state));
        reach_recording_step(RecordingStep::Captured);
        return record_pending(held, step, state, observed, stop, &operation_id);
    }
    return record_pending(held, step, state, observed, stop, nullptr);
}

} // namespace quillora
