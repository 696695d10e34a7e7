/*
 * Lists a project folder's files and subfolders for packing, and later tells whether that listing
 * still holds. The walk goes depth first through open folders and fills one ProjectWalk, in which
 * a folder's parent and a file's folder are given as indexes into `folders`. The later steps take
 * that record: folders are reopened from the root by name and compared by identity, listed again
 * and compared, and single files are opened for reading. A project that changed meanwhile is
 * reported as a result of its own (`changed`, a path, a null pointer or an empty optional), apart
 * from read errors.
 */
#include "core/sync/project_walk.hpp"

#include "core/sync/link_target.hpp"
#include "core/sync/sync_hooks.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

namespace quillora::sync {

namespace {

namespace fs = std::filesystem;

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char holding a UTF-8
               // byte may be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Without the size check the subtraction would wrap for a short name. "main.synctex.gz" has 15
// characters and the ending 11, so the last 11 are compared from position 4.
bool ends_with_ignoring_case(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() &&
           equals_ignoring_case(text.substr(text.size() - ending.size()), ending);
}

constexpr std::array<std::string_view, 4> k_skipped_folders = {".git", ".orvel", ".codexorvel",
                                                               "__MACOSX"};
constexpr std::array<std::string_view, 3> k_skipped_names = {".quillora-sync.json", ".ds_store",
                                                             "thumbs.db"};
constexpr std::array<std::string_view, 16> k_skipped_endings = {
    ".aux", ".bbl", ".blg",        ".fdb_latexmk", ".fls", ".out", ".toc", ".lof",
    ".lot", ".lol", ".synctex.gz", ".nav",         ".snm", ".vrb", ".bcf", ".run.xml"};

} // namespace

bool is_skipped_folder_name(std::string_view name) {
    return is_valid_utf8(name) && std::any_of(k_skipped_folders.begin(), k_skipped_folders.end(),
                                              [&](std::string_view skipped) {
                                                  return equals_ignoring_case(name, skipped);
                                              });
}

// The name and ending lists are held against the last component only, the folder list against
// every component. A name that is not valid UTF-8 matches none of them, so it is kept unless a
// folder above it is skipped.
bool is_skipped_path(const fs::path& relative) {
    const std::string name = relative.filename().native();
    if (is_valid_utf8(name)) {
        for (auto skipped : k_skipped_names)
            if (equals_ignoring_case(name, skipped))
                return true;
        for (auto ending : k_skipped_endings)
            if (ends_with_ignoring_case(name, ending))
                return true;
    }
    // The last component is included, so a plain file or link named ".git" is skipped as well.
    for (const auto& component : relative)
        if (is_valid_utf8(component.native()) && is_skipped_folder_name(component.native()))
            return true;
    return false;
}

namespace {

// Appending an empty relative path would leave a trailing separator on the root, so the root is
// shown as it is.
fs::path shown_path(const fs::path& root_path, const fs::path& relative) {
    return relative.empty() ? root_path : root_path / relative;
}

SyncError folder_failure(const fs::path& root_path, const fs::path& relative,
                         const std::string& error) {
    return sync_error_io("failed to read folder " +
                         lossy_path_text(shown_path(root_path, relative)) + ": " + error)
        .error();
}

// Every entry of the open folder `folder` (listed from its start), in byte order of the names.
Result<std::vector<std::pair<std::string, EntryType>>>
sorted_entries(const Folder& folder, const ShutdownCheck& shutdown, bool& stopped) {
    auto listing = TRY(folder.open_folder("."));
    std::vector<std::pair<std::string, EntryType>> entries;
    for (;;) {
        auto entry = TRY(listing.next());
        if (!entry)
            break;
        // Leaves a partial list with `stopped` set, so a caller that can be stopped must look at
        // the flag before using the entries.
        if (shutdown.raised()) {
            stopped = true;
            return entries;
        }
        entries.emplace_back(entry->name, entry->type);
    }
    // Two listings of an unchanged folder may come in different orders; sorted, they can be
    // compared with a plain ==.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
}

class Walker {
  public:
    Walker(const Folder& root, const fs::path& root_path, const ShutdownCheck& shutdown)
        : m_root(root), m_root_path(root_path), m_shutdown(shutdown) {}

    SyncResult<ProjectWalk> run() {
        // Index 0 is the root, with an empty relative path; WalkedFolders::open relies on this to
        // end its climb through the parents.
        m_walk.folders.push_back(WalkedFolder{});
        TRY(walk(m_root, 0));
        return std::move(m_walk);
    }

  private:
    SyncStatus walk(const Folder& folder, std::size_t index) {
        auto fail = [&](const std::string& error) {
            return std::unexpected(
                folder_failure(m_root_path, m_walk.folders[index].relative, error));
        };
        auto own = folder.own_info();
        if (!own)
            return fail(own.error());
        m_walk.folders[index].identity = own->identity();
        bool stopped = false;
        auto entries = sorted_entries(folder, m_shutdown, stopped);
        if (!entries)
            return fail(entries.error());
        if (stopped)
            return sync_error_shutting_down();
        // The whole listing is kept, skipped names included, so a "main.aux" that appears later
        // counts as a change of this folder.
        m_walk.folders[index].entries = *entries;
        sync_step("pack-listed");
        // A copy, since the recursion below adds to `folders` and may move its elements, which
        // would leave a reference dangling.
        const fs::path relative = m_walk.folders[index].relative;
        for (const auto& [name, type] : *entries) {
            fs::path path = relative / name;
            if (type == EntryType::Folder) {
                // Only the folder names count here: a folder called "old.out" is still walked.
                // What is inside a skipped folder is not recorded.
                if (is_valid_utf8(name) && is_skipped_folder_name(name))
                    continue;
                auto child = folder.open_folder_if_real(name.c_str());
                // Gone, or no folder any more, since the listing: the project changed under the
                // walk (a folder renamed away and back would otherwise be missed whole).
                if ((!child && !folder.info(name.c_str())) || (child && !*child)) {
                    // Returned as success with incomplete lists, so the caller must check
                    // `changed` before using them.
                    m_walk.changed = shown_path(m_root_path, path);
                    return {};
                }
                if (!child)
                    return std::unexpected(folder_failure(m_root_path, path, child.error()));
                // Added before descending, so a parent has a lower index than its children. The
                // child's own walk fills in the identity and entries left empty here.
                m_walk.folders.push_back(WalkedFolder{index, name, path, {}, {}});
                TRY(walk(**child, m_walk.folders.size() - 1));
                if (m_walk.changed)
                    return {};
                continue;
            }
            if (type == EntryType::Other || is_skipped_path(path))
                continue; // pipes, sockets and devices are no project files
            if (type == EntryType::Link) {
                // Taken only when it leads to a file (or folder) packing would take itself.
                auto target = resolve_link_inside(m_root, m_root_path, relative, name);
                // A link that cannot be resolved is left out just like one that leads nowhere
                // usable; it does not fail the walk.
                if (!target || !*target)
                    continue;
            }
            m_walk.files.push_back(WalkedFile{index, name, path, type});
        }
        return {};
    }

    ProjectWalk m_walk;
    const Folder& m_root;
    const fs::path& m_root_path;
    const ShutdownCheck& m_shutdown;
};

} // namespace

SyncResult<ProjectWalk> walk_project(const Folder& root, const fs::path& root_path,
                                     const ShutdownCheck& shutdown) {
    return Walker(root, root_path, shutdown).run();
}

// Keeps the folders from the root down to the last one opened in `m_line` and reuses the part
// shared with the next request. With 1 = "a", 2 = "a/b" and 3 = "a/c", open(3) after open(2) keeps
// "a", drops "b" and opens only "c". Use the returned pointer only until the next call, which may
// drop or move that folder.
Result<const Folder*> WalkedFolders::open(std::size_t index) {
    std::vector<std::size_t> line;
    // For index 0 the line stays empty, so all kept folders are dropped and the root itself is
    // returned.
    for (std::size_t at = index; at != 0; at = m_walk.folders[at].parent)
        line.push_back(at);
    std::reverse(line.begin(), line.end());
    std::size_t kept = 0;
    while (kept < m_line.size() && kept < line.size() && m_line[kept].first == line[kept])
        ++kept;
    while (m_line.size() > kept)
        m_line.pop_back();
    for (std::size_t step = kept; step < line.size(); ++step) {
        const Folder& parent = step == 0 ? m_root : m_line[step - 1].second;
        const WalkedFolder& walked = m_walk.folders[line[step]];
        auto child = parent.open_folder_if_real(walked.name.c_str());
        if (!child && !parent.info(walked.name.c_str()))
            return static_cast<const Folder*>(nullptr); // gone from its name
        if (!child)
            return std::unexpected(child.error());
        if (!*child)
            return static_cast<const Folder*>(nullptr); // a link or no folder at its name now
        // A different folder may have taken the name since the walk; it counts as changed, like a
        // missing one.
        auto identity = TRY((*child)->identity());
        if (identity != walked.identity)
            return static_cast<const Folder*>(nullptr);
        // Added only once its identity matches, so after an early return `m_line` still holds a
        // valid line for the next call.
        m_line.emplace_back(line[step], std::move(**child));
    }
    return m_line.empty() ? &m_root : &m_line.back().second;
}

SyncResult<std::optional<fs::path>>
first_changed_folder(const Folder& root, const fs::path& root_path, const ProjectWalk& walk) {
    WalkedFolders folders(root, walk);
    ShutdownCheck never;
    for (std::size_t index = 0; index < walk.folders.size(); ++index) {
        const WalkedFolder& walked = walk.folders[index];
        auto fail = [&](const std::string& error) -> SyncResult<std::optional<fs::path>> {
            return std::unexpected(folder_failure(root_path, walked.relative, error));
        };
        auto folder = folders.open(index);
        if (!folder)
            return fail(folder.error());
        if (!*folder)
            return shown_path(root_path, walked.relative);
        auto own = (*folder)->own_info();
        if (!own)
            return fail(own.error());
        bool stopped = false;
        auto entries = sorted_entries(**folder, never, stopped);
        if (!entries)
            return fail(entries.error());
        // Names, types and the folder's identity are compared, not file contents, so a file edited
        // in place is not noticed here. The identity test also covers the root, which open()
        // returns unchecked.
        if (own->identity() != walked.identity || *entries != walked.entries)
            return shown_path(root_path, walked.relative);
    }
    return std::optional<fs::path>();
}

// Gives the file, nothing when the project changed since the walk, or an error when the entry is
// there but cannot be read. `folder` must be the open folder that holds `walked`.
Result<std::optional<File>> open_walked_file(const Folder& root, const fs::path& root_path,
                                             const Folder& folder, const WalkedFile& walked) {
    const char* name = walked.name.c_str();
    std::optional<File> file;
    bool through_link = walked.type == EntryType::Link;
    if (!through_link) {
        // Without NoWait, opening a pipe that took the file's name could block until a writer
        // came; the type check at the end turns it away.
        auto opened = folder.open_file(name, OpenOptions{Access::Read, Creation::OpenExisting,
                                                         Links::NoFollow, Blocking::NoWait});
        if (opened) {
            file = std::move(*opened);
        } else {
            // Looked up only after a failed open, to tell a changed project from a file that is
            // still there but unreadable.
            auto now = folder.info(name);
            if (!now || now->type == EntryType::Folder)
                return std::optional<File>(); // removed, or a folder by now
            if (now->type != EntryType::Link)
                return std::unexpected(opened.error());
            through_link = true; // a link took the file's name since the listing
        }
    }
    if (through_link) {
        // Where the link leads is found and checked before anything there is opened.
        auto target =
            TRY(resolve_link_inside(root, root_path, walked.relative.parent_path(), walked.name));
        if (!target)
            return std::optional<File>();
        if (target->info.type == EntryType::Folder)
            return failure(os_error_text(EISDIR));
        auto opened = target->folder.open_file(
            target->name.c_str(),
            OpenOptions{Access::Read, Creation::OpenExisting, Links::NoFollow, Blocking::NoWait});
        if (!opened)
            return std::optional<File>(); // changed since: packed again
        auto now = TRY(opened->info());
        // Another file may have taken the target's name between resolving and opening; the
        // identity of what was really opened shows it.
        if (now.identity() != target->info.identity())
            return std::optional<File>();
        file = std::move(*opened);
    }
    // Asked of the open file, not of its name, so a later rename cannot alter the answer.
    auto info = TRY(file->info());
    if (info.type == EntryType::Folder && through_link)
        return failure(os_error_text(EISDIR));
    if (info.type != EntryType::File)
        return std::optional<File>(); // a folder or a pipe by now: no project file
    return file;
}

} // namespace quillora::sync
