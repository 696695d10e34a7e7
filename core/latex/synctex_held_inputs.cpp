/*
 * Turns input names into link-free paths below a base folder, working only from the opened base. A
 * name is settled as text, its folder part is resolved through a memo, and its last part is then
 * looked up in that opened folder. A link at either stage yields a new path that starts the same
 * process again with a higher hop count. The memo of folders and the last opened folder are shared
 * by all calls on one object.
 */
#include "core/latex/synctex_held_inputs.hpp"

#include "core/latex/held_folders.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/text/lossy_utf8.hpp"

namespace quillora::synctex {

namespace {

namespace fs = std::filesystem;

// How many links one name may pass through, as the system allows.
constexpr int k_max_hops = 40;

// An empty folder means the base itself, so "" and "a" give "a", not "/a".
std::string joined(const std::string& folder, std::string_view name) {
    return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

// `path` without a trailing separator ("a/b/" is "a/b").
fs::path without_trailing_separator(fs::path path) {
    // A bare root has no file name and is its own parent, so without the second test the loop
    // would not end on "/".
    while (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    return path;
}

} // namespace

// The folder and the cost are kept by reference and must outlive this object.
HeldInputNames::HeldInputNames(const Folder& base_folder, const fs::path& base, IndexCost& cost)
    : m_base_folder(base_folder), m_base(without_trailing_separator(base.lexically_normal())),
      m_cost(cost) {}

// `over` is only ever set here, never cleared. It must be false on entry, since folder_of gives up
// on a folder not yet remembered when it finds the flag set.
std::optional<std::string> HeldInputNames::relative_of(std::string_view name, bool& over) {
    fs::path path{std::string(name)};
    if (!path.is_absolute())
        path = m_base / path;
    auto found = resolve(path, 0, over);
    if (!found)
        return std::nullopt;
    std::string text = lossy_utf8(*found);
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    return text;
}

std::optional<std::string> HeldInputNames::resolve(const fs::path& path, int hops, bool& over) {
    auto relative = relative_below(m_base, without_trailing_separator(path.lexically_normal()));
    if (!relative)
        return std::nullopt;
    if (relative->empty())
        return std::string();
    // "ch/a.tex" splits into folder "ch" and leaf "a.tex"; "a.tex" alone has the folder "", which
    // is the base.
    auto slash = relative->rfind('/');
    std::string folder_part = slash == std::string::npos ? "" : relative->substr(0, slash);
    std::string leaf = slash == std::string::npos ? *relative : relative->substr(slash + 1);
    const std::string* folder = folder_of(folder_part, hops, over);
    if (!folder)
        return std::nullopt;
    std::string resolved = *folder; // the memo may grow while the leaf is looked at
    const Folder* open = open_resolved(resolved);
    if (!open)
        return std::nullopt;
    auto info = open->info(leaf.c_str());
    if (!info)
        return std::nullopt;
    if (info->type != EntryType::Link)
        return joined(resolved, leaf);
    // Links are followed at hops 0 to 39, so the 41st in a row is refused. This also ends a link
    // that points to itself.
    if (hops >= k_max_hops)
        return std::nullopt;
    auto target = link_target(*open, resolved, leaf, {});
    if (!target)
        return std::nullopt;
    return resolve(*target, hops + 1, over);
}

// Failures are remembered too, as an empty value, so a missing folder is not walked again for the
// next name. Entries are never erased, so the returned pointer stays good as long as this object.
const std::string* HeldInputNames::folder_of(const std::string& relative, int hops, bool& over) {
    auto known = m_folders.find(relative);
    if (known != m_folders.end())
        return known->second ? &*known->second : nullptr;
    auto resolved = walk_folder(relative, hops, over);
    // A walk cut short by the budget says nothing about the folder, so its empty result must not
    // be remembered.
    if (over)
        return nullptr;
    std::size_t held = held_bytes(relative) + (resolved ? held_bytes(*resolved) : 0);
    if (!m_cost.make_room_in_map(m_folders) || !m_cost.afford(held)) {
        over = true;
        return nullptr;
    }
    // Element references outlive a rehash of the map.
    auto& stored = m_folders.emplace(relative, std::move(resolved)).first->second;
    return stored ? &*stored : nullptr;
}

std::optional<std::string> HeldInputNames::walk_folder(std::string_view relative, int hops,
                                                       bool& over) {
    std::string resolved;
    std::optional<Folder> below;
    while (!relative.empty()) {
        auto slash = relative.find('/');
        std::string part(relative.substr(0, slash));
        relative =
            slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
        if (part.empty())
            continue;
        const Folder& folder = below ? *below : m_base_folder;
        auto info = folder.info(part.c_str());
        if (!info)
            return std::nullopt;
        if (info->type == EntryType::Link) {
            if (hops >= k_max_hops)
                return std::nullopt;
            // The unwalked rest is carried along: for "a/l/b" with `l` a link to "c", the new path
            // below the base is "a/c/b".
            auto target = link_target(folder, resolved, part, relative);
            if (!target)
                return std::nullopt;
            auto inside = relative_below(m_base, without_trailing_separator(*target));
            if (!inside)
                return std::nullopt;
            // Going through folder_of puts the link's destination in the memo as well.
            const std::string* found = folder_of(*inside, hops + 1, over);
            return found ? std::optional<std::string>(*found) : std::nullopt;
        }
        if (info->type != EntryType::Folder)
            return std::nullopt;
        auto next = folder.open_folder_if_real(part.c_str());
        // The entry may have changed since it was looked at, so a failed or empty opening ends the
        // walk too.
        if (!next || !*next)
            return std::nullopt;
        // `folder` may refer to what `below` holds, so `below` is replaced only after the next
        // folder has been opened through it.
        below.reset();
        below.emplace(std::move(**next));
        resolved = joined(resolved, part);
    }
    return resolved;
}

// Only one folder is kept open, so the returned pointer is good until a call with a different
// path.
const Folder* HeldInputNames::open_resolved(const std::string& resolved) {
    if (m_open && m_open->first == resolved)
        return &m_open->second;
    m_open.reset();
    auto opened = open_folder_below(m_base_folder, resolved);
    if (!opened || !*opened)
        return nullptr;
    m_open.emplace(resolved, std::move(**opened));
    return &m_open->second;
}

std::optional<fs::path> HeldInputNames::link_target(const Folder& folder,
                                                    const std::string& resolved,
                                                    const std::string& name,
                                                    std::string_view rest) const {
    auto target = read_link_in(folder, name.c_str());
    if (!target || !*target || (*target)->empty())
        return std::nullopt;
    fs::path path{std::string((*target)->begin(), (*target)->end())};
    // A relative target counts from the folder that holds the link: "../c" read in "a", with the
    // rest "d", becomes "c/d" below the base.
    if (!path.is_absolute())
        path = m_base / resolved / path;
    if (!rest.empty())
        path /= std::string(rest);
    return path.lexically_normal();
}

} // namespace quillora::synctex
