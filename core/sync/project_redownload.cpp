#include "core/sync/project_redownload.hpp"

#include "core/sync/own_folder.hpp"
#include "core/sync/placed_entries.hpp"
#include "core/sync/redownload_replacement.hpp"
#include "core/sync/redownload_settle.hpp"
#include "core/sync/sync_client.hpp"
#include "core/sync/sync_hooks.hpp"
#include "core/sync/sync_link.hpp"
#include "core/sync/sync_root.hpp"
#include "core/sync/sync_text.hpp"
#include "core/sync/zip_extract.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/unicode_text.hpp"

#include <memory>
#include <vector>

namespace quillora::sync {

namespace {

namespace fs = std::filesystem;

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

// Whether `folder` is the root folder or the home folder (compared by identity, so whatever
// path led to it).
bool is_dangerous_root(const Folder& folder) {
    auto identity = folder.identity();
    if (!identity)
        return false;
    auto root = file_info("/", Links::Follow);
    if (root && root->identity() == *identity)
        return true;
    auto home = home_folder();
    if (!home)
        return false;
    auto home_info = file_info(*home, Links::Follow);
    return home_info && home_info->identity() == *identity;
}

// The names in `names` joined by ", ".
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

} // namespace

SyncResult<std::uint32_t>
apply_downloaded_project(const fs::path& staging, const fs::path& zip_path, const Folder& root,
                         const fs::path& project, const std::string& base_url,
                         const std::string& project_id, const std::string& project_name,
                         std::int64_t last_modified, const ProgressEmitter& emitter,
                         const ShutdownCheck& shutdown, SyncIntent* intent) {
    // From here on the project is reached only through the folder held open, and only while its
    // path still names it.
    auto project_identity = root.identity();
    if (!project_identity)
        return sync_error_io("failed to create staging folder: " + project_identity.error());
    auto named = file_info(project, Links::Follow);
    if (!named || named->identity() != *project_identity)
        return sync_error_io("failed to create staging folder: " + project.string() +
                             ": folder moved or replaced during the re-download");
    TRY(check_no_mount_to_set_aside(root, project));
    auto staging_folder = TRY(
        make_own_folder(root, staging.filename().native(), "failed to create staging folder: "));
    sync_step("redownload-staged");
    // Extracted through the project folder held open (its descriptor's path), into the staging
    // folder only while that name still holds the folder just made: a link or another folder put
    // at the name meanwhile fails the extraction before anything is written through it.
    auto extracted =
        extract_project_zip(zip_path, root.handle_path() / staging_folder.name, emitter, shutdown,
                            staging_folder.identity, project / staging_folder.name);
    if (!extracted) {
        staging_folder.remove_quietly(root);
        return std::unexpected(extracted.error());
    }
    std::uint32_t files = *extracted;
    // What the download placed, as it placed it: an undo takes out nothing else.
    auto placed = PlacedEntries::record(staging_folder.folder);
    if (!placed) {
        staging_folder.remove_quietly(root);
        return sync_error_io("failed to read staging folder: " + placed.error());
    }

    // The intent learns the downloaded entries and the link before anything of the project
    // moves, so that the next start can finish or undo a swap that a kill cut.
    SyncMeta link{base_url, project_id, project_name, last_modified, now_millis()};
    if (intent)
        if (auto recorded = record_redownload_swap(*intent, staging_folder.folder, link);
            !recorded) {
            staging_folder.remove_quietly(root);
            return sync_error_io("failed to clean project folder: " + recorded.error());
        }
    auto backup_folder = make_own_folder(root, backup_name_for(staging_folder.name),
                                         "failed to clean project folder: ");
    if (!backup_folder) {
        staging_folder.remove_quietly(root);
        return std::unexpected(backup_folder.error());
    }
    Replacement replacement(project, root, *project_identity, staging_folder, *backup_folder,
                            *placed);
    auto fail = [&](SyncError error) -> SyncResult<std::uint32_t> {
        auto leftovers = replacement.undo();
        staging_folder.remove_quietly(root);
        if (!leftovers.new_entries_left.empty()) {
            auto where = root.location();
            error.message += "; downloaded entries that could not be taken out again stay in " +
                             (where ? *where : project).string() + ": " +
                             joined(leftovers.new_entries_left);
        }
        if (!leftovers.kept.empty())
            error.message += "; what another program wrote meanwhile stays where it is, in " +
                             joined(leftovers.kept);
        if (leftovers.old_entries_back) {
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
    if (auto mounted = replacement.check_no_mount_in_backup(); !mounted)
        return fail(mounted.error());
    if (auto written = write_sync_metadata(root, link); !written)
        return fail(written.error());
    sync_step("redownload-linked");
    staging_folder.remove_quietly(root);
    // The project is the server's copy by now; old files that cannot be removed (a mount made in
    // the backup since it was last looked at) are not answered as a clean re-download.
    auto backup_path = project / backup_folder->name;
    if (auto removed = backup_folder->remove(root, backup_path.string()); !removed)
        return sync_error_io("failed to clean project folder: " + removed.error() +
                             "; the server's copy is in place and linked, the project's old "
                             "files stay in " +
                             backup_path.string());
    return files;
}

SyncResult<SyncDownloadResult> redownload_project(
    std::string_view server_url, std::string_view api_key, std::string_view project_id,
    const std::string& project_root, const ProgressEmitter& emitter, const ShutdownCheck& shutdown,
    const std::filesystem::path& temp_folder, const std::filesystem::path& intent_folder) {
    TRY(check_api_key(api_key));
    std::string base = normalize_server_url(server_url);
    std::string id(trim_unicode_space(project_id));
    const char* invalid = "server URL, project id, or project folder is invalid";
    if (base.empty() || id.empty())
        return sync_error_invalid_response(invalid);
    // The folder the user chose is opened once, before the download, and never through a link at
    // its path; the checks and all the work after the download are made on this very folder.
    fs::path root(project_root);
    auto opened = open_sync_root(project_root, [&](const std::string&) {
        return sync_error_invalid_response(invalid).error();
    });
    if (!opened)
        return std::unexpected(opened.error());
    if (is_dangerous_root(*opened))
        return sync_error_invalid_response(invalid);
    auto project = std::make_shared<Folder>(std::move(*opened));

    auto zip = TRY(download_project_zip(base, api_key, id, emitter, shutdown, temp_folder));
    sync_step("redownload-downloaded");
    auto staging = root / (k_staging_prefix + std::to_string(now_millis()));
    // Recorded before the staging folder is made, until the project is settled.
    auto begun =
        begin_redownload_intent(intent_folder, *project, root, staging.filename().native());
    if (!begun) {
        (void)remove_file(zip.zip_path);
        return sync_error_io("failed to create staging folder: " + begun.error());
    }
    auto intent = std::make_shared<SyncIntent>(std::move(*begun));
    auto task = spawn([=] {
        return apply_downloaded_project(staging, zip.zip_path, *project, root, base, id,
                                        zip.project_name, zip.last_modified, emitter, shutdown,
                                        intent.get());
    });
    auto applied = task.join();
    (void)remove_file(zip.zip_path);
    if (!applied) {
        // The staging folder is ours only inside the folder held open.
        if (auto staging_folder = project->open_folder_if_real(staging.filename().c_str());
            staging_folder && *staging_folder)
            if (auto identity = (**staging_folder).identity())
                (void)remove_tree_in(*project, staging.filename().native(), *identity);
        intent->end();
        return sync_error_io("redownload task failed: " + applied.error());
    }
    intent->end();
    if (!*applied)
        return std::unexpected(applied->error()); // the apply step cleaned up after itself
    std::uint32_t files = **applied;
    emit_sync_progress(emitter, "done", files, files);
    return SyncDownloadResult{lossy_utf8(project_root), zip.project_name, zip.last_modified, files};
}

} // namespace quillora::sync
