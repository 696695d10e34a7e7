#pragma once

#include "core/latex/source_box.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace quillora {

// The boxes of a locations.json file, parsed once per version of the file (its device, inode,
// size and last-write time) and kept for the artifacts asked about last: an artifact never
// changes once built. Fails with the system's text or the JSON reader's text. Thread-safe.
[[nodiscard]] Result<std::shared_ptr<const std::vector<SourceBox>>>
cached_locations(const std::filesystem::path& locations_file);

} // namespace quillora
