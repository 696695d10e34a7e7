#include "core/proposals/application_recovery.hpp"

#include "core/backend/shutdown_check.hpp"
#include "core/backend/state_store.hpp"
#include "core/history/history_state.hpp"
#include "core/history/recording.hpp"
#include "core/history/repository_place.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/application_rollback.hpp"
#include "core/proposals/file_changes.hpp"
#include "core/proposals/held_project_checks.hpp"
#include "core/proposals/journal.hpp"
#include "core/proposals/kept_contents.hpp"
#include "core/proposals/project_path_walk.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/proposals/undo_details.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/json/json_store.hpp"
#include "platform/json/stored_record.hpp"
#include "platform/runtime/diagnostics.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <variant>

namespace quillora {

namespace fs = std::filesystem;

namespace {

bool same_entry(const FileMap& files, const FileMap& other, const std::string& path) {
    return !path_changed(files, other, path);
}

// Lets the history finish the recordings it holds as pending, so that a branch moved by an
// interrupted recording is seen with its bookkeeping done. Only in the folder the replay holds
// (`project`): a step that finds another folder at the project's path records nothing.
void finish_pending_recordings(const Backend& backend, ProjectHandle& project,
                               const fs::path& root) {
    auto shutdown = backend.subscribe_shutdown();
    // One opening of the project for the state and the recordings (record_history_changes joins
    // this step).
    HistoryStepBeginning step;
    if (!step.begin(root) || !check_same_folder(root, project, step.opening()))
        return;
    auto guard = lock_history(root, &shutdown);
    if (!guard)
        return;
    auto state = load_history_state(project, root);
    if (!state || state->pending.empty())
        return;
    (void)record_history_changes(*guard, root, *state);
}

// Whether the history's own steps alone moved the repository from the journal's target `target`
// to `current`: the application's own commit (its id among the state's `completed`), or commits
// of operations the history completed since the journal took its target (an operation left
// pending before the application, recorded by finish_pending_recordings or by another step).
// Whatever else moved HEAD is the user's, who is asked to return first.
Result<bool> moved_by_own_steps(ProjectHandle& project, const fs::path& root,
                                const std::string& application_id, const std::string& target,
                                const std::string& current) {
    if (TRY(history_operation_completed(project, root, application_id)))
        return true;
    auto state = TRY(load_history_state(project, root));
    return moved_only_by_own_steps(project, root, target, current, state.completed);
}

// Why an interrupted application did not finish, and what becomes of it: when the files cannot
// be brought forward (the project cannot be scanned, a path is refused now, a write fails) the
// application can never finish and is undone; another Git target or an external edit is for the
// user to take back before a retry and is recorded; a shutdown leaves it, journal and all, for
// the next start.
struct Stopped {
    enum class Then { Record, Undo, Leave };
    std::string message;
    Then then = Then::Record;
    // For an undo: the journal and the paths that may hold what the application wrote (none:
    // any path it changes).
    std::optional<Journal> journal;
    std::optional<std::set<std::string>> touched;
    // The room the journal's contents hold in the process's memory account, while it is held.
    MemoryAccount::Charge charge;
};

// What became of one interrupted application: its files written and committed (the proposal as
// its journal names it, to be saved "applied"), or what stopped it.
using Finished = std::variant<Proposal, Stopped>;

// Finishes the files and the history commit of one interrupted application; what stopped it
// otherwise. Between files and before the history commit it asks whether the shutdown has begun,
// and then stops, leaving the rest to the journal. Writes nothing of the data folder's stores
// (the caller need not hold the projects lock). The project is opened into `project`, which the
// caller keeps for the undo and the failure's warning.
Finished finish_application(const Backend& backend, const Proposal& record,
                            const fs::path& journal_path, RoomWait wait,
                            std::optional<OpenProject>& project) {
    auto stop = [](std::string message) { return Stopped{std::move(message)}; };
    auto shutdown = backend.shutdown_check();
    auto leave = [] { return Stopped{k_shutting_down, Stopped::Then::Leave}; };
    if (shutdown.raised())
        return leave();
    // Counted in the process's memory account: a journal read waits for room, and one that could
    // never fit is refused by its size and left (journal and all) as a failure to report, never
    // undone for it.
    auto counted = read_journal_file(journal_path, shutdown, wait);
    if (!counted && shutdown.raised())
        return leave();
    if (!counted)
        return stop(counted.error());
    auto charge = std::move(counted->charge);
    auto journal = std::optional<Journal>(std::move(counted->journal));
    // The project is opened once, here: every read of its folders, every write and their undo
    // go through this opening, never through a link or its path again.
    auto opened = open_project(backend, record.project_id);
    if (!opened)
        return stop(opened.error());
    project.emplace(std::move(*opened));
    const auto root = project->project.root;
    if (journal->target) {
        finish_pending_recordings(backend, project->handle, root);
        auto current = read_git_target(project->handle, root);
        if (!current)
            return stop(current.error());
        if (*current != *journal->target) {
            auto moved =
                moved_by_own_steps(project->handle, root, record.id, *journal->target, *current);
            if (!moved)
                return stop(moved.error());
            if (!*moved)
                return stop("Interrupted application: return to its original Git branch and "
                            "revision before retrying");
        }
    }
    TreeWriter* writer = &project->handle;
    // What a write killed during the application left beside the paths it changes goes first.
    std::vector<std::string> changed;
    for (const auto& path : union_paths(journal->before, journal->after))
        if (path_changed(journal->before, journal->after, path))
            changed.push_back(path);
    remove_temporaries_beside(*writer, changed);
    if (shutdown.raised())
        return leave();
    auto undo = [&](std::string message, std::optional<std::set<std::string>> touched) {
        return Stopped{std::move(message), Stopped::Then::Undo, std::move(*journal),
                       std::move(touched), std::move(charge)};
    };
    // The project's large files are hashed, never held, and compared with the journal's large
    // contents by their ids: every version of such a path is then kept on disk.
    auto project_folder = writer_root_folder(*writer);
    ContentFiles kept_ours;
    MemoryAccount::Charge scan_room;
    auto current = project_folder ? scan_project_keeping_large(*project_folder, root, *writer,
                                                               kept_ours, scan_room, shutdown)
                                  : Result<ScanMap>(failure(project_folder.error()));
    if (!current && shutdown.raised())
        return leave();
    if (!current)
        return undo(current.error(), std::nullopt);
    if (auto kept = keep_large_paths_together(journal->before, journal->after, *current,
                                              journal->kept_before, journal->kept_after, kept_ours,
                                              journal_contents_folder(journal_path));
        !kept)
        return stop(kept.error());
    for (const auto* side : {&journal->before, &journal->after}) {
        for (const auto& [path, bytes] : *side) {
            if (!path_changed(journal->before, journal->after, path))
                continue;
            if (same_entry(*current, journal->before, path) ||
                same_entry(*current, journal->after, path))
                continue;
            return stop("Interrupted application has an external edit: " + path);
        }
    }
    FileMap target = *current;
    std::set<std::string> touched;
    for (const auto& path : changed) {
        // What the interrupted run wrote is to be undone too, should this one fail.
        if (same_entry(*current, journal->after, path))
            touched.insert(path);
        auto after = journal->after.find(path);
        if (after != journal->after.end())
            target[path] = after->second;
        else
            target.erase(path);
    }
    if (shutdown.raised())
        return leave();
    // An undo after a failed write also removes the folders this write has made.
    note_folders_to_create(*writer, *journal);
    FileChangeOptions options;
    options.after_write = [](std::size_t written) {
        if (written == 1)
            reached_apply_step(ApplyStep::ReplayFirstFileWritten);
    };
    options.executable_paths = head_executable_paths(*writer, root);
    options.stop = shutdown;
    options.reached = &touched;
    options.kept = &journal->kept_after;
    auto written = apply_file_changes(*writer, *current, target, options);
    // Stopped by the shutdown between two files: the journal keeps the rest for the next start,
    // which finds the files written so far in their `after` state.
    if (shutdown.raised())
        return leave();
    if (!written)
        return undo(written.error(), std::move(touched));
    reached_apply_step(ApplyStep::ReplayFilesWritten);
    Proposal committed = journal->proposal;
    if (auto applied = commit_recovered_application(backend, *project, std::move(*journal));
        !applied) {
        if (shutdown.raised())
            return leave();
        return stop(applied.error());
    }
    return committed;
}

// Records why the application did not finish in the proposal's record (a step on the stores).
void save_failure(const Backend& backend, Proposal record, const std::string& message) {
    record.error = message;
    (void)save_proposal_state(backend, record);
}

// ... and as the project's history warning (a step in the project's folder), written through
// `project`, the folder the replay opened (and wrote into): a folder put at the project's path
// since is never written. Opened here only when the replay stopped before it opened the project.
void warn_of_failure(const Backend& backend, const std::string& project_id,
                     std::optional<OpenProject>& project, const std::string& message) {
    auto shutdown = backend.subscribe_shutdown();
    if (!project) {
        auto opened = open_project(backend, project_id);
        if (!opened)
            return;
        project.emplace(std::move(*opened));
    }
    set_history_warning(project->handle, project->project.root, message, &shutdown);
}

// The folder of the data folder's proposals, when there is one, and the names in it.
std::optional<std::pair<fs::path, std::vector<std::string>>>
list_proposals(const Backend& backend) {
    auto data = data_folder(backend);
    if (!data)
        return std::nullopt;
    auto root = *data / "proposals";
    if (!is_directory_following_links(root))
        return std::nullopt;
    auto reader = FolderReader::open(root);
    if (!reader)
        return std::nullopt;
    std::vector<std::string> names;
    for (;;) {
        auto entry = reader->next();
        if (!entry || !*entry)
            break;
        names.push_back(lossy_utf8((*entry)->d_name));
    }
    return std::pair{std::move(root), std::move(names)};
}

} // namespace

std::vector<std::string> projects_with_unfinished_proposals(const Backend& backend) {
    std::set<std::string> projects;
    auto listed = list_proposals(backend);
    if (!listed)
        return {};
    auto shutdown = backend.shutdown_check();
    for (const auto& id : listed->second) {
        if (shutdown.raised())
            break;
        auto record = load_proposal_state(backend, id);
        if (!record) {
            if (exists_following_links(listed->first / id / "state.json"))
                write_diagnostic("[start-up] proposal " + id + " skipped: " + record.error());
            continue;
        }
        auto journal = listed->first / id / "application.json";
        // Contents left without their journal are removed by the recovery, too.
        if (exists_following_links(journal) ||
            exists_following_links(journal_contents_folder(journal)) ||
            record->state == "applying" || record->state == "running" ||
            record->state == "repairing")
            projects.insert(record->project_id);
    }
    return {projects.begin(), projects.end()};
}

namespace {

// The projects lock of the recovery: the caller's guard, held for the whole run, or (without one)
// a guard taken for each step on the data folder's stores and let go before the steps in the
// project's folder.
class RecoveryLock {
  public:
    RecoveryLock(const Backend& backend, const ProjectsGuard* held)
        : m_backend(backend), m_held(held) {}

    // The guard for the next step on the stores; the lock's failure when it cannot be taken.
    Result<const ProjectsGuard*> take() {
        if (m_held)
            return m_held;
        if (!m_own)
            m_own.emplace(TRY(lock_projects(m_backend)));
        return &*m_own;
    }
    // Lets go of a guard taken for a step (the caller's stays held).
    void let_go() { m_own.reset(); }

  private:
    const Backend& m_backend;
    const ProjectsGuard* m_held;
    std::optional<ProjectsGuard> m_own;
};

// Ends the turn of proposal `id`, claimed by the caller, as interrupted: the projects lock is
// taken to read the record and to save the ending, and let go while the workspace is scanned.
void end_interrupted_turn(const Backend& backend, RecoveryLock& lock, const std::string& id) {
    auto reading = lock.take();
    if (!reading)
        return;
    auto ending = read_turn_ending(backend, **reading, id);
    lock.let_go();
    if (!ending || !*ending)
        return;
    auto files = scan_turn_workspace(**ending);
    reached_apply_step(ApplyStep::ReplayTurnWorkspaceScanned);
    auto saving = lock.take();
    if (!saving)
        return;
    (void)save_turn_ending(backend, **saving, std::move(**ending), std::move(files),
                           ThreadEnd::Interrupted);
}

Status recover_applications(const Backend& backend, const ProjectsGuard* held,
                            std::optional<std::string_view> only_project) {
    // Without a proposals folder nothing can be unfinished; the start-up creates nothing. Another
    // instance sharing the data folder that is applying a proposal holds its lock: the journal
    // is looked at only once that application has ended.
    auto listed = list_proposals(backend);
    if (!listed)
        return {};
    const auto& [root, names] = *listed;
    auto shutdown = backend.shutdown_check();
    RecoveryLock lock(backend, held);
    for (const auto& id : names) {
        lock.let_go();
        // Nothing changes after the shutdown: what is left is the next start's.
        TRY(shutdown.status());
        auto guard = TRY(lock.take());
        auto record = load_proposal_state(backend, id);
        if (!record || (only_project && record->project_id != *only_project))
            continue;
        // What a killed write of the journal or the record left is never read again.
        remove_atomic_temporaries_in(root / id);
        auto journal_path = root / id / "application.json";
        if (!exists_following_links(journal_path)) {
            remove_journal_contents_left(journal_path);
            if (record->state == "applying") {
                // Undone, but stopped before the record was saved again.
                auto ready = *record;
                ready.state = "ready";
                (void)save_proposal_state(backend, ready);
            } else if (record->state == "running" || record->state == "repairing") {
                // The process running a turn holds its proposal's folder (ProposalOwners): a
                // turn that a live instance runs, this one's included, is left alone; one whose
                // process is gone ends as interrupted, at the start as on a retry, while other
                // instances go on. The claim is held while the turn is ended, so that no other
                // instance ends it too.
                auto claimed = FileLock::try_acquire(root / id);
                if (claimed && !*claimed)
                    continue;
                if (held)
                    (void)finish_proposal_turn(backend, *guard, id, ThreadEnd::Interrupted);
                else
                    end_interrupted_turn(backend, lock, id);
            }
            continue;
        }
        if (is_closed_proposal_state(record->state)) {
            // Saved in a final state, the application had ended: only the clean-up after it was
            // cut short. A final state is never undone or rewritten.
            if (record->state == "applied")
                (void)close_applied_proposal(backend, *record);
            else
                (void)remove_journal_file(journal_path);
            continue;
        }
        // The application's proposal is claimed, under the projects lock, before it is finished:
        // another instance's recovery leaves it alone, and its discard refuses it, until the
        // end. Without the caller's guard the projects lock is let go meanwhile: the steps in the
        // project's folder (which may stop answering) hold up only that project's commands, at
        // its start-up gate.
        auto claimed = FileLock::try_acquire(root / id);
        if (claimed && !*claimed)
            continue;
        lock.let_go();
        std::optional<OpenProject> project;
        // Under the caller's projects lock a wait for room could wait for itself: the journal is
        // counted at once there.
        auto finished = finish_application(backend, *record, journal_path,
                                           held ? RoomWait::AtOnce : RoomWait::Wait, project);
        if (const auto* committed = std::get_if<Proposal>(&finished)) {
            if (auto marking = lock.take(); !marking)
                return failure(marking.error());
            auto marked = mark_proposal_applied(backend, *committed);
            if (marked || shutdown.raised())
                continue;
            // Saved "applied" before its clean-up failed: the application has ended, and a final
            // state is never rewritten; the next start finishes the clean-up.
            if (auto now = load_proposal_state(backend, id);
                now && is_closed_proposal_state(now->state))
                continue;
            finished.emplace<Stopped>(Stopped{marked.error()});
        }
        auto& stopped = std::get<Stopped>(finished);
        if (stopped.then == Stopped::Then::Leave)
            return failure(stopped.message);
        auto message = stopped.message;
        if (stopped.then == Stopped::Then::Undo) {
            // An application that can never finish is undone rather than left to hold the
            // project.
            lock.let_go();
            auto kept =
                roll_back_application(project->handle, project->project.root, *stopped.journal,
                                      stopped.touched ? &*stopped.touched : nullptr);
            if (kept.empty()) {
                auto closing = lock.take();
                if (closing && close_rolled_back_application(backend, *stopped.journal, message))
                    continue;
            }
            message = with_paths_not_undone(message, kept);
        }
        if (auto recording = lock.take())
            save_failure(backend, *record, message);
        lock.let_go();
        warn_of_failure(backend, record->project_id, project, message);
    }
    return {};
}

} // namespace

Status recover_interrupted_application(const Backend& backend, const ProjectsGuard& held,
                                       std::optional<std::string_view> only_project) {
    return recover_applications(backend, &held, only_project);
}

Status recover_project_applications(const Backend& backend, std::string_view project_id) {
    return recover_applications(backend, nullptr, project_id);
}

} // namespace quillora
