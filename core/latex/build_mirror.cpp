#include "core/latex/build_mirror.hpp"

#include "core/projects/project_handle.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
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

// Removes every link inside `folder`, at any depth, and every file that has another name too (a
// hard link). The build folder holds copies of its own; a link left there (from a cloned project,
// say) would send the mirror's copies and TeX's outputs, which TeX writes by name, to whatever it
// names outside the project, and a file hard-linked from elsewhere would be overwritten in place.
// What is removed here is made again as a file of the build folder's own.
} // namespace

Status remove_links_inside(Folder& folder) {
    for (;;) {
        auto entry = TRY(folder.next());
        if (!entry)
            return {};
        if (entry->type == EntryType::Link) {
            TRY(folder.remove(entry->name, EntryType::Link));
            continue;
        }
        if (entry->type == EntryType::File) {
            auto info = TRY(folder.info(entry->name));
            if (info.type == EntryType::File && info.link_count > 1)
                TRY(folder.remove(entry->name, EntryType::File));
            continue;
        }
        if (entry->type != EntryType::Folder)
            continue;
        auto child = TRY(folder.open_folder(entry->name));
        TRY(remove_links_inside(child));
    }
}

Result<std::optional<std::string>> find_link_inside(Folder& folder) {
    for (;;) {
        auto entry = TRY(folder.next());
        if (!entry)
            return std::optional<std::string>{};
        std::string name = entry->name;
        if (entry->type == EntryType::Link)
            return std::optional<std::string>(name);
        if (entry->type == EntryType::File) {
            auto info = TRY(folder.info(name.c_str()));
            if (info.type != EntryType::File || info.link_count > 1)
                return std::optional<std::string>(name);
            continue;
        }
        if (entry->type != EntryType::Folder)
            continue;
        auto child = TRY(folder.open_folder(name.c_str()));
        if (auto found = TRY(find_link_inside(child)))
            return std::optional<std::string>(name + "/" + *found);
    }
}

namespace {

// Where the mirror writes: the folder `base` (relative to the writer's root) and below, every
// folder entered without following a link, every file made new (never written through).
struct Target {
    TreeWriter& writer;
    std::string folder; // relative to the writer's root; "" for the root

    std::string child(const std::string& name) const {
        return folder.empty() ? name : folder + "/" + name;
    }
};

// Writes the source's bytes as the new file `name` of the target folder (what stood there is
// replaced, a link or a second name of another file never written through) and gives it the
// source's last-write time.
Status copy_file_keeping_time(const std::filesystem::path& source, const Target& target,
                              const std::string& name) {
    auto in = TRY(open_regular_file(source));
    auto info = TRY(in.info());
    TRY(target.writer.enter(target.folder));
    auto out = TRY(target.writer.create_file(name, 0644));
    TRY(copy_file_data(in, out, info.size));
    TRY(out.set_times(info.accessed, info.modified));
    // A folder moved away meanwhile took the copy with it.
    return target.writer.check();
}

// A file the system reports with size 0 may still have content (generated files): read it whole.
Status copy_reported_empty_file(const std::filesystem::path& source, const Target& target,
                                const std::string& name) {
    auto in = TRY(open_regular_file(source));
    std::string content;
    TRY(in.read_to_end(content));
    if (content.empty())
        return copy_file_keeping_time(source, target, name);
    TRY(target.writer.enter(target.folder));
    auto out = TRY(target.writer.create_file(name, 0644));
    TRY(out.write_all(content));
    return target.writer.check();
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

Status sync_file(const std::filesystem::path& source, const Target& target, const std::string& name,
                 const FileInfo& info) {
    if (info.size == 0)
        return copy_reported_empty_file(source, target, name);
    TRY(target.writer.enter(target.folder));
    auto existing = TRY(target.writer.info(name));
    if (existing && existing->type == EntryType::File && existing->link_count == 1 &&
        existing->size == info.size && existing->modified.tv_sec == info.modified.tv_sec &&
        existing->modified.tv_nsec == info.modified.tv_nsec)
        return {};
    return copy_file_keeping_time(source, target, name);
}

Status walk(const std::filesystem::path& source, const Target& target, Walk mode,
            std::vector<FolderId>& inside, Budget& budget) {
    TRY(target.writer.enter(target.folder));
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
            auto status =
                walk(path, Target{target.writer, target.child(name)}, mode, inside, budget);
            inside.pop_back();
            TRY(status);
            continue;
        }
        if (info.type != EntryType::File)
            continue;
        TRY(budget.take(info.size));
        if (mode == Walk::Copy) {
            TRY(copy_file_keeping_time(path, target, name));
            continue;
        }
        if (is_by_product(name, path))
            continue;
        TRY(sync_file(path, target, name, info));
    }
    if (error)
        return failure(os_error_text(error));
    return {};
}

// Mirrors `source` into the folder `base` of `writer` (made when missing).
Status walk_into(const std::filesystem::path& source, TreeWriter& writer, const std::string& base,
                 Walk mode, const MirrorLimits& limits) {
    TRY(writer.enter(base));
    auto opened = TRY(writer.current_folder());
    TRY(remove_links_inside(opened));
    std::vector<FolderId> inside;
    auto source_info = TRY(file_info(source, Links::Follow));
    inside.emplace_back(source_info.device, source_info.inode);
    auto own = TRY(opened.identity());
    inside.emplace_back(own.device, own.inode);
    Budget budget{limits};
    return walk(source, Target{writer, base}, mode, inside, budget);
}

Status walk_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                 Walk mode, const MirrorLimits& limits) {
    TRY(create_folders(destination));
    // Never through a link: the folder written is the real destination folder.
    auto writer = TRY(TreeWriter::open(destination));
    return walk_into(source, writer, "", mode, limits);
}

// The build folder's place below the project folder ("a/b"), when it lies there.
std::optional<std::string> inside_project(const std::filesystem::path& root,
                                          const std::filesystem::path& build_dir) {
    auto relative = build_dir.lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..")
        return std::nullopt;
    return relative.generic_string();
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

Status check_build_folder(const std::filesystem::path& build_dir) {
    // A build folder (or its ".orvel" parent) that is a link would send the mirror's copies and
    // TeX's outputs outside the project.
    for (const auto& folder : {build_dir.parent_path(), build_dir}) {
        auto info = file_info(folder, Links::NoFollow);
        if (info && info->type == EntryType::Link)
            return failure("Unsafe build folder: " + folder.string() +
                           " is a symbolic link; remove it and compile again");
    }
    return {};
}

namespace {

// copy_project_to_build_dir; with `held`, the build folder written (below the project's opening)
// is put there, open.
Status mirror_project(const std::filesystem::path& root, const std::filesystem::path& build_dir,
                      MirrorMode mode, const MirrorLimits& limits, std::optional<Folder>* held) {
    // Refused before anything is written.
    TRY(check_build_folder(build_dir));
    auto too_large = [](const std::string& error) { return error.starts_with(k_too_large_prefix); };
    // The project folder opened once: its files are read through this opening (a link put at the
    // project's path meanwhile is not followed), and the build folder below it is entered and
    // written through it.
    auto project = ProjectHandle::open(root);
    if (!project)
        return failure(
            (mode == MirrorMode::Reuse ? "Failed to sync project: " : "Failed to copy project: ") +
            project.error());
    auto source_folder = project->current_folder();
    if (!source_folder)
        return failure(
            (mode == MirrorMode::Reuse ? "Failed to sync project: " : "Failed to copy project: ") +
            source_folder.error());
    auto source = source_folder->handle_path();
    auto base = inside_project(root, build_dir);
    auto mirror = [&](Walk walk_mode) -> Status {
        if (base)
            return walk_into(source, *project, *base, walk_mode, limits);
        return walk_tree(source, build_dir, walk_mode, limits);
    };
    // The build folder as the walk left it, entered again through the same opening.
    auto hold = [&](const char* prefix) -> Status {
        if (!held)
            return {};
        if (!base)
            return failure(std::string(prefix) + "the build folder is not inside the project");
        auto entered = project->enter_existing(*base);
        if (!entered)
            return failure(prefix + entered.error());
        if (!*entered)
            return failure(std::string(prefix) + *base + ": " + os_error_text(ENOENT));
        auto folder = project->current_folder();
        if (!folder)
            return failure(prefix + folder.error());
        held->emplace(std::move(*folder));
        return {};
    };
    if (mode == MirrorMode::Reuse) {
        auto synced = mirror(Walk::Sync);
        if (!synced)
            return failure(too_large(synced.error()) ? synced.error()
                                                     : "Failed to sync project: " + synced.error());
        return hold("Failed to sync project: ");
    }
    auto created = base ? project->enter(*base) : create_folders(build_dir);
    if (!created)
        return failure("Failed to create build dir: " + created.error());
    auto copied = mirror(Walk::Copy);
    if (!copied) {
        if (!too_large(copied.error()))
            return failure("Failed to copy project: " + copied.error());
        // A first build leaves no partial mirror of a project too large to build.
        if (base) {
            auto [parent, name] = split_relative_path(*base);
            if (auto entered = project->enter_existing(parent); entered && *entered)
                (void)project->remove_tree(name);
        } else {
            (void)remove_tree(build_dir);
        }
        return failure(copied.error());
    }
    return hold("Failed to copy project: ");
}

} // namespace

Status copy_project_to_build_dir(const std::filesystem::path& root,
                                 const std::filesystem::path& build_dir, MirrorMode mode,
                                 const MirrorLimits& limits) {
    return mirror_project(root, build_dir, mode, limits, nullptr);
}

Result<Folder> mirror_into_held_build_dir(const std::filesystem::path& root, MirrorMode mode,
                                          const MirrorLimits& limits) {
    std::optional<Folder> held;
    TRY(mirror_project(root, build_dir_path(root), mode, limits, &held));
    return std::move(*held);
}

} // namespace quillora
