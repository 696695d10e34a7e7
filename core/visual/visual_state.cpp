/*
 * Reads and rewrites the "visual" member inside the stored review's JSON document, carrying the
 * other members along as parsed. update_visual_state holds the projects lock from reading to
 * writing, so no change made under that lock is lost in between.
 */
#include "core/visual/visual_state.hpp"

#include "core/backend/state_store.hpp"
#include "core/review/review_file.hpp"
#include "core/visual/visual_record.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/json/json_store.hpp"

namespace quillora {

namespace {

Result<Json> read_review_document(const std::filesystem::path& path) {
    auto text = TRY(read_file_text(path));
    return parse_json(text);
}

} // namespace

Result<ReviewVisualState> load_visual_state(const std::filesystem::path& path) {
    auto document = TRY(read_review_document(path));
    ReviewVisualState state;
    if (!document.is_object())
        return state;
    auto active = document.find("active");
    // The type is tested before get<bool>(), so a non-boolean "active" counts as false instead of
    // throwing.
    state.active = active != document.end() && active->is_boolean() && active->get<bool>();
    auto visual = document.find("visual");
    if (visual != document.end())
        state.visual = TRY(deserialize_visual_review(*visual));
    return state;
}

Status update_visual_state(const Backend& backend, const std::string& project_id,
                           const std::string& generation,
                           const std::optional<std::string>& expected_after,
                           const std::string& state, const std::optional<std::string>& error) {
    auto guard = TRY(lock_projects(backend));
    auto path = TRY(review_file_path(backend, project_id));
    auto document = TRY(read_review_document(path));
    if (!document.is_object())
        return {};
    auto entry = document.find("visual");
    if (entry == document.end() || entry->is_null())
        return {};
    // Null was ruled out above, so a successful read holds a record and can be dereferenced.
    auto visual = TRY(deserialize_visual_review(*entry));
    if (visual->generation != generation)
        return {};
    if (visual->after == expected_after) {
        visual->state = state;
        visual->error = error;
    }
    auto updated = serialize_visual_review(*visual);
    // Compares JSON values, not fields: a record stored as an array differs from its object form
    // and is rewritten even when state and error stay the same.
    if (updated == *entry)
        return {};
    *entry = std::move(updated);
    return write_json_store(path, document);
}

} // namespace quillora
