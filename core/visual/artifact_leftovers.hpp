#pragma once

#include "platform/fs/file_lock.hpp"
#include "platform/result.hpp"

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// What a visual build leaves in its artifact folder while it runs, and what a build that was
// killed leaves there for good: its work folder "build-<uuid>" (a copy of the inputs and the
// engine's outputs) and the PDF on its way into place, "output.tmp". A running build holds its
// work folder's lock (FileLock, in whichever process builds), which tells the two apart.

// A fresh work folder's name: "build-" and a version-4 UUID in hyphenated lower case.
std::string build_work_folder_name();

// Whether `name` has exactly that shape.
bool is_build_work_folder_name(std::string_view name);

// The lock a build holds on its fresh work folder `work` while it runs; fails with the system's
// text.
[[nodiscard]] Result<FileLock> hold_build_work_folder(const std::filesystem::path& work);

// Removes from the artifact folder `artifact` the work folders of builds that no longer run (no
// one holds their lock) and, when no build runs there, "output.tmp". With `before` (the start-up's
// sweep), only folders of exactly the work folder's shape and only what was last written before
// that moment; without it (a build, before its own, under visual_build_lock), every folder named
// "build-..." that no one holds. Never through a link; failures are ignored.
void remove_build_leftovers(const std::filesystem::path& artifact,
                            const std::optional<timespec>& before);

} // namespace quillora
