#pragma once

#include "core/backend/backend.hpp"
#include "core/backend/state_store.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// Finishes every proposal application that was interrupted (its "application.json" still
// present) when the document repository and the project's files allow it. `held` is the caller's
// guard of the projects lock, under which it runs whole. One whose files cannot
// be brought forward (the scan or a write fails, a path is refused) is undone from its journal
// and the proposal returns to its earlier state with the message as its error; otherwise (another
// Git target, an external edit, an unreadable journal, or what could not be undone) records why
// in the proposal's `error` and as the project's history warning. An "applying" proposal without
// a journal (undone, stopped before its record was saved) becomes "ready". Removes the
// temporaries of killed writes in each proposal folder. It also ends as interrupted the turns
// left running by a process that is gone (a crash, or another instance that died); a turn that a
// live instance runs (its proposal's folder held, see ProposalOwners) is left alone. Called at
// the start and by "proposal_recover". Absorbs every failure but the shutdown: heard between
// proposals, between two files and while the history commit is built, it stops the recovery
// with "Backend is shutting down", the journal left for the next start (the start-up has no one
// to tell). With `only_project`, only the proposals of that project are looked at (the start-up's
// step for one project). An application it finishes is claimed first (its proposal's folder
// held, see FileLock) and one claimed elsewhere is skipped.
Status recover_interrupted_application(const Backend& backend, const ProjectsGuard& held,
                                       std::optional<std::string_view> only_project = {});

// The start-up's step for the project `project_id`: recover_interrupted_application for its
// proposals, the projects lock taken only around each step on the data folder's stores. The
// steps in the project's folder (its scan, its files, its history commit) and the scan of an
// interrupted turn's workspace, which wait while that folder does not answer, hold no lock that
// another project's command takes. What keeps others
// off the application meanwhile: the project's start-up gate holds this instance's commands of
// the project, and the claim on the proposal's folder (taken under the projects lock) makes every
// other recovery skip the proposal and its discard refuse it; a turn being ended stays "running"
// (so its proposal keeps the project locked, and busy) until its ending is saved.
Status recover_project_applications(const Backend& backend, std::string_view project_id);

// The projects that have a proposal the recovery above would act on (an application's journal
// or its contents folder, or a proposal saved "applying", "running" or "repairing"), read from
// the data folder alone.
[[nodiscard]] std::vector<std::string> projects_with_unfinished_proposals(const Backend& backend);

} // namespace quillora
