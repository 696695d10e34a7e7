/*
 * Reads, writes and removes single files below a project folder through a TreeWriter. Each of
 * these helpers splits the relative path, makes the file's folder the writer's current one and
 * then acts on the bare name there, so calls that share a writer must not overlap. The inner steps
 * run in a lambda, so that a failure in any of them comes back to one place, which puts the path
 * before its text.
 */
#include "core/projects/project_writer.hpp"

#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/stray_temporaries.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace quillora {

namespace fs = std::filesystem;

namespace {

std::function<void(const std::string&)>& file_command_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

} // namespace

// Set it before file commands run: the hook is read without a lock.
void set_file_command_hook(std::function<void(const std::string& path)> hook) {
    file_command_hook() = std::move(hook);
}

void reach_file_command_hook(const std::string& path) {
    if (file_command_hook())
        file_command_hook()(path);
}

Result<TreeWriter> open_tree_writer(const fs::path& root) {
    return TreeWriter::open(TRY(canonical_path(root)));
}

Result<FilePermissions> permissions_for_write(const TreeWriter& writer, const std::string& name,
                                              bool executable) {
    // Looked up in the writer's current folder, so the caller enters the file's folder first. A
    // link there gets the bits of a new file.
    auto existing = TRY(writer.info(name));
    if (existing && existing->type == EntryType::File)
        return FilePermissions{FilePermissions::Kind::Exact, existing->permissions};
    // Under a umask of 022, 0777 becomes 0755 and 0666 becomes 0644.
    return FilePermissions{FilePermissions::Kind::Create, executable ? 0777u : 0666u};
}

Status naming_path(const std::string& path, Status outcome) {
    if (!outcome)
        return failure(path + ": " + outcome.error());
    return {};
}

Result<std::optional<Bytes>> read_tree_file(TreeWriter& writer, const std::string& path) {
    auto [folder, name] = split_relative_path(path);
    auto read = [&]() -> Result<std::optional<Bytes>> {
        if (!TRY(writer.enter_existing(folder)))
            return std::optional<Bytes>();
        return writer.read_file(name);
    }();
    if (!read)
        return failure(path + ": " + read.error());
    return read;
}

Status write_tree_file(TreeWriter& writer, const std::string& path,
                       std::span<const std::uint8_t> bytes) {
    auto [folder, name] = split_relative_path(path);
    return naming_path(path, [&]() -> Status {
        TRY(writer.enter(folder));
        // Asked before the write, while the file to be replaced still has its bits to copy.
        auto permissions = TRY(permissions_for_write(writer, name, false));
        return writer.write_file_atomic(name, bytes, Flush::Now, permissions);
    }());
}

Status remove_tree_file(TreeWriter& writer, const std::string& path) {
    auto [folder, name] = split_relative_path(path);
    return naming_path(path, [&]() -> Status {
        // A missing folder or file counts as removed, so repeating a removal succeeds.
        if (!TRY(writer.enter_existing(folder)) || !TRY(writer.info(name)))
            return {};
        TRY(writer.remove_file(name));
        // A folder moved away meanwhile lost the file instead: the removal failed.
        return writer.check();
    }());
}

} // namespace quillora
