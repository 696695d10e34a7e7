/*
 * Keeps an on-disk record of a re-download so that one cut short can later be completed or
 * reversed. The record starts with the project's path and identity and the names of its staging
 * and backup folders; a second part adds what the download placed and the link that marks it as
 * done. Settling reads both back: when the project already carries that link the backup is
 * removed, otherwise the downloaded entries go back to staging and then the old ones return from
 * the backup. The JSON keys written and read here must therefore stay in step.
 */
#include "core/sync/redownload_settle.hpp"

#include "core/sync/link_leftovers.hpp"
#include "core/sync/redownload_replacement.hpp"
#include "core/sync/sync_hooks.hpp"
#include "core/sync/sync_json.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/remove_tree.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace quillora::sync {

namespace {

namespace fs = std::filesystem;

// Used for the project itself and for each staged entry; identity_of reads the same two keys back.
Json identity_json(const FileIdentity& identity) {
    return Json{{"device", identity.device}, {"inode", identity.inode}};
}

// Nothing unless both numbers are there and convert. settle_redownload then drops the record, and
// PlacedRecord counts the entry as changed.
std::optional<FileIdentity> identity_of(const Json& value) {
    if (!value.is_object() || !value.contains("device") || !value.contains("inode"))
        return std::nullopt;
    auto device = json_to_u64(value["device"]);
    auto inode = json_to_u64(value["inode"]);
    if (!device || !inode)
        return std::nullopt;
    return FileIdentity{*device, *inode};
}

// The names are collected before the caller moves anything, so its renames cannot disturb the
// listing. A failure to open or read ends the list early instead of being reported.
std::vector<std::string> names_in(const Folder& folder) {
    std::vector<std::string> names;
    auto listing = folder.open_folder(".");
    if (!listing)
        return names;
    for (;;) {
        auto entry = listing->next();
        if (!entry || !*entry)
            return names;
        names.emplace_back((*entry)->name);
    }
}

// An own folder's name as the intent gives it: one component with the expected prefix.
std::optional<std::string> own_name(const Json& record, const char* key, const char* prefix) {
    if (!record.contains(key) || !record[key].is_string())
        return std::nullopt;
    auto name = record[key].get<std::string>();
    // With no slash in it, the name can only mean an entry directly in the project, which is where
    // it is later opened, moved or removed.
    if (!name.starts_with(prefix) || name.find('/') != std::string::npos)
        return std::nullopt;
    return name;
}

// The folder is opened without following a link, and the identity of what was opened goes along
// with the name to the removal. The result is dropped: a folder that could not be removed does not
// stop the settle.
void remove_own_folder(const Folder& project, const std::string& name) {
    auto folder = project.open_folder_if_real(name.c_str());
    if (!folder || !*folder)
        return;
    if (auto identity = (*folder)->identity())
        (void)remove_tree_in(project, name, *identity);
}

// All five fields are needed. With one missing or of the wrong type there is no link to compare,
// so settle_redownload takes the path that puts the old entries back.
std::optional<SyncMeta> link_of(const Json& more) {
    if (!more.is_object() || !more.contains("link") || !more["link"].is_object())
        return std::nullopt;
    const Json& link = more["link"];
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!link.contains(key) || !link[key].is_string())
            return std::nullopt;
        return link[key].get<std::string>();
    };
    auto server = text("serverUrl");
    auto id = text("projectId");
    auto name = text("name");
    auto base =
        link.contains("baseLastModified") ? json_to_i64(link["baseLastModified"]) : std::nullopt;
    auto synced = link.contains("syncedAt") ? json_to_u64(link["syncedAt"]) : std::nullopt;
    if (!server || !id || !name || !base || !synced)
        return std::nullopt;
    return SyncMeta{*server, *id, *name, *base, *synced};
}

// Every entry under the open `folder` as placed, at `path` (relative to the staging folder), for
// the settle to tell what was placed from what was written into it since: which file it is, and
// for a file its size and last-write time.
Status record_placed(const Folder& folder, const std::string& path, Json& placed) {
    // A folder is recorded before its contents: a staged "src" holding "main.cpp" gives "src" and
    // then "src/main.cpp".
    for (const auto& name : names_in(folder)) {
        auto info = TRY(folder.info(name.c_str()));
        auto relative = path.empty() ? name : path + "/" + name;
        Json entry = identity_json(info.identity());
        entry["path"] = relative;
        entry["type"] = static_cast<int>(info.type);
        entry["size"] = info.size;
        entry["seconds"] = static_cast<std::int64_t>(info.modified.tv_sec);
        entry["nanoseconds"] = static_cast<std::int64_t>(info.modified.tv_nsec);
        placed.push_back(std::move(entry));
        if (info.type != EntryType::Folder)
            continue;
        auto child = TRY(folder.open_folder_if_real(name.c_str()));
        // Failing here ends record_redownload_swap before it adds anything to the intent, so no
        // half-made list is stored.
        if (!child)
            return failure(relative + ": changed while it was recorded");
        TRY(record_placed(*child, relative, placed));
    }
    return {};
}

// The entries a download placed, by their path, as the intent gives them.
class PlacedRecord {
  public:
    // Without a "placed" list both maps stay empty, unchanged() is false for any path, and nothing
    // is taken out of the project.
    explicit PlacedRecord(const Json& more) {
        if (!more.contains("placed") || !more["placed"].is_array())
            return;
        for (const auto& entry : more["placed"]) {
            if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string())
                continue;
            auto path = entry["path"].get<std::string>();
            auto slash = path.rfind('/');
            // Counts the direct children of each folder: "src/main.cpp" adds one to "src", and
            // "src" adds one to the empty path. This has to come before the next line, which moves
            // `path` away.
            ++m_children[slash == std::string::npos ? std::string() : path.substr(0, slash)];
            m_entries.emplace(std::move(path), entry);
        }
    }

    // Whether the entry `name` of `parent`, placed at `path`, is still just as placed: the same
    // file, of the same size and last-write time, and for a folder everything in it too, with
    // nothing added.
    bool unchanged(const Folder& parent, const std::string& name, const std::string& path) const {
        auto found = m_entries.find(path);
        auto info = parent.info(name.c_str());
        if (found == m_entries.end() || !info)
            return false;
        const Json& entry = found->second;
        auto identity = identity_of(entry);
        // The type is compared as the same integer that record_placed wrote, so the values of
        // EntryType must not change between writing a record and settling it.
        if (!identity || info->identity() != *identity || !entry.contains("type") ||
            json_to_i64(entry["type"]) != static_cast<std::int64_t>(info->type))
            return false;
        if (info->type == EntryType::File)
            return entry.contains("size") && entry.contains("seconds") &&
                   entry.contains("nanoseconds") && json_to_u64(entry["size"]) == info->size &&
                   json_to_i64(entry["seconds"]) == info->modified.tv_sec &&
                   json_to_i64(entry["nanoseconds"]) == info->modified.tv_nsec;
        // What is neither file nor folder, such as a link, is judged by identity and type alone.
        if (info->type != EntryType::Folder)
            return true;
        auto folder = parent.open_folder_if_real(name.c_str());
        if (!folder || !*folder)
            return false;
        auto names = names_in(**folder);
        auto children = m_children.find(path);
        // The count catches additions and removals, the recursion a swap of names: with "a" and
        // "b" recorded and "a" and "c" present, 2 equals 2, but "src/c" has no record and fails.
        if (names.size() != (children == m_children.end() ? 0 : children->second))
            return false;
        return std::all_of(names.begin(), names.end(), [&](const std::string& child) {
            return unchanged(**folder, child, path + "/" + child);
        });
    }

  private:
    std::map<std::string, Json> m_entries;
    std::map<std::string, std::size_t> m_children;
};

// Moves the downloaded entries that reached the project back into the staging folder, each only
// while it is still just as placed: what another program wrote into the project since (an entry
// edited, a file added to a downloaded folder) stays where it is, and the project's own entry of
// that name stays in the backup folder.
void take_out_downloaded(const Folder& project, const std::string& staging_name,
                         const std::string& backup_name, const Json& more) {
    // Entries are picked by identity, not by name: an old entry that was never set aside may share
    // its name with a downloaded one but is another file, and stays.
    std::set<std::pair<std::uint64_t, std::uint64_t>> downloaded;
    if (more.contains("entries") && more["entries"].is_array())
        for (const auto& entry : more["entries"])
            if (auto identity = identity_of(entry))
                downloaded.emplace(identity->device, identity->inode);
    if (downloaded.empty())
        return;
    const PlacedRecord placed(more);
    // When staging cannot be made or opened there is nowhere to move to, and the downloaded
    // entries stay in the project.
    if (auto made = project.create_folder(staging_name.c_str()); !made)
        return;
    auto staging = project.open_folder_if_real(staging_name.c_str());
    if (!staging || !*staging)
        return;
    for (const auto& name : names_in(project)) {
        if (is_kept_name(name) || name == staging_name || name == backup_name)
            continue;
        auto info = project.info(name.c_str());
        // The name serves as the path too, since recorded paths are relative to staging and a
        // top-level entry keeps its name when it moves in.
        if (info && downloaded.contains({info->device, info->inode}) &&
            placed.unchanged(project, name, name))
            (void)project.rename(name.c_str(), **staging, name.c_str(), Replace::Never);
    }
}

// Puts the project's own entries back from the backup folder; removes it once empty.
void put_back_own(const Folder& project, const std::string& backup_name) {
    // Has to run after take_out_downloaded: the renames never replace, so a downloaded "src" still
    // in the project would keep the old "src" in the backup.
    auto backup = project.open_folder_if_real(backup_name.c_str());
    if (!backup || !*backup)
        return;
    for (const auto& name : names_in(**backup))
        (void)(*backup)->rename(name.c_str(), project, name.c_str(), Replace::Never);
    // Listed again because a rename may have failed; an entry that could not go back keeps the
    // backup folder in place.
    if (names_in(**backup).empty())
        (void)project.remove(backup_name.c_str(), EntryType::Folder);
}

// Returns true when the intent is dealt with or there is nothing to do for it, and false when the
// state could not be determined now and should be tried again.
bool settle_redownload(const Json& record, const std::optional<Json>& more,
                       std::chrono::system_clock::time_point started) {
    sync_step("redownload-settle");
    if (!record.is_object() || !record.contains("project") || !record["project"].is_string())
        return true;
    auto staging_name = own_name(record, "staging", k_staging_prefix);
    auto backup_name = own_name(record, "backup", k_backup_prefix);
    auto expected = identity_of(record);
    if (!staging_name || !backup_name || !expected)
        return true;
    fs::path path(record["project"].get<std::string>());
    auto project = Folder::open(path, Links::NoFollow);
    if (!project) {
        // Gone, or a link by now: nothing of ours to settle there. Anything else is tried again.
        auto info = file_info_if_present(path, Links::NoFollow);
        // True when nothing is at the path or it is no folder; false when the lookup itself failed
        // or a real folder is there that could not be opened.
        return info && (!*info || (*info)->type != EntryType::Folder);
    }
    auto identity = project->identity();
    if (!identity)
        return false;
    // Another folder now has this path, so nothing in it is touched.
    if (*identity != *expected)
        return true;
    auto link = more ? link_of(*more) : std::nullopt;
    // The recorded link in the project is the mark of a finished swap. Only then may the backup
    // go, since until that point it can hold the sole copy of the old entries.
    bool linked = link && read_sync_metadata(*project) == *link;
    if (linked) {
        remove_own_folder(*project, *backup_name);
    } else {
        // Without the second part nothing tells which entries were downloaded, so only the backup
        // is put back.
        if (more)
            take_out_downloaded(*project, *staging_name, *backup_name, *more);
        put_back_own(*project, *backup_name);
    }
    // Comes last because staging has by now received the downloaded entries taken out above.
    remove_own_folder(*project, *staging_name);
    // The temporary of a link write the kill cut.
    remove_abandoned_link_temporaries(*project, file_time_of(started));
    return true;
}

} // namespace

// The part after the prefix is carried over, so a staging prefix followed by "7f" gives the backup
// prefix followed by "7f". Either way the result starts with the backup prefix, which own_name
// demands when the record is read.
std::string backup_name_for(const std::string& staging_name) {
    const std::string prefix = k_staging_prefix;
    if (staging_name.starts_with(prefix))
        return k_backup_prefix + staging_name.substr(prefix.size());
    return k_backup_prefix + staging_name;
}

Result<SyncIntent> begin_redownload_intent(const fs::path& intent_folder, const Folder& project,
                                           const fs::path& project_path,
                                           const std::string& staging_name) {
    auto identity = TRY(project.identity());
    auto where = project.location();
    Json record = identity_json(identity);
    // The fallback is made absolute because a later run that settles this may have another working
    // directory.
    record["project"] = (where ? *where : fs::absolute(project_path)).native();
    record["staging"] = staging_name;
    record["backup"] = backup_name_for(staging_name);
    return SyncIntent::begin(intent_folder, k_redownload_intent, record);
}

// Must be called while staging still holds the whole download: an entry already moved into the
// project would not be listed, and a settle would leave it there. `link` must be the very link
// written to the project afterwards, or a finished swap would be taken for an unfinished one.
Status record_redownload_swap(SyncIntent& intent, const Folder& staging, const SyncMeta& link) {
    Json entries = Json::array();
    for (const auto& name : names_in(staging)) {
        auto info = TRY(staging.info(name.c_str()));
        Json entry = identity_json(info.identity());
        entry["name"] = name;
        entries.push_back(std::move(entry));
    }
    Json placed = Json::array();
    // The empty path makes recorded paths start at the top-level name, as the settle looks them
    // up.
    TRY(record_placed(staging, "", placed));
    Json link_json{{"serverUrl", link.server_url},
                   {"projectId", link.project_id},
                   {"name", link.name},
                   {"baseLastModified", link.base_last_modified},
                   {"syncedAt", link.synced_at}};
    return intent.add(Json{{"entries", std::move(entries)},
                           {"placed", std::move(placed)},
                           {"link", std::move(link_json)}});
}

namespace {

std::optional<std::string> project_of(const Json& record) {
    if (!record.is_object() || !record.contains("project") || !record["project"].is_string())
        return std::nullopt;
    return record["project"].get<std::string>();
}

} // namespace

// Wraps the caller's choice by project into one by record. A record that is absent or names no
// project reaches `chosen` as nothing, and without a `chosen` the choice passed on stays empty.
void settle_left_redownloads(const fs::path& intent_folder,
                             std::chrono::system_clock::time_point started,
                             const std::function<bool()>& stop, const ProjectChoice& chosen) {
    IntentChoice by_project;
    if (chosen)
        by_project = [&chosen](const std::optional<Json>& record) {
            return chosen(record ? project_of(*record) : std::nullopt);
        };
    settle_left_intents(
        intent_folder, k_redownload_intent, started,
        [started](const Json& record, const std::optional<Json>& more) {
            return settle_redownload(record, more, started);
        },
        stop, by_project);
}

std::set<std::string> left_redownload_projects(const fs::path& intent_folder,
                                               std::chrono::system_clock::time_point started) {
    // A set, so several intents left for one project give its path once; records without a project
    // path are passed over.
    std::set<std::string> projects;
    for (const auto& record : left_intent_records(intent_folder, k_redownload_intent, started))
        if (auto project = project_of(record))
            projects.insert(std::move(*project));
    return projects;
}

} // namespace quillora::sync
