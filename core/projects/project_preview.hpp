#pragma once

#include "core/backend/backend.hpp"
#include "platform/json/json_store.hpp"

#include <string_view>

namespace quillora {

// What the project picker shows for a project: {createdAt, pdfs: [{path, revision}],
// texFiles}. PDFs come from the listing plus the build folder ".orvel/build" (which the
// listing leaves out), best first: built, named after a source, at the root, elsewhere; then
// newest, then by path. Fails with find_project's or the listing's message, or the system's
// text for a build folder that exists but cannot be listed. Blocks; takes no lock.
[[nodiscard]] Result<Json> build_project_preview(const Backend& backend,
                                                 std::string_view project_id);

} // namespace quillora
