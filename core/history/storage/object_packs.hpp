#pragma once

// The pack part of the history's object store (object_store.hpp): libgit2's pack backend,
// wrapped so that the pack folder's entries it opens by name are looked at first.

#include "core/history/storage/guarded_backend.hpp"
#include "platform/result.hpp"

#include <filesystem>

namespace quillora::object_backend {

// The packs of `objects`: the pack folder is looked at before libgit2 lists it (which it does at
// once, opening a multi-pack index), and again at each refresh. The set of packs changes only at
// a refresh, so a read opens only the index files of packs looked at.
Result<GuardedBackend*> guarded_packs(const std::filesystem::path& objects,
                                      const std::filesystem::path& shown);

} // namespace quillora::object_backend
