#include "core/history/project_files.hpp"

#include "core/history/history_reading.hpp"
#include "core/history/ignore_matcher.hpp"
#include "core/history/named_files.hpp"
#include "core/history/project_access.hpp"
#include "core/history/storage/index_entries.hpp"
#include "core/projects/project_handle.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/json/json_store.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <cerrno>

namespace quillora {

namespace {

struct TreeWalk {
    git_repository* repo;
    const std::string* prefix;
    FileMap* files;    // the blobs' contents, or
    TreeEntryIds* ids; // only their ids and modes
    std::optional<std::string> error;
};

// One entry of the pre-order walk: continue (0) or stop (1).
int collect_tree_entry(const char* root, const git_tree_entry* entry, void* payload) {
    auto& walk = *static_cast<TreeWalk*>(payload);
    if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB)
        return 0;
    std::string repo_path = root ? root : "";
    repo_path += git_tree_entry_name(entry);
    auto relative = strip_document_prefix(*walk.prefix, repo_path);
    if (!relative || in_excluded_folder(*relative) || !can_hold_document_path(*relative))
        return 0;
    if (git_tree_entry_filemode(entry) == GIT_FILEMODE_LINK) {
        walk.error = k_tracked_link_refused;
        return 1;
    }
    if (walk.ids) {
        // The walk gives paths nearly in order: each is placed at the end, most often where it
        // belongs.
        walk.ids->emplace_hint(
            walk.ids->end(), std::move(*relative),
            TreeEntryId{*git_tree_entry_id(entry),
                        static_cast<std::uint32_t>(git_tree_entry_filemode(entry))});
        return 0;
    }
    git_blob* blob = nullptr;
    if (int code = git_blob_lookup(&blob, walk.repo, git_tree_entry_id(entry)); code < 0) {
        walk.error = git_error_text(code);
        return 0;
    }
    BlobHandle owned(blob);
    auto data = static_cast<const std::uint8_t*>(git_blob_rawcontent(blob));
    auto size = static_cast<std::size_t>(git_blob_rawsize(blob));
    (*walk.files)[*relative] = Bytes(data, data + size);
    return 0;
}

// Walks the document files of `tree` into `walk` (whose prefix is filled here).
Status walk_document_tree(git_repository* repo, const std::filesystem::path& project,
                          git_tree* tree, TreeWalk& walk) {
    auto prefix = TRY(document_prefix(repo, project));
    if (!tree)
        return {};
    walk.repo = repo;
    walk.prefix = &prefix;
    int code = git_tree_walk(tree, GIT_TREEWALK_PRE, collect_tree_entry, &walk);
    if (walk.error)
        return failure(*walk.error);
    if (code < 0 && code != GIT_EUSER)
        return failure(git_error_text(code));
    return {};
}

} // namespace

Result<std::set<std::string>> collect_tree_executables(git_repository* repo,
                                                       const std::filesystem::path& project,
                                                       git_tree* tree) {
    auto ids = TRY(collect_tree_ids(repo, project, tree));
    std::set<std::string> paths;
    for (const auto& [path, entry] : ids) {
        if (entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE)
            paths.insert(path);
    }
    return paths;
}

Result<bool> is_ignored(git_repository* repo, const std::string& repo_path) {
    return ignore_test(repo, repo_path);
}

Result<FileMap> collect_tree_files(git_repository* repo, const std::filesystem::path& project,
                                   git_tree* tree) {
    FileMap files;
    TreeWalk walk{nullptr, nullptr, &files, nullptr, std::nullopt};
    TRY(walk_document_tree(repo, project, tree, walk));
    return files;
}

Result<TreeEntryIds> collect_tree_ids(git_repository* repo, const std::filesystem::path& project,
                                      git_tree* tree) {
    TreeEntryIds ids;
    TreeWalk walk{nullptr, nullptr, nullptr, &ids, std::nullopt};
    TRY(walk_document_tree(repo, project, tree, walk));
    return ids;
}

namespace {

// The indexed content of a file the user asked git to leave alone, or nothing.
std::optional<Bytes> held_content(git_repository* repo, git_index* index,
                                  const std::string& repo_path) {
    const git_index_entry* entry = index_entry_at(index, repo_path);
    if (!entry || !is_user_held_entry(*entry))
        return std::nullopt;
    git_blob* blob = nullptr;
    if (git_blob_lookup(&blob, repo, &entry->id) < 0)
        return std::nullopt;
    BlobHandle owned(blob);
    auto data = static_cast<const std::uint8_t*>(git_blob_rawcontent(blob));
    return Bytes(data, data + git_blob_rawsize(blob));
}

// A tracked file the scan left out (in a hidden or tool folder, an output's name), read through
// the held project folder: nothing when it, or a folder on its way, is missing (a folder
// replaced by a file too) or it is no regular file. A link met on the way (a folder swapped for
// one since the path was checked) is refused as the path rules refuse it.
Result<std::optional<Bytes>> read_tracked_left_out(ProjectHandle& opening,
                                                   const std::string& path) {
    auto name = enter_folder_of(opening, path, MissingFolders::Existing);
    if (!name && name.error().ends_with(TreeWriter::k_link_text))
        return failure("Symlink operations are not supported");
    if (!name && name.error().ends_with(os_error_text(ENOTDIR)))
        return std::nullopt;
    if (!name)
        return failure(path + ": " + name.error());
    if (!*name)
        return std::nullopt;
    auto info = opening.info(**name);
    if (!info)
        return failure(path + ": " + info.error());
    if (!*info || (*info)->type != EntryType::File)
        return std::nullopt;
    auto bytes = opening.read_file(**name);
    if (!bytes)
        return failure(path + ": " + bytes.error());
    return std::move(*bytes);
}

// Paths that are not UTF-8 cannot be named in the history's records: untracked ones are left
// out, tracked ones keep HEAD's content.
Result<FileMap> load_worktree(const HistoryReading& reading, const std::filesystem::path& project,
                              const FileMap& tracked) {
    git_repository* repo = reading.repo();
    std::vector<std::string> unnamed;
    // Walked and read through the project folder the step opened when it began, never through
    // the project's path.
    ProjectHandle& opening = *reading.place().opening;
    // A folder holding its own repository is another repository: entered only where HEAD
    // records files below it (git then takes it for a folder of this one).
    auto scanned = history_scan_held_project(
        opening, project, unnamed, [&](const std::string& folder) -> Result<bool> {
            std::string below = folder + "/";
            auto first = tracked.lower_bound(below);
            return first != tracked.end() && first->first.starts_with(below);
        });
    // A project folder moved from its place fails the walk: that is the place's change.
    if (!scanned)
        TRY(reading.check_place());
    if (!scanned)
        return std::unexpected(std::move(scanned.error()));
    FileMap files = std::move(*scanned);
    auto prefix = document_prefix(repo, project);
    auto index = reading.index();
    IgnoreMatcher ignore(repo);
    for (const auto& [path, bytes] : tracked) {
        TRY(history_resolve_path(project, path));
        if (!is_valid_utf8(path)) {
            files[path] = bytes;
            continue;
        }
        if (prefix && index) {
            auto repo_path = join_document_path(*prefix, path);
            if (repo_path) {
                if (auto held = held_content(repo, index->get(), *repo_path)) {
                    files[path] = std::move(*held);
                    continue;
                }
            }
        }
        // The scan read most tracked files already; read only what it left out.
        if (files.contains(path))
            continue;
        auto read = TRY(read_tracked_left_out(opening, path));
        if (read)
            files[path] = std::move(*read);
    }
    for (auto it = files.begin(); it != files.end();) {
        bool keep = tracked.contains(it->first);
        if (!keep && !is_generated_file(it->first) && prefix) {
            auto repo_path = join_document_path(*prefix, it->first);
            if (repo_path)
                keep = !TRY(ignore.ignored(*repo_path));
        }
        it = keep ? std::next(it) : files.erase(it);
    }
    return files;
}

Result<FilePatch> changes_against(git_repository* repo, const std::filesystem::path& project,
                                  const FileMap& tracked, FileMap files) {
    FilePatch patch;
    for (const auto& [path, bytes] : tracked)
        patch[path] = std::nullopt;
    std::optional<std::string> prefix;
    IgnoreMatcher ignore(repo);
    for (auto& [path, bytes] : files) {
        if (tracked.contains(path)) {
            patch[path] = std::move(bytes);
            continue;
        }
        if (is_generated_file(path))
            continue;
        if (!prefix)
            prefix = TRY(document_prefix(repo, project));
        auto repo_path = TRY(join_document_path(*prefix, path));
        if (TRY(ignore.ignored(repo_path)))
            continue;
        patch[path] = std::move(bytes);
    }
    for (auto it = patch.begin(); it != patch.end();) {
        auto head_entry = tracked.find(it->first);
        bool unchanged = it->second
                             ? head_entry != tracked.end() && head_entry->second == *it->second
                             : head_entry == tracked.end();
        it = unchanged ? patch.erase(it) : std::next(it);
    }
    return patch;
}

} // namespace

Result<FileMap> load_history_worktree(const std::filesystem::path& project) {
    HistoryReading reading;
    TRY(reading.begin(project));
    return reading.answer([&]() -> Result<FileMap> {
        auto tree = reading.head_tree();
        auto tracked = TRY(collect_tree_files(reading.repo(), project, tree.get()));
        return load_worktree(reading, project, tracked);
    }());
}

Result<FilePatch> changes_against_head(const std::filesystem::path& project, FileMap files) {
    HistoryReading reading;
    TRY(reading.begin(project));
    return reading.answer([&]() -> Result<FilePatch> {
        auto tree = reading.head_tree();
        auto tracked = TRY(collect_tree_files(reading.repo(), project, tree.get()));
        return changes_against(reading.repo(), project, tracked, std::move(files));
    }());
}

} // namespace quillora
