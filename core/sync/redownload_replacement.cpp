#include "core/sync/redownload_replacement.hpp"

#include "core/sync/sync_hooks.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/remove_tree.hpp" // k_other_file_system
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <optional>

namespace quillora::sync {

namespace {

namespace fs = std::filesystem;

constexpr const char* k_moved_text = "folder moved or replaced during the re-download";

struct Entry {
    std::string name;
    EntryType type = EntryType::Other;
};

// The entries of an open folder, listed from its start, each with its own type (a link is a
// link).
Result<std::vector<Entry>> entries_of(const Folder& folder) {
    auto listing = TRY(folder.open_folder("."));
    std::vector<Entry> entries;
    for (;;) {
        auto entry = TRY(listing.next());
        if (!entry)
            return entries;
        entries.push_back(Entry{entry->name, entry->type});
    }
}

// The first folder at or below the open `folder` (its path `shown`) that is a mount or lies on
// another device than `device`; nothing when there is none.
Result<std::optional<fs::path>> mount_below(const Folder& folder, const fs::path& shown,
                                            std::uint64_t device, bool top) {
    for (const auto& entry : TRY(entries_of(folder))) {
        if (entry.type != EntryType::Folder || (top && is_kept_name(lossy_utf8(entry.name))))
            continue;
        auto child = TRY(folder.open_folder_if_real(entry.name.c_str()));
        if (!child)
            continue; // gone or swapped for a link meanwhile: nothing of it is entered
        auto path = shown / entry.name;
        if (TRY(child->identity()).device != device || TRY(child->is_mount_root()))
            return std::optional<fs::path>(path);
        if (auto found = TRY(mount_below(*child, path, device, false)))
            return found;
    }
    return std::optional<fs::path>();
}

// The folder `name` of the open `parent` (its path `shown`) when it is a mount, lies on another
// device than `device` or holds such a folder below it; nothing when it is none of these, or is
// (now) no folder at all.
Result<std::optional<fs::path>> mount_at(const Folder& parent, const std::string& name,
                                         const fs::path& shown, std::uint64_t device) {
    auto child = TRY(parent.open_folder_if_real(name.c_str()));
    if (!child)
        return std::optional<fs::path>();
    if (TRY(child->identity()).device != device || TRY(child->is_mount_root()))
        return std::optional<fs::path>(shown);
    return mount_below(*child, shown, device, false);
}

// The failure of a re-download that found the mount at `found`, or of the search for it.
SyncStatus mount_failure(const Result<std::optional<fs::path>>& found, const std::string& read) {
    if (!found)
        return sync_error_io(read + found.error());
    if (*found)
        return sync_error_io("failed to clean project folder: " + (*found)->string() + ": " +
                             k_other_file_system);
    return {};
}

} // namespace

SyncStatus check_no_mount_to_set_aside(const Folder& project, const fs::path& shown) {
    const std::string failed = "failed to clean project folder: ";
    auto identity = project.identity();
    if (!identity)
        return sync_error_io(failed + shown.string() + ": " + identity.error());
    return mount_failure(mount_below(project, shown, identity->device, true),
                         "failed to read project folder: ");
}

SyncStatus Replacement::check_no_mount_in_backup() const {
    auto shown = m_project_path / m_backup.name;
    return mount_failure(mount_below(m_backup.folder, shown, m_project_identity.device, false),
                         "failed to read backup folder: ");
}

bool is_kept_name(const std::string& name) {
    return name == ".git" || name == ".quillora-sync.json" || name == ".orvel";
}

SyncStatus Replacement::set_aside() {
    const std::string failed = "failed to clean project folder: ";
    auto entries = entries_of(m_project);
    if (!entries)
        return sync_error_io("failed to read project folder: " + entries.error());
    for (const auto& entry : *entries) {
        const std::string& name = entry.name;
        if (is_kept_name(lossy_utf8(name)) || name == m_staging.name || name == m_backup.name)
            continue;
        TRY(check_places(failed));
        // A mount made since the re-download began is found before its folder moves: the
        // backup's removal would stop at it and leave the old files behind.
        if (entry.type == EntryType::Folder)
            TRY(mount_failure(
                mount_at(m_project, name, m_project_path / name, m_project_identity.device),
                "failed to read project folder: "));
        if (auto moved =
                m_project.rename(name.c_str(), m_backup.folder, name.c_str(), Replace::Never);
            !moved)
            return sync_error_io(failed + (m_project_path / name).string() + ": " + moved.error());
        m_set_aside.push_back(name);
        sync_step("redownload-backup");
    }
    // One made in a folder after it was looked at, or after it moved, is found in the backup.
    TRY(check_no_mount_in_backup());
    return check_places(failed);
}

SyncStatus Replacement::move_in() {
    const std::string failed = "failed to move downloaded files in: ";
    auto entries = entries_of(m_staging.folder);
    if (!entries)
        return sync_error_io("failed to read staging folder: " + entries.error());
    for (const auto& entry : *entries) {
        const std::string& name = entry.name;
        if (is_kept_name(lossy_utf8(name)))
            continue; // never replaces what the project keeps
        TRY(check_places(failed));
        auto info = m_staging.folder.info(name.c_str());
        if (!info)
            return sync_error_io(failed + (m_project_path / name).string() + ": " + info.error());
        if (auto moved =
                m_staging.folder.rename(name.c_str(), m_project, name.c_str(), Replace::Never);
            !moved)
            return sync_error_io(failed + (m_project_path / name).string() + ": " + moved.error());
        m_moved_in.push_back(MovedIn{name, info->identity()});
        m_placed.moved(m_project, name);
        sync_step("redownload-move-in");
    }
    return check_places(failed);
}

Replacement::Leftovers Replacement::undo() {
    Leftovers leftovers;
    auto where = m_project.location();
    const std::string shown = (where ? *where : m_project_path).string();
    for (auto it = m_moved_in.rbegin(); it != m_moved_in.rend(); ++it) {
        const char* name = it->name.c_str();
        // Another program's entry that took the name meanwhile is not ours to move.
        auto there = m_project.info(name);
        if (!there)
            continue;
        if (there->identity() != it->identity) {
            if (std::find(leftovers.kept.begin(), leftovers.kept.end(), shown) ==
                leftovers.kept.end())
                leftovers.kept.push_back(shown);
            continue;
        }
        // Written into or edited meanwhile: what another program wrote stays where it is.
        if (!m_placed.unchanged(m_project, it->name, it->name)) {
            m_placed.remove_placed(m_project, it->name, it->name, shown, leftovers.kept);
            continue;
        }
        if (!m_project.rename(name, m_staging.folder, name, Replace::Never))
            leftovers.new_entries_left.push_back(it->name);
    }
    for (auto it = m_set_aside.rbegin(); it != m_set_aside.rend(); ++it)
        if (!m_backup.folder.rename(it->c_str(), m_project, it->c_str(), Replace::Never))
            leftovers.old_entries_back = false;
    m_moved_in.clear();
    m_set_aside.clear();
    return leftovers;
}

SyncStatus Replacement::check_places(const std::string& failed) const {
    auto project = file_info(m_project_path, Links::Follow);
    if (!project || project->identity() != m_project_identity)
        return sync_error_io(failed + m_project_path.string() + ": " + k_moved_text);
    for (const OwnFolder* own : {&m_staging, &m_backup})
        if (!own->in_place(m_project))
            return sync_error_io(failed + (m_project_path / own->name).string() + ": " +
                                 k_moved_text);
    return {};
}

} // namespace quillora::sync
