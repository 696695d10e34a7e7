// The snapshot's read of the project: the patch from HEAD to the files on disk, reading only the
// files that git's stat cache cannot vouch for. Every file is reached through the folders the
// read opened, never through a path that may name another file by the time it is read.
#include "core/history/disk_reads.hpp"
#include "core/history/entry_infos.hpp"
#include "core/history/history_step.hpp"
#include "core/history/ignore_matcher.hpp"
#include "core/history/legacy_migration.hpp"
#include "core/history/named_files.hpp"
#include "core/history/project_files.hpp"
#include "core/history/read_basis.hpp"
#include "core/history/read_checks.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/storage/index_entries.hpp"
#include "core/history/streamed_files.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/json/json_store.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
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

std::function<void(const std::string&)>& read_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

void reach(std::string_view path) {
    if (auto& hook = read_hook())
        hook(std::string(path));
}

std::string_view folder_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view name_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The read in progress.
class ChangeRead {
  public:
    // Judges the files by `basis` once it is ready: until then the walk lists and looks up the
    // files of a few folders and leaves them to be judged then.
    // Regular files past k_streamed_file_bytes are left open in `streamed`, unread, when it is
    // given.
    ChangeRead(const std::filesystem::path& project, git_repository* repo, std::string prefix,
               ReadBasis& basis, ObservedFiles* observed, std::vector<StreamedFile>* streamed,
               HistoryStop stop)
        : m_project(project), m_repo(repo), m_ignore(repo), m_prefix(std::move(prefix)),
          m_basis(basis), m_observed(observed), m_streamed(streamed), m_stop(stop) {}

    // A file the walk listed in the open `folder`: looked at with the rest of the folder's files
    // once its listing has ended.
    Status visit(const Folder& folder, const char* name, std::string&& path) {
        TRY(check_not_stopped(m_stop));
        if (m_listing.empty() || m_listing.back().folder != &folder)
            m_listing.push_back(Listing{&folder, {}});
        m_listing.back().files.push_back(ListedFile{nullptr, name, std::move(path)});
        return {};
    }

    // The files the walk listed in `folder`, once its listing has ended: their metadata are
    // looked up on another thread (by several in a large folder) through the folder opened again,
    // while the walk goes on, and the folder is judged later, in the order the walk finished the
    // folders: once more than k_folders_looked_up folders or k_files_looked_up files wait, and
    // never before the basis is ready. At most k_folders_looked_up lookups run at once: past that
    // the walk waits for the oldest.
    Status folder_done(const Folder& folder) {
        if (m_listing.empty() || m_listing.back().folder != &folder)
            return {};
        std::vector<ListedFile> files = std::move(m_listing.back().files);
        m_listing.pop_back();
        std::vector<const char*> names;
        names.reserve(files.size());
        for (const auto& file : files)
            names.push_back(file.name.c_str());
        // Too many folders or files held for the basis: it is waited for.
        TRY(become_ready(m_waiting.size() >= k_folders_held ||
                         m_waiting_files + files.size() > k_files_held));
        auto held = folder.open_folder(".");
        if (!held) {
            // A folder that cannot be held (no descriptor left) is looked up and judged now, the
            // basis waited for: whether it could be held never decides the answer.
            auto infos = entry_infos(folder, names);
            TRY(become_ready(true));
            TRY(judge_waiting(0, 0));
            return judge_folder(folder, files, infos);
        }
        // (The names stay where they are: the files' storage moves along whole.)
        auto listed =
            std::make_unique<Listed>(std::move(*held), std::move(files), std::move(names));
        if (runtime_available()) {
            if (m_lookups >= k_folders_looked_up)
                finish_oldest_lookup();
            const Listed* lookup = listed.get();
            listed->lookup =
                try_spawn([lookup] { return entry_infos(lookup->folder, lookup->names); });
        }
        std::size_t count = listed->files.size();
        bool looking_up = listed->lookup.has_value();
        m_waiting.push_back(std::move(listed));
        m_waiting_files += count;
        m_lookups += looking_up ? 1 : 0;
        if (!m_tracked)
            return {};
        return judge_waiting(k_folders_looked_up, k_files_looked_up);
    }

    // Judges the folders the walk finished and left unjudged (for the basis, or while their
    // metadata were looked up), waiting for the basis; once the walk has ended, or failed: a
    // failure of the basis then comes first, then one of a folder left unjudged, and only then the
    // walk's own, whatever moment the basis was ready at.
    Status walk_done() {
        // After a stop the answer is the stop, whatever else the basis would say.
        TRY(check_not_stopped(m_stop));
        TRY(become_ready(true));
        return judge_waiting(0, 0);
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
        for (const TrackedFile& file : m_tracked->files()) {
            if (file.visited)
                continue;
            std::string_view path = file.path;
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

    // A folder holding its own repository, met by the walk: entered when HEAD records files
    // below it (git then takes it for a folder of this repository), else passed over with all it
    // holds and, unless it is one of HEAD's submodules, noted for the warning.
    Result<bool> enter_nested(const std::string& folder) {
        TRY(become_ready(true));
        if (m_tracked->has_files_below(folder))
            return true;
        if (!m_tracked->at_or_below_gitlink(folder))
            m_nested.push_back(folder);
        return false;
    }

    // The nested repositories passed over that git would have added (those its ignore rules
    // leave out are not), named for the warning.
    Result<std::vector<std::string>> take_nested() {
        std::vector<std::string> named;
        for (const auto& folder : m_nested) {
            auto repo_path = join_document_path(m_prefix, folder);
            if (!repo_path || TRY(m_ignore.folder_ignored(*repo_path)))
                continue;
            named.push_back(lossy_utf8(folder));
        }
        m_nested.clear();
        std::sort(named.begin(), named.end());
        return named;
    }

    FilePatch take_patch() { return std::move(m_patch); }
    TimedIndex take_index() { return m_cache.take_index(); }
    std::vector<std::string>& unrecorded() { return m_unrecorded; }
    std::set<std::string>& tracked_unnamed() { return m_tracked_unnamed; }

  private:
    using TrackedFile = TrackedFiles::File;

    // A file the walk listed, by its name in its folder and its path, with the tracked file it is
    // (none: untracked) once looked up.
    struct ListedFile {
        TrackedFile* file;
        std::string name;
        std::string path;
    };
    // The files listed so far in a folder whose listing has not ended.
    struct Listing {
        const Folder* folder;
        std::vector<ListedFile> files;
    };

    // Whether the basis is taken (waited for when `wait`); its failure once it is.
    Status become_ready(bool wait) {
        if (m_tracked || (!wait && !m_basis.ready()))
            return {};
        // The basis is taken once: its failure stands for every later call.
        if (m_basis_failure)
            return failure(*m_basis_failure);
        auto basis = m_basis.take(m_waiting.size());
        if (!basis) {
            m_basis_failure = basis.error();
            return failure(basis.error());
        }
        m_cache = std::move(basis->cache);
        m_tracked.emplace(std::move(basis->tracked));
        return {};
    }

    // A folder the walk finished and that is not judged yet: held open, its files' names, the
    // lookup of their metadata on another thread (none where no background work may start; a
    // thread that could not start leaves a finished lookup without a value) and, once it ended,
    // the metadata.
    struct Listed {
        Listed(Folder held, std::vector<ListedFile> listed, std::vector<const char*> listed_names)
            : folder(std::move(held)), files(std::move(listed)), names(std::move(listed_names)) {}
        Listed(const Listed&) = delete;
        Listed& operator=(const Listed&) = delete;
        // The lookup uses the folder and the names: it ends before they go.
        ~Listed() {
            if (lookup)
                (void)lookup->join();
        }

        Folder folder;
        std::vector<ListedFile> files;
        std::vector<const char*> names;
        std::optional<Task<std::vector<Result<FileInfo>>>> lookup;
        std::optional<std::vector<Result<FileInfo>>> infos;
    };
    // The folders held open for the basis at most (each holds a descriptor), and their files.
    static constexpr std::size_t k_folders_held = 64;
    static constexpr std::size_t k_files_held = 200'000;
    // The lookups that run at once at most; once the basis is ready, also the folders left
    // unjudged while the walk goes on at most, and their files.
    static constexpr std::size_t k_folders_looked_up = 8;
    static constexpr std::size_t k_files_looked_up = 16'384;

    // Takes the metadata of `listed`'s files from its lookup, waiting for it, or looks them up
    // here when it had no thread.
    void finish_lookup(Listed& listed) {
        if (listed.infos)
            return;
        if (listed.lookup)
            --m_lookups;
        auto infos = join_value(listed.lookup);
        listed.infos = infos ? std::move(*infos) : entry_infos(listed.folder, listed.names);
    }

    void finish_oldest_lookup() {
        for (auto& listed : m_waiting) {
            if (listed->lookup) {
                finish_lookup(*listed);
                return;
            }
        }
    }

    // Judges the folders the walk finished, in that order, until at most `folders` folders of
    // `files` files in all are left, each once its metadata are looked up. The first failure ends
    // the read: no later folder is judged, so that it stays the answer.
    Status judge_waiting(std::size_t folders, std::size_t files) {
        while (!m_waiting.empty() && (m_waiting.size() > folders || m_waiting_files > files)) {
            Listed& listed = *m_waiting.front();
            finish_lookup(listed);
            auto judged = judge_folder(listed.folder, listed.files, *listed.infos);
            if (!judged) {
                // (Each lookup still running ends as its folder goes.)
                m_waiting.clear();
                m_waiting_files = 0;
                m_lookups = 0;
                return judged;
            }
            m_waiting_files -= listed.files.size();
            m_waiting.pop_front();
        }
        return {};
    }

    // Judges the files listed in `folder` by their metadata `infos`. Which of them HEAD holds,
    // which the user asked git to leave alone and whether git's stat cache vouches for the rest
    // is settled by several threads in a large folder (each file is one listed file's alone). The
    // untracked files are then read as the walk listed them, and the tracked ones judged in that
    // order, each once the read hook has met it.
    Status judge_folder(const Folder& folder, std::vector<ListedFile>& files,
                        std::vector<Result<FileInfo>>& infos) {
        enum : char { NotSettled, Untracked, Settled, ToJudge };
        std::vector<char> state(files.size(), NotSettled);
        auto settle = [&](std::size_t i) {
            TrackedFile* file = m_tracked->find(files[i].path);
            files[i].file = file;
            if (!file) {
                state[i] = Untracked;
                return;
            }
            file->visited = true;
            // A file the user asked git to leave alone keeps its indexed content.
            bool held = file->indexed && is_user_held_entry(*file->indexed);
            bool unchanged = infos[i] && m_cache.holds(file->indexed, *infos[i], file->head->id);
            state[i] = held || unchanged ? Settled : ToJudge;
        };
        share_out(files.size(), settle);
        // A share a helper could not finish (its memory ran out) is settled here.
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (state[i] == NotSettled)
                settle(i);
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (state[i] != Untracked)
                continue;
            TRY(check_not_stopped(m_stop));
            TRY(read_untracked(folder, files[i]));
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (state[i] == Untracked)
                continue;
            TRY(check_not_stopped(m_stop));
            const TrackedFile& file = *files[i].file;
            reach(file.path);
            if (state[i] != ToJudge)
                continue;
            auto info = TRY(entry_info_of(std::move(infos[i]), ShownPath{m_project, file.path}));
            // Gone between the listing and the read: deleted only if its folder holds.
            if (!TRY(judge_tracked(&folder, file, files[i].name.c_str(), info)))
                m_lacking_in.emplace_back(folder_of(file.path));
        }
        return {};
    }

    // An untracked file the walk listed in `folder`: read into the patch unless the history
    // leaves it out.
    Status read_untracked(const Folder& folder, ListedFile& listed) {
        std::string& path = listed.path;
        // A submodule is kept as HEAD holds it: nothing at or below it is recorded.
        if (is_generated_file(path) || m_tracked->at_or_below_gitlink(path))
            return {};
        auto repo_path = join_document_path(m_prefix, path);
        if (!repo_path)
            return {};
        if (TRY(m_ignore.ignored(*repo_path)))
            return {};
        reach(path);
        auto disk = TRY(read_disk_file_in(folder, listed.name.c_str(), EntryType::File,
                                          ShownPath{m_project, path}, read_limit()));
        if (disk.unread) {
            m_streamed->push_back(StreamedFile{std::move(path), std::move(*repo_path),
                                               std::move(*disk.unread), *disk.info, std::nullopt});
            return {};
        }
        // Gone since the walk listed it (or a folder or link by now): not there to be added. Had
        // its folder moved meanwhile, the check of the entered folders reads the project again.
        if (!disk.bytes)
            return {};
        if (m_observed)
            m_observed->files[*repo_path] = observed_entry(*disk.info, blob_id_of(*disk.bytes));
        m_patch[std::move(path)] = std::move(disk.bytes);
        return {};
    }

    // Reads the tracked `file` as the entry `name` of `folder` (none: no such folder) into the
    // patch; gives whether a file stands there.
    Result<bool> read_tracked_in(const Folder* folder, const TrackedFile& file,
                                 const char* name = nullptr) {
        std::string_view path = file.path;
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
        std::string_view path = file.path;
        const HeadFile& entry = *file.head;
        if (info && m_cache.holds(file.indexed, *info, entry.id))
            return true;
        // Most projects are the repository itself: the path is used as it is, not copied.
        if (!m_prefix.empty())
            m_prefixed.assign(m_prefix).append("/").append(path);
        std::string_view repo_path = m_prefix.empty() ? path : std::string_view(m_prefixed);
        DiskFile disk;
        // (A name the history cannot store is compared with HEAD's content below: read whole.)
        if (info)
            disk = TRY(read_disk_file_in(*folder, name, info->type, ShownPath{m_project, path},
                                         is_valid_utf8(path) ? read_limit() : UINT64_MAX));
        // Refused before anything is captured, as the read of a HEAD holding a link refuses it:
        // what a link names is no part of the project, and the link itself is never recorded.
        // A link HEAD holds (written by an earlier build) goes once a file stands there.
        if (disk.link)
            return failure(k_tracked_link_refused);
        if (disk.unread) {
            m_streamed->push_back(StreamedFile{std::string(path), std::string(repo_path),
                                               std::move(*disk.unread), *disk.info, entry.id});
            return true;
        }
        git_oid disk_id{};
        if (disk.bytes)
            disk_id = blob_id_of(*disk.bytes);
        bool same =
            disk.bytes && git_oid_equal(&entry.id, &disk_id) && entry.mode != GIT_FILEMODE_LINK;
        // A name the history cannot store keeps HEAD's content; a change to it is named.
        if (!is_valid_utf8(path)) {
            m_tracked_unnamed.insert(lossy_utf8(path));
            if (!same)
                m_unrecorded.push_back(lossy_utf8(path));
            return disk.bytes.has_value();
        }
        if (m_observed && disk.info && disk.bytes)
            m_observed->files[std::string(repo_path)] = observed_entry(*disk.info, disk_id);
        if (same)
            return true;
        bool found = disk.bytes.has_value();
        // Each tracked path comes once. (Assigning the optional here makes GCC 12 warn of an
        // uninitialised read of its unengaged value, a false positive.)
        m_patch.emplace(std::string(path), std::move(disk.bytes));
        return found;
    }

    // The size past which a regular file is left open to be streamed rather than read.
    std::uint64_t read_limit() const { return m_streamed ? k_streamed_file_bytes : UINT64_MAX; }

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
    // The repository's ignore rules, each file read once for the whole read.
    IgnoreMatcher m_ignore;
    std::string m_prefix;
    ReadBasis& m_basis;
    // HEAD's files and git's stat cache, once the basis is taken.
    std::optional<TrackedFiles> m_tracked;
    std::optional<std::string> m_basis_failure;
    StatCache m_cache;
    // The folders the walk finished and left unjudged, in that order, their files, and how many
    // of their lookups may still run.
    std::deque<std::unique_ptr<Listed>> m_waiting;
    std::size_t m_waiting_files = 0;
    std::size_t m_lookups = 0;
    ObservedFiles* m_observed;
    std::vector<StreamedFile>* m_streamed;
    HistoryStop m_stop;
    // The repository path of the file being read, when the project lies below the repository.
    std::string m_prefixed;
    // The folders of tracked files the walk listed but that were gone when they were read.
    std::vector<std::string_view> m_lacking_in;
    // The folders being listed (each below the one before) that hold listed files.
    std::vector<Listing> m_listing;
    FilePatch m_patch;
    std::vector<std::string> m_unrecorded;
    std::set<std::string> m_tracked_unnamed;
    // The folders holding their own repository that the walk passed over.
    std::vector<std::string> m_nested;
};

// One read of the project against HEAD, as worktree_changes_against_head describes it, with
// what must be checked before it is trusted.
Result<FilePatch> read_changes(HistoryStep& step, std::vector<std::string>& unrecorded,
                               std::vector<std::string>& nested, ObservedFiles* observed,
                               std::vector<StreamedFile>* streamed, ReadChecks& checks,
                               HistoryStop stop) {
    const auto& project = step.project();
    const RepositoryPlace& place = step.place();
    // The project folder the step opened when it began: whatever stands at the project's path
    // now is never walked. One moved from its place is the place's change.
    auto root = held_project_folder(place);
    if (!root && root.error().ends_with(TreeWriter::k_moved_text))
        return failure(repository_place_changed(project).error());
    if (!root)
        return std::unexpected(std::move(root.error()));
    // The step's repository, still the one the step began with at each read.
    auto* repo = TRY(step.repository());
    TRY(check_repository_place(place, repo));
    auto prefix = TRY(step.prefix());
    // HEAD's files, the stat cache and the recording's index are made on other threads while the
    // project is walked; the repository is the basis's until the read takes it.
    ReadBasis basis;
    TRY(basis.start(repo, place, project, prefix, observed));
    ChangeRead read(project, repo, std::move(prefix), basis, observed, streamed, stop);
    std::vector<std::string> unnamed;
    auto walked = visit_project_files(
        *root, project, unnamed, checks.entered,
        [&](const Folder& folder, const char* name, std::string&& path) {
            return read.visit(folder, name, std::move(path));
        },
        [&](const Folder& folder) { return read.folder_done(folder); },
        [&](const std::string& folder) { return read.enter_nested(folder); });
    TRY(read.walk_done());
    TRY(walked);
    nested = TRY(read.take_nested());
    TRY(read.read_unvisited(*root, checks.entered.front(), checks));
    for (auto& path : unnamed) {
        if (!read.tracked_unnamed().contains(path))
            read.unrecorded().push_back(std::move(path));
    }
    unrecorded = std::move(read.unrecorded());
    if (observed) {
        observed->index = read.take_index();
        basis.finish(*observed);
    }
    return read.take_patch();
}

// How often a snapshot reads the project again after a folder moved under it before it gives up.
constexpr int k_read_attempts = 3;

} // namespace

Result<FilePatch> worktree_changes_against_head(const HistoryGuard& held,
                                                const std::filesystem::path& project,
                                                std::vector<std::string>& unrecorded,
                                                ObservedFiles* observed, HistoryStop stop,
                                                std::vector<StreamedFile>* streamed,
                                                std::vector<std::string>* nested_repositories) {
    HistoryStep step;
    TRY(step.begin(project));
    return worktree_changes_against_head(held, step, unrecorded, observed, stop, streamed,
                                         nested_repositories);
}

Result<FilePatch> worktree_changes_against_head(const HistoryGuard&, HistoryStep& step,
                                                std::vector<std::string>& unrecorded,
                                                ObservedFiles* observed, HistoryStop stop,
                                                std::vector<StreamedFile>* streamed,
                                                std::vector<std::string>* nested_repositories) {
    const auto& project = step.project();
    // A file missing from its folder is deleted only if that folder still stands where the
    // read found it, unchanged: a folder renamed while the project was read takes its files
    // along, and the read is made again rather than record them as gone (or twice).
    std::optional<std::filesystem::path> moved;
    std::optional<std::string> linked_file;
    for (int attempt = 0; attempt < k_read_attempts; ++attempt) {
        std::vector<std::string> names;
        std::vector<std::string> nested;
        ObservedFiles seen;
        if (observed)
            seen.operation_id = observed->operation_id;
        ReadChecks checks;
        std::vector<StreamedFile> large;
        auto patch = TRY(read_changes(step, names, nested, observed ? &seen : nullptr,
                                      streamed ? &large : nullptr, checks, stop));
        moved = unsettled_read(project, checks);
        linked_file = checks.linked_file;
        if (moved)
            continue;
        unrecorded.insert(unrecorded.end(), names.begin(), names.end());
        if (streamed)
            *streamed = std::move(large);
        if (nested_repositories)
            *nested_repositories = std::move(nested);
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
