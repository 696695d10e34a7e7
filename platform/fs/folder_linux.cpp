/*
 * Opens folders and works on their entries relative to the open handle. An opening yields a raw
 * handle, or -1 with the reason in errno; adopt then ties a listing stream to it, and the Folder
 * made from both closes them together. Because errno carries the reason between the helpers, it is
 * saved around each close. Listing advances the one stream position, while the other members use
 * only the handle. The two test hooks are process-wide and unlocked, so they must be set while no
 * other thread opens or lists folders.
 */
#include "platform/fs/folder.hpp"

#include "platform/fs/linux_support.hpp"
#include "platform/fs/no_replace_rename.hpp"
#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

namespace {

// O_DIRECTORY makes the open itself fail with ENOTDIR on anything but a folder. Links are followed
// unless the caller adds O_NOFOLLOW.
constexpr int k_folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

DIR* stream_of(void* stream) {
    return static_cast<DIR*>(stream);
}

// Takes over an open folder handle: closed also when this fails.
Result<std::pair<int, DIR*>> adopt(int handle) {
    // From success on the stream owns the handle, and closedir is what closes it; closing the
    // handle separately would close its number twice.
    DIR* stream = ::fdopendir(handle);
    if (!stream) {
        // Taken before close, which may overwrite errno.
        int error_number = errno;
        ::close(handle);
        return failure(os_error_text(error_number));
    }
    return std::pair{handle, stream};
}

// The folder at `path`, opened as an entry of its parent (links on the way followed) so that a
// link in its last component is told apart: -1 with errno as open_folder_no_follow sets it.
int open_path_no_follow(const std::filesystem::path& path) {
    // A trailing slash would make the system follow a link despite O_NOFOLLOW, so it is dropped:
    // "/data/logs/" has no filename and becomes "/data/logs", giving the parent "/data" and the
    // name "logs".
    std::filesystem::path named = path.has_filename() ? path : path.parent_path();
    std::string name = named.filename().native();
    if (name.empty() || name == "." || name == "..")
        return ::open(path.c_str(), k_folder_flags | O_NOFOLLOW); // no parent to look in
    std::filesystem::path parent_path = named.parent_path();
    // O_PATH needs no read permission on the parent, which is only a starting point here. A bare
    // name such as "logs" has an empty parent path and is looked up in the working directory.
    int parent =
        ::open(parent_path.empty() ? "." : parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return -1;
    int handle = open_folder_no_follow(parent, name.c_str());
    int error_number = errno;
    ::close(parent);
    errno = error_number;
    return handle;
}

// The failure of an opening of the folder at `path` that did not follow a link: a link there is
// named by its path.
std::unexpected<std::string> folder_open_failure(int error_number,
                                                 const std::filesystem::path& path) {
    // The path may itself begin with a handle's /proc name, which is translated so that the
    // message shows a real folder.
    if (error_number == ELOOP)
        return failure(name_held_folders(path.native() + ": " + k_folder_link_text));
    return failure(os_error_text(error_number));
}

// The path of the entry `name` of the open folder `handle`, as the folder is found now (its name
// alone when the folder has no path any more).
std::filesystem::path entry_path(int handle, const char* name) {
    auto folder = location_of(handle);
    return folder ? *folder / name : std::filesystem::path(name);
}

// Returned by reference so that the setter replaces the very object the opening code calls. A
// local static is constructed on first use, whatever the order of static initialization elsewhere.
std::function<void(const std::string&)>& folder_open_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

std::function<void(const std::string&)>& folder_entry_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

} // namespace

void set_folder_open_hook(std::function<void(const std::string& name)> hook) {
    folder_open_hook() = std::move(hook);
}

void set_folder_entry_hook(std::function<void(const std::string& name)> hook) {
    folder_entry_hook() = std::move(hook);
}

// Opens the child folder in up to two attempts and returns a handle, or -1 with errno set to ELOOP
// for a link and ENOTDIR for anything else that is not a folder. Callers rely on that distinction.
int open_folder_no_follow(int parent, const char* name) {
    int handle = ::openat(parent, name, k_folder_flags | O_NOFOLLOW);
    // With O_DIRECTORY and O_NOFOLLOW together the system may report a link as ENOTDIR, just like
    // a plain file, so either code needs the second look. Other errors, such as ENOENT, are final.
    if (handle >= 0 || (errno != ENOTDIR && errno != ELOOP))
        return handle;
    if (folder_open_hook())
        folder_open_hook()(name);
    // What stands there now, held open: a link is answered as one, a folder is opened.
    int entry = ::openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0)
        return -1;
    struct stat status;
    int error_number = 0;
    if (::fstat(entry, &status) != 0)
        error_number = errno;
    else if (S_ISLNK(status.st_mode))
        error_number = ELOOP;
    else if (!S_ISDIR(status.st_mode))
        error_number = ENOTDIR;
    else
        handle = ::openat(entry, ".", k_folder_flags);
    // No error recorded and still no handle means the last openat failed. Its errno has to be read
    // before the close below. "." was opened relative to the held entry, so a swap of the name
    // after the check cannot change which folder is opened.
    if (handle < 0 && error_number == 0)
        error_number = errno;
    ::close(entry);
    errno = error_number;
    return handle;
}

Result<Folder> Folder::open(const std::filesystem::path& path, Links links) {
    if (links == Links::Follow) {
        int handle = ::open(path.c_str(), k_folder_flags);
        if (handle < 0)
            return failure(os_error_text(errno));
        auto [fd, stream] = TRY(adopt(handle));
        return Folder(fd, stream);
    }
    int handle = open_path_no_follow(path);
    if (handle < 0)
        return folder_open_failure(errno, path);
    auto [fd, stream] = TRY(adopt(handle));
    return Folder(fd, stream);
}

Result<Folder> Folder::reopen(int handle) {
    // Opening "." gives a separate listing position; a dup would share the position with the
    // caller's handle.
    int reopened = ::openat(handle, ".", k_folder_flags);
    if (reopened < 0)
        return failure(os_error_text(errno));
    auto [fd, stream] = TRY(adopt(reopened));
    return Folder(fd, stream);
}

Folder::~Folder() {
    // A moved-from Folder has a null stream and closes nothing.
    if (m_stream)
        ::closedir(stream_of(m_stream)); // closes m_handle too
}

Result<std::vector<std::pair<std::string, EntryType>>> Folder::rest() {
    std::vector<std::pair<std::string, EntryType>> entries;
    // Each name is copied into a string because the pointer in the entry dies with the following
    // call of next. A failure midway discards what was gathered, and a second call after success
    // gives an empty list, as the stream is not rewound.
    while (auto entry = TRY(next()))
        entries.emplace_back(entry->name, entry->type);
    return entries;
}

Result<std::optional<FolderEntry>> Folder::next() {
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Without this reset an older errno would turn a normal end into a failure.
        errno = 0;
        const dirent* entry = ::readdir(stream_of(m_stream));
        if (!entry) {
            if (errno != 0)
                return failure(os_error_text(errno));
            return std::optional<FolderEntry>();
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        FolderEntry result{name, EntryType::Other};
        switch (entry->d_type) {
        case DT_REG:
            result.type = EntryType::File;
            break;
        case DT_DIR:
            result.type = EntryType::Folder;
            break;
        case DT_LNK:
            result.type = EntryType::Link;
            break;
        // Some file systems do not fill in d_type, so the entry is queried by name, without
        // following a link.
        case DT_UNKNOWN: {
            struct stat status;
            if (::fstatat(m_handle, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                return failure(os_error_text(errno));
            result.type = entry_type_of(status.st_mode);
            break;
        }
        // Pipes, sockets and devices keep the type Other set above.
        default:
            break;
        }
        if (folder_entry_hook())
            folder_entry_hook()(name);
        return std::optional<FolderEntry>(result);
    }
}

Result<Folder> Folder::open_folder(const char* name) const {
    int handle = open_folder_no_follow(m_handle, name);
    if (handle < 0) {
        int error_number = errno;
        // Only a link's message names the path, so the lookup of the folder's present location is
        // left to that case.
        if (error_number != ELOOP)
            return failure(os_error_text(error_number));
        return folder_open_failure(error_number, entry_path(m_handle, name));
    }
    auto [fd, stream] = TRY(adopt(handle));
    return Folder(fd, stream);
}

Result<std::optional<Folder>> Folder::open_folder_if_real(const char* name) const {
    int handle = open_folder_no_follow(m_handle, name);
    if (handle < 0) {
        // A missing entry is not covered: ENOENT stays a failure.
        if (errno == ELOOP || errno == ENOTDIR)
            return std::optional<Folder>();
        return failure(os_error_text(errno));
    }
    auto [fd, stream] = TRY(adopt(handle));
    return std::optional<Folder>(Folder(fd, stream));
}

Result<File> Folder::open_file(const char* name, const OpenOptions& options) const {
    // The permissions matter only when the flags make the call create the file, and the umask
    // narrows them then.
    int handle =
        ::openat(m_handle, name, open_flags(options), static_cast<mode_t>(options.permissions));
    if (handle < 0)
        return failure(os_error_text(errno));
    return File(handle);
}

Result<FileInfo> Folder::info(const char* name) const {
    struct stat status;
    if (::fstatat(m_handle, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return failure(os_error_text(errno));
    return file_info_from(status);
}

Status Folder::remove(const char* name, EntryType type) const {
    // The flag has to match what is there: unlinkat refuses a folder without AT_REMOVEDIR and
    // anything else with it. An entry whose kind changed since it was listed therefore gives a
    // failure instead of being removed.
    if (::unlinkat(m_handle, name, type == EntryType::Folder ? AT_REMOVEDIR : 0) != 0)
        return failure(os_error_text(errno));
    return {};
}

Result<bool> Folder::create_folder(const char* name) const {
    // The call checks and creates in one step, so two callers racing for a name cannot both get
    // true.
    if (::mkdirat(m_handle, name, 0777) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    return failure(os_error_text(errno));
}

Result<bool> Folder::create_link(const char* name, const std::string& target) const {
    // The target comes first and the new name last; only the name is relative to this folder.
    if (::symlinkat(target.c_str(), m_handle, name) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    return failure(os_error_text(errno));
}

Status Folder::rename(const char* name, const Folder& to, const char* to_name,
                      Replace replace) const {
    if (replace == Replace::Never)
        return rename_no_replace_at(m_handle, name, to.m_handle, to_name);
    if (::renameat(m_handle, name, to.m_handle, to_name) != 0)
        return failure(os_error_text(errno));
    return {};
}

Result<bool> Folder::set_file_permissions(const char* name, std::uint32_t bits) const {
    // A handle that only names the entry: it needs no read or write permission, and with
    // O_NOFOLLOW a link is named as itself. The system changes the bits of such a handle only
    // through its /proc name (fchmod refuses it).
    int handle = ::openat(m_handle, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        if (errno == ENOENT)
            return false;
        return failure(os_error_text(errno));
    }
    struct stat status;
    int error_number = 0;
    bool is_file = false;
    if (::fstat(handle, &status) != 0) {
        error_number = errno;
    } else if (S_ISREG(status.st_mode)) {
        is_file = true;
        // Drops the file type bits, so a full st_mode such as 0100644 becomes 0644.
        mode_t mode = static_cast<mode_t>(bits & 07777);
        auto proc_name = "/proc/self/fd/" + std::to_string(handle);
        // Equal bits need no call, which leaves the change time alone and lets the method succeed
        // even where chmod would be refused. The /proc name leads to the held file, even if its
        // entry has been renamed or replaced since.
        if ((status.st_mode & 07777) != mode && ::chmod(proc_name.c_str(), mode) != 0)
            error_number = errno;
    }
    ::close(handle);
    if (error_number != 0)
        return failure(os_error_text(error_number));
    return is_file;
}

Result<FileIdentity> Folder::identity() const {
    struct stat status;
    if (::fstat(m_handle, &status) != 0)
        return failure(os_error_text(errno));
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino)};
}

Result<bool> Folder::is_mount_root() const {
    struct statx status;
    // The empty path with AT_EMPTY_PATH queries the handle itself, not an entry in it.
    if (::statx(m_handle, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO, &status) != 0)
        return failure(os_error_text(errno));
    // The mask says whether the attribute is reported at all; without that bit a zero attribute
    // would mean "unknown", not "no".
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

Result<FileInfo> Folder::own_info() const {
    struct stat status;
    if (::fstat(m_handle, &status) != 0)
        return failure(os_error_text(errno));
    return file_info_from(status);
}

std::filesystem::path Folder::handle_path() const {
    return "/proc/self/fd/" + std::to_string(m_handle);
}

Result<std::filesystem::path> Folder::location() const {
    return location_of(m_handle);
}

// Scans for handle paths and replaces each in place. With handle 12 open on "/home/data",
// "/proc/self/fd/12/a.txt: denied" becomes "/home/data/a.txt: denied".
std::string name_held_folders(std::string text) {
    constexpr std::string_view k_handles = "/proc/self/fd/";
    for (auto at = text.find(k_handles); at != std::string::npos; at = text.find(k_handles, at)) {
        auto end = at + k_handles.size();
        int fd = 0;
        bool number = false;
        // The bound keeps fd from overflowing: it stops growing at 1'000'000 or more, so at most
        // 9'999'999. For "12345678" the loop stops at 1234567 with the 8 unread, so the number is
        // not whole and the text stays.
        while (end < text.size() && text[end] >= '0' && text[end] <= '9' && fd < 1'000'000) {
            fd = fd * 10 + (text[end++] - '0');
            number = true;
        }
        bool whole = number && (end == text.size() || text[end] < '0' || text[end] > '9');
        auto place = whole ? location_of(fd) : Result<std::filesystem::path>();
        // Handles of pipes and sockets read as names like "pipe:[123]", which are not absolute and
        // are left alone.
        if (!whole || !place || !place->is_absolute()) {
            at = end;
            continue;
        }
        text.replace(at, end - at, place->native());
        // Continues behind the inserted path, so a replacement that contains the prefix itself is
        // not scanned again and the loop always ends.
        at += place->native().size();
    }
    return text;
}

// Reads the system's link for the open handle, so the answer follows renames made since the
// opening but may be outdated as soon as it is returned.
Result<std::filesystem::path> location_of(int fd) {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error)
        return failure(os_error_text(error));
    // The system marks the link of a removed entry with this suffix; such a path names nothing, so
    // it is reported as ENOENT.
    if (path.native().ends_with(" (deleted)"))
        return failure(os_error_text(ENOENT));
    return path;
}

} // namespace quillora
