#include "core/projects/project_paths.hpp"

#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

namespace quillora {

namespace {

constexpr const char* k_not_relative = "Expected a project-relative path";

// The system's limits: a whole path shorter than 4,096 bytes, each name at most 255.
constexpr std::size_t k_max_path_length = 4095;
constexpr std::size_t k_max_name_length = 255;

std::string name_too_long() {
    return os_error_text(std::make_error_code(std::errc::filename_too_long));
}

Result<std::vector<std::string_view>> relative_components(std::string_view relative_path) {
    if (relative_path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return failure(k_not_relative);
    if (relative_path.starts_with('/'))
        return failure(k_not_relative); // names a root, or with "//" a network share
    std::vector<std::string_view> components;
    bool first = true;
    std::size_t at = 0;
    while (at <= relative_path.size()) {
        auto end = relative_path.find('/', at);
        if (end == std::string_view::npos)
            end = relative_path.size();
        auto component = relative_path.substr(at, end - at);
        at = end + 1;
        if (component.empty())
            continue;
        if (component == ".") {
            if (first)
                return failure(k_not_relative);
            continue;
        }
        if (component == "..")
            return failure(k_not_relative);
        if (component.size() > k_max_name_length)
            return failure(name_too_long());
        first = false;
        components.push_back(component);
    }
    return components;
}

bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto inner = path.begin();
    for (const auto& part : root) {
        if (part.empty())
            continue;
        while (inner != path.end() && inner->empty())
            ++inner;
        if (inner == path.end() || *inner != part)
            return false;
        ++inner;
    }
    return true;
}

// Splits at "/" and "\" and drops empty and "." components.
std::vector<std::string_view> loose_components(std::string_view text) {
    std::vector<std::string_view> components;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto end = text.find_first_of("/\\", at);
        if (end == std::string_view::npos)
            end = text.size();
        auto component = text.substr(at, end - at);
        at = end + 1;
        if (!component.empty() && component != ".")
            components.push_back(component);
    }
    return components;
}

// Walks `components` from the open project folder, one folder at a time from the folder before,
// never through a link: a link on the way or at the end is refused. The walk ends quietly where
// the way stops existing or reaches a file, or at a folder that cannot be entered.
Status check_open_way(const TreeWriter& project, const std::vector<std::string_view>& components) {
    if (components.empty())
        return {};
    std::optional<Folder> folder(TRY(project.root_folder()));
    std::string name;
    for (auto component : components) {
        name.assign(component);
        auto info = folder->info(name.c_str());
        if (!info)
            return {}; // missing, below a file, or gone meanwhile
        if (info->type == EntryType::Link)
            return failure(k_symlink_refused);
        if (info->type != EntryType::Folder)
            return {};
        auto child = folder->open_folder(name.c_str());
        // Swapped for a link since it was looked at: refused as the link it is now.
        if (!child && child.error().ends_with(k_folder_link_text))
            return failure(k_symlink_refused);
        if (!child)
            return {};
        folder.reset();
        folder.emplace(std::move(*child));
    }
    return {};
}

// Replaces the text `ending` at the end of `error`, after ": ", by the link refusal.
bool replace_link_ending(std::string& error, std::string_view ending) {
    if (error.size() < ending.size() + 2 || !error.ends_with(ending) ||
        std::string_view(error).substr(error.size() - ending.size() - 2, 2) != ": ")
        return false;
    error.replace(error.size() - ending.size(), ending.size(), k_symlink_refused);
    return true;
}

} // namespace

Status check_walked_project_path(const Result<std::filesystem::path>& canonical_root,
                                 std::string_view relative_path) {
    // The checks of resolve_project_path, in its order.
    if (relative_path.size() > k_max_path_length)
        return failure(name_too_long());
    TRY(relative_components(relative_path));
    if (!canonical_root)
        return failure(canonical_root.error());
    if (canonical_root->native().size() + 1 + relative_path.size() > k_max_path_length)
        return failure(name_too_long());
    return {};
}

Result<std::filesystem::path> resolve_project_path(const std::filesystem::path& root,
                                                   std::string_view relative_path) {
    // Refused before any walk: the checks below cost time in proportion to the length.
    if (relative_path.size() > k_max_path_length)
        return failure(name_too_long());
    auto components = TRY(relative_components(relative_path));
    auto canonical_root = TRY(canonical_path(root));
    if (canonical_root.native().size() + 1 + relative_path.size() > k_max_path_length)
        return failure(name_too_long());

    // The way is looked at one component longer each time, never following a link: the
    // components that exist come first, and nothing lies below the first one that does not (a
    // missing entry, or one below a file), so the deepest one found is the existing ancestor.
    auto resolved = canonical_root;
    auto existing = canonical_root;
    bool found = true;
    for (auto component : components) {
        resolved /= component;
        if (!found)
            continue;
        auto info = file_info(resolved, Links::NoFollow);
        found = info.has_value();
        if (found && info->type == EntryType::Link)
            return failure(k_symlink_refused);
        if (found)
            existing = resolved;
    }
    if (!exists_following_links(existing))
        return failure("Invalid path");
    auto canonical_existing = TRY(canonical_path(existing));
    if (!lies_inside(canonical_existing, canonical_root))
        return failure("Path escapes project directory");
    return resolved;
}

Result<std::filesystem::path> resolve_project_path(const TreeWriter& project,
                                                   const std::filesystem::path& root,
                                                   std::string_view relative_path) {
    if (relative_path.size() > k_max_path_length)
        return failure(name_too_long());
    auto components = TRY(relative_components(relative_path));
    if (root.native().size() + 1 + relative_path.size() > k_max_path_length)
        return failure(name_too_long());
    TRY(check_open_way(project, components));
    auto resolved = root;
    for (auto component : components)
        resolved /= component;
    return resolved;
}

std::string link_answered_as_symlink(std::string error) {
    if (!replace_link_ending(error, k_folder_link_text))
        replace_link_ending(error, os_error_text(ELOOP));
    return error;
}

std::vector<std::string> paths_relative_to(std::vector<std::filesystem::path> paths,
                                           const std::filesystem::path& base) {
    auto base_components = loose_components(base.native());
    std::vector<std::string> texts;
    texts.reserve(paths.size());
    for (const auto& path : paths) {
        auto components = loose_components(path.native());
        if (components.size() < base_components.size() ||
            !std::equal(base_components.begin(), base_components.end(), components.begin()))
            continue;
        std::string rest;
        for (std::size_t i = base_components.size(); i < components.size(); ++i) {
            if (!rest.empty())
                rest += '/';
            rest += components[i];
        }
        texts.push_back(lossy_utf8(rest));
    }
    return texts;
}

} // namespace quillora
