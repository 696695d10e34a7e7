#pragma once

#include "core/backend/backend.hpp"
#include "core/projects/project.hpp"

#include <vector>

namespace quillora {

// The start-up's sweep of what killed history steps left in the registered projects'
// repositories (their markers and the lock files and temporaries these name as theirs,
// sweep_project_dead_steps), one job each on `backend`'s start-up jobs, so that a project on a
// file system that stopped answering holds up only its own sweep. Each runs under its
// repository's history lock, so no history step of this run meets it half-way. `projects` are
// those the start-up's recovery read from the registry (the registry is read once at start);
// it is called once that recovery has listed them. A project rename a kill cut is swept where
// its record says the folder went. The shutdown ends each wait for a lock.
void sweep_dead_history_steps(const Backend& backend, const std::vector<Project>& projects);

} // namespace quillora
