#pragma once

#include "core/backend/backend.hpp"
#include "core/backend/shutdown_check.hpp"
#include "core/history/git_support.hpp"
#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

// A proposal's scratch merge repository ("merge.git" in its folder) holds nothing but blobs that
// the next merge writes again: it is disposable. It is opened when it opens as a bare repository
// without a lock file of its making ("config.lock", "HEAD.lock": a creation cut short); what is
// there and provably no whole repository (no folder, such a lock file, a folder the library finds
// no repository in or cannot parse) is removed, and a new one is made in a hidden folder beside it,
// ".merge-<uuid>.git" (held by its advisory lock while it is made), then renamed into place
// without replacing anything (one another merge put there meanwhile is used instead). A read the
// system refuses (too many open files, an I/O error) proves nothing: it fails with the library's or
// the system's text and leaves what is there, which another merge may be using.
[[nodiscard]] Result<RepoHandle> open_scratch_repository(const std::filesystem::path& folder);

// At start: removes, in every proposal folder, the aside folders of creations cut short (their
// advisory lock free), and "merge.git" where no merge will use it again: the proposal is closed,
// or its record is gone. Hears `stop` between proposals; never fails.
void remove_stale_merge_repositories(const Backend& backend, const ShutdownCheck& stop);

} // namespace quillora
