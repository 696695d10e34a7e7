#include "core/sync/project_redownload.hpp"

#include "core/sync/own_folder.hpp"
#include "core/sync/sync_hooks.hpp"
#include "core/sync/sync_link.hpp"
#include "core/sync/sync_text.hpp"
#include "core/sync/zip_extract.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/unicode_text.hpp"

#include <vector>

namespace quillora::sync {

namespace {

namespace fs = std::filesystem;

bool is_kept_name(const std::string& name) {
    return name == ".git" || name == ".quillora-sync.json" || name == ".orvel";
}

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

// Removes the entry `name` of `folder`: a folder with everything in it, anything else (a link
// too) as itself. Failures are ignored.
void remove_entry_quietly(const Folder& folder, const std::string& name) {
    auto info = folder.info(name.c_str());
    if (!info)
        return;
    if (info->type == EntryType::Folder)
        (void)remove_tree_in(folder, name, info->identity());
    else
        (void)folder.remove(name.c_str(), info->type);
}

bool is_dangerous_root(const fs::path& root) {
    auto canonical = canonical_path(root);
    if (!canonical)
        return false;
    if (*canonical == "/")
        return true;
    auto home = home_folder();
    if (!home)
        return false;
    auto canonical_home = canonical_path(*home);
    return canonical_home && *canonical_home == *canonical;
}

constexpr const char* k_moved_text = "folder moved or replaced during the re-download";

// The moves of one re-download, between the open project, staging and backup folders, never by
// path: an entry goes from one open folder to another, whatever their paths name meanwhile, and
// is never moved through a link. Before every move (and once more after the last) the three
// folders must still be where they were: the project at its path, the staging and backup folders
// under their names in it. A folder moved or swapped meanwhile fails the step, which is then
// undone in reverse through the same descriptors.
class Replacement {
  public:
    Replacement(const fs::path& project_path, const Folder& project, FileIdentity project_identity,
                const OwnFolder& staging, const OwnFolder& backup)
        : m_project_path(project_path), m_project(project), m_project_identity(project_identity),
          m_staging(staging), m_backup(backup) {}

    // Moves the old entries aside into the backup folder.
    SyncStatus set_aside() {
        const std::string failed = "failed to clean project folder: ";
        auto entries = entries_of(m_project);
        if (!entries)
            return sync_error_io("failed to read project folder: " + entries.error());
        for (const auto& entry : *entries) {
            const std::string& name = entry.name;
            if (is_kept_name(lossy_utf8(name)) || name == m_staging.name || name == m_backup.name)
                continue;
            TRY(check_places(failed));
            if (auto moved =
                    m_project.rename(name.c_str(), m_backup.folder, name.c_str(), Replace::Never);
                !moved) {
                if (entry.type == EntryType::Folder)
                    return sync_error_io(failed + moved.error());
                continue; // a file that cannot be moved stays, as a failed removal would
            }
            m_set_aside.push_back(name);
            sync_step("redownload-backup");
        }
        return check_places(failed);
    }

    // Moves the new entries from the staging folder into the project.
    SyncStatus move_in() {
        const std::string failed = "failed to move downloaded files in: ";
        auto entries = entries_of(m_staging.folder);
        if (!entries)
            return sync_error_io("failed to read staging folder: " + entries.error());
        for (const auto& entry : *entries) {
            const std::string& name = entry.name;
            if (is_kept_name(lossy_utf8(name)))
                continue; // never replaces what the project keeps
            TRY(check_places(failed));
            if (auto moved = m_staging.folder.rename(name.c_str(), m_project, name.c_str(),
                                                     Replace::Existing);
                !moved)
                return sync_error_io(failed + moved.error());
            m_moved_in.push_back(name);
            sync_step("redownload-move-in");
        }
        return check_places(failed);
    }

    // Puts the project back as it was: the new entries back into the staging folder (removed
    // when they cannot go), the old entries back from the backup folder, never replacing
    // anything. False when an old entry could not go back: it stays in the backup folder.
    [[nodiscard]] bool undo() {
        for (auto it = m_moved_in.rbegin(); it != m_moved_in.rend(); ++it)
            if (!m_project.rename(it->c_str(), m_staging.folder, it->c_str(), Replace::Never))
                remove_entry_quietly(m_project, *it);
        bool complete = true;
        for (auto it = m_set_aside.rbegin(); it != m_set_aside.rend(); ++it)
            if (!m_backup.folder.rename(it->c_str(), m_project, it->c_str(), Replace::Never))
                complete = false;
        m_moved_in.clear();
        m_set_aside.clear();
        return complete;
    }

  private:
    SyncStatus check_places(const std::string& failed) const {
        auto project = file_info(m_project_path, Links::Follow);
        if (!project || project->identity() != m_project_identity)
            return sync_error_io(failed + m_project_path.string() + ": " + k_moved_text);
        for (const OwnFolder* own : {&m_staging, &m_backup})
            if (!own->in_place(m_project))
                return sync_error_io(failed + (m_project_path / own->name).string() + ": " +
                                     k_moved_text);
        return {};
    }

    const fs::path& m_project_path;
    const Folder& m_project;
    FileIdentity m_project_identity;
    const OwnFolder& m_staging;
    const OwnFolder& m_backup;
    std::vector<std::string> m_set_aside, m_moved_in;
};

// Creates the folder `name` inside the project, failing with `failed` and the cause.
SyncResult<OwnFolder> make_own_folder(const Folder& project, const std::string& name,
                                      const std::string& failed) {
    auto made = OwnFolder::make(project, name);
    if (!made)
        return sync_error_io(failed + made.error());
    if (!*made)
        return sync_error_io(failed + os_error_text(EEXIST));
    return std::move(**made);
}

} // namespace

SyncResult<std::uint32_t>
apply_downloaded_project(const fs::path& staging, const fs::path& zip_path, const fs::path& project,
                         const std::string& base_url, const std::string& project_id,
                         const std::string& project_name, std::int64_t last_modified,
                         const ProgressEmitter& emitter, const ShutdownCheck& shutdown) {
    // The project is reached through its path once, links included (the folder the user chose);
    // from then on only through this descriptor.
    auto opened = Folder::open(project);
    if (!opened)
        return sync_error_io("failed to create staging folder: " + opened.error());
    const Folder& root = *opened;
    auto project_identity = root.identity();
    if (!project_identity)
        return sync_error_io("failed to create staging folder: " + project_identity.error());
    auto staging_folder = TRY(
        make_own_folder(root, staging.filename().native(), "failed to create staging folder: "));
    auto extracted = extract_project_zip(zip_path, project / staging_folder.name, emitter, shutdown,
                                         staging_folder.identity);
    if (!extracted) {
        staging_folder.remove_quietly(root);
        return std::unexpected(extracted.error());
    }
    std::uint32_t files = *extracted;

    auto backup_folder = make_own_folder(root, ".quillora-backup-" + std::to_string(now_millis()),
                                         "failed to clean project folder: ");
    if (!backup_folder) {
        staging_folder.remove_quietly(root);
        return std::unexpected(backup_folder.error());
    }
    Replacement replacement(project, root, *project_identity, staging_folder, *backup_folder);
    auto fail = [&](SyncError error) -> SyncResult<std::uint32_t> {
        bool complete = replacement.undo();
        staging_folder.remove_quietly(root);
        if (complete) {
            backup_folder->remove_quietly(root);
        } else {
            // The backup folder stays, wherever it is now; a link that took its name goes.
            const char* name = backup_folder->name.c_str();
            if (auto there = root.info(name); there && there->type == EntryType::Link)
                (void)root.remove(name, EntryType::Link);
            auto where = backup_folder->folder.location();
            error.message += "; the project's own files that could not be put back are in " +
                             (where ? *where : project / backup_folder->name).string();
        }
        return std::unexpected(std::move(error));
    };
    if (auto aside = replacement.set_aside(); !aside)
        return fail(aside.error());
    if (auto moved = replacement.move_in(); !moved)
        return fail(moved.error());
    SyncMeta link{base_url, project_id, project_name, last_modified, now_millis()};
    if (auto written = write_sync_metadata(root, link); !written)
        return fail(written.error());
    sync_step("redownload-linked");
    backup_folder->remove_quietly(root);
    staging_folder.remove_quietly(root);
    return files;
}

SyncResult<SyncDownloadResult>
redownload_project(std::string_view server_url, std::string_view api_key,
                   std::string_view project_id, const std::string& project_root,
                   const ProgressEmitter& emitter, const ShutdownCheck& shutdown) {
    if (trim_unicode_space(api_key).empty())
        return sync_error_auth(k_no_api_key_message);
    std::string base = normalize_server_url(server_url);
    std::string id(trim_unicode_space(project_id));
    fs::path root(project_root);
    if (base.empty() || id.empty() || !is_directory_following_links(root) ||
        is_dangerous_root(root))
        return sync_error_invalid_response("server URL, project id, or project folder is invalid");

    auto zip = TRY(download_project_zip(base, api_key, id, emitter, shutdown));
    auto staging = root / (".quillora-staging-" + std::to_string(now_millis()));
    auto task = spawn([=] {
        return apply_downloaded_project(staging, zip.zip_path, root, base, id, zip.project_name,
                                        zip.last_modified, emitter, shutdown);
    });
    auto applied = task.join();
    (void)remove_file(zip.zip_path);
    if (!applied) {
        (void)remove_tree(staging);
        return sync_error_io("redownload task failed: " + applied.error());
    }
    if (!*applied)
        return std::unexpected(applied->error()); // the apply step cleaned up after itself
    std::uint32_t files = **applied;
    emit_sync_progress(emitter, "done", files, files);
    return SyncDownloadResult{lossy_utf8(project_root), zip.project_name, zip.last_modified, files};
}

} // namespace quillora::sync
