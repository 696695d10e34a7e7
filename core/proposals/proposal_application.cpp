#include "core/proposals/proposal_application.hpp"

#include "core/backend/lifecycle.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_files.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/restore.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/storage/git_support.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/application_rollback.hpp"
#include "core/proposals/file_changes.hpp"
#include "core/proposals/held_project_checks.hpp"
#include "core/proposals/kept_contents.hpp"
#include "core/proposals/project_path_walk.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/undo_details.hpp"
#include "core/review/review_coding.hpp"
#include "core/review/review_store.hpp"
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

// What a history step leaves to say after an application: its failure, or else the added files
// the ignore rules kept out of the history; none when everything was recorded.
std::optional<std::string> history_warning_of(const SnapshotResult& recorded,
                                              const std::vector<std::string>& ignored) {
    if (!recorded)
        return recorded.error();
    if (!ignored.empty())
        return ignored_paths_warning(ignored);
    return std::nullopt;
}

// Whether `outcome` is the failure of a step that the shutdown cut short.
template <class T> bool stopped_by(const ShutdownCheck& stop, const Result<T>& outcome) {
    return !outcome && outcome.error() == k_shutting_down && stop.raised();
}

} // namespace

void set_apply_step_hook(std::function<void(ApplyStep)> hook) {
    apply_hook() = std::move(hook);
}

void reached_apply_step(ApplyStep step) {
    if (apply_hook())
        apply_hook()(step);
}

Result<bool> history_operation_completed(ProjectHandle& project, const fs::path& root,
                                         const std::string& operation_id) {
    auto state = TRY(load_history_state(project, root));
    return std::find(state.completed.begin(), state.completed.end(), operation_id) !=
           state.completed.end();
}

FilePatch take_journal_changes(Journal& journal) {
    FilePatch changes;
    for (const auto& path : union_paths(journal.before, journal.after)) {
        if (!path_changed(journal.before, journal.after, path))
            continue;
        auto after = journal.after.find(path);
        changes[path] = after == journal.after.end()
                            ? std::nullopt
                            : std::optional<Bytes>(std::move(after->second));
    }
    journal.before.clear();
    journal.after.clear();
    return changes;
}

namespace {

// How many paths the journal changes.
std::size_t changed_path_count(const Journal& journal) {
    std::size_t count = 0;
    for (const auto& path : union_paths(journal.before, journal.after))
        count += path_changed(journal.before, journal.after, path) ? 1 : 0;
    return count;
}

} // namespace

Result<std::optional<std::string>> accept_proposal(const Backend& backend, const fs::path& root,
                                                   ProjectHandle& project,
                                                   const std::string& expected_target,
                                                   Journal journal,
                                                   const std::vector<std::string>& prompts) {
    FileMap project_files = journal.before;
    return accept_proposal(backend, root, project, expected_target, std::move(journal), prompts,
                           project_files);
}

namespace {

// Whether the held project's files are still `project_files` (bytes compared; those of `kept`
// by their ids, their entries standing in for them).
Result<bool> held_files_equal(TreeWriter& project, const fs::path& root,
                              const FileMap& project_files, const ContentFiles* kept) {
    auto folder = TRY(held_project_root(project, root));
    if (!kept || kept->empty())
        return project_files_with_hidden_equal(folder, root, project_files);
    auto ids = kept_content_ids(*kept);
    return project_files_with_hidden_equal(folder, root, project_files, &ids);
}

} // namespace

Result<CheckedProject> check_project_for_acceptance(const Backend& backend, TreeWriter& project,
                                                    const fs::path& root,
                                                    const std::string& expected_target,
                                                    const FileMap& project_files,
                                                    ProjectCheck check, const ContentFiles* kept) {
    auto shutdown = backend.subscribe_shutdown();
    auto stop = backend.shutdown_check();
    auto guard = TRY(lock_history(root, &shutdown));
    // A restore stopped half-way is settled first: once this commit moves HEAD it could no
    // longer be undone. Settling changes files, which the comparison below then refuses.
    TRY(settle_restore_in_held_project(guard, project, root));
    if (check == ProjectCheck::AfterMerge) {
        TRY(stop.status());
        if (!TRY(held_files_equal(project, root, project_files, kept)))
            return failure("Main document changed during merge; retry");
    }
    if (TRY(read_git_target(project, root)) != expected_target)
        return failure("Git target changed during merge; retry");
    if (check == ProjectCheck::Acceptance) {
        TRY(stop.status());
        if (!TRY(held_files_equal(project, root, project_files, kept)))
            return failure("Main document changed during acceptance; retry");
    }
    // Up to the saving of "applying", a shutdown leaves the project and the proposal unchanged.
    TRY(stop.status());
    return CheckedProject{std::move(guard)};
}

Result<std::optional<std::string>>
accept_proposal(const Backend& backend, const fs::path& root, ProjectHandle& project,
                const std::string& expected_target, Journal journal,
                const std::vector<std::string>& prompts, const FileMap& project_files) {
    auto checked = TRY(check_project_for_acceptance(backend, project, root, expected_target,
                                                    project_files, ProjectCheck::Acceptance));
    return accept_proposal(backend, root, project, std::move(checked), std::move(journal), prompts);
}

Result<std::optional<std::string>> accept_proposal(const Backend& backend, const fs::path& root,
                                                   ProjectHandle& project, CheckedProject checked,
                                                   Journal journal,
                                                   const std::vector<std::string>& prompts) {
    auto shutdown = backend.subscribe_shutdown();
    auto stop = backend.shutdown_check();
    const HistoryGuard& guard = checked.held;
    // The history step of the application begins here: its recording compares the project and
    // its repository with what they are now, not with what a swap puts at their paths later.
    HistoryStepBeginning step;
    TRY(step.begin(root));
    auto folder = TRY(proposal_dir(backend, journal.proposal.id));
    // Every write and its undo go through the project folder the command opened at its entry,
    // never through a link, and the project is not opened again; the step's own opening of the
    // project must be that very folder, or its commit would record another one.
    TRY(check_same_folder(root, project, step.opening()));
    // The journal also keeps what only the project as it is now can tell, for an undo.
    note_undo_details(project, journal);
    // The project's large files that the application changes are copied out first, a piece at a
    // time: the journal names them among its contents, and an undo writes them back from there.
    if (auto copied =
            copy_kept_project_contents(folder / "application.json", journal, project, root, stop);
        !copied) {
        remove_journal_contents_left(folder / "application.json");
        return failure(copied.error());
    }
    TRY(write_journal_file(folder / "application.json", journal));
    // The large files are written from the journal's own copies, as a recovery writes them.
    for (auto& [path, content] : journal.kept_after)
        content.file = journal_contents_folder(folder / "application.json") / content.id;
    reached_apply_step(ApplyStep::JournalWritten);
    auto applying = journal.proposal;
    applying.state = "applying";
    auto saved = stop.status();
    if (saved)
        saved = save_proposal_state(backend, applying);
    if (!saved) {
        // Nothing is written yet: without its journal no recovery finishes what failed here.
        (void)remove_journal_file(folder / "application.json");
        return failure(saved.error());
    }
    reached_apply_step(ApplyStep::ApplyingSaved);
    std::size_t total = changed_path_count(journal);
    std::set<std::string> touched;
    FileChangeOptions options;
    options.after_write = [total](std::size_t written) {
        if (written == 1)
            reached_apply_step(ApplyStep::FirstFileWritten);
        if (written == total / 2 && written > 0)
            reached_apply_step(ApplyStep::HalfFilesWritten);
    };
    options.executable_paths = head_executable_paths(project, root);
    options.stop = stop;
    options.reached = &touched;
    options.kept = &journal.kept_after;
    auto written = apply_file_changes(project, journal.before, journal.after, options);
    // Stopped by the shutdown between two files, or before the commit: the journal keeps the
    // rest, and the next start (or "proposal_recover") writes it and commits once, as it does
    // for an application that a crash cut short.
    if (stopped_by(stop, written))
        return failure(k_shutting_down);
    if (!written) {
        auto failed = naming_link_at_root(root, written.error());
        // An application that cannot finish is undone, so it never holds the project. The
        // files it did not come to are as the check above found them.
        reached_apply_step(ApplyStep::RollBackStarted);
        auto kept = roll_back_application(project, root, journal, &touched);
        if (kept.empty() && close_rolled_back_application(backend, journal, failed))
            return failure(failed);
        // What could not be put back is named in the answer too, not only in the record.
        auto message = with_paths_not_undone(failed, kept);
        applying.error = message;
        (void)save_proposal_state(backend, applying);
        set_history_warning(guard, root, message);
        return failure(message);
    }
    TRY(stop.status());
    // The files are written: from here the journal's file, not its copy in memory, is what a
    // recovery reads, and the contents move on into the history's record.
    std::vector<std::string> ignored;
    const auto& proposal = journal.proposal;
    auto kept = std::move(journal.kept_after);
    auto committed =
        commit_accepted_changes(guard, root, proposal.id, take_journal_changes(journal), prompts,
                                proposal.commit_subject, &ignored, &shutdown, &kept);
    if (stopped_by(stop, committed))
        return failure(k_shutting_down);
    return history_warning_of(committed, ignored);
}

namespace {

// Stores the history warning of an application, if any, and announces the history outcome.
// The warning is written through `project`, the project folder as the command opened it: never
// into another folder that stands at `root` by then.
void announce_history_outcome(const Backend& backend, ProjectHandle& project, const fs::path& root,
                              const std::string& project_id,
                              const std::optional<std::string>& warning,
                              const WatchReceiver<bool>& shutdown) {
    if (warning)
        set_history_warning(project, root, *warning, &shutdown);
    if (backend->events)
        backend->events->emit(events::History{project_id, warning});
}

} // namespace

Result<std::optional<std::string>> apply_proposal(const Backend& backend, OpenProject& project,
                                                  Journal journal, CheckedProject checked,
                                                  const std::vector<std::string>& prompts) {
    const Proposal proposal = journal.proposal;
    const auto& root = project.project.root;
    auto shutdown = backend.subscribe_shutdown();
    auto warning = TRY(accept_proposal(backend, root, project.handle, std::move(checked),
                                       std::move(journal), prompts));
    announce_history_outcome(backend, project.handle, root, proposal.project_id, warning, shutdown);
    TRY(mark_proposal_applied(backend, proposal));
    return warning;
}

Result<std::optional<std::string>>
commit_recovered_application(const Backend& backend, OpenProject& project, Journal journal) {
    const Proposal proposal = journal.proposal;
    const auto& root = project.project.root;
    // Only its prompts are read: none of its blobs.
    auto snapshot =
        TRY(load_stored_review_naming_blobs(TRY(proposal_snapshot_path(backend, proposal))));
    auto shutdown = backend.subscribe_shutdown();
    auto stop = backend.shutdown_check();
    std::vector<std::string> ignored;
    SnapshotResult recorded;
    {
        auto guard = lock_history(root, &shutdown);
        if (!guard) {
            recorded = failure(guard.error());
        } else {
            // The commit is one history step, noted as it begins, and its folder must be the one
            // the replay wrote into: another folder put at the project's path since takes no
            // commit, and the application is not over.
            HistoryStepBeginning step;
            TRY(step.begin(root));
            TRY(check_same_folder(root, project.handle, step.opening()));
            auto kept = std::move(journal.kept_after);
            recorded = commit_accepted_changes(
                *guard, root, proposal.id, take_journal_changes(journal), snapshot.history_prompts,
                proposal.commit_subject, &ignored, &shutdown, &kept);
        }
    }
    // A commit the shutdown cut short recorded nothing: the journal stays for the next start.
    if (stopped_by(stop, recorded))
        return failure(k_shutting_down);
    auto warning = history_warning_of(recorded, ignored);
    announce_history_outcome(backend, project.handle, root, proposal.project_id, warning, shutdown);
    return warning;
}

} // namespace quillora
