#include "core/projects/project_paths.hpp"

#include "platform/fs/file_status.hpp"
#include "platform/text/lossy_utf8.hpp"

namespace quillora {

namespace {

constexpr const char* k_not_relative = "Expected a project-relative path";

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

} // namespace

Result<std::filesystem::path> resolve_project_path(const std::filesystem::path& root,
                                                   std::string_view relative_path) {
    auto components = TRY(relative_components(relative_path));
    auto canonical_root = TRY(canonical_path(root));

    auto resolved = canonical_root;
    for (auto component : components) {
        resolved /= std::string(component);
        if (is_symlink_entry(resolved))
            return failure("Symlink operations are not supported");
    }

    auto existing = resolved;
    while (!exists_following_links(existing)) {
        if (!existing.has_relative_path())
            return failure("Invalid path");
        existing = existing.parent_path();
    }
    auto canonical_existing = TRY(canonical_path(existing));
    if (!lies_inside(canonical_existing, canonical_root))
        return failure("Path escapes project directory");
    if (is_symlink_entry(resolved))
        return failure("Symlink operations are not supported");
    return resolved;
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
