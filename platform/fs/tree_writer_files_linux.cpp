// The file operations of TreeWriter: each one relative to the current folder's descriptor.
#include "platform/fs/tree_writer.hpp"

#include "platform/fs/linux_support.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

namespace {

// Looks up, reads, writes, removes and moves entries of the folder the writer stands in, the last
// of m_levels or the root. Names must be a single path component before they reach a system call,
// so no operation can leave that folder through ".." or a slash. Removing or moving a folder also
// drops its paths from m_entered, because enter_folders reports an entered path that has gone as
// moved instead of making it again. Once m_noting is set, changes are noted in m_written for a
// later flush.
bool is_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::unexpected<std::string> not_a_file_name(const std::string& name) {
    return failure(name + ": not a file name");
}

} // namespace

Result<std::optional<FileInfo>> TreeWriter::info(const std::string& name) const {
    if (!is_file_name(name))
        return not_a_file_name(name);
    struct stat status;
    if (::fstatat(current_handle(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // A missing entry is an empty optional, not a failure; remove_tree turns it into false.
        if (errno == ENOENT)
            return std::optional<FileInfo>();
        return failure(os_error_text(errno));
    }
    return std::optional<FileInfo>(file_info_from(status));
}

Result<std::optional<Bytes>> TreeWriter::read_file(const std::string& name) const {
    if (!is_file_name(name))
        return not_a_file_name(name);
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOFOLLOW makes a
    // link at this name fail.
    int handle = ::openat(current_handle(), name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (handle < 0) {
        if (errno == ENOENT)
            return std::optional<Bytes>();
        return failure(os_error_text(errno));
    }
    File file(handle);
    return std::optional<Bytes>(TRY(read_whole_file(file.native_handle(), name)));
}

Result<std::optional<File>> TreeWriter::open_to_read(const std::string& name) const {
    if (!is_file_name(name))
        return not_a_file_name(name);
    int handle = ::openat(current_handle(), name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (handle < 0) {
        if (errno == ENOENT)
            return std::optional<File>();
        return failure(os_error_text(errno));
    }
    File file(handle);
    struct stat status;
    // A read-only open also succeeds on folders and FIFOs. The type is asked of the open
    // descriptor, so a swap of the name cannot change the answer.
    if (::fstat(handle, &status) != 0)
        return failure(os_error_text(errno));
    if (S_ISDIR(status.st_mode))
        return failure(os_error_text(EISDIR));
    if (!S_ISREG(status.st_mode))
        return failure(name_held_folders(name + " is not a regular file"));
    return std::optional<File>(std::move(file));
}

Status TreeWriter::write_file_atomic(const std::string& name, std::span<const std::uint8_t> bytes,
                                     Flush flush, FilePermissions permissions) {
    // The lambda holds the span, not the bytes, which must stay alive until this call returns.
    return write_file_atomic(
        name,
        [bytes](const ByteSink& sink) {
            return sink(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        },
        flush, permissions);
}

Status TreeWriter::write_file_atomic(const std::string& name,
                                     const std::function<Status(const ByteSink&)>& produce,
                                     Flush flush, FilePermissions permissions) {
    if (!is_file_name(name))
        return not_a_file_name(name);
    std::filesystem::path target(name);
    auto temporary = atomic_temporary_path(target);
    // The calls below use a short relative name, so the full path length is checked here, before
    // anything is written. With root "/srv/a", levels "b/c" and a 10-byte temporary name it is 6 +
    // 1 + 3 + 1 + 10 = 21. PATH_MAX counts the closing null, hence >=.
    std::size_t folders = path_to(m_levels.size()).size();
    std::size_t full =
        m_root_path.size() + 1 + folders + (folders > 0 ? 1 : 0) + temporary.native().size();
    if (full >= PATH_MAX)
        return failure(os_error_text(ENAMETOOLONG));
    TRY(write_produced_at(current_handle(), temporary, target, produce, flush, permissions));
    if (flush == Flush::Later && m_noting)
        TRY(m_written.note(current_handle(), name.c_str()));
    // Fails if a folder on the way was moved during the write, even though the file is already
    // written.
    return check();
}

Result<bool> TreeWriter::remove_empty_folder(const std::string& name) {
    if (!is_file_name(name))
        return not_a_file_name(name);
    TRY(check_removable());
    if (::unlinkat(current_handle(), name.c_str(), AT_REMOVEDIR) != 0) {
        // No empty folder has this name: it is missing, holds entries or is not a folder.
        if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR)
            return false;
        return failure(os_error_text(errno));
    }
    forget_entered(child_path(name));
    return true;
}

std::string TreeWriter::child_path(const std::string& name) const {
    std::string path = path_to(m_levels.size());
    return path.empty() ? name : path + "/" + name;
}

void TreeWriter::forget_entered(const std::string& path) {
    // Runs once per folder removed, over every folder entered: compared in place, shorter paths
    // passed over by their length, so that a chain thousands of folders deep, removed from its
    // deepest end, costs no copy of a path per entry.
    std::erase_if(m_entered, [&](const auto& entry) {
        const std::string& entered = entry.first;
        // For "a/b", the entries "a/b" and "a/b/c" go, while "a/bc" stays because its next
        // character is not a slash.
        return entered.size() >= path.size() && entered.compare(0, path.size(), path) == 0 &&
               (entered.size() == path.size() || entered[path.size()] == '/');
    });
}

Result<bool> TreeWriter::remove_tree(const std::string& name) {
    auto entry = TRY(info(name));
    if (!entry)
        return false;
    TRY(check_removable());
    if (entry->type == EntryType::Folder) {
        // The folder looked at is the one emptied: one swapped in meanwhile is left alone.
        TRY(remove_tree_in(TRY(current_folder()), name, FileIdentity{entry->device, entry->inode},
                           child_path(name)));
        forget_entered(child_path(name));
        TRY(note_folder_change(current_handle()));
    } else {
        // Unlinks the name itself, so a link goes and its target stays.
        TRY(remove_file(name));
    }
    TRY(check());
    return true;
}

Result<bool> TreeWriter::move(const std::string& name, const std::filesystem::path& to_folder,
                              const std::string& to_name) {
    if (!is_file_name(name))
        return not_a_file_name(name);
    if (!is_file_name(to_name))
        return not_a_file_name(to_name);
    TRY(check());
    // Taken before enter_existing, which changes m_levels and may close the current descriptor;
    // the old path is built first for the same reason.
    auto from = TRY(current_folder());
    std::string moved = child_path(name);
    // The target is named from the root, not from the current folder. Afterwards the writer stands
    // there, or, on false, in the deepest folder found.
    if (!TRY(enter_existing(to_folder)))
        return false;
    auto to = TRY(current_folder());
    TRY(from.rename(name.c_str(), to, to_name.c_str(), Replace::Never));
    TRY(note_folder_change(from.native_handle()));
    TRY(note_folder_change(to.native_handle()));
    // The folders entered below the old name are found under the new one from now on.
    forget_entered(moved);
    TRY(check());
    return true;
}

Result<Folder> TreeWriter::current_folder() const {
    return Folder::reopen(current_handle());
}

Result<Folder> TreeWriter::root_folder() const {
    return Folder::reopen(m_root);
}

// Changes made before this call are not noted, so it must come before the writes to be flushed.
void TreeWriter::keep_changes_for_flush() {
    m_noting = true;
}

Status TreeWriter::note_folder_change(int folder) {
    if (!m_noting)
        return {};
    return m_written.note_folder(folder);
}

Status TreeWriter::flush() {
    return m_written.flush();
}

} // namespace quillora
