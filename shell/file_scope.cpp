#include "shell/file_scope.hpp"

#include "platform/fs/file_status.hpp"

#include <optional>
#include <vector>

namespace quillora {

namespace {

// The canonical form of `path`, resolving its nearest existing parent when it does not exist.
// The existing part is resolved by the system, so ".." after a symbolic link goes where the
// system would go; a ".." in the part that does not exist makes the path unusable.
std::optional<std::filesystem::path> canonical_for_check(const std::filesystem::path& path) {
    if (!path.is_absolute())
        return std::nullopt;
    std::filesystem::path existing = path;
    std::vector<std::filesystem::path> missing;
    while (true) {
        if (auto resolved = canonical_path(existing)) {
            for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
                if (*name == "..")
                    return std::nullopt;
                if (!name->empty() && *name != ".")
                    *resolved /= *name;
            }
            return *resolved;
        }
        if (!existing.has_relative_path())
            return std::nullopt;
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
}

bool is_inside(const std::filesystem::path& folder, const std::filesystem::path& path,
               ScopeDepth depth) {
    auto [folder_end, path_at] =
        std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    if (folder_end != folder.end())
        return false;
    std::size_t below = 0;
    for (; path_at != path.end(); ++path_at) {
        if (!path_at->empty()) // a trailing separator adds an empty name
            ++below;
    }
    return depth == ScopeDepth::Recursive || below <= 1;
}

} // namespace

void FileScope::allow_application_folder(const std::filesystem::path& folder, ScopeDepth depth) {
    auto resolved = canonical_for_check(folder);
    std::lock_guard lock(m_mutex);
    m_entries.push_back({resolved ? *resolved : folder.lexically_normal(), depth});
}

Status FileScope::allow_project_directory(const std::string& root) {
    if (root.empty())
        return failure("the folder path is empty");
    if (root.front() != '/')
        return failure(root + " is not an absolute path");
    auto resolved = canonical_path(root);
    if (!resolved)
        return failure(root + ": " + resolved.error());
    auto info = file_info(*resolved, Links::Follow);
    if (!info)
        return failure(root + ": " + info.error());
    if (info->type != EntryType::Folder)
        return failure(root + " is not a directory");
    if (*resolved == resolved->root_path())
        return failure("the file-system root cannot be allowed");
    std::lock_guard lock(m_mutex);
    m_entries.push_back({std::move(*resolved), ScopeDepth::Recursive});
    return {};
}

bool FileScope::allows(const std::filesystem::path& path) const {
    auto resolved = canonical_for_check(path);
    return resolved && allows_canonical(*resolved);
}

bool FileScope::allows_canonical(const std::filesystem::path& resolved) const {
    std::lock_guard lock(m_mutex);
    for (const Entry& entry : m_entries) {
        if (is_inside(entry.folder, resolved, entry.depth))
            return true;
    }
    return false;
}

Result<std::filesystem::path> FileScope::resolve(std::string_view path) const {
    auto forbidden = [&] { return failure("forbidden path: " + std::string(path)); };
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return forbidden();
    // ".." is applied to the text first, then links are resolved: the path that is checked is
    // the path that the operation uses.
    auto resolved = canonical_for_check(std::filesystem::path(path).lexically_normal());
    if (!resolved || !allows_canonical(*resolved))
        return forbidden();
    return *resolved;
}

Result<std::filesystem::path> FileScope::resolve_entry(std::string_view path) const {
    std::filesystem::path target = TRY(resolve(path));
    std::filesystem::path given = std::filesystem::path(path).lexically_normal();
    if (!given.has_filename() || given.filename() == "..")
        return target;
    std::filesystem::path folder = TRY(resolve(given.parent_path().string()));
    return folder / given.filename();
}

} // namespace quillora
