#pragma once

#include "core/backend/backend.hpp"
#include "core/projects/project.hpp"

#include <ctime>
#include <optional>

namespace quillora {

// The start-up's sweep of what runs of the program that were killed left behind, recognised by
// exact shape only, never a file of the user's: the blob folders of a resolved review,
// the temporaries of atomic writes (`<stem>.<uuid>.tmp`, last written before `started`: never
// one a write of this run has begun) in the program's own folders of the data and home folders
// and anywhere in the registered projects, the folders a project delete moved aside, the
// work folders and unplaced PDFs of visual builds that no longer run (remove_build_leftovers), and
// the folders of copies a turn's start held (remove_left_unread_copies).
// The registered projects are not swept here: each is swept by its own start-up job, behind its
// gate (sweep_project_start_up_leftovers). Every failure is ignored; the shutdown is heard
// between steps. It begins once the start-up's recovery has listed what earlier runs left.
void sweep_leftovers(const Backend& backend, const timespec& started);

// The same in the folder of the registered project `project_id`: the temporaries of atomic
// writes last written before `started`, the folders a project delete moved aside and the aside
// folders of a repository's creation that a kill cut short. A project rename a kill cut is
// swept where its record says the folder went. For the project's own start-up job, before its
// gate opens: a project on a file system that stopped answering holds up only its own commands.
// `registered` is the project's record when the caller has read it already (the start-up reads
// the registry once for every project); without it the registry is read.
void sweep_project_start_up_leftovers(const Backend& backend, const std::string& project_id,
                                      const timespec& started,
                                      const std::optional<Project>& registered = std::nullopt);

} // namespace quillora
