#include "core/review/undo_intent.hpp"

#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/uuid.hpp"

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_prefix = "undo-review-";
constexpr std::string_view k_suffix = ".json";

Result<fs::path> undo_intent_path(const Backend& backend, const std::string& project_id) {
    TRY(parse_uuid(project_id));
    auto folder = TRY(data_folder(backend));
    return folder / (std::string(k_prefix) + project_id + std::string(k_suffix));
}

struct UndoIntent {
    std::string revision;
    std::vector<std::string> paths;
};

// The record; nothing when there is none. Fails with the system's text or the reader's message.
Result<std::optional<UndoIntent>> read_undo_intent(const fs::path& path) {
    if (!entry_exists(path))
        return std::optional<UndoIntent>();
    auto json = TRY(parse_json(TRY(read_file_text(path))));
    auto revision = json.find("revision");
    auto paths = json.find("paths");
    if (!json.is_object() || revision == json.end() || !revision->is_string() ||
        paths == json.end() || !paths->is_array())
        return failure("Invalid undo record");
    UndoIntent intent{revision->get<std::string>(), {}};
    for (const auto& path : *paths) {
        if (!path.is_string())
            return failure("Invalid undo record");
        intent.paths.push_back(path.get<std::string>());
    }
    return std::optional<UndoIntent>(std::move(intent));
}

// Whether the file's content `current` (nothing: no file) is the side `side` of the review has
// for `path` (nothing there: no file).
bool is_side(const FileMap& side, const std::string& path, const std::optional<Bytes>& current) {
    auto found = side.find(path);
    return current ? found != side.end() && found->second == *current : found == side.end();
}

} // namespace

Status write_undo_intent(const Backend& backend, const ProjectsGuard&,
                         const std::string& project_id, const Review& review,
                         const std::vector<std::string>& paths) {
    auto path = TRY(undo_intent_path(backend, project_id));
    OrderedJson json;
    json["revision"] = review_revision(review);
    json["paths"] = paths;
    return write_json_store(path, json);
}

Status remove_undo_intent(const Backend& backend, const ProjectsGuard&,
                          const std::string& project_id) {
    auto path = TRY(undo_intent_path(backend, project_id));
    if (!entry_exists(path))
        return {};
    return remove_file(path);
}

Status finish_undo_intent(const Backend& backend, const ProjectsGuard& held,
                          const std::string& project_id) {
    auto path = TRY(undo_intent_path(backend, project_id));
    auto intent = TRY(read_undo_intent(path));
    if (!intent)
        return {};
    auto review_path = TRY(review_file_path(backend, project_id));
    if (!entry_exists(review_path))
        return remove_undo_intent(backend, held, project_id);
    auto review = TRY(load_stored_review(review_path, false));
    // The undo was stored (or the review changed since): nothing is left to put back.
    if (review.active || review_revision(review) != intent->revision)
        return remove_undo_intent(backend, held, project_id);
    auto project = TRY(find_project(backend, project_id));
    auto handle = TRY(open_project_handle(project.root));
    const Review seen = clone_review(review);
    for (const auto& file : intent->paths) {
        if (!path_changed(seen.before, seen.after, file))
            continue;
        TRY(resolve_project_path(project.root, file));
        TRY(check_review_path(file));
        auto current = TRY(read_tree_file(handle, file));
        if (is_side(seen.after, file, current))
            TRY(restore_review_file(project.root, handle, seen, file));
        else if (!is_side(seen.before, file, current))
            continue; // changed since by someone else: it stays, and in the review
        review.before.erase(file);
        review.after.erase(file);
    }
    if (review.before == review.after)
        TRY(remove_stored_review(review_path));
    else
        TRY(store_review(review_path, review));
    return remove_undo_intent(backend, held, project_id);
}

std::vector<std::string> undo_intent_projects(const Backend& backend) {
    std::vector<std::string> ids;
    auto folder = data_folder(backend);
    if (!folder)
        return ids;
    auto listing = Folder::open(*folder, Links::NoFollow);
    while (listing) {
        auto entry = listing->next();
        if (!entry || !*entry)
            break;
        auto name = (*entry)->name_view();
        if (name.size() > k_prefix.size() + k_suffix.size() && name.starts_with(k_prefix) &&
            name.ends_with(k_suffix))
            ids.emplace_back(
                name.substr(k_prefix.size(), name.size() - k_prefix.size() - k_suffix.size()));
    }
    return ids;
}

} // namespace quillora
