/*
 * Looks at and reads project entries by name inside an already open folder, telling an entry that
 * is absent (an empty result) from one that could not be read (a failure naming its full path).
 * FolderChain::reach supplies such folders: it walks down a relative path one name at a time and
 * keeps the opened folders in m_steps for the next call. Links are not followed; their target or
 * path is handed back instead.
 */
#include "core/history/disk_reads.hpp"

#include "platform/fs/file.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/os_error.hpp"

#include <cerrno>

namespace quillora {

namespace {

// Whether a failure says that no entry of the kind looked for has the name any more: gone (a
// folder above it too), a folder, or a link met where none is followed.
bool nothing_there(const std::string& error) {
    // Errors arrive as text, so they are matched against the system's wording. Ask this before
    // about() puts the path in front, or nothing matches.
    return error == os_error_text(ENOENT) || error == os_error_text(ENOTDIR) ||
           error == os_error_text(EISDIR) || error == os_error_text(ELOOP);
}

std::string about(const ShownPath& shown, const std::string& error) {
    return shown.full().string() + ": " + error;
}

} // namespace

Result<std::optional<FileInfo>> entry_info_in(const Folder& folder, const char* name,
                                              const ShownPath& shown) {
    return entry_info_of(folder.info(name), shown);
}

Result<std::optional<FileInfo>> entry_info_of(Result<FileInfo> info, const ShownPath& shown) {
    if (info)
        return std::optional<FileInfo>(*info);
    if (nothing_there(info.error()))
        return std::optional<FileInfo>();
    return failure(about(shown, info.error()));
}

Result<DiskFile> read_disk_file_in(const Folder& folder, const char* name, EntryType seen,
                                   const ShownPath& shown, std::uint64_t read_up_to) {
    if (seen == EntryType::Link) {
        auto target = read_link_in(folder, name);
        if (!target)
            return failure(about(shown, target.error()));
        // The link went away, or stopped being one, after `seen` was noted.
        if (!*target)
            return DiskFile{};
        return DiskFile{std::move(*target), true, std::nullopt, std::nullopt};
    }
    if (seen != EntryType::File)
        return DiskFile{};
    // A link put at the name since then fails to open and counts as absent, and a pipe there does
    // not hold the open up.
    auto file = folder.open_file(name, {.links = Links::NoFollow, .blocking = Blocking::NoWait});
    if (!file && nothing_there(file.error()))
        return DiskFile{};
    if (!file)
        return failure(about(shown, file.error()));
    // The file opened is what is read: only a regular file counts (a folder, a pipe or a device
    // put at the name since is no file of the project's).
    auto info = file->info();
    if (!info)
        return failure(about(shown, info.error()));
    if (info->type != EntryType::File)
        return DiskFile{};
    // The contents stay unread and the open file goes to the caller; a size of exactly
    // `read_up_to` is still read here.
    if (info->size > read_up_to)
        return DiskFile{std::nullopt, false, *info, std::move(*file)};
    Bytes bytes(static_cast<std::size_t>(info->size));
    std::size_t filled = 0;
    for (;;) {
        // Only a count of zero ends the loop, so a full buffer must grow before the next read: an
        // empty span would look like the end. A 100-byte file fills 100, grows to 65636, reads
        // zero and is cut back to 100.
        if (filled == bytes.size())
            bytes.resize(bytes.size() + std::max<std::size_t>(bytes.size() / 2, 65536));
        auto count = file->read_some(std::span(bytes).subspan(filled));
        if (!count)
            return failure(about(shown, count.error()));
        if (*count == 0)
            break;
        filled += *count;
    }
    bytes.resize(filled);
    return DiskFile{std::move(bytes), false, *info, std::nullopt};
}

// The folder returned lives in this chain, so a later call that drops its step leaves the pointer
// dangling. Steps kept from earlier calls are not looked at again.
Result<FolderChain::Reached> FolderChain::reach(const std::filesystem::path& project,
                                                std::string_view folder) {
    // Keep the open steps that are a prefix of `folder`.
    std::size_t kept = 0;
    while (kept < m_steps.size()) {
        const auto& path = m_steps[kept].seen.path;
        // The slash test keeps whole names apart: an open "a/b" serves "a/b/c" but not "a/bc".
        bool prefix = folder.starts_with(path) &&
                      (folder.size() == path.size() || folder[path.size()] == '/');
        if (!prefix)
            break;
        ++kept;
    }
    while (m_steps.size() > kept)
        m_steps.pop_back();
    const Folder* at = m_steps.empty() ? &m_root : &m_steps.back().folder;
    const SeenFolder* seen = m_steps.empty() ? &m_root_seen : &m_steps.back().seen;
    // Skips the slash after the kept path; when that path is all of `folder`, this lies past its
    // end and the loop does not run.
    std::size_t start = seen->path.empty() ? 0 : seen->path.size() + 1;
    while (start < folder.size()) {
        auto slash = folder.find('/', start);
        auto end = slash == std::string_view::npos ? folder.size() : slash;
        std::string name(folder.substr(start, end - start));
        std::string path(folder.substr(0, end));
        ShownPath shown{project, path};
        auto info = TRY(entry_info_in(*at, name.c_str(), shown));
        // `seen` still names the deepest folder reached, the one in which the next name was
        // missing.
        if (!info || info->type == EntryType::File || info->type == EntryType::Other)
            return Reached{nullptr, seen, std::nullopt};
        if (info->type == EntryType::Link)
            return Reached{nullptr, seen, std::move(path)};
        auto opened = at->open_folder_if_real(name.c_str());
        if (!opened && nothing_there(opened.error()))
            return Reached{nullptr, seen, std::nullopt};
        if (!opened)
            return failure(about(shown, opened.error()));
        if (!*opened)
            return Reached{nullptr, seen, std::nullopt};
        // What was opened is noted, whatever stood there at the look a moment before.
        auto own = (*opened)->own_info();
        if (!own)
            return failure(about(shown, own.error()));
        m_steps.push_back(
            Step{std::move(**opened), SeenFolder{path, own->identity(), own->modified}});
        // The handle was moved into the step, so both pointers must be taken from there.
        at = &m_steps.back().folder;
        seen = &m_steps.back().seen;
        start = end + 1;
    }
    return Reached{at, seen, std::nullopt};
}

} // namespace quillora
