#include "core/projects/file_access.hpp"

#include "core/backend/answer_memory.hpp"
#include "core/backend/state_store.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/review/project_lock.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/hash.hpp"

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
    auto project = TRY(find_project(backend, project_id));
    auto path = TRY(resolve_project_path(project.root, relative_path));
    // The memory of the answer is reserved before the file is read; what cannot be examined
    // fails below as the read fails.
    KeptWhileWritten charge;
    if (auto info = file_info(path, Links::NoFollow); info && info->type == EntryType::File)
        charge = TRY(reserve_answer_memory(backend.shutdown_check(), info->size));
    auto read = read_file_no_follow(path);
    // A system's text gets the file's name; a text that names it already stays as it is.
    if (!read && !read.error().starts_with(path.native()))
        return failure(std::string(relative_path) + ": " + read.error());
    if (!read)
        return failure(read.error());
    auto bytes = std::move(*read);
    auto revision = sha1_hex(bytes);
    return FileRead{std::move(bytes), std::move(revision), std::move(charge)};
}

Result<std::string> write_project_file(const Backend& backend, std::string_view project_id,
                                       std::string_view relative_path,
                                       std::span<const std::uint8_t> bytes,
                                       const std::optional<std::string>& expected) {
    auto guard = TRY(lock_projects(backend, AfterShutdown::Refuse));
    TRY(check_project_unlocked(backend, project_id));
    auto project = TRY(find_project(backend, project_id));
    TRY(resolve_project_path(project.root, relative_path));
    std::string path(relative_path);

    // Read and written through the project's descriptors: a folder swapped for a link or moved
    // meanwhile fails the save instead of sending it elsewhere.
    auto writer = TRY(open_project_handle(project.root));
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
