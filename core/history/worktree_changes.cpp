// The snapshot's read of the project: the patch from HEAD to the files on disk, reading only the
// files that git's stat cache cannot vouch for.
#include "core/history/index_entries.hpp"
#include "core/history/project_access.hpp"
#include "core/history/project_files.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/json/json_store.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <functional>
#include <map>
#include <set>

namespace quillora {

namespace {

git_oid blob_id_of(const Bytes& bytes) {
    git_oid id{};
    (void)git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
    return id;
}

// A tracked file as it is on disk: its bytes (a link's target text), or nothing when no file is
// there (a folder does not count). `info` holds the metadata taken before the read.
struct DiskFile {
    std::optional<Bytes> bytes;
    bool link = false;
};

// The metadata of the entry itself, or nothing when there is none (a file on the way counts as
// none, as for git).
Result<std::optional<FileInfo>> entry_info(const std::filesystem::path& absolute) {
    auto info = file_info(absolute, Links::NoFollow);
    if (info)
        return std::optional<FileInfo>(*info);
    if (!entry_exists(absolute))
        return std::optional<FileInfo>();
    return failure(info.error());
}

// Whether a read failure says that no file stands at the path any more: gone (a folder above it
// too), or a folder by now.
bool no_file_there(const std::string& error) {
    return error == os_error_text(ENOENT) || error == os_error_text(ENOTDIR) ||
           error == os_error_text(EISDIR);
}

Result<DiskFile> read_disk_file(const std::filesystem::path& absolute,
                                const std::optional<FileInfo>& info) {
    if (!info)
        return DiskFile{};
    if (info->type == EntryType::Link) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(absolute, error);
        if (error && no_file_there(os_error_text(error)))
            return DiskFile{};
        if (error)
            return failure(absolute.string() + ": " + os_error_text(error));
        const auto& text = target.native();
        return DiskFile{Bytes(text.begin(), text.end()), true};
    }
    if (info->type != EntryType::File)
        return DiskFile{};
    auto bytes = read_file_no_follow(absolute);
    if (!bytes && no_file_there(bytes.error()))
        return DiskFile{};
    if (!bytes)
        return failure(absolute.string() + ": " + bytes.error());
    return DiskFile{std::move(*bytes), false};
}

std::function<void(const std::string&)>& read_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

void reach(const std::string& path) {
    if (auto& hook = read_hook())
        hook(path);
}

// Where the tracked files lie on disk. Their folders pass the project path rules, each folder
// checked once (a link among them is refused); the file itself is not followed: a link there is
// read as a link.
class TrackedLocations {
  public:
    explicit TrackedLocations(const std::filesystem::path& project) : m_project(project) {}

    Result<std::filesystem::path> locate(const std::string& path) {
        auto slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        auto known = m_folders.find(folder);
        if (known == m_folders.end()) {
            auto resolved = folder.empty() ? canonical_path(m_project)
                                           : history_resolve_path(m_project, folder);
            if (!resolved)
                return failure(resolved.error());
            known = m_folders.emplace(folder, std::move(*resolved)).first;
        }
        return known->second / path.substr(slash == std::string::npos ? 0 : slash + 1);
    }

  private:
    std::filesystem::path m_project;
    std::map<std::string, std::filesystem::path> m_folders;
};

} // namespace

namespace {

// One read of the project against HEAD, as worktree_changes_against_head describes it, and the
// folders its scan entered.
Result<FilePatch> read_changes(const std::filesystem::path& project,
                               std::vector<std::string>& unrecorded, ObservedFiles* observed,
                               std::vector<ScannedFolder>& entered,
                               std::vector<std::string>& vanished,
                               std::set<std::string>& found_in, HistoryStop stop) {
    auto repo = TRY(open_history_repo(project));
    auto tree = head_tree(repo.get());
    auto tracked = TRY(collect_tree_ids(repo.get(), project, tree.get()));
    std::vector<std::string> unnamed;
    auto listed = TRY(list_project_files(project, unnamed, &entered));
    auto prefix = TRY(document_prefix(repo.get(), project));
    auto cache = StatCache::read(repo.get());

    FilePatch patch;
    std::set<std::string> tracked_unnamed;
    TrackedLocations locations(project);
    for (const auto& [path, entry] : tracked) {
        TRY(check_not_stopped(stop));
        auto absolute = TRY(locations.locate(path));
        reach(path);
        auto repo_path = prefix.empty() ? path : prefix + "/" + path;
        const git_index_entry* indexed = index_entry_at(cache.index(), repo_path);
        // A file the user asked git to leave alone keeps its indexed content.
        if (indexed && is_user_held_entry(*indexed))
            continue;
        auto info = TRY(entry_info(absolute));
        if (info)
            found_in.insert(path.rfind('/') == std::string::npos ? std::string()
                                                                 : path.substr(0, path.rfind('/')));
        if (info && cache.holds(repo_path, *info, entry.id))
            continue;
        auto disk = TRY(read_disk_file(absolute, info));
        git_oid disk_id{};
        if (disk.bytes)
            disk_id = blob_id_of(*disk.bytes);
        bool same = disk.bytes && git_oid_equal(&entry.id, &disk_id) &&
                    disk.link == (entry.mode == GIT_FILEMODE_LINK);
        // A name the history cannot store keeps HEAD's content; a change to it is named.
        if (!is_valid_utf8(path)) {
            tracked_unnamed.insert(lossy_utf8(path));
            if (!same)
                unrecorded.push_back(lossy_utf8(path));
            continue;
        }
        bool plain_file = info && info->type == EntryType::File;
        if (same) {
            if (observed && plain_file)
                (*observed)[repo_path] = observed_entry(*info, entry.id);
            continue;
        }
        if (observed && plain_file && disk.bytes)
            (*observed)[repo_path] = observed_entry(*info, disk_id);
        // Each tracked path comes once. (Assigning the optional here makes GCC 12 warn of an
        // uninitialised read of its unengaged value, a false positive.)
        patch.emplace(path, std::move(disk.bytes));
    }
    for (auto& path : unnamed) {
        if (!tracked_unnamed.contains(path))
            unrecorded.push_back(std::move(path));
    }
    for (auto& path : listed) {
        if (tracked.contains(path) || is_generated_file(path))
            continue;
        TRY(check_not_stopped(stop));
        auto repo_path = join_document_path(prefix, path);
        if (!repo_path)
            continue;
        auto ignored = is_ignored(repo.get(), *repo_path);
        if (!ignored || *ignored)
            continue;
        auto absolute = project / path;
        reach(path);
        auto info = file_info(absolute, Links::NoFollow);
        auto bytes = read_file_no_follow(absolute);
        // Gone since the scan listed it (or a folder or link by now): not there to be added.
        if (!bytes && (no_file_there(bytes.error()) || bytes.error() == os_error_text(ELOOP))) {
            vanished.push_back(path);
            continue;
        }
        if (!bytes)
            return failure(absolute.string() + ": " + bytes.error());
        if (observed && info && info->type == EntryType::File)
            (*observed)[*repo_path] = observed_entry(*info, blob_id_of(*bytes));
        patch[path] = std::move(*bytes);
    }
    return patch;
}

// Where a file that `patch` records as deleted may still be on disk: the file's path when a file
// (or link) stands there again; a folder on its way that the scan entered and that its path no
// longer names (moved, replaced); or the nearest such folder the scan entered when entries were
// renamed in it while it was listed (the file's folder may have been renamed in it, unseen under
// either name). Nothing when each deletion holds.
std::optional<std::filesystem::path> unsettled_deletion(const std::filesystem::path& project,
                                                        const FilePatch& patch,
                                                        const std::vector<ScannedFolder>& entered,
                                                        const std::vector<std::string>& vanished,
                                                        const std::set<std::string>& found_in) {
    std::map<std::string_view, const ScannedFolder*> folders;
    for (const auto& folder : entered)
        folders.emplace(folder.path, &folder);
    std::set<std::string_view> checked;
    for (const auto& [path, bytes] : patch) {
        if (bytes)
            continue;
        auto there = file_info_if_present(project / path, Links::NoFollow);
        if (there && *there && (*there)->type != EntryType::Folder)
            return project / path;
        // The folders on the way, the root ("") first.
        const ScannedFolder* nearest = nullptr;
        for (std::size_t end = 0; end != std::string::npos; end = path.find('/', end + 1)) {
            auto found = folders.find(std::string_view(path).substr(0, end));
            if (found == folders.end())
                continue;
            nearest = found->second;
            if (checked.insert(found->first).second)
                if (auto moved = moved_scanned_folder(project, *nearest))
                    return moved;
        }
        if (nearest && nearest->changed_while_listed)
            return nearest->path.empty() ? project : project / nearest->path;
    }
    // A tracked file found in a folder that the scan did not see there came with that folder
    // after the scan (hidden and tool folders are never entered).
    for (const auto& folder : found_in) {
        if (folders.contains(folder))
            continue;
        bool skipped = false;
        for (const auto& name : std::filesystem::path(folder))
            skipped = skipped || name.native().starts_with('.') ||
                      is_isolation_excluded_name(name.native());
        if (!skipped)
            return project / folder;
    }
    // A file listed but gone when it was to be read went with its folder when that moved.
    for (const auto& path : vanished) {
        for (auto end = path.find('/'); end != std::string::npos; end = path.find('/', end + 1)) {
            auto found = folders.find(std::string_view(path).substr(0, end));
            if (found != folders.end() && checked.insert(found->first).second)
                if (auto moved = moved_scanned_folder(project, *found->second))
                    return moved;
        }
    }
    return std::nullopt;
}

// How often a snapshot reads the project again after a folder moved under it before it gives up.
constexpr int k_read_attempts = 3;

} // namespace

Result<FilePatch> worktree_changes_against_head(const HistoryGuard&,
                                                const std::filesystem::path& project,
                                                std::vector<std::string>& unrecorded,
                                                ObservedFiles* observed, HistoryStop stop) {
    // A file missing from its folder is deleted only if that folder still stands where the
    // scan found it: a folder renamed while the project was read takes its files along, and
    // the read is made again rather than record them as gone.
    std::optional<std::filesystem::path> moved;
    for (int attempt = 0; attempt < k_read_attempts; ++attempt) {
        std::vector<std::string> names;
        ObservedFiles seen;
        std::vector<ScannedFolder> entered;
        std::vector<std::string> vanished;
        std::set<std::string> found_in;
        auto patch = TRY(
            read_changes(project, names, observed ? &seen : nullptr, entered, vanished, found_in,
                         stop));
        moved = unsettled_deletion(project, patch, entered, vanished, found_in);
        if (moved)
            continue;
        unrecorded.insert(unrecorded.end(), names.begin(), names.end());
        if (observed)
            for (auto& [path, entry] : seen)
                (*observed)[path] = entry;
        return patch;
    }
    return failure(moved->string() +
                   ": moved or changed while the history read the project; nothing was "
                   "recorded, try again");
}

void set_worktree_read_hook(std::function<void(const std::string& path)> hook) {
    read_hook() = std::move(hook);
}

} // namespace quillora
