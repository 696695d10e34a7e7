#pragma once

#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

namespace quillora {

// Whether the file system swapped two entries.
enum class Exchanged { Yes, Unsupported };

// Swaps the entry `name` of the open folder `from` with the entry `to_name` of the open folder `to`
// (on the same file system) in one step: each name then holds what the other held, and neither
// name is ever empty meanwhile. Both entries must exist; they may be of different kinds (a folder
// and a link), and a link in either name is swapped as a link, never followed. Unsupported, with
// nothing changed, where the file system refuses the exchange (many FUSE, NFS and 9p mounts).
// Fails with the system's text.
[[nodiscard]] Result<Exchanged> exchange_entries(const Folder& from, const char* name,
                                                 const Folder& to, const char* to_name);

} // namespace quillora
