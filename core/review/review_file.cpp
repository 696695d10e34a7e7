/*
 * Builds the path of a project's review file, parsing the id first so that only a UUID's text
 * reaches the file name.
 */
#include "core/review/review_file.hpp"

#include "core/backend/state_store.hpp"
#include "platform/uuid.hpp"

namespace quillora {

Result<std::filesystem::path> review_file_path(const Backend& backend,
                                               std::string_view project_id) {
    TRY(parse_uuid(project_id));
    auto folder = TRY(data_folder(backend));
    return folder / ("review-" + std::string(project_id) + ".json");
}

} // namespace quillora
