#include "core/projects/file_listing.hpp"

#include "core/projects/change_token.hpp"
#include "core/projects/registry.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

namespace {

bool is_skipped_folder(std::string_view name) {
    constexpr std::array<std::string_view, 5> k_tool_folders = {"env", "venv", "target",
                                                                "__pycache__", "node_modules"};
    if (name.starts_with('.'))
        return true;
    for (auto tool : k_tool_folders) {
        if (tool == name)
            return true;
    }
    return false;
}

// Walks the folder open as `fd` (owned by this call).
Status walk_open_folder(int fd, const std::string& relative_folder, ProjectListing& listing) {
    DIR* raw = ::fdopendir(fd);
    if (!raw) {
        int error_number = errno;
        ::close(fd);
        return failure(os_error_text(error_number));
    }
    auto close_folder = [](DIR* handle) { ::closedir(handle); };
    std::unique_ptr<DIR, decltype(close_folder)> folder(raw, close_folder);
    for (;;) {
        errno = 0;
        auto* entry = ::readdir(folder.get());
        if (!entry) {
            if (errno != 0)
                return failure(os_error_text(errno));
            return {};
        }
        std::string_view raw_name = entry->d_name;
        if (raw_name == "." || raw_name == "..")
            continue;
        if (entry->d_type == DT_LNK)
            continue;
        struct stat status {};
        bool is_folder = entry->d_type == DT_DIR;
        if (!is_folder) {
            if (::fstatat(::dirfd(folder.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                return failure(os_error_text(errno));
            if (S_ISLNK(status.st_mode))
                continue;
            is_folder = S_ISDIR(status.st_mode);
        }
        auto name = lossy_utf8(raw_name);
        auto relative = relative_folder.empty() ? name : relative_folder + "/" + name;
        if (is_folder) {
            if (is_skipped_folder(name))
                continue;
            int child = ::openat(::dirfd(folder.get()), entry->d_name,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                // Replaced by a link since the enumeration: never entered.
                if (errno == ELOOP || errno == ENOTDIR)
                    continue;
                return failure(os_error_text(errno));
            }
            listing.folders.push_back(relative);
            TRY(walk_open_folder(child, relative, listing));
            continue;
        }
        listing.files.push_back(ListedFile{
            std::move(relative), static_cast<std::uint64_t>(status.st_size), status.st_mtim});
    }
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
        } else {
            out += c;
        }
    }
    out += '"';
}

} // namespace

Status walk_project_listing(const std::filesystem::path& folder, const std::string& relative_folder,
                            ProjectListing& listing) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failure(os_error_text(errno));
    return walk_open_folder(fd, relative_folder, listing);
}

Result<ProjectListing> list_project_files(const Backend& backend, std::string_view project_id) {
    auto project = TRY(find_project(backend, project_id));
    ProjectListing listing;
    TRY(walk_project_listing(project.root, "", listing));
    return listing;
}

std::string project_listing_reply(const ProjectListing& listing) {
    std::string out;
    out.reserve(listing.files.size() * 96 + listing.folders.size() * 32 + 32);
    out += "{\"files\":[";
    bool first = true;
    for (const auto& file : listing.files) {
        if (!first)
            out += ',';
        first = false;
        out += "{\"path\":";
        append_json_string(out, file.path);
        fmt::format_to(std::back_inserter(out), ",\"size\":{},\"changeToken\":\"", file.size);
        append_change_token(out, file.size, file.modified);
        out += "\"}";
    }
    out += "],\"folders\":[";
    first = true;
    for (const auto& folder : listing.folders) {
        if (!first)
            out += ',';
        first = false;
        append_json_string(out, folder);
    }
    out += "]}";
    return out;
}

} // namespace quillora
