/*
 * Opens a project folder once and reads, writes and removes files through that opening. File
 * operations first bring the writer to the parent folder, then act on the bare last name there, so
 * the writer's current folder is state they share and the order of these calls matters. Failures
 * gain the path they concern on the way out, and system_text_alone takes it off again for answers
 * that show only the system's text.
 */
#include "core/projects/project_handle.hpp"

#include "platform/fs/file_status.hpp"

namespace quillora {

namespace fs = std::filesystem;

namespace {

// One hook for the process, built on first use. Access is not locked, so it must not be replaced
// while a command may reach it.
std::function<void(const std::string&)>& file_command_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

} // namespace

void set_file_command_hook(std::function<void(const std::string& path)> hook) {
    file_command_hook() = std::move(hook);
}

void reach_file_command_hook(const std::string& path) {
    // Calling an empty std::function throws, so an unset hook is skipped.
    if (file_command_hook())
        file_command_hook()(path);
}

Result<ProjectHandle> ProjectHandle::open(const fs::path& root) {
    auto writer = TreeWriter::open(root);
    if (!writer) {
        // Told from what the opening met, never from a second look a swap back would mislead.
        if (writer.error().ends_with(TreeWriter::k_link_text))
            return failure(root.native() + ": " + k_project_folder_is_link);
        return failure(root.native() + ": " + writer.error());
    }
    return ProjectHandle(std::move(*writer));
}

Result<ProjectHandle> open_project_handle(const fs::path& root) {
    return ProjectHandle::open(root);
}

// Looks `name` up in the writer's current folder, so the parent must be entered first. An existing
// regular file keeps its permission bits and `executable` is then ignored; otherwise creation
// starts from 0777 or 0666.
Result<FilePermissions> permissions_for_write(const TreeWriter& writer, const std::string& name,
                                              bool executable) {
    auto existing = TRY(writer.info(name));
    if (existing && existing->type == EntryType::File)
        return FilePermissions{FilePermissions::Kind::Exact, existing->permissions};
    return FilePermissions{FilePermissions::Kind::Create, executable ? 0777u : 0666u};
}

// For "docs/a.txt" this leaves the writer in "docs" and returns "a.txt". An empty result means a
// folder on the way is missing, which can only happen when missing folders are not to be created.
Result<std::optional<std::string>> enter_folder_of(TreeWriter& writer, const std::string& path,
                                                   MissingFolders missing) {
    auto [folder, name] = split_relative_path(path);
    if (missing == MissingFolders::Create)
        TRY(writer.enter(folder));
    else if (!TRY(writer.enter_existing(folder)))
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(name));
}

Status naming_path(const std::string& path, Status outcome) {
    if (!outcome)
        return failure(path + ": " + outcome.error());
    return {};
}

// Turns "docs/a.txt: Permission denied (os error 13)" into "Permission denied (os error 13)". Text
// without a numeric system code at its very end comes back unchanged, so the program's own
// messages keep their paths.
std::string system_text_alone(std::string error) {
    constexpr std::string_view k_marker = " (os error ";
    auto at = error.rfind(k_marker);
    if (at == std::string::npos || !error.ends_with(')'))
        return error;
    auto digits = std::string_view(error).substr(at + k_marker.size());
    digits.remove_suffix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return error;
    // The system's own texts hold no ": "; what lies before the last one names paths.
    auto named = error.rfind(": ", at);
    if (named == std::string::npos)
        return error;
    return error.substr(named + 2);
}

// A missing parent folder is an empty result, not a failure. Both steps run inside the lambda so
// that a failure of either gets the path put before it once.
Result<std::optional<Bytes>> read_tree_file(TreeWriter& writer, const std::string& path) {
    auto read = [&]() -> Result<std::optional<Bytes>> {
        auto name = TRY(enter_folder_of(writer, path, MissingFolders::Existing));
        if (!name)
            return std::optional<Bytes>();
        return writer.read_file(*name);
    }();
    if (!read)
        return failure(path + ": " + read.error());
    return read;
}

Status write_tree_file(TreeWriter& writer, const std::string& path,
                       std::span<const std::uint8_t> bytes,
                       std::optional<FilePermissions> permissions, Flush flush) {
    return naming_path(path, [&]() -> Status {
        auto name = TRY(enter_folder_of(writer, path, MissingFolders::Create));
        // Chosen only after the parent is entered, because the lookup uses the writer's current
        // folder.
        if (!permissions)
            permissions = TRY(permissions_for_write(writer, *name, false));
        return writer.write_file_atomic(*name, bytes, flush, *permissions);
    }());
}

Status remove_tree_file(TreeWriter& writer, const std::string& path) {
    return naming_path(path, [&]() -> Status {
        auto name = TRY(enter_folder_of(writer, path, MissingFolders::Existing));
        // A file or parent folder that is already gone counts as success, so removal can be
        // repeated.
        if (!name || !TRY(writer.info(*name)))
            return {};
        TRY(writer.remove_file(*name));
        // A folder moved away meanwhile lost the file instead: the removal failed.
        return writer.check();
    }());
}

Status write_project_text(const fs::path& root, const std::string& path, std::string_view text) {
    auto handle = TRY(open_project_handle(root));
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // The explicit FilePermissions{} fills the optional, so write_tree_file does not look up the
    // bits of an existing file here.
    return write_tree_file(handle, path, bytes, FilePermissions{});
}

} // namespace quillora
