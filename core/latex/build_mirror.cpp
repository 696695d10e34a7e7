#include "core/latex/build_mirror.hpp"

#include "platform/fs/file.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"

#include <fmt/format.h>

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

constexpr std::string_view k_too_large_prefix = "Project too large to build: ";

struct Budget {
    MirrorLimits limits;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;

    // Counts one more entry (of `size` bytes); fails once a limit is passed.
    Status take(std::uint64_t size) {
        if (++entries > limits.entries)
            return failure(fmt::format("{}more than {} files and folders", k_too_large_prefix,
                                       limits.entries));
        bytes += size;
        if (bytes > limits.bytes)
            return failure(limits.bytes == MirrorLimits{}.bytes
                               ? std::string(k_too_large_prefix) + "more than 8 GiB of files"
                               : fmt::format("{}more than {} bytes of files", k_too_large_prefix,
                                             limits.bytes));
        return {};
    }
};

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
    return open_file(target, OpenOptions{Access::Write, Creation::CreateOrTruncate, Links::NoFollow,
                                         Blocking::Wait, 0644});
}

// Writes the source's bytes over `target` and gives it the source's last-write time.
Status copy_file_keeping_time(const std::filesystem::path& source,
                              const std::filesystem::path& target) {
    auto in = TRY(open_regular_file(source));
    auto info = TRY(in.info());
    auto out = TRY(open_copy_target(target));
    TRY(copy_file_data(in, out, info.size));
    return out.set_times(info.accessed, info.modified);
}

// A file the system reports with size 0 may still have content (generated files): read it whole.
Status copy_reported_empty_file(const std::filesystem::path& source,
                                const std::filesystem::path& target) {
    auto in = TRY(open_regular_file(source));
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
            Walk mode, std::vector<FolderId>& inside, Budget& budget) {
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
            TRY(budget.take(0));
            inside.push_back(id);
            auto status = walk(path, destination / name, mode, inside, budget);
            inside.pop_back();
            TRY(status);
            continue;
        }
        if (info.type != EntryType::File)
            continue;
        TRY(budget.take(info.size));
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
                 Walk mode, const MirrorLimits& limits) {
    TRY(create_folders(destination));
    // Never through a link: the links removed must be those inside the real build folder.
    auto opened = TRY(Folder::open(destination, Links::NoFollow));
    TRY(remove_links_inside(opened));
    std::vector<FolderId> inside;
    for (const auto* folder : {&source, &destination}) {
        auto info = TRY(file_info(*folder, Links::Follow));
        inside.emplace_back(info.device, info.inode);
    }
    Budget budget{limits};
    return walk(source, destination, mode, inside, budget);
}

} // namespace

std::filesystem::path build_dir_path(const std::filesystem::path& root) {
    return root / ".orvel" / "build";
}

Status copy_tree_to_build_dir(const std::filesystem::path& source,
                              const std::filesystem::path& destination,
                              const MirrorLimits& limits) {
    return walk_tree(source, destination, Walk::Copy, limits);
}

Status sync_tree_to_build_dir(const std::filesystem::path& source,
                              const std::filesystem::path& destination,
                              const MirrorLimits& limits) {
    return walk_tree(source, destination, Walk::Sync, limits);
}

Status copy_project_to_build_dir(const std::filesystem::path& root,
                                 const std::filesystem::path& build_dir, MirrorMode mode,
                                 const MirrorLimits& limits) {
    // A build folder (or its ".orvel" parent) that is a link would send the mirror's copies and
    // TeX's outputs outside the project: refused before anything is written.
    for (const auto& folder : {build_dir.parent_path(), build_dir}) {
        auto info = file_info(folder, Links::NoFollow);
        if (info && info->type == EntryType::Link)
            return failure("Unsafe build folder: " + folder.string() +
                           " is a symbolic link; remove it and compile again");
    }
    auto too_large = [](const std::string& error) { return error.starts_with(k_too_large_prefix); };
    if (mode == MirrorMode::Reuse) {
        auto synced = sync_tree_to_build_dir(root, build_dir, limits);
        if (!synced)
            return failure(too_large(synced.error()) ? synced.error()
                                                     : "Failed to sync project: " + synced.error());
        return {};
    }
    auto created = create_folders(build_dir);
    if (!created)
        return failure("Failed to create build dir: " + created.error());
    auto copied = copy_tree_to_build_dir(root, build_dir, limits);
    if (!copied) {
        if (!too_large(copied.error()))
            return failure("Failed to copy project: " + copied.error());
        // A first build leaves no partial mirror of a project too large to build.
        (void)remove_tree(build_dir);
        return failure(copied.error());
    }
    return {};
}

} // namespace quillora
