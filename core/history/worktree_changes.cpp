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

Result<DiskFile> read_disk_file(const std::filesystem::path& absolute,
                                const std::optional<FileInfo>& info) {
    if (!info)
        return DiskFile{};
    if (info->type == EntryType::Link) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(absolute, error);
        if (error)
            return failure(os_error_text(error));
        const auto& text = target.native();
        return DiskFile{Bytes(text.begin(), text.end()), true};
    }
    if (info->type != EntryType::File)
        return DiskFile{};
    return DiskFile{TRY(read_file_no_follow(absolute)), false};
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

Result<FilePatch> worktree_changes_against_head(const HistoryGuard&,
                                                const std::filesystem::path& project,
                                                std::vector<std::string>& unrecorded,
                                                ObservedFiles* observed, HistoryStop stop) {
    auto repo = TRY(open_history_repo(project));
    auto tree = head_tree(repo.get());
    auto tracked = TRY(collect_tree_ids(repo.get(), project, tree.get()));
    std::vector<std::string> unnamed;
    auto listed = TRY(list_project_files(project, unnamed));
    auto prefix = TRY(document_prefix(repo.get(), project));
    auto cache = StatCache::read(repo.get());

    FilePatch patch;
    std::set<std::string> tracked_unnamed;
    TrackedLocations locations(project);
    for (const auto& [path, entry] : tracked) {
        TRY(check_not_stopped(stop));
        auto absolute = TRY(locations.locate(path));
        auto repo_path = prefix.empty() ? path : prefix + "/" + path;
        const git_index_entry* indexed = index_entry_at(cache.index(), repo_path);
        // A file the user asked git to leave alone keeps its indexed content.
        if (indexed && is_user_held_entry(*indexed))
            continue;
        auto info = TRY(entry_info(absolute));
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
        auto info = file_info(absolute, Links::NoFollow);
        auto bytes = TRY(read_file_no_follow(absolute));
        if (observed && info && info->type == EntryType::File)
            (*observed)[*repo_path] = observed_entry(*info, blob_id_of(bytes));
        patch[path] = std::move(bytes);
    }
    return patch;
}

} // namespace quillora
