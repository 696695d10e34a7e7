#include "core/templates/template_project.hpp"

#include "core/projects/registry.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"

#include <cerrno>
#include <vector>

namespace quillora {

namespace {

constexpr const char* k_inside_library_message =
    "Choose a destination outside the template library";

// The path's components for a whole-component comparison: repeated separators and "."
// components do not count.
std::vector<std::string> components_of(const std::filesystem::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        auto text = part.string();
        if (text.empty() || text == ".")
            continue;
        parts.push_back(std::move(text));
    }
    return parts;
}

// Whether `path` is `base` or lies below it, comparing whole components with case.
bool starts_with_path(const std::filesystem::path& path, const std::filesystem::path& base) {
    auto parts = components_of(path);
    auto base_parts = components_of(base);
    if (base_parts.size() > parts.size())
        return false;
    return std::equal(base_parts.begin(), base_parts.end(), parts.begin());
}

bool has_parent_reference(const std::filesystem::path& path) {
    for (const auto& part : path) {
        if (part == "..")
            return true;
    }
    return false;
}

// The destination's parent; nothing for a bare root.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& destination) {
    auto parts = components_of(destination);
    if (parts.size() <= 1)
        return std::nullopt;
    std::filesystem::path parent = parts.front();
    for (std::size_t i = 1; i + 1 < parts.size(); ++i)
        parent /= parts[i];
    return parent;
}

// Steps 2 to 9: the destination checks and its parent folders.
Status prepare_destination(const Backend& backend, const std::filesystem::path& destination) {
    auto text = destination.native();
    if (!text.starts_with('/') || has_parent_reference(destination))
        return failure("Destination must be an absolute project path");
    auto library = template_library_root(backend);
    auto canonical_library = TRY(canonical_path(library));
    if (starts_with_path(destination, library))
        return failure(k_inside_library_message);
    auto parent = parent_of(destination);
    if (!parent)
        return failure("Invalid destination");
    std::optional<std::filesystem::path> existing;
    for (auto ancestor = *parent;; ancestor = ancestor.parent_path()) {
        if (exists_following_links(ancestor)) {
            existing = ancestor;
            break;
        }
        if (ancestor == ancestor.parent_path())
            break;
    }
    if (!existing)
        return failure("Invalid destination parent");
    if (starts_with_path(TRY(canonical_path(*existing)), canonical_library))
        return failure(k_inside_library_message);
    TRY(create_folders(*parent));
    if (starts_with_path(TRY(canonical_path(*parent)), canonical_library))
        return failure(k_inside_library_message);
    return {};
}

// Creates the destination folder itself, alone; an existing one is a failure.
Status create_new_folder(const std::filesystem::path& destination) {
    std::error_code error;
    bool created = std::filesystem::create_directory(destination, error);
    if (error)
        return failure(os_error_text(error));
    if (!created)
        return failure(os_error_text(EEXIST));
    return {};
}

// Steps 11 to 13, whose failure removes the new folder.
Result<Project> fill_and_register(const Backend& backend, const ResolvedTemplate& resolved,
                                  std::string_view id, std::string_view revision,
                                  const std::filesystem::path& destination,
                                  const AfterTemplateCopy& after_copy) {
    TRY(write_template_files(resolved, destination, backend.shutdown_check()));
    if (after_copy)
        after_copy();
    TRY(check_template_revision(backend, id, revision));
    return register_project(backend, destination);
}

} // namespace

Status write_template_files(const ResolvedTemplate& resolved,
                            const std::filesystem::path& destination,
                            const ShutdownCheck& shutdown) {
    for (const auto& key : resolved.folders) {
        TRY(shutdown.status());
        TRY(create_folders(destination / key));
    }
    for (const auto& [key, bytes] : resolved.files) {
        TRY(shutdown.status());
        auto path = destination / key;
        TRY(create_folders(path.parent_path()));
        // A link at the path is replaced, never written through.
        TRY(replace_file_contents(path, bytes));
    }
    return {};
}

Result<TemplateProject> create_project_from_template(const Backend& backend, std::string_view id,
                                                     std::string_view revision,
                                                     std::string_view destination,
                                                     const AfterTemplateCopy& after_copy) {
    auto resolved = TRY(check_template_revision(backend, id, revision));
    std::filesystem::path target{std::string(destination)};
    TRY(prepare_destination(backend, target));
    auto created = create_new_folder(target);
    if (!created)
        return failure("Cannot create project (destination must not exist): " + created.error());
    auto project = fill_and_register(backend, resolved, id, revision, target, after_copy);
    if (!project) {
        (void)remove_tree(target);
        return failure(project.error());
    }
    return TemplateProject{std::move(*project), std::move(resolved.main_file)};
}

Result<OrderedJson> template_project_reply(const TemplateProject& created) {
    auto project = TRY(project_reply(created.project));
    OrderedJson reply;
    reply["project"] = std::move(project);
    reply["mainFile"] = created.main_file;
    return reply;
}

} // namespace quillora
