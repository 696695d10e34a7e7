/*
 * Runs project commands inside a backend operation, passing each routine as a lambda and handing
 * back its result. Commands on a known project go through within_project_operation with its ID,
 * while registration and the default listing, which have no ID to give, use within_operation.
 * Registration therefore finds what it must wait for by folder path, resolved here even when the
 * folder is missing.
 */
#include "core/backend/command_facade.hpp"

#include "core/backend/lifecycle.hpp"
#include "core/backend/start_up_waits.hpp"
#include "core/projects/file_operations.hpp"
#include "core/projects/registry.hpp"
#include "platform/fs/file_status.hpp"

#include <optional>

namespace quillora {

namespace {

// The folder's canonical path or, when it does not exist, its parent's and its name.
std::optional<std::filesystem::path> real_folder_path(const std::filesystem::path& folder) {
    if (auto real = canonical_path(folder))
        return std::move(*real);
    // A missing folder cannot be resolved itself, so dots are removed by text alone and only its
    // parent is resolved on disk.
    auto normal = folder.lexically_normal();
    // A trailing separator leaves an empty filename: "/a/b/" becomes "/a/b" here, so that "b" is
    // the name and "/a" the parent.
    if (!normal.has_filename())
        normal = normal.parent_path();
    auto parent = canonical_path(normal.parent_path());
    // A name that is empty or ".." does not name a child of the parent, so no path is given.
    if (!parent || normal.filename().empty() || normal.filename() == "..")
        return std::nullopt;
    // If "/link" leads to "/data", a missing "/link/new" gives "/data/new".
    return *parent / normal.filename();
}

} // namespace

Result<Project> backend_project_register(const Backend& backend,
                                         const std::filesystem::path& root) {
    // A failed wait returns from the lambda before register_project runs. Without a resolved path
    // the wait is skipped, and register_project still gets the root as the caller passed it.
    return within_operation(backend, [&]() -> Result<Project> {
        // A creation from a template that a kill cut at this folder is settled (and its project
        // registered) first, also while its folder is not in place yet.
        if (auto real = real_folder_path(root))
            TRY(await_template_destination(backend, real->native()));
        return register_project(backend, root);
    });
}

Result<Project> backend_project_relocate(const Backend& backend, std::string_view project_id,
                                         const std::filesystem::path& root) {
    return within_project_operation(backend, project_id,
                                    [&] { return relocate_project(backend, project_id, root); });
}

Result<Project> backend_project_rename(const Backend& backend, std::string_view project_id,
                                       std::string_view name) {
    return within_project_operation(backend, project_id,
                                    [&] { return rename_project(backend, project_id, name); });
}

Result<FileRead> backend_project_read(const Backend& backend, std::string_view project_id,
                                      std::string_view path) {
    return within_project_operation(backend, project_id,
                                    [&] { return read_project_file(backend, project_id, path); });
}

Result<std::string> backend_project_write(const Backend& backend, std::string_view project_id,
                                          std::string_view path,
                                          std::span<const std::uint8_t> bytes,
                                          const std::optional<std::string>& expected_revision) {
    // The lambda refers to the caller's bytes and strings without copying them, so it must not
    // outlive this call.
    return within_project_operation(backend, project_id, [&] {
        return write_project_file(backend, project_id, path, bytes, expected_revision);
    });
}

Status backend_project_mutate(const Backend& backend, std::string_view project_id,
                              std::string_view path, std::string_view action,
                              const std::optional<std::string>& destination) {
    return within_project_operation(backend, project_id, [&] {
        return mutate_project_path(backend, project_id, path, action, destination);
    });
}

Result<std::string> backend_project_list(const Backend& backend, std::string_view project_id) {
    return within_project_operation(backend, project_id,
                                    [&] { return list_project_files_json(backend, project_id); });
}

Result<std::vector<DefaultProject>> backend_default_projects(const Backend& backend) {
    return within_operation(backend, [&] { return discover_default_projects(backend); });
}

} // namespace quillora
