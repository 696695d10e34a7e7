#include "platform/fs/file.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

namespace quillora {

namespace {

constexpr mode_t k_whole_file_mode = 0644;

enum class Unnamed { Made, Unsupported };

std::function<void()>& fallback_hook() {
    static std::function<void()> hook;
    return hook;
}

// An unnamed file in `folder` (its handle), or -1 with errno set.
int open_unnamed(const std::filesystem::path& folder, Unnamed& outcome) {
    if (fallback_hook()) {
        outcome = Unnamed::Unsupported;
        errno = EOPNOTSUPP;
        return -1;
    }
    int handle = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, k_whole_file_mode);
    outcome = Unnamed::Made;
    // The kernel or the file system knows no unnamed files.
    if (handle < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        outcome = Unnamed::Unsupported;
    return handle;
}

} // namespace

void set_whole_file_fallback_for_testing(std::function<void()> named) {
    fallback_hook() = std::move(named);
}

Result<File> create_file_whole(const std::filesystem::path& path, std::string_view bytes,
                               const std::function<Status()>& before_empty_name) {
    if (before_empty_name) {
        // Whether this folder makes unnamed files, asked by making one: where it does not, the
        // file made below is seen empty for a moment.
        auto folder = path.parent_path();
        Unnamed outcome = Unnamed::Made;
        int probe = open_unnamed(folder.empty() ? std::filesystem::path(".") : folder, outcome);
        if (probe >= 0)
            ::close(probe);
        if (outcome == Unnamed::Unsupported)
            TRY(before_empty_name());
    }
    return create_file_whole(path, bytes);
}

Result<File> create_file_whole(const std::filesystem::path& path, std::string_view bytes) {
    auto folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    Unnamed outcome = Unnamed::Made;
    int handle = open_unnamed(folder, outcome);
    if (outcome == Unnamed::Unsupported) {
        // The name is taken first (never an existing one), then written: the file is seen empty
        // for a moment. A failed write takes the name back.
        handle = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, k_whole_file_mode);
        if (handle < 0)
            return failure(os_error_text(errno));
        File file(handle);
        if (auto& named = fallback_hook())
            named();
        if (auto written = file.write_all(bytes); !written) {
            (void)::unlink(path.c_str());
            return failure(written.error());
        }
        return file;
    }
    if (handle < 0)
        return failure(os_error_text(errno));
    File file(handle);
    TRY(file.write_all(bytes));
    // The written file gets its name in one step; a name already taken is never replaced.
    auto self = "/proc/self/fd/" + std::to_string(handle);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return failure(os_error_text(errno));
    return file;
}

} // namespace quillora
