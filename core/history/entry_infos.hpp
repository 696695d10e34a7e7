#pragma once

#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <functional>
#include <span>
#include <vector>

namespace quillora {

// Runs `work(i)` for every `i` below `count`, in shares taken by several threads at once when
// there are many (the caller's among them, as entry_infos spreads its lookups): `work` must be
// safe to run on several threads for different indices. An index whose helper thread died of a
// failed allocation may not have run; what escapes `work` on the caller's thread is thrown once
// every helper has ended. Blocking.
void share_out(std::size_t count, const std::function<void(std::size_t)>& work);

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
