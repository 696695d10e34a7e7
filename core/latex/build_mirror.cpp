#include "core/latex/build_mirror.hpp"

#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quillora {

namespace {

using FolderId = std::pair<dev_t, ino_t>;

constexpr std::array<std::string_view, 22> k_by_product_extensions{
    "aux", "log", "toc", "lof", "lot", "out", "nav", "snm", "vrb", "bbl",     "blg",
    "fls", "idx", "ind", "ilg", "glo", "gls", "glg", "fmt", "xdv", "synctex", "fdb_latexmk"};

enum class Walk { Copy, Sync };

class FdCloser {
  public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    ~FdCloser() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

Status os_failure() {
    return failure(os_error_text(errno));
}

// Removes every link inside the folder open as `fd` (owned by this call), at any depth. The
// build folder holds copies of its own; a link left there (from a cloned project, say) would
// send the mirror's copies and TeX's outputs, which are written by name, to whatever it names
// outside the project.
Status remove_links_inside(int fd) {
    auto folder = TRY(FolderReader::adopt(fd));
    for (;;) {
        const dirent* entry = TRY(folder.next());
        if (!entry)
            return {};
        auto type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(folder.fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                return os_failure();
            type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_LNK) {
            if (::unlinkat(folder.fd(), entry->d_name, 0) != 0)
                return os_failure();
            continue;
        }
        if (type != DT_DIR)
            continue;
        int child =
            ::openat(folder.fd(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0)
            return os_failure();
        TRY(remove_links_inside(child));
    }
}

// Opens the mirror's copy for writing from the start; never through a link.
int open_copy_target(const std::filesystem::path& target) {
    return ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// Writes the source's bytes over `target` and gives it the source's last-write time.
Status copy_file_keeping_time(const std::filesystem::path& source,
                              const std::filesystem::path& target) {
    FdCloser in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return os_failure();
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        return os_failure();
    FdCloser out(open_copy_target(target));
    if (out.get() < 0)
        return os_failure();
    off_t offset = 0;
    while (offset < info.st_size) {
        ssize_t sent = ::sendfile(out.get(), in.get(), &offset,
                                  static_cast<std::size_t>(info.st_size - offset));
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return os_failure();
        }
        if (sent == 0)
            break; // the source shrank meanwhile
    }
    struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(out.get(), times) != 0)
        return os_failure();
    return {};
}

// A file the system reports with size 0 may still have content (generated files): read it whole.
Status copy_reported_empty_file(const std::filesystem::path& source,
                                const std::filesystem::path& target) {
    FdCloser in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return os_failure();
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(in.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return os_failure();
        }
        if (count == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    if (content.empty())
        return copy_file_keeping_time(source, target);
    FdCloser out(open_copy_target(target));
    if (out.get() < 0)
        return os_failure();
    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t count = ::write(out.get(), content.data() + written, content.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return os_failure();
        }
        written += static_cast<std::size_t>(count);
    }
    return {};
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

Status sync_file(const std::filesystem::path& source, const std::filesystem::path& target,
                 const struct stat& info) {
    if (info.st_size == 0)
        return copy_reported_empty_file(source, target);
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        existing.st_size == info.st_size && existing.st_mtim.tv_sec == info.st_mtim.tv_sec &&
        existing.st_mtim.tv_nsec == info.st_mtim.tv_nsec)
        return {};
    return copy_file_keeping_time(source, target);
}

Status walk(const std::filesystem::path& source, const std::filesystem::path& destination,
            Walk mode, std::vector<FolderId>& inside) {
    TRY(create_folders(destination));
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
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return os_failure(); // also a dangling link
        if (S_ISDIR(info.st_mode)) {
            if (name.starts_with('.') || (mode == Walk::Sync && is_tool_folder(name)))
                continue;
            FolderId id{info.st_dev, info.st_ino};
            bool entered = false;
            for (const auto& folder : inside)
                entered = entered || folder == id;
            if (entered)
                continue;
            inside.push_back(id);
            auto status = walk(path, destination / name, mode, inside);
            inside.pop_back();
            TRY(status);
            continue;
        }
        if (!S_ISREG(info.st_mode))
            continue;
        if (mode == Walk::Copy) {
            TRY(copy_file_keeping_time(path, destination / name));
            continue;
        }
        if (is_by_product(name, path))
            continue;
        TRY(sync_file(path, destination / name, info));
    }
    if (error)
        return failure(os_error_text(error));
    return {};
}

Status walk_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                 Walk mode) {
    TRY(create_folders(destination));
    int destination_fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (destination_fd < 0)
        return os_failure();
    TRY(remove_links_inside(destination_fd));
    std::vector<FolderId> inside;
    for (const auto* folder : {&source, &destination}) {
        struct stat info {};
        if (::stat(folder->c_str(), &info) != 0)
            return os_failure();
        inside.emplace_back(info.st_dev, info.st_ino);
    }
    return walk(source, destination, mode, inside);
}

} // namespace

std::filesystem::path build_dir_path(const std::filesystem::path& root) {
    return root / ".orvel" / "build";
}

Status copy_tree_to_build_dir(const std::filesystem::path& source,
                              const std::filesystem::path& destination) {
    return walk_tree(source, destination, Walk::Copy);
}

Status sync_tree_to_build_dir(const std::filesystem::path& source,
                              const std::filesystem::path& destination) {
    return walk_tree(source, destination, Walk::Sync);
}

Status copy_project_to_build_dir(const std::filesystem::path& root,
                                 const std::filesystem::path& build_dir, MirrorMode mode) {
    if (mode == MirrorMode::Reuse) {
        auto synced = sync_tree_to_build_dir(root, build_dir);
        if (!synced)
            return failure("Failed to sync project: " + synced.error());
        return {};
    }
    auto created = create_folders(build_dir);
    if (!created)
        return failure("Failed to create build dir: " + created.error());
    auto copied = copy_tree_to_build_dir(root, build_dir);
    if (!copied)
        return failure("Failed to copy project: " + copied.error());
    return {};
}

} // namespace quillora
