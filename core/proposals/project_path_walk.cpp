/*
 * Finds what stands at project paths by walking down from an open project folder, one component at
 * a time, and refuses links on the way. The check of a path first tests its text, then walks its
 * parent folder, then looks at its own entry in that folder. The outcome of the last walk is
 * remembered, so neighbouring paths of one folder share it. Paths the walk cannot handle are
 * resolved by path below the same open folder.
 */
#include "core/proposals/project_path_walk.hpp"

#include "core/projects/project_paths.hpp"
#include "platform/fs/tree_writer.hpp"

#include <algorithm>

namespace quillora {

namespace fs = std::filesystem;

namespace {

// Whether every component of `path` is a name: none empty or ".".
bool has_plain_components(std::string_view path) {
    // An empty path, a doubled slash and a trailing slash all fail: in "a/" the second round
    // starts at 2, the path's size, and finds an empty component.
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = std::min(path.find('/', start), path.size());
        auto component = path.substr(start, slash - start);
        if (component.empty() || component == ".")
            return false;
        start = slash + 1;
    }
    return true;
}

constexpr const char* k_link_refused = "Symlink operations are not supported";

} // namespace

// When the root or its location cannot be had, `m_root_folder` stays empty and the failure is kept
// in `m_canonical_root`, which each check consults before it walks.
ProjectPathWalk::ProjectPathWalk(Result<Folder> root) : m_canonical_root(fs::path()) {
    if (!root) {
        m_canonical_root = failure(root.error());
        return;
    }
    m_canonical_root = root->location();
    if (m_canonical_root)
        m_root_folder.emplace(std::move(*root));
}

Result<Folder> writer_root_folder(TreeWriter& writer) {
    TRY(writer.enter(fs::path()));
    return writer.current_folder();
}

void ProjectPathWalk::walk(std::string_view folder) {
    // Outcomes other than Reached are remembered too, so a missing folder is looked for once for a
    // run of paths below it.
    if (m_walked && m_walked_path == folder)
        return;
    m_walked = true;
    m_walked_path.assign(folder);
    m_last.reset();
    m_end = End::Reached;
    // Counts only folders that were opened, as an early return skips the increment: for "a/b/c"
    // with "b" missing it ends at 1.
    m_real = 0;
    const Folder* at = &*m_root_folder;
    std::optional<Folder> reached;
    std::string name;
    // As resolve_project_path walks: a missing entry or one that is not a folder ends the walk,
    // a link refuses the path.
    for (std::size_t start = 0; !folder.empty() && start <= folder.size(); ++m_real) {
        auto slash = std::min(folder.find('/', start), folder.size());
        name.assign(folder.substr(start, slash - start));
        start = slash + 1;
        auto info = at->info(name.c_str());
        if (!info) {
            m_end = End::Missing;
            return;
        }
        if (info->type == EntryType::Link) {
            m_end = End::Link;
            return;
        }
        if (info->type != EntryType::Folder) {
            m_end = End::NotFolder;
            return;
        }
        auto child = at->open_folder(name.c_str());
        if (!child) {
            m_end = End::Unreadable;
            return;
        }
        // `at` may point into `reached`, so the child is opened through it first; only then is the
        // parent closed and the pointer moved on.
        reached.reset();
        reached.emplace(std::move(*child));
        at = &*reached;
    }
    // For the root itself nothing was opened and `m_last` stays empty, which the check reads as
    // the root folder.
    if (reached)
        m_last.emplace(std::move(*reached));
}

Result<PathPlace> ProjectPathWalk::check(const std::string& path) {
    // The checks of the text come first, in resolve_project_path's order.
    TRY(check_walked_project_path(m_canonical_root, path));
    PathPlace place;
    auto by_path = [&]() -> Result<PathPlace> {
        place.along = PathPlace::Along::ByPath;
        // Resolved in the folder held: the result is named under the root's canonical form.
        auto held = m_root_folder->handle_path();
        auto resolved = TRY(resolve_project_path(held, path));
        // The part below the held folder is cut out and joined to the canonical root: "a/b" below
        // the handle's path becomes "a/b" below the root. Empty or "." means the root itself.
        auto below = resolved.lexically_relative(TRY(canonical_path(held)));
        place.resolved =
            below.empty() || below == "." ? *m_canonical_root : *m_canonical_root / below;
        return place;
    };
    if (!has_plain_components(path))
        return by_path();
    auto slash = path.rfind('/');
    std::string_view folder =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    walk(folder);
    place.real_folders = m_real;
    switch (m_end) {
    case End::Link:
        return failure(k_link_refused);
    case End::Unreadable:
        return by_path();
    case End::Missing:
        place.along = PathPlace::Along::Missing;
        return place;
    case End::NotFolder:
        place.along = PathPlace::Along::NotFolder;
        return place;
    case End::Reached:
        break;
    }
    const Folder& at = m_last ? *m_last : *m_root_folder;
    auto name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    auto entry = at.info(std::string(name).c_str());
    if (entry && entry->type == EntryType::Link)
        return failure(k_link_refused);
    // When nothing could be looked up under the name, `entry` stays empty and `along` is still
    // Reached, as the folders above it are all there.
    if (entry)
        place.entry = *entry;
    return place;
}

} // namespace quillora
