#include "core/latex/build_mirror.hpp"

#include "core/latex/build_folder_entries.hpp"

#include "platform/fs/file.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/tree_paths.hpp"
#include "platform/fs/tree_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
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

// Where the mirror writes: the folder `base` (relative to the writer's root) and below, every
// folder entered without following a link, every file made new (never written through).
struct Target {
    TreeWriter& writer;
    std::string folder; // relative to the writer's root; "" for the root

    std::string child(const std::string& name) const {
        return folder.empty() ? name : folder + "/" + name;
    }
};

// A file of the project as the walk found it: its path through the open folder that lists it
// (Folder::handle_path, so a folder swapped meanwhile is never read through), and whether the
// entry is a link to a file, whose target is read, or the file itself, opened without following.
struct SourceFile {
    std::filesystem::path path;
    Links links = Links::NoFollow;
};

// Writes the source's bytes as the new file `name` of the target folder (what stood there is
// replaced, a link or a second name of another file never written through) and gives it the
// source's last-write time.
Status copy_file_keeping_time(const SourceFile& source, const Target& target,
                              const std::string& name) {
    auto in = TRY(open_regular_file(source.path, source.links));
    auto info = TRY(in.info());
    TRY(target.writer.enter(target.folder));
    auto out = TRY(target.writer.create_file(name, 0644));
    TRY(copy_file_data(in, out, info.size));
    TRY(out.set_times(info.accessed, info.modified));
    // A folder moved away meanwhile took the copy with it.
    return target.writer.check();
}

// A file the system reports with size 0 may still have content (generated files): read it whole.
Status copy_reported_empty_file(const SourceFile& source, const Target& target,
                                const std::string& name) {
    auto in = TRY(open_regular_file(source.path, source.links));
    std::string content;
    TRY(in.read_to_end(content));
    if (content.empty())
        return copy_file_keeping_time(source, target, name);
    TRY(target.writer.enter(target.folder));
    auto out = TRY(target.writer.create_file(name, 0644));
    TRY(out.write_all(content));
    return target.writer.check();
}

bool is_by_product(std::string_view name) {
    if (name.ends_with(".synctex.gz"))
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

Status sync_file(const SourceFile& source, const Target& target, const std::string& name,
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

// A file of the walk to copy, with its metadata.
struct FoundFile {
    SourceFile file;
    FileInfo info;
};

// The file the walk copies for the entry `entry` of the open folder `source`: the file itself,
// opened without following; for a link, the file it names (a link that leads nowhere fails the
// walk). Nothing for anything else: sockets, pipes and devices are passed over without being
// opened.
Result<std::optional<FoundFile>> file_of(const Folder& source, const FolderEntry& entry) {
    auto path = source.handle_path() / entry.name;
    if (entry.type == EntryType::Link) {
        auto info = TRY(file_info(path, Links::Follow));
        if (info.type != EntryType::File)
            return std::optional<FoundFile>();
        return std::optional<FoundFile>(
            FoundFile{SourceFile{std::move(path), Links::Follow}, info});
    }
    if (entry.type != EntryType::File)
        return std::optional<FoundFile>();
    // Its own metadata: what stands at the name now, never followed.
    auto info = TRY(source.info(entry.name));
    if (info.type != EntryType::File)
        return std::optional<FoundFile>();
    return std::optional<FoundFile>(FoundFile{SourceFile{std::move(path), Links::NoFollow}, info});
}

// What one walk holds: where the source folder and the destination lie, for the folder links it
// meets, and what it has taken in.
struct WalkState {
    std::filesystem::path root;        // the source folder's place when the walk began
    std::filesystem::path destination; // the destination folder's place when the walk began
    Walk mode;
    std::vector<FolderId> inside; // the folders the walk is in, and the destination
    Budget budget;
};

// Whether a folder the walk may enter by this name.
bool walked_folder_name(std::string_view name, Walk mode) {
    return !name.starts_with('.') && !(mode == Walk::Sync && is_tool_folder(name));
}

// Whether `place` is `folder` or lies below it (both as the system names them).
bool lies_in(const std::filesystem::path& place, const std::filesystem::path& folder) {
    auto relative = place.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// Whether the walk follows a folder link to the folder at `place`. Shared folders linked into
// the project are followed wherever they lie (the limits bound what they take in). A folder of the
// source itself only when the walk would enter it on its own (never the source folder, a dot folder
// such as .git, or a tool folder when synchronising); and never the destination or a folder below
// it, which the walk is writing.
bool follows_link_to(const std::filesystem::path& place, const WalkState& state) {
    if (lies_in(place, state.destination))
        return false;
    if (!lies_in(place, state.root))
        return true;
    auto relative = place.lexically_relative(state.root);
    if (relative == ".")
        return false;
    for (const auto& part : relative)
        if (!walked_folder_name(part.native(), state.mode))
            return false;
    return true;
}

// The folder a link of the source folder names, opened, when the walk follows it
// (follows_link_to): nothing for a link to anything else. A link that leads nowhere, or to a
// folder that cannot be opened, fails the walk. Once open, the folder is walked through its
// opening, whatever is put at the link's name meanwhile.
Result<std::optional<Folder>> linked_folder(const Folder& source, const char* name,
                                            const WalkState& state) {
    auto path = source.handle_path() / name;
    auto opened = Folder::open(path, Links::Follow);
    if (!opened) {
        auto info = TRY(file_info(path, Links::Follow)); // a link that leads nowhere fails here
        if (info.type == EntryType::Folder)
            return failure(opened.error());
        return std::optional<Folder>(); // not a folder
    }
    auto place = TRY(opened->location());
    if (!follows_link_to(place, state))
        return std::optional<Folder>();
    return std::optional<Folder>(std::move(*opened));
}

// The folder the walk enters for the entry `entry` of the open folder `source`, if any: a folder
// entered from `source`, never through a link (one put at its name since the listing fails the
// walk, naming it by its path), or the folder a link names (linked_folder).
Result<std::optional<Folder>> folder_of(const Folder& source, const FolderEntry& entry,
                                        const WalkState& state) {
    if (!walked_folder_name(entry.name_view(), state.mode))
        return std::optional<Folder>();
    if (entry.type == EntryType::Folder)
        return std::optional<Folder>(TRY(source.open_folder(entry.name)));
    if (entry.type == EntryType::Link)
        return linked_folder(source, entry.name, state);
    return std::optional<Folder>();
}

Status walk(Folder& source, const Target& target, WalkState& state) {
    TRY(target.writer.enter(target.folder));
    for (;;) {
        auto entry = TRY(source.next());
        if (!entry)
            return {};
        std::string name = entry->name;
        auto child = TRY(folder_of(source, *entry, state));
        if (child) {
            auto identity = TRY(child->identity());
            FolderId id{identity.device, identity.inode};
            if (std::ranges::find(state.inside, id) != state.inside.end())
                continue;
            TRY(state.budget.take(0));
            state.inside.push_back(id);
            auto status = walk(*child, Target{target.writer, target.child(name)}, state);
            state.inside.pop_back();
            TRY(status);
            continue;
        }
        if (entry->type == EntryType::Folder)
            continue;
        auto found = TRY(file_of(source, *entry));
        if (!found)
            continue;
        TRY(state.budget.take(found->info.size));
        if (state.mode == Walk::Copy) {
            TRY(copy_file_keeping_time(found->file, target, name));
            continue;
        }
        if (is_by_product(name))
            continue;
        TRY(sync_file(found->file, target, name, found->info));
    }
}

// Mirrors the open folder `source` into the folder `base` of `writer` (made when missing).
Status walk_into(Folder& source, TreeWriter& writer, const std::string& base, Walk mode,
                 const MirrorLimits& limits) {
    TRY(writer.enter(base));
    auto opened = TRY(writer.current_folder());
    TRY(remove_unsafe_entries(opened));
    WalkState state{TRY(source.location()), TRY(opened.location()), mode, {}, Budget{limits}};
    auto source_identity = TRY(source.identity());
    state.inside.emplace_back(source_identity.device, source_identity.inode);
    auto own = TRY(opened.identity());
    state.inside.emplace_back(own.device, own.inode);
    return walk(source, Target{writer, base}, state);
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

Status check_build_folder(TreeWriter& project, const std::filesystem::path& root,
                          const std::filesystem::path& build_dir) {
    // A build folder (or its ".orvel" parent) that is a link would send the mirror's copies and
    // TeX's outputs outside the project. Looked at through the project's opening.
    auto base = inside_project(root, build_dir);
    if (!base)
        return failure("Failed to create build dir: " + build_dir.string() +
                       " is not inside the project");
    std::filesystem::path relative(*base);
    for (const auto& folder : {relative.parent_path(), relative}) {
        if (folder.empty())
            continue;
        auto entered = project.enter_existing(folder.parent_path());
        if (!entered || !*entered)
            return {}; // a link or nothing on the way: the folder above is answered first
        auto info = project.info(folder.filename().string());
        if (info && *info && (*info)->type == EntryType::Link)
            return failure("Unsafe build folder: " + (root / folder).string() +
                           " is a symbolic link; remove it and compile again");
    }
    return {};
}

namespace {

// copy_project_to_build_dir; with `held`, the build folder written (below the project's opening)
// is put there, open.
Status mirror_project(TreeWriter& project_writer, const std::filesystem::path& root,
                      const std::filesystem::path& build_dir, MirrorMode mode,
                      const MirrorLimits& limits, std::optional<Folder>* held) {
    // Refused before anything is written.
    TRY(check_build_folder(project_writer, root, build_dir));
    auto too_large = [](const std::string& error) { return error.starts_with(k_too_large_prefix); };
    // The command's opening of the project: its files are read through it (a link put at the
    // project's path meanwhile is not followed), and the build folder below it is entered and
    // written through it.
    auto* project = &project_writer;
    auto at_root = project->enter("");
    if (!at_root)
        return failure(
            (mode == MirrorMode::Reuse ? "Failed to sync project: " : "Failed to copy project: ") +
            at_root.error());
    auto source_folder = project->current_folder();
    if (!source_folder)
        return failure(
            (mode == MirrorMode::Reuse ? "Failed to sync project: " : "Failed to copy project: ") +
            source_folder.error());
    // Inside the project: check_build_folder refused any other place.
    auto base = *inside_project(root, build_dir);
    // The project folder's files are listed through its opening, and each folder below it is
    // entered from the folder that lists it (one walk per call).
    auto mirror = [&](Walk walk_mode) -> Status {
        return walk_into(*source_folder, *project, base, walk_mode, limits);
    };
    // The build folder as the walk left it, entered again through the same opening.
    auto hold = [&](const char* prefix) -> Status {
        if (!held)
            return {};
        auto entered = project->enter_existing(base);
        if (!entered)
            return failure(prefix + entered.error());
        if (!*entered)
            return failure(std::string(prefix) + base + ": " + os_error_text(ENOENT));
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
    auto created = project->enter(base);
    if (!created)
        return failure("Failed to create build dir: " + created.error());
    auto copied = mirror(Walk::Copy);
    if (!copied) {
        if (!too_large(copied.error()))
            return failure("Failed to copy project: " + copied.error());
        // A first build leaves no partial mirror of a project too large to build.
        auto [parent, name] = split_relative_path(base);
        if (auto entered = project->enter_existing(parent); entered && *entered)
            (void)project->remove_tree(name);
        return failure(copied.error());
    }
    return hold("Failed to copy project: ");
}

} // namespace

Status copy_project_to_build_dir(TreeWriter& project, const std::filesystem::path& root,
                                 const std::filesystem::path& build_dir, MirrorMode mode,
                                 const MirrorLimits& limits) {
    return mirror_project(project, root, build_dir, mode, limits, nullptr);
}

Result<Folder> mirror_into_held_build_dir(TreeWriter& project, const std::filesystem::path& root,
                                          MirrorMode mode, const MirrorLimits& limits) {
    std::optional<Folder> held;
    TRY(mirror_project(project, root, build_dir_path(root), mode, limits, &held));
    return std::move(*held);
}

} // namespace quillora
