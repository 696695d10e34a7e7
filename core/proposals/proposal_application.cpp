#include "core/proposals/proposal_application.hpp"

#include "core/history/git_support.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_files.hpp"
#include "core/history/restore.hpp"
#include "core/history/snapshots.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/application_rollback.hpp"
#include "core/proposals/proposal_store.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/path_operations.hpp"

#include <algorithm>

namespace quillora {

namespace fs = std::filesystem;

namespace {

std::function<void(ApplyStep)>& apply_hook() {
    static std::function<void(ApplyStep)> hook;
    return hook;
}

void reached(ApplyStep step) {
    if (apply_hook())
        apply_hook()(step);
}

} // namespace

void set_apply_step_hook(std::function<void(ApplyStep)> hook) {
    apply_hook() = std::move(hook);
}

Result<std::string> read_git_target(const fs::path& root) {
    ensure_git_initialized();
    auto repository = TRY(open_history_repo(root));
    auto branch = TRY(check_history_branch(repository.get()));
    auto head = head_commit(repository.get());
    if (!head)
        return branch + ":None";
    return branch + ":Some(" + oid_hex(*git_commit_id(head.get())) + ")";
}

Result<bool> history_operation_completed(const fs::path& root, const std::string& operation_id) {
    auto state = TRY(load_history_state(root));
    return std::find(state.completed.begin(), state.completed.end(), operation_id) !=
           state.completed.end();
}

std::set<std::string> head_executable_paths(const fs::path& root) {
    ensure_git_initialized();
    auto repository = open_history_repo(root);
    if (!repository)
        return {};
    auto tree = head_tree(repository->get());
    auto paths = collect_tree_executables(repository->get(), root, tree.get());
    return paths ? std::move(*paths) : std::set<std::string>{};
}

FilePatch journal_changes(const Journal& journal) {
    FilePatch changes;
    for (const auto& path : union_paths(journal.before, journal.after)) {
        if (!path_changed(journal.before, journal.after, path))
            continue;
        auto after = journal.after.find(path);
        changes[path] =
            after == journal.after.end() ? std::nullopt : std::optional<Bytes>(after->second);
    }
    return changes;
}

Result<std::optional<std::string>> accept_proposal(const Backend& backend, const fs::path& root,
                                                   const std::string& expected_target,
                                                   const Journal& journal,
                                                   const std::vector<std::string>& prompts) {
    return accept_proposal(backend, root, expected_target, journal, prompts, journal.before);
}

Result<std::optional<std::string>> accept_proposal(const Backend& backend, const fs::path& root,
                                                   const std::string& expected_target,
                                                   const Journal& journal,
                                                   const std::vector<std::string>& prompts,
                                                   const FileMap& project_files) {
    auto lock = history_lock(root);
    auto guard = TRY(lock->lock());
    // A restore stopped half-way is settled first: once this commit moves HEAD it could no
    // longer be undone. Settling changes files, which the check below then refuses.
    TRY(settle_interrupted_restore(guard, root));
    if (TRY(read_git_target(root)) != expected_target)
        return failure("Git target changed during merge; retry");
    if (!TRY(project_files_with_hidden_equal(root, project_files)))
        return failure("Main document changed during acceptance; retry");
    auto folder = TRY(proposal_dir(backend, journal.proposal.id));
    TRY(write_file_atomic(folder / "application.json", TRY(serialize_journal(journal))));
    reached(ApplyStep::JournalWritten);
    auto applying = journal.proposal;
    applying.state = "applying";
    if (auto saved = save_proposal_state(backend, applying); !saved) {
        // Nothing is written yet: without its journal no recovery finishes what failed here.
        (void)remove_file(folder / "application.json");
        return failure(saved.error());
    }
    reached(ApplyStep::ApplyingSaved);
    auto changes = journal_changes(journal);
    std::size_t total = changes.size();
    auto written = apply_file_changes(
        root, journal.before, journal.after,
        [total](std::size_t written) {
            if (written == 1)
                reached(ApplyStep::FirstFileWritten);
            if (written == total / 2 && written > 0)
                reached(ApplyStep::HalfFilesWritten);
        },
        head_executable_paths(root));
    if (!written) {
        // An application that cannot finish is undone, so it never holds the project.
        auto kept = roll_back_application(root, journal);
        if (kept.empty() && close_rolled_back_application(backend, journal, written.error()))
            return failure(written.error());
        // What could not be put back is named in the answer too, not only in the record.
        auto message = with_paths_not_undone(written.error(), kept);
        applying.error = message;
        (void)save_proposal_state(backend, applying);
        set_history_warning(guard, root, message);
        return failure(message);
    }
    auto committed = commit_accepted_changes(guard, root, journal.proposal.id, std::move(changes),
                                             prompts, journal.proposal.commit_subject);
    if (!committed)
        return std::optional<std::string>(committed.error());
    return std::optional<std::string>{};
}

Result<std::optional<std::string>> apply_proposal(const Backend& backend, const Journal& journal,
                                                  const std::optional<std::string>& target) {
    TRY(find_project(backend, journal.proposal.project_id));
    auto snapshot = TRY(load_proposal_snapshot(backend, journal.proposal));
    return apply_proposal(backend, journal, target, snapshot.history_prompts, journal.before);
}

Result<std::optional<std::string>> apply_proposal(const Backend& backend, const Journal& journal,
                                                  const std::optional<std::string>& target,
                                                  const std::vector<std::string>& prompts,
                                                  const FileMap& project_files) {
    const Proposal& proposal = journal.proposal;
    auto root = TRY(find_project(backend, proposal.project_id)).root;
    std::optional<std::string> warning;
    if (target) {
        warning = TRY(accept_proposal(backend, root, *target, journal, prompts, project_files));
    } else {
        auto recorded = record_accepted_in_history(root, proposal.id, journal_changes(journal),
                                                   prompts, proposal.commit_subject);
        if (!recorded)
            warning = recorded.error();
    }
    if (warning)
        set_history_warning(root, *warning);
    if (backend->events)
        backend->events->emit(events::History{proposal.project_id, warning});
    auto applied = proposal;
    applied.state = "applied";
    TRY(save_proposal_state(backend, applied));
    reached(ApplyStep::AppliedSaved);
    if (applied.parent) {
        auto parent = TRY(load_proposal_state(backend, *applied.parent));
        parent.state = "superseded";
        TRY(save_proposal_state(backend, parent));
        remove_proposal_files(backend, parent);
    }
    remove_proposal_files(backend, applied);
    reached(ApplyStep::BeforeJournalDeleted);
    TRY(remove_file(TRY(proposal_dir(backend, proposal.id)) / "application.json"));
    return warning;
}

} // namespace quillora
