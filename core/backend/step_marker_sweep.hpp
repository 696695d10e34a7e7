#pragma once

#include "core/backend/backend.hpp"

namespace quillora {

// The start-up's sweep of what killed history steps left in the registered projects'
// repositories (their markers and the lock files and temporaries these name as theirs,
// sweep_project_dead_steps), one job each on `backend`'s start-up jobs, so that a project on a
// file system that stopped answering holds up only its own sweep. Each runs under its
// repository's history lock, so no history step of this run meets it half-way. It begins once
// the start-up's recovery has settled the registry; a project rename a kill cut is swept where
// its record says the folder went. The shutdown ends each wait for a lock.
void sweep_dead_history_steps(const Backend& backend);

} // namespace quillora
