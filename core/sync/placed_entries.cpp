/*
 * Takes a snapshot of a folder tree and later decides, entry by entry, whether what is on disk is
 * still what was recorded. Recording fills a map keyed by relative path; the check and the removal
 * walk the live tree and look up each entry there, so something added shows up as a path without a
 * record. After a file is moved, its record must be refreshed through moved before either walk, or
 * its new change time makes it look edited.
 */
#include "core/sync/placed_entries.hpp"

#include <algorithm>

namespace quillora::sync {

namespace {

// Top-level entries get their bare name as key, without a leading slash: "" and "chapters" give
// "chapters", which with "one.tex" gives "chapters/one.tex".
std::string joined(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "/" + name;
}

// The names in the open folder `folder`, listed from its start.
Result<std::vector<std::string>> names_in(const Folder& folder) {
    // A separate opening of the same folder has its own read position, so repeated calls see the
    // whole list and the caller's handle is not disturbed.
    auto listing = TRY(folder.open_folder("."));
    std::vector<std::string> names;
    for (;;) {
        auto entry = TRY(listing.next());
        if (!entry)
            return names;
        names.emplace_back(entry->name);
    }
}

} // namespace

Result<PlacedEntries> PlacedEntries::record(const Folder& folder) {
    PlacedEntries placed;
    TRY(placed.record_folder(folder, ""));
    return placed;
}

Status PlacedEntries::record_folder(const Folder& folder, const std::string& path) {
    for (const auto& name : TRY(names_in(folder))) {
        auto info = TRY(folder.info(name.c_str()));
        auto entry_path = joined(path, name);
        m_entries[entry_path] =
            Placed{info.type, info.identity(), info.size, info.modified, info.changed};
        if (info.type == EntryType::Folder)
            TRY(record_folder(TRY(folder.open_folder(name.c_str())), entry_path));
    }
    return {};
}

void PlacedEntries::moved(const Folder& parent, const std::string& name) {
    // The bare name is the key, so this finds entries at the top of the recorded tree, not nested
    // ones.
    auto found = m_entries.find(name);
    auto info = parent.info(name.c_str());
    if (found != m_entries.end() && info && info->identity() == found->second.identity)
        found->second.changed = info->changed;
}

bool PlacedEntries::is_as_placed(const FileInfo& info, const std::string& path) const {
    auto found = m_entries.find(path);
    if (found == m_entries.end())
        return false;
    const Placed& placed = found->second;
    // A new file put under the old name has another identity and fails here, even with equal size
    // and times.
    if (info.type != placed.type || info.identity() != placed.identity)
        return false;
    // A folder's own size and time change with every entry made in it; its entries tell.
    auto same_time = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return info.type == EntryType::Folder ||
           (info.size == placed.size && same_time(info.modified, placed.modified) &&
            same_time(info.changed, placed.changed));
}

bool PlacedEntries::unchanged(const Folder& parent, const std::string& name,
                              const std::string& path) const {
    auto info = parent.info(name.c_str());
    if (!info || !is_as_placed(*info, path))
        return false;
    if (info->type != EntryType::Folder)
        return true;
    auto folder = parent.open_folder(name.c_str());
    if (!folder)
        return false;
    auto names = names_in(*folder);
    if (!names)
        return false;
    for (const auto& child : *names)
        if (!unchanged(*folder, child, joined(path, child)))
            return false;
    return true;
}

void PlacedEntries::remove_placed(const Folder& parent, const std::string& name,
                                  const std::string& path, const std::string& shown_parent,
                                  std::vector<std::string>& kept) const {
    // Adds the folder once, however many of its entries stay: two edited files in one folder give
    // one line.
    auto keep = [&] {
        if (std::find(kept.begin(), kept.end(), shown_parent) == kept.end())
            kept.push_back(shown_parent);
    };
    auto info = parent.info(name.c_str());
    if (!info)
        return; // gone already
    if (!is_as_placed(*info, path))
        return keep();
    if (info->type == EntryType::Folder) {
        auto folder = parent.open_folder(name.c_str());
        if (!folder)
            return keep();
        auto names = names_in(*folder);
        if (!names)
            return keep();
        // Growth of the list shows that something below stayed. With "chapters/one.tex" edited and
        // `shown_parent` "/p", the child call adds "/p/chapters", the size goes from 0 to 1, and
        // "chapters" is left standing without adding "/p".
        auto kept_before = kept.size();
        for (const auto& child : *names)
            remove_placed(*folder, child, joined(path, child), shown_parent + "/" + name, kept);
        // A folder that keeps another program's entry stays, named for it.
        if (kept.size() != kept_before)
            return;
    }
    if (!parent.remove(name.c_str(), info->type))
        keep();
}

} // namespace quillora::sync
