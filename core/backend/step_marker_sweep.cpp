/*
 * Queues one background job per project, until a shutdown is seen; each job resolves the project's
 * folder and then sweeps it.
 */
#include "core/backend/step_marker_sweep.hpp"

#include "core/history/storage/step_sweep.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/rename_record.hpp"

namespace quillora {

void sweep_dead_history_steps(const Backend& backend, const std::vector<Project>& projects) {
    for (const auto& project : projects) {
        // The job captures copies of both, since it can still be waiting when this call has
        // returned.
        if (backend.shutdown_check().raised())
            return;
        (void)backend->start_up.jobs.start([backend, project] {
            auto root = with_recorded_rename(backend, project).root;
            auto stop = backend.subscribe_shutdown();
            sweep_project_dead_steps(root, &stop);
        });
    }
}

} // namespace quillora
