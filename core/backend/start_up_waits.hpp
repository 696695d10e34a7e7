#pragma once

#include "core/backend/lifecycle.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora {

// The gate (in the start-up's ProjectGates) of the project folder `folder` (its canonical path)
// while the start-up settles what sync commands ended by a kill left there.
[[nodiscard]] inline std::string sync_folder_gate(std::string_view folder) {
    return "sync-folder:" + std::string(folder);
}

// The gate of the destination `folder` (its real path: its parent's canonical path and its name)
// of a project from a template that a kill cut, while the start-up settles what that creation
// left (see template_record.hpp).
[[nodiscard]] inline std::string template_destination_gate(std::string_view folder) {
    return "template-destination:" + std::string(folder);
}

// Waits, inside an operation already open, until the start-up has settled what a creation from a
// template that a kill cut left for the destination `folder` (its real path), for a command that
// can touch that folder (a creation for it, its registration); the settling of other destinations
// holds nothing up. "Backend is shutting down" when the shutdown ends the wait. Any thread.
[[nodiscard]] Status await_template_destination(const Backend& backend, std::string_view folder);

// How many threads of this process wait now at the gate named `gate`, in await_project_start_up,
// await_template_destination or a project's operation about to begin (begin_project_operation,
// begin_sync_folder_operation) (for tests).
[[nodiscard]] std::size_t start_up_gate_waiters(std::string_view gate);

// Opens an operation of a sync command on the project folder `folder` (its canonical path), as
// begin_operation, after the start-up has settled what sync commands ended by a kill left in that
// folder; the settling of other folders holds nothing up. The shutdown ends the wait with
// "Backend is shutting down". Any thread.
[[nodiscard]] Result<OperationGuard> begin_sync_folder_operation(const Backend& backend,
                                                                 std::string_view folder);

// Waits, inside an operation already open, until the own start-up steps of the project
// `project_id` have ended, for a command that learns its project only once it runs (an answer to
// the agent names its thread, whose project the sessions give). "Backend is shutting down" when
// the shutdown ends the wait. Any thread.
[[nodiscard]] Status await_project_start_up(const Backend& backend, std::string_view project_id);

} // namespace quillora
