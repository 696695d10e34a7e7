/*
 * Passes the review code's two requests on to the artifact store and to a background task.
 */
#include "core/visual/visual_seam.hpp"

#include "core/visual/artifact_store.hpp"
#include "core/visual/visual_report.hpp"

namespace quillora {

Result<std::string> capture_review_build(const Backend& backend, const std::string& project_id,
                                         const std::string& main, const FileMap& files) {
    return capture_build_manifest(backend, project_id, main, files);
}

std::optional<Task<void>> start_visual_report_task(OperationGuard guard, const Backend& backend,
                                                   const std::string& project_id, bool rebuild) {
    // `backend` and `project_id` are captured by copy because the task may outlive the caller's
    // references. The lambda is mutable so that the guard can be moved on into the task function.
    return spawn([guard = std::move(guard), backend, project_id, rebuild]() mutable {
        visual_report_task(backend, project_id, rebuild, std::move(guard));
    });
}

} // namespace quillora
