/*
 * Writes and removes single files of a project by first entering the file's folder with a
 * TreeWriter and then acting on the bare name in it. The write and remove functions share the
 * caller's writer, whose current folder each call moves, while the last function opens one just
 * for its own text.
 */
#include "core/history/project_writer.hpp"

#include "platform/fs/tree_paths.hpp"

namespace quillora {

namespace fs = std::filesystem;

Result<TreeWriter> open_project_writer(const fs::path& project) {
    auto writer = TreeWriter::open(project);
    if (!writer)
        return failure(project.native() + ": " + writer.error());
    return writer;
}

Result<std::optional<std::string>> enter_folder_of(TreeWriter& writer, const std::string& path,
                                                   MissingFolders missing) {
    auto [folder, name] = split_relative_path(path);
    if (missing == MissingFolders::Create)
        TRY(writer.enter(folder));
    else if (!TRY(writer.enter_existing(folder)))
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(name));
}

Status write_project_file(TreeWriter& writer, const std::string& path,
                          std::span<const std::uint8_t> bytes, Flush flush,
                          FilePermissions permissions) {
    // The inner function lets each TRY end the work early while its failure still passes
    // naming_path below, which adds the path.
    auto written = [&]() -> Status {
        auto name = TRY(enter_folder_of(writer, path, MissingFolders::Create));
        // With Create, enter_folder_of gives a name whenever it succeeds, so the optional is read
        // without a test.
        return writer.write_file_atomic(*name, bytes, flush, permissions);
    }();
    return naming_path(path, written);
}

Status remove_project_file(TreeWriter& writer, const std::string& path) {
    auto removed = [&]() -> Status {
        auto name = TRY(enter_folder_of(writer, path, MissingFolders::Existing));
        // The name is tested first because there is none when a folder is missing. Both cases
        // count as success, so removing a path a second time does no harm.
        if (!name || !TRY(writer.info(*name)))
            return {};
        TRY(writer.remove_file(*name));
        // A folder moved away meanwhile lost the file instead: the removal failed.
        return writer.check();
    }();
    return naming_path(path, removed);
}

Status write_history_file(const fs::path& project, const std::string& path, std::string_view text) {
    auto writer = TRY(open_project_writer(project));
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return write_project_file(writer, path, bytes, Flush::Now, FilePermissions{});
}

} // namespace quillora
