#include "core/history/restore_files.hpp"

#include "core/history/blob_contents.hpp"
#include "core/history/restore.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <functional>

namespace quillora {

namespace {

// What a restore, its roll back or its undo says of a file in a mount inside the project.
constexpr const char* k_mount_not_written = "another file system is mounted here; not written";

std::function<void(const std::string&)>& file_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// Git's executable bit on the mode the file had (a new file gets the usual bits under the
// umask): read bits gain or lose their execute bits, nothing else changes.
FilePermissions permissions_for(const std::optional<FileInfo>& existing, bool executable) {
    if (existing && existing->type == EntryType::File) {
        unsigned bits = existing->permissions;
        bits = executable ? bits | ((bits & 0444) >> 2) : bits & ~0111u;
        return {FilePermissions::Kind::Exact, bits};
    }
    return {FilePermissions::Kind::Create, executable ? 0777u : 0666u};
}

// Fails, naming the mount, when the writer's current folder lies in a mount inside the project
// (or on another file system): the history never writes or removes there.
Status check_no_mount(const TreeWriter& writer) {
    if (auto mount = writer.mounted_folder())
        return failure(*mount + ": " + k_mount_not_written);
    return {};
}

// What stands at `path`, added to `disk`.
Status read_disk_file(TreeWriter& writer, const std::string& path, DiskFiles& disk) {
    auto name = enter_folder_of(writer, path, MissingFolders::Existing);
    // A file where a folder of the way should be: nothing stands at the path. A link there: what
    // it leads to is no file of the project, but something other than the file stands there.
    if (!name && name.error().ends_with(os_error_text(ENOTDIR)))
        return {};
    if (!name && name.error().ends_with(TreeWriter::k_link_text)) {
        disk.others.insert(path);
        return {};
    }
    if (!name)
        return failure(name.error());
    if (!*name)
        return {};
    auto info = TRY(writer.info(**name));
    if (!info)
        return {};
    if (info->type != EntryType::File) {
        disk.others.insert(path);
        return {};
    }
    auto file = TRY(writer.open_to_read(**name));
    if (!file)
        return {};
    auto opened = TRY(file->info());
    if (opened.type != EntryType::File) {
        disk.others.insert(path);
        return {};
    }
    disk.files.emplace(path, TRY(hash_file_as_blob(*file, opened.size, path)));
    return {};
}

} // namespace

void set_restore_file_hook(std::function<void(const std::string&)> hook) {
    file_hook() = std::move(hook);
}

BlobIds blob_ids_of(const TreeEntryIds& files) {
    BlobIds ids;
    for (const auto& [path, entry] : files)
        ids.emplace_hint(ids.end(), path, entry.id);
    return ids;
}

Result<DiskFiles> read_disk_files(TreeWriter& writer, const std::set<std::string>& paths) {
    DiskFiles disk;
    for (const auto& path : paths)
        TRY(naming_path(path, read_disk_file(writer, path, disk)));
    return disk;
}

RestoreUndo plan_restore_undo(const TreeEntryIds& checkpoint, const TreeEntryIds& version,
                              const DiskFiles& on_disk) {
    auto holds_version = [&](const std::string& path) {
        auto disk = on_disk.files.find(path);
        auto written = version.find(path);
        if (written == version.end())
            return disk == on_disk.files.end() && !on_disk.others.contains(path);
        return disk != on_disk.files.end() && git_oid_equal(&disk->second, &written->second.id);
    };
    RestoreUndo undo;
    for (const auto& [path, entry] : version)
        if (!checkpoint.contains(path) && holds_version(path))
            undo.remove.push_back(path);
    for (const auto& [path, entry] : checkpoint)
        if (holds_version(path))
            undo.restore.emplace(path, entry);
    return undo;
}

std::vector<std::string> paths_to_write(const TreeEntryIds& files, const BlobIds& before,
                                        const std::set<std::string>& held) {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : files) {
        if (held.contains(path))
            continue;
        if (auto old = before.find(path);
            old != before.end() && git_oid_equal(&old->second, &entry.id))
            continue;
        paths.push_back(path);
    }
    return paths;
}

Status check_paths(const TreeWriter& writer, const std::filesystem::path& project,
                   const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        if (auto resolved = resolve_project_path(writer, project, path); !resolved)
            return failure(path + ": " + resolved.error());
    return {};
}

Status check_no_mounts(TreeWriter& writer, const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        TRY(naming_path(path, [&]() -> Status {
            // A missing folder on the way leaves the deepest one there current: checked alike. So
            // does a file on the way (HEAD's file where the version has a folder, removed before
            // the folder is made): the folders entered are checked, and the write itself answers
            // for anything else it meets.
            (void)enter_folder_of(writer, path, MissingFolders::Existing);
            return check_no_mount(writer);
        }()));
    return {};
}

Status check_blobs_readable(git_repository* repo, const TreeEntryIds& files,
                            const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        if (auto entry = files.find(path); entry != files.end())
            TRY(check_blob_readable(repo, entry->second.id, path));
    return {};
}

Status write_changed_files(TreeWriter& writer, git_repository* repo, const TreeEntryIds& files,
                           const BlobIds& before, const std::set<std::string>& held) {
    for (const auto& path : paths_to_write(files, before, held)) {
        const TreeEntryId& entry = files.at(path);
        auto written = [&]() -> Status {
            // The mount is looked for before a missing folder is made in it.
            (void)TRY(enter_folder_of(writer, path, MissingFolders::Existing));
            TRY(check_no_mount(writer));
            auto name = TRY(enter_folder_of(writer, path, MissingFolders::Create));
            auto existing = TRY(writer.info(*name));
            // Written through a temporary file, so a crash never leaves a truncated document;
            // the content comes from its blob a piece at a time.
            return writer.write_file_atomic(
                *name,
                [&](const ByteSink& sink) { return stream_blob(repo, entry.id, path, sink); },
                Flush::Now, permissions_for(existing, entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE));
        }();
        TRY(naming_path(path, written));
        if (auto& hook = file_hook())
            hook(path);
    }
    return {};
}

Status remove_files(TreeWriter& writer, const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        TRY(remove_tree_file(writer, path));
    return {};
}

} // namespace quillora
