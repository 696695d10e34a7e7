#pragma once

#include "core/history/storage/git_support.hpp"
#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

// The object database the history gives libgit2 in place of its own, so that no file of the
// object store libgit2 opens by its name can keep it waiting (while the step holds the history
// locks) or lead it out through a link:
// - a loose object is read only when its file, looked at without following a link, is a regular
//   file in a fan-out folder that is no link;
// - a pack folder's ".idx", ".pack" and "multi-pack-index" entries are looked at the same way
//   before libgit2 lists them (when the store opens, and at each refresh of the packs);
// - "info/alternates" is read here, as a regular file that is no link, without waiting; each
//   store it names (an absolute path, or one relative to the objects folder naming it, as git
//   reads it; outside the project too, as the repository asks) is guarded the same way, its own
//   alternates followed up to libgit2's depth; a store named twice is read once.
// Anything else there fails the read with "<path> is not a regular file" ("<path> is not a
// folder" for a fan-out folder), the path as the caller shows the store. libgit2's commit-graph
// file is not read. Writes go, as libgit2's own, to the repository's store as loose objects.

// The database of the objects folder `objects` (as libgit2 opens it; a held folder's handle path
// keeps it bound to that folder), its files named in texts below `shown` (the store's own path;
// `objects` when empty). `fsync`: whether object files written are flushed to disk. Fails with
// the texts above, or libgit2's.
[[nodiscard]] Result<OdbHandle> open_object_store(const std::filesystem::path& objects,
                                                  const std::filesystem::path& shown, bool fsync);

// Gives `repo` that database for its common git folder's "objects" (reached by `objects` when
// given, else by the common git folder's path; named below `shown`), flushing object files as
// the repository's "core.fsyncObjectFiles" says. HEAD's commit and tree are read then, so that a
// refused file there fails here by name rather than reading as a history without a commit.
[[nodiscard]] Status guard_repository_objects(git_repository* repo,
                                              const std::filesystem::path& objects = {},
                                              const std::filesystem::path& shown = {});

} // namespace quillora
