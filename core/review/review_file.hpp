#pragma once

#include "core/backend/backend.hpp"

#include <filesystem>
#include <string_view>

namespace quillora {

// The path of the project's stored review, "review-<projectId>.json" in the data folder, named
// with the id exactly as given. Fails with the UUID parser's message for an id that is not a
// UUID (before any file is touched) and with the data folder's failure. Does not check whether
// the file exists: it counts as existing when its metadata can be read.
[[nodiscard]] Result<std::filesystem::path> review_file_path(const Backend& backend,
                                                             std::string_view project_id);

} // namespace quillora
