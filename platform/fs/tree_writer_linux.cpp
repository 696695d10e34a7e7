#include "platform/fs/tree_writer.hpp"

#include "platform/fs/linux_support.hpp" // open_folder_no_follow
#include "platform/fs/os_error.hpp"
#include "platform/fs/remove_tree.hpp" // k_other_file_system

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

namespace {

constexpr int k_folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void close_handle(int& handle) {
    if (handle >= 0)
        ::close(handle);
    handle = -1;
}

// Whether the open folder `handle` is the root of a mount, where the system tells.
bool is_mount_root(int handle) {
    struct statx status;
    if (::statx(handle, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO, &status) != 0)
        return false;
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The failure for the folder `path` (the entry `name` of the open folder `parent`), entered
// before and no longer the folder entered: a link standing at its name now is named as a link,
// anything else (gone, a file, another folder) as moved.
Status lost_folder(int parent, const std::string& name, const std::string& path) {
    struct stat status;
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode))
        return failure(path + ": " + TreeWriter::k_link_text);
    return failure(path + ": " + TreeWriter::k_moved_text);
}

} // namespace

Result<TreeWriter> TreeWriter::open(const std::filesystem::path& root,
                                    const std::optional<FileIdentity>& expected) {
    // The root is opened as an entry of its parent, which stays open to hold it to its place.
    std::filesystem::path named = root.has_filename() ? root : root.parent_path();
    std::string name = named.filename().native();
    int parent = -1;
    int handle = -1;
    if (is_plain_name(name)) {
        std::filesystem::path parent_path = named.parent_path();
        // Only looked up in, never listed: a parent the process may pass through but not read
        // (a home folder of mode 0711) does.
        parent = ::open(parent_path.empty() ? "." : parent_path.c_str(),
                        O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0)
            return failure(os_error_text(errno));
        handle = open_folder_no_follow(parent, name.c_str());
    } else {
        handle = ::open(root.c_str(), k_folder_flags); // "/", "." or "..": no parent to hold it
    }
    struct stat status;
    if (handle < 0 || ::fstat(handle, &status) != 0) {
        int error_number = errno;
        close_handle(handle);
        close_handle(parent);
        // A link met where the root is opened is named by the root's path, as Folder::open
        // names one.
        if (error_number == ELOOP)
            return failure(name_held_folders(root.native() + ": " + k_link_text));
        return failure(os_error_text(error_number));
    }
    Identity identity{status.st_dev, status.st_ino};
    if (expected && *expected != identity) {
        close_handle(handle);
        close_handle(parent);
        return failure(name_held_folders(root.native() + ": " + k_moved_text));
    }
    return TreeWriter(handle, parent, parent >= 0 ? name : std::string(), root.native(), identity);
}

Result<TreeWriter> TreeWriter::over(const Folder& folder) {
    int handle = ::openat(folder.native_handle(), ".", k_folder_flags);
    struct stat status;
    if (handle < 0 || ::fstat(handle, &status) != 0) {
        int error_number = errno;
        close_handle(handle);
        return failure(os_error_text(error_number));
    }
    return TreeWriter(handle, -1, std::string(), folder.handle_path().native(),
                      Identity{status.st_dev, status.st_ino});
}

TreeWriter::TreeWriter(TreeWriter&& other) noexcept
    : m_root(std::exchange(other.m_root, -1)),
      m_root_parent(std::exchange(other.m_root_parent, -1)),
      m_root_name(std::move(other.m_root_name)), m_root_path(std::move(other.m_root_path)),
      m_root_identity(other.m_root_identity), m_levels(std::move(other.m_levels)),
      m_entered(std::move(other.m_entered)), m_noting(other.m_noting),
      m_written(std::move(other.m_written)) {
    other.m_levels.clear();
}

TreeWriter::~TreeWriter() {
    close_levels_from(0);
    close_handle(m_root);
    close_handle(m_root_parent);
}

Status TreeWriter::check_root() const {
    if (m_root_parent < 0)
        return {};
    struct stat status;
    if (::fstatat(m_root_parent, m_root_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode) || Identity{status.st_dev, status.st_ino} != m_root_identity)
        return failure(name_held_folders(m_root_path + ": " + k_moved_text));
    return {};
}

int TreeWriter::current_handle() const {
    return m_levels.empty() ? m_root : m_levels.back().handle;
}

std::string TreeWriter::path_to(std::size_t depth) const {
    std::string path;
    for (std::size_t i = 0; i < depth && i < m_levels.size(); ++i) {
        if (i > 0)
            path += '/';
        path += m_levels[i].name;
    }
    return path;
}

void TreeWriter::close_levels_from(std::size_t depth) {
    while (m_levels.size() > depth) {
        close_handle(m_levels.back().handle);
        m_levels.pop_back();
    }
}

Status TreeWriter::check() {
    auto moved = [&](std::size_t depth) {
        return failure(path_to(depth + 1) + ": " + k_moved_text);
    };
    auto lost = [&](int parent, std::size_t depth) {
        return lost_folder(parent, m_levels[depth].name, path_to(depth + 1));
    };
    TRY(check_root());
    int parent = m_root;
    int walked = -1; // a level below the open ones, opened again for this walk only
    for (std::size_t depth = 0; depth < m_levels.size(); ++depth) {
        Level& level = m_levels[depth];
        struct stat status;
        if (level.handle >= 0) {
            // The open folder must still be what its name in its parent names.
            if (::fstatat(parent, level.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(status.st_mode) ||
                Identity{status.st_dev, status.st_ino} != level.identity) {
                Status failed = lost(parent, depth);
                close_handle(walked);
                return failed;
            }
            close_handle(walked);
            parent = level.handle;
            continue;
        }
        int handle = ::openat(parent, level.name.c_str(), k_folder_flags);
        if (handle < 0) {
            Status failed = lost(parent, depth);
            close_handle(walked);
            return failed;
        }
        close_handle(walked);
        if (::fstat(handle, &status) != 0 ||
            Identity{status.st_dev, status.st_ino} != level.identity) {
            close_handle(handle);
            return moved(depth);
        }
        if (depth + 1 == m_levels.size())
            level.handle = handle; // the current folder stays open
        else
            walked = handle;
        parent = handle;
    }
    return {};
}

Status TreeWriter::enter(const std::filesystem::path& folder) {
    TRY(enter_folders(folder, Missing::Create));
    return {};
}

Result<bool> TreeWriter::enter_existing(const std::filesystem::path& folder) {
    return enter_folders(folder, Missing::Stop);
}

Result<bool> TreeWriter::enter_folders(const std::filesystem::path& folder, Missing missing) {
    std::vector<std::string> names;
    for (const auto& part : folder) {
        const std::string& name = part.native();
        if (name.empty())
            continue; // the end of a path ending in a separator
        if (!is_plain_name(name))
            return failure(folder.native() + ": not a folder below the root");
        names.push_back(name);
    }
    std::size_t common = 0;
    while (common < m_levels.size() && common < names.size() &&
           m_levels[common].name == names[common])
        ++common;
    close_levels_from(common);
    TRY(check());

    std::string path = path_to(common);
    for (std::size_t depth = common; depth < names.size(); ++depth) {
        const std::string& name = names[depth];
        if (!path.empty())
            path += '/';
        path += name;
        int parent = current_handle();
        auto entered = m_entered.find(path);
        // A folder entered before is never made again: if it is gone, it was moved away.
        if (missing == Missing::Create && entered == m_entered.end()) {
            if (::mkdirat(parent, name.c_str(), 0777) == 0)
                TRY(note_folder_change(parent));
            else if (errno != EEXIST)
                return failure(path + ": " + os_error_text(errno));
        }
        int handle = open_folder_no_follow(parent, name.c_str());
        if (handle < 0) {
            int error_number = errno;
            if (entered != m_entered.end())
                return failure(path + ": " + (error_number == ELOOP ? k_link_text : k_moved_text));
            if (missing == Missing::Stop && error_number == ENOENT)
                return false;
            // A link is named as a link, not as the "not a folder" a refused open reports.
            if (error_number == ELOOP)
                return failure(path + ": " + k_link_text);
            return failure(path + ": " + os_error_text(error_number));
        }
        struct stat status;
        if (::fstat(handle, &status) != 0) {
            int error_number = errno;
            close_handle(handle);
            return failure(path + ": " + os_error_text(error_number));
        }
        Identity identity{status.st_dev, status.st_ino};
        if (entered != m_entered.end() && entered->second != identity) {
            close_handle(handle);
            return failure(path + ": " + k_moved_text);
        }
        m_entered.emplace(path, identity);
        bool mount = identity.device != m_root_identity.device || is_mount_root(handle) ||
                     (!m_levels.empty() && m_levels.back().mount);
        // The level above no longer needs its descriptor when it lies below the open ones.
        if (!m_levels.empty() && m_levels.size() > k_open_levels)
            close_handle(m_levels.back().handle);
        m_levels.push_back(Level{name, identity, handle, mount});
    }
    return true;
}

Status TreeWriter::leave() {
    if (m_levels.empty())
        return {};
    Level left = std::move(m_levels.back());
    m_levels.pop_back();
    if (m_levels.empty() || m_levels.back().handle >= 0) {
        close_handle(left.handle);
        return {};
    }
    // The parent lies below the open levels: reached as the left folder's "..", it must be the
    // folder entered there.
    Level& parent = m_levels.back();
    int handle = ::openat(left.handle, "..", k_folder_flags);
    close_handle(left.handle);
    struct stat status;
    if (handle < 0 || ::fstat(handle, &status) != 0 ||
        Identity{status.st_dev, status.st_ino} != parent.identity) {
        close_handle(handle);
        std::string path = path_to(m_levels.size());
        close_levels_from(0); // the next enter walks from the root again
        return failure(path + ": " + k_moved_text);
    }
    parent.handle = handle;
    return {};
}

Result<File> TreeWriter::create_file(const std::string& name, unsigned permissions) {
    if (!is_plain_name(name))
        return failure(name + ": not a file name");
    int parent = current_handle();
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int handle = ::openat(parent, name.c_str(), flags, static_cast<mode_t>(permissions));
    if (handle < 0 && errno == EEXIST) {
        if (::unlinkat(parent, name.c_str(), 0) != 0)
            return failure(os_error_text(errno));
        handle = ::openat(parent, name.c_str(), flags, static_cast<mode_t>(permissions));
    }
    if (handle < 0)
        return failure(os_error_text(errno));
    File file(handle);
    if (m_noting)
        TRY(m_written.note_open(parent, handle));
    return file;
}

std::optional<std::string> TreeWriter::mounted_folder() const {
    for (std::size_t depth = 0; depth < m_levels.size(); ++depth)
        if (m_levels[depth].mount)
            return path_to(depth + 1);
    return std::nullopt;
}

Status TreeWriter::check_removable() const {
    if (auto mount = mounted_folder())
        return failure(*mount + ": " + k_other_file_system);
    return {};
}

Status TreeWriter::remove_file(const std::string& name) {
    if (!is_plain_name(name))
        return failure(name + ": not a file name");
    TRY(check_removable());
    if (::unlinkat(current_handle(), name.c_str(), 0) != 0)
        return failure(os_error_text(errno));
    return note_folder_change(current_handle());
}

} // namespace quillora
