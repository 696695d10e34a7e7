/*
 * Walks project-relative paths from a folder that is already open, taking one component per step,
 * so that each entry is looked at or opened through the folder before it. One walk opens the
 * folders it passes and another only looks for links; both draw their components from the same
 * splitter. The file reader opens the parent folder with the first walk, then handles the last
 * name itself. Turning an absolute place into a relative path is text work alone and touches no
 * disk. No state is kept between calls, and the caller's root stays open.
 */
#include "core/latex/held_folders.hpp"

#include "platform/fs/file.hpp"
#include "platform/fs/os_error.hpp"

#include <cerrno>

namespace quillora {

namespace {

// Failures carry their text, so a missing entry is told from other errors by comparing that text
// with the system's own for ENOENT.
bool is_missing(const std::string& error) {
    return error == os_error_text(ENOENT);
}

// The next component of `relative` ("/" separated), taken off its front; empty and "."
// components are passed over. Nothing once `relative` holds no more.
std::optional<std::string> take_part(std::string_view& relative) {
    // "a//./b" gives "a", then "b", then nothing. ".." is not special here and comes out as an
    // ordinary component.
    while (!relative.empty()) {
        auto slash = relative.find('/');
        std::string part(relative.substr(0, slash));
        relative =
            slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
        if (!part.empty() && part != ".")
            return part;
    }
    return std::nullopt;
}

} // namespace

Result<std::optional<Folder>> open_folder_below(const Folder& root, std::string_view relative) {
    std::optional<Folder> below;
    // A separate opening of the root itself, so the result can be handed over while `root` stays
    // with the caller. An empty path returns this one.
    below.emplace(TRY(root.open_folder(".")));
    while (auto part = take_part(relative)) {
        auto next = below->open_folder_if_real(part->c_str());
        if (!next && is_missing(next.error()))
            return std::optional<Folder>();
        if (!next)
            return failure(next.error());
        if (!*next)
            return std::optional<Folder>();
        // The child is already open in `next`, so its parent can be closed before the child takes
        // its place.
        below.reset();
        below.emplace(std::move(**next));
    }
    return below;
}

Status refuse_link_below(const Folder& root, std::string_view relative) {
    std::optional<Folder> below;
    while (auto part = take_part(relative)) {
        const Folder& folder = below ? *below : root;
        auto info = folder.info(part->c_str());
        if (!info)
            return {};
        if (info->type == EntryType::Link)
            return failure("Symlink operations are not supported");
        // take_part has already cut this component off, so an empty rest means it was the last one
        // and needs no opening.
        if (info->type != EntryType::Folder || relative.empty())
            return {};
        auto next = folder.open_folder_if_real(part->c_str());
        if (!next || !*next)
            return {};
        below.reset();
        below.emplace(std::move(**next));
    }
    return {};
}

std::optional<std::string> relative_below(const std::filesystem::path& root,
                                          const std::filesystem::path& place) {
    auto relative = place.lexically_relative(root);
    // Below "/p", "/p/a/b" gives "a/b", while "/pq" gives "../pq" and is turned away. Paths with
    // no relative form give an empty one.
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    if (relative == ".")
        return std::string();
    return relative.generic_string();
}

Result<std::optional<std::string>> read_file_below(const Folder& root, std::string_view relative,
                                                   std::uint64_t max_size) {
    auto slash = relative.rfind('/');
    auto folder_part =
        slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
    std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    auto folder = TRY(open_folder_below(root, folder_part));
    // A path ending in "/" has no file name and gives nothing.
    if (!folder || name.empty())
        return std::optional<std::string>();
    OpenOptions options{Access::Read, Creation::OpenExisting, Links::NoFollow, Blocking::NoWait};
    auto info = folder->info(name.c_str());
    if (!info && is_missing(info.error()))
        return std::optional<std::string>();
    if (!info)
        return failure(info.error());
    if (info->type != EntryType::File)
        return std::optional<std::string>();
    auto file = folder->open_file(name.c_str(), options);
    if (!file && is_missing(file.error()))
        return std::optional<std::string>();
    if (!file)
        return failure(file.error());
    // A pipe or anything else put at the name since the look is passed over unread.
    auto own = TRY(file->info());
    // Type and size come from the open file, not from the earlier look by name. A file of exactly
    // `max_size` bytes is still read.
    if (own.type != EntryType::File || own.size > max_size)
        return std::optional<std::string>();
    std::string content;
    TRY(file->read_to_end(content));
    return std::optional<std::string>(std::move(content));
}

} // namespace quillora
