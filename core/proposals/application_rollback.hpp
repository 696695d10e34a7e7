#pragma once

#include "core/backend/backend.hpp"
#include "core/proposals/journal.hpp"
#include "core/proposals/undo_details.hpp"
#include "platform/fs/tree_writer.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quillora {

// Undoes what an application that cannot finish wrote into the project `root` (the name of the
// folder `project` holds open, in messages; never opened again): each path the
// journal changes whose file now holds the journal's `after` content gets its `before` content
// back (or is removed when it had none); a file still as it was before, or changed since by
// someone else (other bytes, or a folder or a link in its place), is left alone and not named. A
// file put back gets the permission bits the journal noted for it; without them (a journal of an
// earlier version) a rewritten file keeps its bits and a deleted one comes back as the application
// would write it new (executable when git records it so at HEAD). The temporaries of killed writes
// beside these paths go too, then every folder the journal says the application created, when it is
// empty (deepest first). Every file and folder is reached through `project`, the writer the
// application used, from the root's descriptor and never through a link: a path whose folder was
// moved away or swapped for a link meanwhile cannot be put back, and nothing outside the project is
// written or removed; the project rules are checked through the same opening (ProjectPathWalk).
// With `touched`, the paths outside it are known to be untouched and left alone, and those in it
// that cannot be reached or read now are named; without it (what the application wrote is not
// known) such a path is not named, since nothing shows that the application wrote it. Returns the
// paths named as not put back (also those whose write back failed); empty when the project holds
// the files it had before the application, as far as it can be seen. Takes no lock: the caller
// holds the projects lock (or runs at start-up).
[[nodiscard]] std::vector<std::string> roll_back_application(TreeWriter& project,
                                                             const std::filesystem::path& root,
                                                             const Journal& journal,
                                                             const std::set<std::string>* touched);

// Closes an application whose files are back as they were: deletes "application.json" (and the
// temporaries beside it), then saves the journal's copy of the proposal, in the state it had
// before the application ("ready" when that was not a reviewable one), with `message` as its
// error. The order leaves, after a crash in between, an "applying" proposal without a journal,
// which the recovery returns to "ready".
[[nodiscard]] Status close_rolled_back_application(const Backend& backend, const Journal& journal,
                                                   const std::string& message);

// `message`, followed by the paths that roll_back_application could not put back.
std::string with_paths_not_undone(const std::string& message,
                                  const std::vector<std::string>& paths);

} // namespace quillora
