#pragma once

#include "core/backend/backend.hpp"

#include <ctime>

namespace quillora {

// The start-up's sweep of what runs of the program that were killed left behind, recognised by
// exact shape only, never a file of the user's: the blob folders of a resolved review,
// the temporaries of atomic writes (`<stem>.<uuid>.tmp`, last written before `started`: never
// one a write of this run has begun) in the program's own folders of the data and home folders
// and anywhere in the registered projects, the folders a project delete moved aside, and the
// work folders and unplaced PDFs of visual builds that no longer run (remove_build_leftovers). The
// registered projects are swept one job each (started on `backend`'s start-up jobs), so that one
// on a file system that stopped answering holds up only its own sweep. Every failure is ignored;
// the shutdown is heard between steps. It begins once the start-up's recovery has settled the
// projects from a template that a kill cut, so that the registry it reads names them; a project
// rename a kill cut is swept where its record says the folder went.
void sweep_leftovers(const Backend& backend, const timespec& started);

} // namespace quillora
