#include "core/history/storage/held_git_files.hpp"

#include "core/projects/project_handle.hpp"
#include "platform/fs/tree_writer.hpp"

namespace quillora {

namespace {

// A writer rooted at the held folder itself, reached through its descriptor: never looked for
// by a path or by a name in a parent folder.
Result<TreeWriter> writer_over(const Folder& git) {
    return TreeWriter::over(git);
}

} // namespace

Result<std::optional<std::string>> read_held_git_file(const Folder& git,
                                                      const std::string& relative) {
    auto writer = writer_over(git);
    if (!writer)
        return failure(relative + ": " + writer.error());
    auto read = TRY(read_tree_file(*writer, relative));
    if (!read)
        return std::optional<std::string>();
    return std::optional<std::string>(std::string(read->begin(), read->end()));
}

Status write_held_git_file(const Folder& git, const std::string& relative, std::string_view text) {
    auto writer = writer_over(git);
    if (!writer)
        return failure(relative + ": " + writer.error());
    return write_tree_file(
        *writer, relative,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace quillora
