#pragma once

// What the review code needs of the visual review: capturing the project's files as the review's
// after build, and starting the background visual report.

#include "core/backend/backend.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/review/review.hpp"
#include "platform/runtime/thread_pool.hpp"

#include <optional>
#include <string>

namespace quillora {

// Captures `files` (a scan of the project) as the build of `main`; the artifact id (40 lower-case
// hex digits) or the capture's failure text. Blocking; callers hold the projects lock.
[[nodiscard]] Result<std::string> capture_review_build(const Backend& backend,
                                                       const std::string& project_id,
                                                       const std::string& main,
                                                       const FileMap& files);

// Starts visual_report_task as a task that owns `guard` until it ends.
std::optional<Task<void>> start_visual_report_task(OperationGuard guard, const Backend& backend,
                                                   const std::string& project_id, bool rebuild);

} // namespace quillora
