#include "core/sync/project_redownload.hpp"

#include "core/sync/sync_hooks.hpp"
#include "core/sync/sync_link.hpp"
#include "core/sync/sync_text.hpp"
#include "core/sync/zip_extract.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/output_file.hpp"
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

// The names of a folder's entries; an entry that cannot be read is passed over.
Result<std::vector<std::string>> entry_names(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        return failure(os_error_text(error));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return failure(os_error_text(error));
        names.push_back(it->path().filename().native());
    }
    return names;
}

Status move_entry(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (error)
        return failure(os_error_text(error));
    return {};
}

void remove_entry_quietly(const fs::path& path) {
    if (is_directory_following_links(path) && !is_symlink_entry(path))
        (void)remove_tree(path);
    else
        (void)remove_file(path);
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

// The moves of one re-download, undone in reverse when a step fails.
class Replacement {
  public:
    Replacement(fs::path project, fs::path staging, fs::path backup)
        : m_project(std::move(project)), m_staging(std::move(staging)),
          m_backup(std::move(backup)) {}

    // Moves the old entries aside into the backup folder.
    SyncStatus set_aside() {
        auto names = entry_names(m_project);
        if (!names)
            return sync_error_io("failed to read project folder: " + names.error());
        for (const auto& name : *names) {
            auto path = m_project / name;
            if (is_kept_name(lossy_utf8(name)) || path == m_staging || path == m_backup)
                continue;
            if (auto moved = move_entry(path, m_backup / name); !moved) {
                bool is_folder = is_directory_following_links(path) && !is_symlink_entry(path);
                if (is_folder)
                    return sync_error_io("failed to clean project folder: " + moved.error());
                continue; // a file that cannot be moved stays, as a failed removal would
            }
            m_set_aside.push_back(name);
            sync_step("redownload-backup");
        }
        return {};
    }

    // Moves the new entries from the staging folder into the project.
    SyncStatus move_in() {
        auto names = entry_names(m_staging);
        if (!names)
            return sync_error_io("failed to read staging folder: " + names.error());
        for (const auto& name : *names) {
            if (is_kept_name(lossy_utf8(name)))
                continue; // never replaces what the project keeps
            if (auto moved = move_entry(m_staging / name, m_project / name); !moved)
                return sync_error_io("failed to move downloaded files in: " + moved.error());
            m_moved_in.push_back(name);
            sync_step("redownload-move-in");
        }
        return {};
    }

    // Puts the project back as it was: new entries out, old entries back.
    void undo() {
        for (auto it = m_moved_in.rbegin(); it != m_moved_in.rend(); ++it)
            if (!move_entry(m_project / *it, m_staging / *it))
                remove_entry_quietly(m_project / *it);
        for (auto it = m_set_aside.rbegin(); it != m_set_aside.rend(); ++it)
            (void)move_entry(m_backup / *it, m_project / *it);
        m_moved_in.clear();
        m_set_aside.clear();
    }

  private:
    fs::path m_project, m_staging, m_backup;
    std::vector<std::string> m_set_aside, m_moved_in;
};

} // namespace

SyncResult<std::uint32_t>
apply_downloaded_project(const fs::path& staging, const fs::path& zip_path, const fs::path& project,
                         const std::string& base_url, const std::string& project_id,
                         const std::string& project_name, std::int64_t last_modified,
                         const ProgressEmitter& emitter, const ShutdownCheck& shutdown) {
    auto created = create_folder_exclusive(staging);
    if (!created || !*created)
        return sync_error_io("failed to create staging folder: " +
                             (created ? os_error_text(EEXIST) : created.error()));
    auto extracted = extract_project_zip(zip_path, staging, emitter, shutdown);
    if (!extracted) {
        (void)remove_tree(staging);
        return std::unexpected(extracted.error());
    }
    std::uint32_t files = *extracted;

    auto backup = project / (".quillora-backup-" + std::to_string(now_millis()));
    auto backup_created = create_folder_exclusive(backup);
    if (!backup_created || !*backup_created) {
        (void)remove_tree(staging);
        return sync_error_io("failed to clean project folder: " +
                             (backup_created ? os_error_text(EEXIST) : backup_created.error()));
    }
    Replacement replacement(project, staging, backup);
    auto fail = [&](SyncError error) -> SyncResult<std::uint32_t> {
        replacement.undo();
        (void)remove_tree(backup);
        (void)remove_tree(staging);
        return std::unexpected(std::move(error));
    };
    if (auto aside = replacement.set_aside(); !aside)
        return fail(aside.error());
    if (auto moved = replacement.move_in(); !moved)
        return fail(moved.error());
    SyncMeta link{base_url, project_id, project_name, last_modified, now_millis()};
    if (auto written = write_sync_metadata(project, link); !written)
        return fail(written.error());
    sync_step("redownload-linked");
    (void)remove_tree(backup);
    (void)remove_tree(staging);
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
