#include "core/projects/file_access.hpp"

#include "core/backend/answer_memory.hpp"
#include "core/backend/state_store.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/review/project_lock.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/hash.hpp"

#include <cerrno>

namespace quillora {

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

Result<FileRead> read_project_file(const Backend& backend, std::string_view project_id,
                                   std::string_view relative_path) {
    auto opened = TRY(open_project(backend, project_id));
    auto resolved = TRY(resolve_project_path(opened.project.root, relative_path));
    // Read through the folder opened at the entry: a project folder swapped for a link (or a
    // folder of it) after the checks is not followed.
    std::string path(relative_path);
    if (split_relative_path(path).second.empty())
        return failure(path + ": " + os_error_text(EISDIR)); // the project folder itself
    reach_file_command_hook(path);
    // The memory of the answer is reserved before the file is read (its size as found by path
    // serves only as the estimate); what cannot be examined fails below as the read fails.
    KeptWhileWritten charge;
    if (auto info = file_info(resolved, Links::NoFollow); info && info->type == EntryType::File)
        charge = TRY(reserve_answer_memory(backend.shutdown_check(), info->size));
    auto read = read_tree_file(opened.handle, path);
    // A pipe, socket or device is named by its full path, as a read by path names it.
    if (!read && read.error().ends_with(" is not a regular file"))
        return failure(resolved.native() + " is not a regular file");
    // A system's text names the file asked for, as a read by path names it, not the part of
    // its path where the walk stopped ("sub/x: Not a directory (os error 20)").
    if (!read && read.error().ends_with(")") &&
        read.error().find("(os error ") != std::string::npos) {
        const auto& error = read.error();
        auto text = error.rfind(": ");
        return failure(path + ": " + (text == std::string::npos ? error : error.substr(text + 2)));
    }
    if (!read)
        return failure(read.error());
    if (!*read)
        return failure(path + ": " + os_error_text(ENOENT));
    auto bytes = std::move(**read);
    auto revision = sha1_hex(bytes);
    return FileRead{std::move(bytes), std::move(revision), std::move(charge)};
}

Result<std::string> write_project_file(const Backend& backend, std::string_view project_id,
                                       std::string_view relative_path,
                                       std::span<const std::uint8_t> bytes,
                                       const std::optional<std::string>& expected) {
    auto guard = TRY(lock_projects(backend, AfterShutdown::Refuse));
    TRY(check_project_unlocked(backend, project_id));
    auto opened = TRY(open_project(backend, project_id));
    TRY(resolve_project_path(opened.project.root, relative_path));
    std::string path(relative_path);

    // Read and written through the project's descriptors: a folder swapped for a link or moved
    // meanwhile fails the save instead of sending it elsewhere.
    auto& writer = opened.handle;
    auto current = TRY(read_tree_file(writer, path));
    std::optional<std::string> current_revision;
    if (current)
        current_revision = sha1_hex(*current);
    if (current_revision != expected)
        return failure("File changed on disk. Reload before saving.");

    reach_file_command_hook(path);
    TRY(write_tree_file(writer, path, bytes));
    return sha1_hex(bytes);
}

} // namespace quillora
