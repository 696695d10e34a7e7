#include "core/latex/build_mirror.hpp"

#include "platform/fs/file.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora {

namespace {

using FolderId = std::pair<std::uint64_t, std::uint64_t>;

constexpr std::array<std::string_view, 22> k_by_product_extensions{
    "aux", "log", "toc", "lof", "lot", "out", "nav", "snm", "vrb", "bbl",     "blg",
    "fls", "idx", "ind", "ilg", "glo", "gls", "glg", "fmt", "xdv", "synctex", "fdb_latexmk"};

enum class Walk { Copy, Sync };

// Removes every link inside `folder`, at any depth. The build folder holds copies of its own; a
// link left there (from a cloned project, say) would send the mirror's copies and TeX's outputs,
// which are written by name, to whatever it names outside the project.
Status remove_links_inside(Folder& folder) {
    for (;;) {
        auto entry = TRY(folder.next());
        if (!entry)
            return {};
        if (entry->type == EntryType::Link) {
            TRY(folder.remove(entry->name, EntryType::Link));
            continue;
        }
        if (entry->type != EntryType::Folder)
            continue;
        auto child = TRY(folder.open_folder(entry->name));
        TRY(remove_links_inside(child));
    }
}

// Opens the mirror's copy for writing from the start; never through a link.
Result<File> open_copy_target(const std::filesystem::path& target) {
    return File::open(target, OpenOptions{Access::Write, Creation::CreateOrTruncate,
                                          Links::NoFollow, Blocking::Wait, 0644});
}

// Writes the source's bytes over `target` and gives it the source's last-write time.
Status copy_file_keeping_time(const std::filesystem::path& source,
                              const std::filesystem::path& target) {
    auto in = TRY(File::open(source, OpenOptions{}));
    auto info = TRY(in.info());
    auto out = TRY(open_copy_target(target));
    TRY(copy_file_data(in, out, info.size));
    return out.set_times(info.accessed, info.modified);
}

// A file the system reports with size 0 may still have content (generated files): read it whole.
Status copy_reported_empty_file(const std::filesystem::path& source,
                                const std::filesystem::path& target) {
    auto in = TRY(File::open(source, OpenOptions{}));
    std::string content;
    TRY(in.read_to_end(content));
    if (content.empty())
        return copy_file_keeping_time(source, target);
    auto out = TRY(open_copy_target(target));
    return out.write_all(content);
}

bool is_by_product(std::string_view name, const std::filesystem::path& full_path) {
    if (full_path.native().ends_with(".synctex.gz"))
        return true;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    auto extension = name.substr(dot + 1);
    for (auto skipped : k_by_product_extensions)
        if (extension == skipped)
            return true;
    return false;
}

bool is_tool_folder(std::string_view name) {
    return name == "dist" || name == "target" || name == "node_modules";
}

Status sync_file(const std::filesystem::path& source, const std::filesystem::path& target,
                 const FileInfo& info) {
    if (info.size == 0)
        return copy_reported_empty_file(source, target);
    auto existing = file_info(target, Links::NoFollow);
    if (existing && existing->type == EntryType::File && existing->size == info.size &&
        existing->modified.tv_sec == info.modified.tv_sec &&
        existing->modified.tv_nsec == info.modified.tv_nsec)
        return {};
    return copy_file_keeping_time(source, target);
}

Status walk(const std::filesystem::path& source, const std::filesystem::path& destination,
            Walk mode, std::vector<FolderId>& inside) {
    TRY(create_folders(destination));
    std::error_code error;
    std::filesystem::directory_iterator entries(source, error);
    if (error)
        return failure(os_error_text(error));
    for (auto end = std::filesystem::directory_iterator(); entries != end;
         entries.increment(error)) {
        if (error)
            return failure(os_error_text(error));
        const auto& path = entries->path();
        std::string name = path.filename().string();
        auto info = TRY(file_info(path, Links::Follow)); // also a dangling link
        if (info.type == EntryType::Folder) {
            if (name.starts_with('.') || (mode == Walk::Sync && is_tool_folder(name)))
                continue;
            FolderId id{info.device, info.inode};
            bool entered = false;
            for (const auto& folder : inside)
                entered = entered || folder == id;
            if (entered)
                continue;
            inside.push_back(id);
            auto status = walk(path, destination / name, mode, inside);
            inside.pop_back();
            TRY(status);
            continue;
        }
        if (info.type != EntryType::File)
            continue;
        if (mode == Walk::Copy) {
            TRY(copy_file_keeping_time(path, destination / name));
            continue;
        }
        if (is_by_product(name, path))
            continue;
        TRY(sync_file(path, destination / name, info));
    }
    if (error)
        return failure(os_error_text(error));
    return {};
}

Status walk_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                 Walk mode) {
    TRY(create_folders(destination));
    auto opened = TRY(Folder::open(destination));
    TRY(remove_links_inside(opened));
    std::vector<FolderId> inside;
    for (const auto* folder : {&source, &destination}) {
        auto info = TRY(file_info(*folder, Links::Follow));
        inside.emplace_back(info.device, info.inode);
    }
    return walk(source, destination, mode, inside);
}

} // namespace

std::filesystem::path build_dir_path(const std::filesystem::path& root) {
    return root / ".orvel" / "build";
}

Status copy_tree_to_build_dir(const std::filesystem::path& source,
                              const std::filesystem::path& destination) {
    return walk_tree(source, destination, Walk::Copy);
}

Status sync_tree_to_build_dir(const std::filesystem::path& source,
                              const std::filesystem::path& destination) {
    return walk_tree(source, destination, Walk::Sync);
}

Status copy_project_to_build_dir(const std::filesystem::path& root,
                                 const std::filesystem::path& build_dir, MirrorMode mode) {
    if (mode == MirrorMode::Reuse) {
        auto synced = sync_tree_to_build_dir(root, build_dir);
        if (!synced)
            return failure("Failed to sync project: " + synced.error());
        return {};
    }
    auto created = create_folders(build_dir);
    if (!created)
        return failure("Failed to create build dir: " + created.error());
    auto copied = copy_tree_to_build_dir(root, build_dir);
    if (!copied)
        return failure("Failed to copy project: " + copied.error());
    return {};
}

} // namespace quillora
