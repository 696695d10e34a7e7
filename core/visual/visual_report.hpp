#pragma once

// The background visual report: after a change of a project's pending review, the review's
// `after` artifact is built and its state stored, the front end is told, and artifact folders
// that nothing refers to any more are removed.

#include "core/backend/backend.hpp"
#include "core/backend/lifecycle.hpp"
#include "platform/runtime/thread_pool.hpp"

#include <string>

namespace quillora {

// Runs "visual_report" for the project when `run_report` is set (its answer and error dropped)
// and announces "project-review"; then cleans the project's artifact store. Reports nothing.
// Holds `guard` until it ends, so shutdown waits for it. Blocking; run it as a task.
void visual_report_task(const Backend& backend, const std::string& project_id, bool run_report,
                        OperationGuard guard);

// Under visual_build_lock, then the projects lock: removes every artifact folder of the project
// that neither the stored review's chain nor latest.json names and that no build has registered,
// and the "build-" work folders inside the folders that stay. Links in the store are neither
// removed nor entered. Any failure ends it silently; an unreadable review removes nothing.
void clean_visual_artifacts(const Backend& backend, const std::string& project_id);

} // namespace quillora
