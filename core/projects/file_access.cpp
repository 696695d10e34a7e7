#include "core/projects/file_access.hpp"

#include "core/backend/state_store.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/review/project_lock.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/os_error.hpp"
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
    auto bytes = TRY(read_file_no_follow(path));
    auto revision = sha1_hex(bytes);
    return FileRead{std::move(bytes), std::move(revision)};
}

Result<std::string> write_project_file(const Backend& backend, std::string_view project_id,
                                       std::string_view relative_path,
                                       std::span<const std::uint8_t> bytes,
                                       const std::optional<std::string>& expected) {
    auto guard = TRY(lock_projects(backend, AfterShutdown::Refuse));
    TRY(check_project_unlocked(backend, project_id));
    auto project = TRY(find_project(backend, project_id));
    auto path = TRY(resolve_project_path(project.root, relative_path));

    auto current = TRY(read_file_if_present(path));
    std::optional<std::string> current_revision;
    if (current.bytes)
        current_revision = sha1_hex(*current.bytes);
    if (current_revision != expected)
        return failure("File changed on disk. Reload before saving.");

    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error)
            return failure(os_error_text(error));
    }
    TRY(replace_file_contents(path, bytes));
    return sha1_hex(bytes);
}

} // namespace quillora
