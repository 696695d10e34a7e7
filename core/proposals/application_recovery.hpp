#pragma once

#include "core/backend/backend.hpp"
#include "core/backend/state_store.hpp"

namespace quillora {

enum class ApplicationRecovery { AtStartUp, OnRequest };
// Whether every interrupted application was dealt with, or the shutdown left some for the next
// start.
enum class RecoveryEnd { Finished, LeftByShutdown };

// Finishes every proposal application that was interrupted (its "application.json" still
// present) when the document repository and the project's files allow it. `held` is the caller's
// guard of the projects lock, under which it runs whole. One whose files cannot
// be brought forward (the scan or a write fails, a path is refused) is undone from its journal
// and the proposal returns to its earlier state with the message as its error; otherwise (another
// Git target, an external edit, an unreadable journal, or what could not be undone) records why
// in the proposal's `error` and as the project's history warning. An "applying" proposal without
// a journal (undone, stopped before its record was saved) becomes "ready". Removes the
// temporaries of killed writes in each proposal folder. At start-up it also ends as interrupted
// the turns left running by a process that is gone; a turn that a live instance runs (its
// proposal's folder held, see ProposalOwners) is left alone. Absorbs every failure.
RecoveryEnd recover_interrupted_application(const Backend& backend, const ProjectsGuard& held,
                                            ApplicationRecovery when);

} // namespace quillora
