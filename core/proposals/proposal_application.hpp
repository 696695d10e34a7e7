#pragma once

#include "core/backend/backend.hpp"
#include "core/history/history_state.hpp"
#include "core/history/repo_access.hpp"
#include "core/projects/registry.hpp"
#include "core/proposals/held_project_checks.hpp"
#include "core/proposals/journal.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillora {

// Whether the project's history state, read through `project` (the project folder `root` as
// the caller opened it), lists the operation among its completed ones.
[[nodiscard]] Result<bool> history_operation_completed(ProjectHandle& project,
                                                       const std::filesystem::path& root,
                                                       const std::string& operation_id);

// The paths the journal changes, each with its bytes after the application or none (deleted),
// the contents moved out of the journal: its file maps are left empty.
FilePatch take_journal_changes(Journal& journal);

// The project's history lock, held by a caller that has checked under it, for the acceptance to
// come, that the project is as the merge saw it: an interrupted restore settled, the Git target
// and every file (bytes compared) unchanged.
struct CheckedProject {
    HistoryGuard held;
};

// Which step of an application the check of the project belongs to: the re-check after the merge
// compares the files first ("Main document changed during merge; retry"), then the Git target
// ("Git target changed during merge; retry"); the acceptance's own check compares the target
// first, then the files ("Main document changed during acceptance; retry").
enum class ProjectCheck { AfterMerge, Acceptance };

// Takes the project's history lock, settles a restore stopped half-way (once the application's
// commit moves HEAD it could no longer be undone; settling changes files, which the comparison
// then refuses) and checks the Git target and the project's files against `expected_target` and
// `project_files` (a whole isolation scan) in the order `check` says. The shutdown is heard
// while the lock is awaited, before each comparison and at the end ("Backend is shutting down").
// Everything is read through `project`, the project folder `root` as the command opened it at its
// entry (held_project_checks.hpp): another folder or a link found at `root` is never read, and
// fails with "<root>: moved or replaced during the history step; nothing was written there" (a
// link: "<root>: " + ProjectHandle::k_project_folder_is_link).
// The files of `kept` are compared by their ids, their entries in `project_files` standing in for
// them (content_stand_in), each read a piece at a time.
[[nodiscard]] Result<CheckedProject>
check_project_for_acceptance(const Backend& backend, TreeWriter& project,
                             const std::filesystem::path& root, const std::string& expected_target,
                             const FileMap& project_files, ProjectCheck check,
                             const ContentFiles* kept = nullptr);

// Under the project's history lock: checks that the Git target and the project's files are still
// those of the merge ("Git target changed during merge; retry", "Main document changed during
// acceptance; retry"), writes the journal to "application.json", saves the proposal as
// "applying", writes the merged files and commits them. A failure up to the file writes fails the
// call; a failed commit is returned as the history warning, and so are the added files that the
// repository's ignore rules keep out of the commit (ignored_paths_warning). The shutdown is heard
// between the steps, between two files and while the commit is built, and fails the call with
// "Backend is shutting down": before "applying" is saved nothing has changed; after it the
// journal and "applying" stay, without an error, for the recovery to finish at the next start.
[[nodiscard]] Result<std::optional<std::string>>
accept_proposal(const Backend& backend, const std::filesystem::path& root, ProjectHandle& project,
                const std::string& expected_target, Journal journal,
                const std::vector<std::string>& prompts);
// The same for a journal that holds only the paths it changes: the project is checked against
// `project_files`, the whole scan that the journal's `before` was taken from.
[[nodiscard]] Result<std::optional<std::string>>
accept_proposal(const Backend& backend, const std::filesystem::path& root, ProjectHandle& project,
                const std::string& expected_target, Journal journal,
                const std::vector<std::string>& prompts, const FileMap& project_files);
// The same once the caller has checked the project under the history lock it hands over: the
// journal is written at once. The lock is released when the call returns.
// `project` is the project folder `root` as the command opened it at its entry: the journal's
// undo details are read, the files written and, on a failure, rolled back through it alone. The
// history step the acceptance begins must find this very folder at `root` ("<root>: moved or
// replaced during the history step; nothing was written there" before anything is written).
[[nodiscard]] Result<std::optional<std::string>>
accept_proposal(const Backend& backend, const std::filesystem::path& root, ProjectHandle& project,
                CheckedProject checked, Journal journal, const std::vector<std::string>& prompts);

// Applies the journal for a caller that has read the proposal's current snapshot already
// (`prompts` are its history prompts), holds a journal of the changed paths only and has checked
// the project under the history lock it hands over (check_project_for_acceptance): accepts it
// (accept_proposal, the lock released once the files are committed), announces the history
// outcome, saves the proposal "applied" and its parent "superseded", and leaves the removal of
// their workspaces and of the journal to a task after the answer (close_applied_proposal_later)
// (once the shutdown has begun, what follows the saving of "applied" is left to the recovery at
// the next start). Returns the history warning, if any. A shutdown that stops the writing or the
// commit fails it with "Backend is shutting down", the journal left for the recovery. `project` is
// the proposal's project as the command opened it at its entry (accept_proposal). The caller
// holds the projects lock.
[[nodiscard]] Result<std::optional<std::string>>
apply_proposal(const Backend& backend, OpenProject& project, Journal journal,
               CheckedProject checked, const std::vector<std::string>& prompts);

// The recovery's commit of an application whose files it has written through `project` (the
// project as the recovery opened it): records them in the project's history under the project's
// history lock, stores the history warning, if any, through `project`, and announces the
// outcome; returns the warning. The history step of the commit must find at the project's path
// the very folder `project` holds: otherwise nothing is committed anywhere and it fails with
// "<root>: moved or replaced during the history step; nothing was written there" (a link there:
// "<root>: " + ProjectHandle::k_project_folder_is_link). A shutdown that cuts the commit short
// fails it with "Backend is shutting down", nothing recorded and the journal left for the next
// start. Reads the proposal's snapshot but writes nothing of the data folder: the caller needs no
// projects lock, so a project folder that stops answering holds up no other project.
// mark_proposal_applied follows it.
[[nodiscard]] Result<std::optional<std::string>>
commit_recovered_application(const Backend& backend, OpenProject& project, Journal journal);

// Saves the proposal `proposal` "applied" and its parent "superseded", and leaves the removal of
// their workspaces and of the journal to close_applied_proposal_later (to the next start once the
// shutdown has begun). The caller holds the projects lock.
[[nodiscard]] Status mark_proposal_applied(const Backend& backend, const Proposal& proposal);

// The end of an application whose proposal is saved "applied": its parent, if any, becomes
// "superseded" (unless it is in a final state already), the workspaces of both go, and the
// journal is deleted. The removal hears the shutdown (a large workspace stops part-way, the
// journal kept: "Backend is shutting down"), and the next start finishes it. The caller holds
// the projects lock.
[[nodiscard]] Status close_applied_proposal(const Backend& backend, const Proposal& applied);

// The same with the removals after the answer: the parent's record is settled at once (its
// failure is returned), and a background task of the backend (one operation, which the shutdown
// waits for) removes the workspaces and then the journal, without a lock (nothing else uses the
// workspace of a closed proposal). Where no task can start (the start-up's recovery) they run at
// once; once the shutdown has begun, or when no thread starts, they are left to the next start.
// The caller holds the projects lock.
[[nodiscard]] Status close_applied_proposal_later(const Backend& backend, const Proposal& applied);

// Points of an application at which tests stop the process or act; the replay of an interrupted
// application (at start-up or on request) reaches ReplayFirstFileWritten after the first file it
// writes.
enum class ApplyStep {
    Merged, // "proposal_apply" has merged, before it takes the projects lock to check the project
    JournalWritten,
    ApplyingSaved,
    FirstFileWritten,
    HalfFilesWritten,
    AppliedSaved,
    CleanUpStarted, // the clean-up after the answer begins, on a task of its own
    BeforeJournalDeleted,
    ReplayFirstFileWritten,
    ReplayFilesWritten,         // the start-up's replay has written every file, before its commit
    ReplayTurnWorkspaceScanned, // the start-up's end of an interrupted turn has read its workspace
    RollBackStarted             // an application that cannot finish begins to undo what it wrote
};
// Installs a hook called at each step (tests only; null removes it).
void set_apply_step_hook(std::function<void(ApplyStep)> hook);
// Calls the installed hook, if any, with `step`.
void reached_apply_step(ApplyStep step);

} // namespace quillora
