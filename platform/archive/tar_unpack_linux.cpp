#include "platform/archive/tar_unpack.hpp"

#include "platform/fs/file_io.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/tree_writer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillora {

namespace {

using ArchivePointer = std::unique_ptr<archive, decltype(&archive_read_free)>;

// The components of an entry name, "." and empty ones dropped; none for an unsafe name.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
    if (name.starts_with('/'))
        return std::nullopt;
    std::vector<std::string> components;
    while (!name.empty()) {
        auto end = name.find('/');
        auto component = name.substr(0, end);
        if (component == "..")
            return std::nullopt;
        if (!component.empty() && component != ".")
            components.emplace_back(component);
        if (end == std::string_view::npos)
            break;
        name.remove_prefix(end + 1);
    }
    return components;
}

// An entry name as error texts show it: a name of thousands of components is cut short.
std::string shown_name(std::string_view name) {
    constexpr std::size_t k_shown = 200;
    if (name.size() <= k_shown)
        return std::string(name);
    return std::string(name.substr(0, k_shown)) + "...";
}

// Whether the entry's path below `destination` is one the file system can hold: every component
// within the folder's name limit and the whole path within the system's path limit, so that the
// tree can later be read, copied and removed by its paths.
bool fits_file_system(const std::filesystem::path& destination, std::size_t name_max,
                      const std::vector<std::string>& components) {
    std::size_t length = destination.native().size();
    for (const auto& component : components) {
        if (component.size() > name_max)
            return false;
        length += 1 + component.size();
    }
    return length < PATH_MAX;
}

constexpr const char* k_cancelled = "cancelled";

bool is_cancelled(const UnpackLimits& limits) {
    return limits.cancelled && limits.cancelled();
}

// Writes the entry's data, which must lie within its declared size: a sparse entry's blocks come
// with offsets, and one that reaches past the size (the real size of a sparse file) is refused
// before it is written.
Status write_entry_data(archive* reader, int fd, const std::string& name, la_int64_t declared,
                        const UnpackLimits& limits) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    for (;;) {
        if (is_cancelled(limits))
            return failure(k_cancelled);
        int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
            return failure(archive_error_string(reader) ? archive_error_string(reader)
                                                        : "read error");
        if (offset < 0 || offset > declared || static_cast<la_int64_t>(size) > declared - offset)
            return failure(shown_name(name) + ": data beyond the entry's size");
        if (offset != written && ::lseek(fd, offset, SEEK_SET) < 0)
            return failure(name + ": " + os_error_text(errno));
        TRY(write_all(fd, {static_cast<const std::uint8_t*>(block), size}));
        written = offset + static_cast<la_int64_t>(size);
    }
    // A sparse file may end in a hole.
    if (::ftruncate(fd, declared) != 0)
        return failure(name + ": " + os_error_text(errno));
    return {};
}

} // namespace

Status unpack_tar_gz(std::span<const std::uint8_t> bytes, const std::filesystem::path& destination,
                     const UnpackLimits& limits) {
    auto writer = TRY(TreeWriter::open(destination));
    long name_limit = ::pathconf(destination.c_str(), _PC_NAME_MAX);
    std::size_t name_max = name_limit > 0 ? static_cast<std::size_t>(name_limit) : NAME_MAX;
    ArchivePointer reader(archive_read_new(), &archive_read_free);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return failure(archive_error_string(reader.get()) ? archive_error_string(reader.get())
                                                          : "cannot open archive");
    std::uint64_t entries = 0;
    std::uint64_t declared = 0;
    for (;;) {
        if (is_cancelled(limits))
            return failure(k_cancelled);
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
            return failure(archive_error_string(reader.get()) ? archive_error_string(reader.get())
                                                              : "read error");
        if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
            return failure("not in gzip format");
        if (++entries > limits.max_entries)
            return failure("archive too large");
        auto size = archive_entry_size(entry);
        declared += size > 0 ? static_cast<std::uint64_t>(size) : 0;
        if (declared > limits.max_bytes)
            return failure("archive too large");
        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        auto components = safe_components(name);
        if (!components)
            return failure("unsafe entry " + shown_name(name));
        if (!fits_file_system(destination, name_max, *components))
            return failure("entry name too long for the file system: " + shown_name(name));
        auto type = archive_entry_filetype(entry);
        bool is_folder = type == AE_IFDIR;
        bool is_file = type == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
        if (components->empty() || (!is_folder && !is_file))
            continue; // links, devices, FIFOs and the archive's own root are not written
        std::filesystem::path folder;
        for (std::size_t i = 0; i + (is_folder ? 0 : 1) < components->size(); ++i)
            folder /= (*components)[i];
        TRY(writer.enter(folder));
        if (is_folder)
            continue;
        mode_t mode = archive_entry_perm(entry) & 0777;
        const std::string& file_name = components->back();
        auto file = writer.create_file(file_name, mode | S_IRUSR | S_IWUSR);
        if (!file)
            return failure(name + ": " + file.error());
        TRY(write_entry_data(reader.get(), file->native_handle(), name, size > 0 ? size : 0,
                             limits));
        if (auto closed = file->close(); !closed)
            return failure(name + ": " + closed.error());
        if (auto kept = writer.check(); !kept) {
            (void)writer.remove_file(file_name);
            return kept;
        }
    }
    return {};
}

} // namespace quillora
