#include "core/proposals/proposal_application.hpp"

#include "core/backend/lifecycle.hpp"
#include "core/proposals/journal.hpp"
#include "core/proposals/proposal_store.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

// The close of an applied proposal: its records settled, then its workspaces and its journal
// removed, at once or by a task after the answer.

namespace quillora {

namespace fs = std::filesystem;

Status mark_proposal_applied(const Backend& backend, const Proposal& proposal) {
    auto applied = proposal;
    applied.state = "applied";
    TRY(save_proposal_state(backend, applied));
    reached_apply_step(ApplyStep::AppliedSaved);
    // At the shutdown the clean-up is left to the next start, which finds the journal of an
    // applied proposal and finishes it.
    if (backend.shutdown_check().raised())
        return {};
    return close_applied_proposal_later(backend, applied);
}

namespace {

// The parent of an applied proposal becomes "superseded" (unless it is in a final state
// already); the workspaces to remove, the applied one's last. Under the projects lock.
Result<std::vector<fs::path>> settle_applied_records(const Backend& backend,
                                                     const Proposal& applied) {
    std::vector<fs::path> folders;
    if (applied.parent) {
        auto parent = TRY(load_proposal_state(backend, *applied.parent));
        // A final state is never rewritten: a parent discarded meanwhile stays discarded.
        if (!is_closed_proposal_state(parent.state)) {
            parent.state = "superseded";
            TRY(save_proposal_state(backend, parent));
        }
        if (auto files = proposal_files_to_remove(backend, parent))
            folders.push_back(std::move(*files));
    }
    if (auto files = proposal_files_to_remove(backend, applied))
        folders.push_back(std::move(*files));
    return folders;
}

// Removes the workspaces, then the journal. Nothing else uses the workspace of a proposal in a
// final state, so no lock is needed: the removal runs beside other commands. `stop` is heard every
// so many entries: a workspace of a few files goes whole, a large one stops within a moment; then
// the journal stays and the next start finishes the clean-up.
Status remove_applied_files(const Backend& backend, const Proposal& applied,
                            const std::vector<fs::path>& folders, const ShutdownCheck& stop) {
    constexpr unsigned k_entries_between_checks = 256;
    for (const auto& folder : folders) {
        unsigned entries = 0;
        auto removed = remove_tree(folder, [&entries, &stop] {
            return ++entries % k_entries_between_checks == 0 && stop.raised();
        });
        if (!removed && removed.error() == k_removal_stopped)
            return failure(k_shutting_down);
    }
    reached_apply_step(ApplyStep::BeforeJournalDeleted);
    return remove_journal_file(TRY(proposal_dir(backend, applied.id)) / "application.json");
}

} // namespace

Status close_applied_proposal(const Backend& backend, const Proposal& applied) {
    auto folders = TRY(settle_applied_records(backend, applied));
    return remove_applied_files(backend, applied, folders, backend.shutdown_check());
}

Status close_applied_proposal_later(const Backend& backend, const Proposal& applied) {
    auto folders = TRY(settle_applied_records(backend, applied));
    // The start-up's recovery starts no task: it finishes the clean-up itself.
    if (!runtime_available())
        return remove_applied_files(backend, applied, folders, backend.shutdown_check());
    // Once the shutdown has begun, the next start settles what is left.
    auto operation = begin_operation(backend);
    if (!operation)
        return {};
    auto task = spawn([operation = std::move(*operation), backend, applied,
                       folders = std::move(folders)]() mutable {
        OperationGuard held = std::move(operation);
        reached_apply_step(ApplyStep::CleanUpStarted);
        (void)remove_applied_files(backend, applied, folders, backend.shutdown_check());
    });
    // A task that could not start dropped its work: the journal stays for the next start.
    if (auto tasks = backend->agent.background_tasks.lock()) {
        std::erase_if(**tasks, [](const Task<void>& other) { return other.is_finished(); });
        (*tasks)->push_back(std::move(task));
    }
    return {};
}

} // namespace quillora
