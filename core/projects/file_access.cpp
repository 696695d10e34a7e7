#include "core/projects/file_access.hpp"

#include "core/backend/answer_memory.hpp"
#include "core/backend/counted_read.hpp"
#include "core/backend/state_store.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/review/project_lock.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/hash.hpp"
#include "platform/runtime/counted_growth.hpp"

#include <cerrno>

namespace quillora {

namespace {

// The size of the plain file `path`, looked at through the project's opening; nothing when it is
// not there or not a plain file.
std::optional<std::uint64_t> listed_size(TreeWriter& project, const std::string& path) {
    auto [folder, name] = split_relative_path(path);
    auto entered = project.enter_existing(folder);
    if (!entered || !*entered)
        return std::nullopt;
    auto info = project.info(name);
    if (!info || !*info || (*info)->type != EntryType::File)
        return std::nullopt;
    return (*info)->size;
}

} // namespace

std::string file_read_reply(const FileRead& read) {
    std::string text;
    text.reserve(read.bytes.size() * 4 + 80);
    text += "{\"bytes\":";
    append_json_byte_array(text, read.bytes);
    text += ",\"revision\":\"";
    text += read.revision;
    text += "\"}";
    return text;
}

namespace {

Result<FileRead> read_named_file(const Backend& backend, std::string_view project_id,
                                 std::string_view relative_path) {
    auto opened = TRY(open_project(backend, project_id));
    // Checked and read through the folder opened at the entry: a project folder swapped for a
    // link (or a folder of it) after that is never followed.
    auto resolved = TRY(resolve_project_path(opened.handle, opened.project.root, relative_path));
    std::string path(relative_path);
    if (split_relative_path(path).second.empty())
        return failure(os_error_text(EISDIR)); // the project folder itself
    reach_file_command_hook(path);
    // The memory of the answer is reserved before the file is read (its size as found now serves
    // only as the estimate); what cannot be examined fails below as the read fails.
    KeptWhileWritten charge;
    if (auto size = listed_size(opened.handle, path)) {
        // A file that the whole could never hold is refused at once, before a byte is read,
        // rather than read alone once every other answer has gone.
        if (*size > largest_counted_read(ReadCost::Text))
            return failure(larger_than_whole(path + " (" + std::to_string(*size) + " bytes)",
                                             largest_counted_read(ReadCost::Text)));
        charge = TRY(reserve_answer_memory(backend.shutdown_check(), *size));
    }
    auto read = read_tree_file(opened.handle, path);
    // A pipe, socket or device is named by its full path, as a read by path names it.
    if (!read && read.error().ends_with(" is not a regular file"))
        return failure(resolved.native() + " is not a regular file");
    // A link met on the way (swapped in after the check) is refused as the path rules refuse
    // one, after its path.
    if (!read)
        return failure(link_answered_as_symlink(read.error()));
    if (!*read)
        return failure(os_error_text(ENOENT));
    auto bytes = std::move(**read);
    auto revision = sha1_hex(bytes);
    return FileRead{std::move(bytes), std::move(revision), std::move(charge)};
}

Result<std::string> write_named_file(const Backend& backend, std::string_view project_id,
                                     std::string_view relative_path,
                                     std::span<const std::uint8_t> bytes,
                                     const std::optional<std::string>& expected) {
    auto guard = TRY(lock_projects(backend, AfterShutdown::Refuse));
    TRY(check_project_unlocked(backend, project_id));
    auto opened = TRY(open_project(backend, project_id));
    TRY(resolve_project_path(opened.handle, opened.project.root, relative_path));
    std::string path(relative_path);

    // Read and written through the project's descriptors: a folder swapped for a link or moved
    // meanwhile fails the save instead of sending it elsewhere.
    auto& writer = opened.handle;
    auto current = read_tree_file(writer, path);
    if (!current)
        return failure(link_answered_as_symlink(current.error()));
    std::optional<std::string> current_revision;
    if (*current)
        current_revision = sha1_hex(**current);
    if (current_revision != expected)
        return failure("File changed on disk. Reload before saving.");

    reach_file_command_hook(path);
    if (auto written = write_tree_file(writer, path, bytes); !written)
        return failure(link_answered_as_symlink(written.error()));
    return sha1_hex(bytes);
}

} // namespace

Result<FileRead> read_project_file(const Backend& backend, std::string_view project_id,
                                   std::string_view relative_path) {
    auto read = read_named_file(backend, project_id, relative_path);
    if (!read)
        return failure(system_text_alone(std::move(read.error())));
    return read;
}

Result<std::string> write_project_file(const Backend& backend, std::string_view project_id,
                                       std::string_view relative_path,
                                       std::span<const std::uint8_t> bytes,
                                       const std::optional<std::string>& expected) {
    auto written = write_named_file(backend, project_id, relative_path, bytes, expected);
    if (!written)
        return failure(system_text_alone(std::move(written.error())));
    return written;
}

} // namespace quillora
