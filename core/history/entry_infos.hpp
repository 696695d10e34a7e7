#pragma once

#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <span>
#include <vector>

namespace quillora {

// The metadata of the entries `names` of the open `folder` (each a link's own, as Folder::info
// gives it, with the system's text on failure), in the order of `names`. Every lookup goes
// through the one open folder, never through a path. Many names are looked up by several threads
// at once, the caller's among them (a lookup changes nothing in the folder): the cost of a large
// folder is the system's per-name work, which the threads share. A helper thread that cannot be
// started leaves its share to the others; none is started where the calling thread may start no
// background work. Blocking; `folder` must stay open and unlisted meanwhile.
[[nodiscard]] std::vector<Result<FileInfo>> entry_infos(const Folder& folder,
                                                        std::span<const char* const> names);

} // namespace quillora
