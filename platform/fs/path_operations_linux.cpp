/*
 * Turns path-based changes into system calls and reports a failed call as its errno text. Removal
 * and folder creation are one call each. A rename first opens both parent folders and then passes
 * only the last names, so the fallback by steps keeps working in the same two folders even if a
 * parent's path changes meanwhile.
 */
#include "platform/fs/path_operations.hpp"

#include "platform/fs/no_replace_rename.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

namespace {

// The folder that holds the last name of a path, opened once (links on the way followed, as a
// rename by path would follow them) so that every step of a rename reaches the same folder.
class ParentFolder {
  public:
    explicit ParentFolder(const std::filesystem::path& path) {
        auto parent = path.parent_path();
        // A bare "notes.tex" has an empty parent, which open would reject, hence ".". O_PATH needs
        // no read permission on the folder and still serves as a base for the *at calls.
        m_handle = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    ParentFolder(const ParentFolder&) = delete;
    ParentFolder& operator=(const ParentFolder&) = delete;
    ~ParentFolder() {
        if (m_handle >= 0)
            ::close(m_handle);
    }
    int handle() const { return m_handle; }

  private:
    int m_handle = -1;
};

bool is_plain_name(const std::filesystem::path& name) {
    return !name.empty() && name != "." && name != "..";
}

} // namespace

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto from_name = from.filename();
    auto to_name = to.filename();
    // A path such as "drafts/" has an empty last name, and "." or ".." names no entry of its
    // parent, so these go to the system whole.
    if (!is_plain_name(from_name) || !is_plain_name(to_name))
        return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
    ParentFolder from_parent(from);
    if (from_parent.handle() < 0)
        return failure(os_error_text(errno));
    ParentFolder to_parent(to);
    if (to_parent.handle() < 0)
        return failure(os_error_text(errno));
    return rename_no_replace_at(from_parent.handle(), from_name.c_str(), to_parent.handle(),
                                to_name.c_str());
}

Status remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0)
        return failure(os_error_text(errno));
    return {};
}

Status remove_empty_folder(const std::filesystem::path& path) {
    if (::rmdir(path.c_str()) != 0)
        return failure(os_error_text(errno));
    return {};
}

Status create_private_folder(const std::filesystem::path& path) {
    // Mode 0700 is given at creation, so the folder is at no moment open to others.
    if (::mkdir(path.c_str(), 0700) != 0)
        return failure(os_error_text(errno));
    return {};
}

} // namespace quillora
