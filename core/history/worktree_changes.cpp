// The snapshot's read of the project: the patch from HEAD to the files on disk, reading only the
// files that git's stat cache cannot vouch for. Every file is reached through the folders the
// read opened, never through a path that may name another file by the time it is read.
#include "core/history/disk_reads.hpp"
#include "core/history/entry_infos.hpp"
#include "core/history/head_entries.hpp"
#include "core/history/index_entries.hpp"
#include "core/history/legacy_migration.hpp"
#include "core/history/named_files.hpp"
#include "core/history/project_files.hpp"
#include "core/history/repository_place.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/json/json_store.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

namespace quillora {

namespace {

git_oid blob_id_of(const Bytes& bytes) {
    git_oid id{};
    (void)git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
    return id;
}

std::function<void(const std::string&)>& read_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

void reach(const std::string& path) {
    if (auto& hook = read_hook())
        hook(path);
}

std::string_view folder_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view name_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// What one read of the project leaves to be checked before its patch may be trusted.
struct ReadChecks {
    // Every folder the walk entered: each must still stand where the walk found it.
    std::vector<ScannedFolder> entered;
    // The folders in which a tracked file was looked for and not found: its deletion holds only
    // while each stands where it was and nothing was made, removed or renamed in it since.
    std::vector<SeenFolder> lacking;
    // A folder (or link) that made the read untrustworthy as soon as it was met.
    std::optional<std::filesystem::path> unsettled;
    // The tracked file whose way ran through a link, when a link made it so.
    std::optional<std::string> linked_file;
};

// The read in progress.
class ChangeRead {
  public:
    // Ready for the walk once the stat cache is given (use_cache).
    ChangeRead(const std::filesystem::path& project, git_repository* repo, std::string prefix,
               TreeEntryIds tracked, ObservedFiles* observed, HistoryStop stop)
        : m_project(project), m_repo(repo), m_prefix(std::move(prefix)),
          m_tracked(std::move(tracked)), m_observed(observed), m_stop(stop) {
        m_files.reserve(m_tracked.size());
        m_lookup.reserve(m_tracked.size());
        for (const auto& [path, entry] : m_tracked)
            m_files.push_back(TrackedFile{&path, &entry, nullptr, false});
        for (auto& file : m_files)
            m_lookup.emplace(*file.path, &file);
    }

    // The index the files are judged by, each tracked file paired with its entry.
    void use_cache(StatCache cache) {
        m_cache = std::move(cache);
        pair_index_entries();
    }

    // A file the walk listed in the open `folder`.
    Status visit(const Folder& folder, const char* name, std::string&& path) {
        TRY(check_not_stopped(m_stop));
        auto found = m_lookup.find(path);
        if (found != m_lookup.end()) {
            TrackedFile& file = *found->second;
            file.visited = true;
            // Looked at with the rest of its folder's files once the folder is listed.
            if (m_listing.empty() || m_listing.back().folder != &folder)
                m_listing.push_back(Listing{&folder, {}});
            m_listing.back().files.push_back(ListedFile{&file, name});
            return {};
        }
        if (is_generated_file(path))
            return {};
        auto repo_path = join_document_path(m_prefix, path);
        if (!repo_path)
            return {};
        if (TRY(ignored_or_dropped(m_repo, *repo_path)))
            return {};
        reach(path);
        auto disk =
            TRY(read_disk_file_in(folder, name, EntryType::File, ShownPath{m_project, path}));
        // Gone since the walk listed it (or a folder or link by now): not there to be added. Had
        // its folder moved meanwhile, the check of the entered folders reads the project again.
        if (!disk.bytes)
            return {};
        if (m_observed)
            m_observed->files[*repo_path] = observed_entry(*disk.info, blob_id_of(*disk.bytes));
        m_patch[std::move(path)] = std::move(disk.bytes);
        return {};
    }

    // The tracked files the walk listed in `folder`, once its listing has ended: their metadata
    // are looked up together (by several threads in a large folder), then each file is judged.
    Status folder_done(const Folder& folder) {
        if (m_listing.empty() || m_listing.back().folder != &folder)
            return {};
        std::vector<ListedFile> files = std::move(m_listing.back().files);
        m_listing.pop_back();
        std::vector<const char*> names;
        names.reserve(files.size());
        for (auto& listed : files) {
            reach(*listed.file->path);
            // A file the user asked git to leave alone keeps its indexed content.
            listed.held = listed.file->indexed && is_user_held_entry(*listed.file->indexed);
            if (!listed.held)
                names.push_back(listed.name.c_str());
        }
        auto infos = entry_infos(folder, names);
        std::size_t next = 0;
        for (const auto& listed : files) {
            if (listed.held)
                continue;
            TRY(check_not_stopped(m_stop));
            const std::string& path = *listed.file->path;
            auto info = TRY(entry_info_of(std::move(infos[next++]), ShownPath{m_project, path}));
            // Gone between the listing and the read: deleted only if its folder holds.
            if (!TRY(judge_tracked(&folder, *listed.file, listed.name.c_str(), info)))
                m_lacking_in.emplace_back(folder_of(path));
        }
        return {};
    }

    // The tracked files the walk did not list (hidden, tool or output files, links, names that
    // are not UTF-8, files gone), each looked up through the folders on its way.
    Status read_unvisited(const Folder& root, const ScannedFolder& root_seen, ReadChecks& checks) {
        FolderChain chain(root, SeenFolder{"", root_seen.identity, root_seen.modified});
        std::map<std::string_view, const ScannedFolder*> entered;
        for (const auto& folder : checks.entered)
            entered.emplace(folder.path, &folder);
        for (auto folder : m_lacking_in) {
            auto walked = entered.find(folder);
            if (walked != entered.end())
                checks.lacking.push_back(SeenFolder{std::string(folder), walked->second->identity,
                                                    walked->second->modified});
        }
        for (const TrackedFile& file : m_files) {
            if (file.visited)
                continue;
            const std::string& path = *file.path;
            TRY(check_not_stopped(m_stop));
            auto folder_path = folder_of(path);
            auto reached = TRY(chain.reach(m_project, folder_path));
            if (reached.link) {
                // A folder swapped for a link: what it names is no part of the project.
                checks.unsettled = m_project / *reached.link;
                checks.linked_file = path;
                return {};
            }
            if (!reached.folder) {
                note_lacking(*reached.last, entered, checks);
                TRY(read_tracked_in(nullptr, file));
                continue;
            }
            std::string name(name_of(path));
            bool found = TRY(read_tracked_in(reached.folder, file, name.c_str()));
            if (!found) {
                note_lacking(*reached.last, entered, checks);
                continue;
            }
            // Found in a folder the walk would have entered but did not meet there: it came with
            // that folder after the walk went past (hidden and tool folders are never entered).
            if (!entered.contains(folder_path) && walk_would_enter(folder_path)) {
                checks.unsettled = m_project / folder_path;
                return {};
            }
        }
        return {};
    }

    FilePatch take_patch() { return std::move(m_patch); }
    TimedIndex take_index() { return m_cache.take_index(); }
    std::vector<std::string>& unrecorded() { return m_unrecorded; }
    std::set<std::string>& tracked_unnamed() { return m_tracked_unnamed; }

  private:
    // A file of HEAD's tree in the project, with its entry in the index (stage 0), if any.
    struct TrackedFile {
        const std::string* path;
        const TreeEntryId* entry;
        const git_index_entry* indexed;
        bool visited;
    };

    // A tracked file the walk listed, by its name in its folder.
    struct ListedFile {
        TrackedFile* file;
        std::string name;
        bool held = false; // left alone at the user's request
    };
    // The tracked files listed so far in a folder whose listing has not ended.
    struct Listing {
        const Folder* folder;
        std::vector<ListedFile> files;
    };

    // Pairs each file of m_files (in m_tracked's order) with its index entry in one walk side by
    // side: both are sorted by path, and the project's entries of the index are those below the
    // prefix, in the same order.
    void pair_index_entries() {
        git_index* index = m_cache.index();
        std::size_t count = index ? git_index_entrycount(index) : 0;
        std::size_t at = 0;
        std::string below = m_prefix.empty() ? std::string() : m_prefix + "/";
        if (index && !below.empty() && git_index_find_prefix(&at, index, below.c_str()) != 0)
            at = count;
        for (auto& file : m_files) {
            const std::string& path = *file.path;
            const git_index_entry* paired = nullptr;
            while (at < count) {
                const git_index_entry* candidate = git_index_get_byindex(index, at);
                // Past the project's entries: none is left to pair.
                if (std::strncmp(candidate->path, below.c_str(), below.size()) != 0) {
                    at = count;
                    break;
                }
                int order = std::strcmp(candidate->path + below.size(), path.c_str());
                if (order > 0)
                    break;
                ++at;
                if (order == 0 && GIT_INDEX_ENTRY_STAGE(candidate) == 0) {
                    paired = candidate;
                    break;
                }
            }
            file.indexed = paired;
        }
    }

    // Reads the tracked `file` as the entry `name` of `folder` (none: no such folder) into the
    // patch; gives whether a file stands there.
    Result<bool> read_tracked_in(const Folder* folder, const TrackedFile& file,
                                 const char* name = nullptr) {
        const std::string& path = *file.path;
        reach(path);
        // A file the user asked git to leave alone keeps its indexed content.
        if (file.indexed && is_user_held_entry(*file.indexed))
            return true;
        std::optional<FileInfo> info;
        if (folder)
            info = TRY(entry_info_in(*folder, name, ShownPath{m_project, path}));
        return judge_tracked(folder, file, name, info);
    }

    // read_tracked_in once the entry's metadata are known (`info`, none: no such entry).
    Result<bool> judge_tracked(const Folder* folder, const TrackedFile& file, const char* name,
                               const std::optional<FileInfo>& info) {
        const std::string& path = *file.path;
        const TreeEntryId& entry = *file.entry;
        if (info && m_cache.holds(file.indexed, *info, entry.id))
            return true;
        // Most projects are the repository itself: the path is used as it is, not copied.
        if (!m_prefix.empty())
            m_prefixed = m_prefix + "/" + path;
        const std::string& repo_path = m_prefix.empty() ? path : m_prefixed;
        DiskFile disk;
        if (info)
            disk = TRY(read_disk_file_in(*folder, name, info->type, ShownPath{m_project, path}));
        git_oid disk_id{};
        if (disk.bytes)
            disk_id = blob_id_of(*disk.bytes);
        bool same = disk.bytes && git_oid_equal(&entry.id, &disk_id) &&
                    disk.link == (entry.mode == GIT_FILEMODE_LINK);
        // A name the history cannot store keeps HEAD's content; a change to it is named.
        if (!is_valid_utf8(path)) {
            m_tracked_unnamed.insert(lossy_utf8(path));
            if (!same)
                m_unrecorded.push_back(lossy_utf8(path));
            return disk.bytes.has_value();
        }
        if (m_observed && disk.info && disk.bytes)
            m_observed->files[repo_path] = observed_entry(*disk.info, disk_id);
        if (same)
            return true;
        bool found = disk.bytes.has_value();
        // Each tracked path comes once. (Assigning the optional here makes GCC 12 warn of an
        // uninitialised read of its unengaged value, a false positive.)
        m_patch.emplace(path, std::move(disk.bytes));
        return found;
    }

    // Notes that a tracked file was not found in `folder`, as first seen: by the walk when it
    // entered it, else as the lookup opened it.
    static void note_lacking(const SeenFolder& folder,
                             const std::map<std::string_view, const ScannedFolder*>& entered,
                             ReadChecks& checks) {
        auto walked = entered.find(folder.path);
        if (walked != entered.end())
            checks.lacking.push_back(
                SeenFolder{folder.path, walked->second->identity, walked->second->modified});
        else
            checks.lacking.push_back(folder);
    }

    // Whether a plain walk enters the folder at `path` (no hidden or tool folder on its way).
    static bool walk_would_enter(std::string_view path) {
        for (const auto& name : std::filesystem::path(path))
            if (name.native().starts_with('.') || is_isolation_excluded_name(name.native()))
                return false;
        return true;
    }

    const std::filesystem::path& m_project;
    git_repository* m_repo;
    std::string m_prefix;
    TreeEntryIds m_tracked;
    // The same files with their index entries, in path order, and by path for the walk's lookups
    // in the order it lists files.
    std::vector<TrackedFile> m_files;
    std::unordered_map<std::string_view, TrackedFile*> m_lookup;
    StatCache m_cache;
    ObservedFiles* m_observed;
    HistoryStop m_stop;
    // The repository path of the file being read, when the project lies below the repository.
    std::string m_prefixed;
    // The folders of tracked files the walk listed but that were gone when they were read.
    std::vector<std::string_view> m_lacking_in;
    // The folders being listed (each below the one before) that hold listed tracked files.
    std::vector<Listing> m_listing;
    FilePatch m_patch;
    std::vector<std::string> m_unrecorded;
    std::set<std::string> m_tracked_unnamed;
};

// One read of the project against HEAD, as worktree_changes_against_head describes it, with
// what must be checked before it is trusted.
Result<FilePatch> read_changes(const std::filesystem::path& project, const RepositoryPlace& place,
                               std::vector<std::string>& unrecorded, ObservedFiles* observed,
                               ReadChecks& checks, HistoryStop stop) {
    // The project folder the step opened when it began: whatever stands at the project's path
    // now is never walked. One moved from its place is the place's change.
    auto root = held_project_folder(place);
    if (!root && root.error().ends_with(TreeWriter::k_moved_text))
        return failure(repository_place_changed(project).error());
    if (!root)
        return std::unexpected(std::move(root.error()));
    auto repo = TRY(open_history_repo(project));
    TRY(check_repository_place(place, repo.get()));
    // The index is parsed on another thread while HEAD's entries are read here: neither needs the
    // other, and in a large project each is a good part of the read.
    auto index_path = repository_index_path(repo.get());
    std::optional<Task<StatCache>> cache_read;
    if (index_path && runtime_available())
        cache_read.emplace(spawn([path = *index_path] { return StatCache::read_at(path); }));
    auto tracked = head_entries(repo.get(), place, project, observed);
    auto prefix = tracked ? document_prefix(repo.get(), project) : Result<std::string>();
    std::optional<ChangeRead> read;
    if (tracked && prefix)
        read.emplace(project, repo.get(), std::move(*prefix), std::move(*tracked), observed, stop);
    // A read that found no thread to run on (or failed there) is made here.
    std::optional<StatCache> cache;
    if (cache_read) {
        if (auto joined = cache_read->join())
            cache = std::move(*joined);
    }
    if (!tracked)
        return std::unexpected(std::move(tracked.error()));
    if (!prefix)
        return std::unexpected(std::move(prefix.error()));
    if (!cache)
        cache = index_path ? StatCache::read_at(*index_path) : StatCache();
    read->use_cache(std::move(*cache));
    std::vector<std::string> unnamed;
    TRY(visit_project_files(
        *root, project, unnamed, checks.entered,
        [&](const Folder& folder, const char* name, std::string&& path) {
            return read->visit(folder, name, std::move(path));
        },
        [&](const Folder& folder) { return read->folder_done(folder); }));
    TRY(read->read_unvisited(*root, checks.entered.front(), checks));
    for (auto& path : unnamed) {
        if (!read->tracked_unnamed().contains(path))
            read->unrecorded().push_back(std::move(path));
    }
    unrecorded = std::move(read->unrecorded());
    if (observed)
        observed->index = read->take_index();
    return read->take_patch();
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The first folder whose change makes the read untrustworthy: a folder the walk entered that
// its path no longer names (moved, removed, replaced: its files may have been read under a name
// they no longer have, or missed); a folder in which a tracked file was not found that moved or
// had entries made, removed or renamed in it since it was first seen (the file's folder may have
// been renamed away and back, or the file with it); or a folder entered while entries were
// renamed in it, when a tracked file was not found there. Nothing when the read holds.
std::optional<std::filesystem::path> unsettled_read(const std::filesystem::path& project,
                                                    const ReadChecks& checks) {
    if (checks.unsettled)
        return checks.unsettled;
    for (const auto& folder : checks.entered)
        if (auto moved = moved_scanned_folder(project, folder))
            return moved;
    std::map<std::string_view, const ScannedFolder*> entered;
    for (const auto& folder : checks.entered)
        entered.emplace(folder.path, &folder);
    for (const auto& folder : checks.lacking) {
        auto path = folder.path.empty() ? project : project / folder.path;
        auto walked = entered.find(folder.path);
        if (walked != entered.end() && walked->second->changed_while_listed)
            return path;
        auto now = file_info(path, folder.path.empty() ? Links::Follow : Links::NoFollow);
        if (!now || now->type != EntryType::Folder || now->identity() != folder.identity ||
            !same_time(now->modified, folder.modified))
            return path;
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
    auto place = TRY(step_repository_place(project));
    // A file missing from its folder is deleted only if that folder still stands where the
    // read found it, unchanged: a folder renamed while the project was read takes its files
    // along, and the read is made again rather than record them as gone (or twice).
    std::optional<std::filesystem::path> moved;
    std::optional<std::string> linked_file;
    for (int attempt = 0; attempt < k_read_attempts; ++attempt) {
        std::vector<std::string> names;
        ObservedFiles seen;
        if (observed)
            seen.operation_id = observed->operation_id;
        ReadChecks checks;
        auto patch =
            TRY(read_changes(project, place, names, observed ? &seen : nullptr, checks, stop));
        moved = unsettled_read(project, checks);
        linked_file = checks.linked_file;
        if (moved)
            continue;
        unrecorded.insert(unrecorded.end(), names.begin(), names.end());
        if (observed) {
            for (auto& [path, entry] : seen.files)
                observed->files[path] = entry;
            observed->index = std::move(seen.index);
            observed->head_index = std::move(seen.head_index);
            observed->head_index_path = std::move(seen.head_index_path);
            observed->head_commit = seen.head_commit;
        }
        return patch;
    }
    // A link still standing on a tracked file's way at the last read is no passing move: another
    // read would meet it again.
    if (linked_file)
        return failure(*linked_file + ": " + k_symlink_refused);
    return failure(moved->string() +
                   ": moved or changed while the history read the project; nothing was "
                   "recorded, try again");
}

void set_worktree_read_hook(std::function<void(const std::string& path)> hook) {
    read_hook() = std::move(hook);
}

} // namespace quillora
