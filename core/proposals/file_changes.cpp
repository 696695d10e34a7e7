#include "core/proposals/file_changes.hpp"

#include "core/backend/state_store.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/project_path_walk.hpp"
#include "core/review/review_coding.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace quillora {

namespace fs = std::filesystem;

Status check_workspace_path(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (is_isolation_excluded_name(std::string_view(path).substr(start, end - start)))
            return failure("Refusing a protected path: " + path);
        start = end + 1;
    }
    return {};
}

namespace {

// The paths whose entries differ between the two maps, in path order.
std::vector<std::string> changed_paths(const FileMap& old_files, const FileMap& new_files) {
    std::vector<std::string> paths;
    for (auto& path : union_paths(old_files, new_files))
        if (path_changed(old_files, new_files, path))
            paths.push_back(std::move(path));
    return paths;
}

// Removes the entry `name` of the current folder when there is one.
Status remove_if_present(TreeWriter& writer, const std::string& name) {
    if (!TRY(writer.info(name)))
        return {};
    TRY(writer.remove_file(name));
    // A folder moved away meanwhile lost the file instead: the removal failed.
    return writer.check();
}

// Deletes (no `bytes`) or writes the file `path`, noting it in `reached` once its folder is
// reached (a file whose folder cannot be reached is left as it was).
Status write_one(TreeWriter& writer, const std::string& path, const Bytes* bytes, bool executable,
                 std::set<std::string>* reached, const ContentFile* kept) {
    auto [folder, name] = split_relative_path(path);
    if (!bytes) {
        if (!TRY(writer.enter_existing(folder)))
            return {};
        if (reached)
            reached->insert(path);
        return remove_if_present(writer, name);
    }
    TRY(writer.enter(folder));
    if (reached)
        reached->insert(path);
    auto permissions = TRY(permissions_for_write(writer, name, executable));
    if (kept)
        return writer.write_file_atomic(
            name, [kept](const ByteSink& sink) { return stream_content_file(*kept, sink); },
            Flush::Later, permissions);
    return writer.write_file_atomic(name, *bytes, Flush::Later, permissions);
}

} // namespace

Status apply_file_changes(TreeWriter& writer, const FileMap& old_files, const FileMap& new_files,
                          const FileChangeOptions& options) {
    // A path with equal bytes on both sides is left alone, so only changed paths are checked:
    // the unchanged ones of a full project map came from a scan of the same folder.
    auto paths = changed_paths(old_files, new_files);
    writer.keep_changes_for_flush();
    if (!paths.empty()) {
        ProjectPathWalk walk(writer_root_folder(writer));
        for (const auto& path : paths) {
            TRY(options.stop.status());
            TRY(walk.check(path));
            TRY(check_workspace_path(path));
        }
    }
    // What an earlier write of these paths left when it was killed goes first.
    remove_temporaries_beside(writer, paths);
    std::size_t written = 0;
    for (const auto& path : paths) {
        TRY(options.stop.status());
        auto content = new_files.find(path);
        const ContentFile* kept = nullptr;
        if (options.kept && content != new_files.end())
            if (auto found = options.kept->find(path); found != options.kept->end())
                kept = &found->second;
        TRY(naming_path(
            path, write_one(writer, path, content == new_files.end() ? nullptr : &content->second,
                            options.executable_paths.contains(path), options.reached, kept)));
        if (options.after_write)
            options.after_write(++written);
    }
    if (written > 0)
        TRY(writer.flush());
    return {};
}

namespace {

// The folders of one tree reached one at a time from its root, never through a link; the last
// one reached stays open, since the files of a map come folder by folder.
class FolderWalk {
  public:
    explicit FolderWalk(Folder root) : m_root(std::move(root)) {}

    // The folder `relative` ("/" separators, empty for the root); none when a folder on the way
    // is a link or not a folder (now), or a component is empty, "." or "..". Fails with the
    // system's text.
    Result<const Folder*> reach(std::string_view relative) {
        if (relative.empty())
            return &m_root;
        if (m_last && m_last_path == relative)
            return &*m_last;
        m_last.reset();
        const Folder* at = &m_root;
        std::optional<Folder> reached;
        std::string name;
        for (std::size_t start = 0; start <= relative.size();) {
            auto end = std::min(relative.find('/', start), relative.size());
            name.assign(relative.substr(start, end - start));
            if (name.empty() || name == "." || name == "..")
                return static_cast<const Folder*>(nullptr);
            auto child = TRY(at->open_folder_if_real(name.c_str()));
            if (!child)
                return static_cast<const Folder*>(nullptr);
            reached.reset();
            reached.emplace(std::move(*child));
            at = &*reached;
            start = end + 1;
        }
        m_last.emplace(std::move(*reached));
        m_last_path.assign(relative);
        return &*m_last;
    }

  private:
    Folder m_root;
    std::optional<Folder> m_last;
    std::string m_last_path;
};

} // namespace

namespace {

// The folder and the name of `path` ("/" separators).
std::pair<std::string_view, std::string> split_at_last_slash(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {std::string_view(), path};
    return {std::string_view(path).substr(0, slash), path.substr(slash + 1)};
}

// The entry `path` of the tree `walk` reaches itself; nothing when it, or a folder on its way,
// is missing, not a folder or cannot be looked up.
std::optional<FileInfo> entry_of(FolderWalk& walk, const std::string& path) {
    auto [parent, name] = split_at_last_slash(path);
    auto folder = walk.reach(parent);
    if (!folder || !*folder)
        return std::nullopt;
    auto info = (*folder)->info(name.c_str());
    if (!info)
        return std::nullopt;
    return *info;
}

} // namespace

Status keep_file_modes(Folder source, Folder destination, const FileMap& files) {
    FolderWalk from_walk(std::move(source));
    FolderWalk to_walk(std::move(destination));
    for (const auto& [path, bytes] : files) {
        auto from = entry_of(from_walk, path);
        if (!from || from->type != EntryType::File)
            continue;
        // The bits are looked at and set relative to the folder reached, never by path: a link
        // put in place of the file, or of a folder on its way, is never followed.
        auto [parent, name] = split_at_last_slash(path);
        const Folder* folder = TRY(to_walk.reach(parent));
        if (!folder)
            continue;
        auto to = folder->info(name.c_str());
        if (!to || to->type != EntryType::File || to->permissions == from->permissions)
            continue;
        (void)TRY(folder->set_file_permissions(name.c_str(), from->permissions));
    }
    return {};
}

} // namespace quillora
