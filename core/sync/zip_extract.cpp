#include "core/sync/zip_extract.hpp"

#include "core/sync/sync_hooks.hpp"
#include "core/sync/zip_names.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/output_file.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillora::sync {

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Length in bytes of the first UTF-8 character of `text` (at least 1).
std::size_t first_character_length(std::string_view text) {
    auto lead = static_cast<unsigned char>(text.front());
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 1;
    return std::min(length, text.size());
}

// The length of a leading drive ("X:") or network prefix ("\\server\share", "\\?\UNC\server\share",
// "\\.\device", also with "/"), split the way Windows path rules do.
std::size_t drive_prefix_length(std::string_view name) {
    if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) {
        std::size_t start = 2;
        if (name.size() >= 8) {
            std::string head(name.substr(0, 8));
            for (auto& c : head)
                c = c == '/' ? '\\'
                             : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (head == "\\\\?\\UNC\\")
                start = 8;
        }
        auto next_separator = [&](std::size_t from) {
            for (std::size_t i = from; i < name.size(); ++i)
                if (is_separator(name[i]))
                    return i;
            return std::string_view::npos;
        };
        std::size_t server_end = next_separator(start);
        if (server_end == std::string_view::npos)
            return name.size();
        std::size_t share_end = next_separator(server_end + 1);
        return share_end == std::string_view::npos ? name.size() : share_end;
    }
    if (!name.empty()) {
        std::size_t first = first_character_length(name);
        if (name.size() > first && name[first] == ':')
            return first + 1;
    }
    return 0;
}

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

std::string archive_error(struct archive* archive) {
    const char* text = archive_error_string(archive);
    return text ? lossy_utf8(text) : "unknown archive error";
}

// The name of the entry the reader has just opened, from the archive's own records once they
// agree with that entry; any disagreement refuses the archive.
struct NamedEntry {
    const ZipEntryName* name = nullptr;
    bool folder = false;
};

SyncResult<NamedEntry> named_entry(struct archive* archive, struct archive_entry* entry,
                                   const ZipEntryNames& names, std::size_t index) {
    ReportedEntry reported;
    reported.position =
        static_cast<std::uint64_t>(std::max<la_int64_t>(archive_filter_bytes(archive, 0), 0));
    if (archive_entry_size_is_set(entry))
        reported.size =
            static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    auto type = archive_entry_filetype(entry);
    reported.kind = type == AE_IFREG   ? ReportedKind::File
                    : type == AE_IFDIR ? ReportedKind::Folder
                    : type == AE_IFLNK ? ReportedKind::Link
                                       : ReportedKind::Special;
    auto matched = names.match(index, reported);
    if (!matched)
        return sync_error_invalid_response("invalid zip from server: " + matched.error());
    return NamedEntry{*matched,
                      reported.kind == ReportedKind::Folder || is_folder_name((*matched)->text)};
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// One reading pass over the zip: the file stays open as long as the archive.
struct ZipReader {
    std::unique_ptr<std::FILE, FileCloser> file;
    ArchivePtr archive{nullptr, &archive_read_free};
};

// Whether the file is a zip without entries: nothing but its end-of-directory record (which the
// zip reader refuses to recognise).
bool is_empty_zip(const std::filesystem::path& zip_path) {
    std::error_code error;
    auto size = std::filesystem::file_size(zip_path, error);
    if (error || size < 22 || size > 22 + 65535)
        return false;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(zip_path.c_str(), "rbe"));
    if (!file)
        return false;
    std::vector<unsigned char> bytes(size);
    if (std::fread(bytes.data(), 1, size, file.get()) != size)
        return false;
    auto u16 = [&](std::size_t at) { return bytes[at] | (bytes[at + 1] << 8); };
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(u16(at)) |
               (static_cast<std::uint32_t>(u16(at + 2)) << 16);
    };
    return u32(0) == 0x06054b50 && 22 + static_cast<std::size_t>(u16(20)) == size && u16(8) == 0 &&
           u16(10) == 0 && u32(12) == 0;
}

SyncResult<ZipReader> open_zip(const std::filesystem::path& zip_path) {
    ZipReader reader;
    reader.file.reset(std::fopen(zip_path.c_str(), "rbe"));
    if (!reader.file)
        return sync_error_io("failed to open downloaded zip: " + os_error_text(errno));
    reader.archive.reset(archive_read_new());
    if (!reader.archive)
        return sync_error_io("failed to open downloaded zip: out of memory");
    archive_read_support_format_zip_seekable(reader.archive.get());
    if (archive_read_open_fd(reader.archive.get(), fileno(reader.file.get()), 65536) != ARCHIVE_OK)
        return sync_error_invalid_response("invalid zip from server: " +
                                           archive_error(reader.archive.get()));
    return reader;
}

struct ArchiveSurvey {
    std::uint64_t entries = 0;
    // The sum of the declared sizes, held at the largest value instead of wrapping: sizes from
    // the archive are up to 2^63 - 1 each, and a sum that wrapped would pass the space check.
    std::uint64_t declared_bytes = 0;
    bool declared_bytes_saturated = false;

    void add_declared(std::uint64_t size) {
        if (size > std::numeric_limits<std::uint64_t>::max() - declared_bytes) {
            declared_bytes = std::numeric_limits<std::uint64_t>::max();
            declared_bytes_saturated = true;
            return;
        }
        declared_bytes += size;
    }
};

// Reads every entry's header once: the number of entries and the bytes the written files will
// take, so that a damaged directory fails before anything is written. Every entry's name must
// agree with the reader's entry, and two entries whose stored names differ must not end in one
// file (a name decoded lossily, or two spellings of one path); byte-identical names may, the
// later entry replacing the earlier.
SyncResult<ArchiveSurvey> survey_archive(const std::filesystem::path& zip_path,
                                         const Result<ZipEntryNames>& names,
                                         const ShutdownCheck& shutdown) {
    auto reader = TRY(open_zip(zip_path));
    if (!names)
        return sync_error_invalid_response("invalid zip from server: " + names.error());
    ArchiveSurvey survey;
    std::unordered_map<std::string, const ZipEntryName*> writers;
    struct archive_entry* entry = nullptr;
    for (;;) {
        if (shutdown.raised())
            return sync_error_shutting_down();
        int status = archive_read_next_header(reader.archive.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
            return sync_error_invalid_response("invalid zip from server: " +
                                               archive_error(reader.archive.get()));
        auto named = TRY(named_entry(reader.archive.get(), entry, *names, survey.entries++));
        auto relative = entry_relative_path(named.name->text);
        if (!relative || should_skip_entry(*relative) || named.folder || relative->empty())
            continue;
        auto [writer, first] = writers.try_emplace(relative->native(), named.name);
        if (!first && writer->second->stored != named.name->stored)
            return sync_error_invalid_response("invalid zip from server: the entries \"" +
                                               shown_stored_name(writer->second->stored) +
                                               "\" and \"" + shown_stored_name(named.name->stored) +
                                               "\" would both be written as " + relative->string());
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            survey.add_declared(static_cast<std::uint64_t>(archive_entry_size(entry)));
    }
    if (survey.entries != names->size())
        return sync_error_invalid_response(
            "invalid zip from server: the zip reader finds " + std::to_string(survey.entries) +
            " entries where its central directory names " + std::to_string(names->size()));
    return survey;
}

// Copies the current entry's data into `file` through `buffer`; a link entry's data is its target
// text.
SyncStatus copy_entry_data(struct archive* archive, struct archive_entry* entry, File& file,
                           std::span<char> buffer, const std::string& shown,
                           const ShutdownCheck& shutdown) {
    auto failed = [&](const std::string& cause) {
        return sync_error_io("failed to extract " + shown + ": " + cause);
    };
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* link_target = archive_entry_symlink(entry);
        if (link_target)
            if (auto written = file.write_all(std::string_view(link_target)); !written)
                return failed(written.error());
    }
    std::optional<std::uint64_t> declared;
    if (archive_entry_size_is_set(entry))
        declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    std::uint64_t copied = 0;
    for (;;) {
        if (shutdown.raised())
            return sync_error_shutting_down();
        la_ssize_t n = archive_read_data(archive, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0)
            return failed(archive_error(archive));
        copied += static_cast<std::uint64_t>(n);
        if (declared && copied > *declared)
            return sync_error_invalid_response("invalid zip from server: " + shown +
                                               " holds more data than its declared size");
        if (auto written =
                file.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            !written)
            return failed(written.error());
    }
    if (auto closed = file.close(); !closed)
        return failed(closed.error());
    return {};
}

// Writes the current entry as the file `name` of the writer's current folder. When that folder
// was moved away or replaced meanwhile, the file is taken back out of it and the entry fails.
SyncStatus write_entry(struct archive* archive, struct archive_entry* entry, TreeWriter& writer,
                       const std::string& name, std::span<char> buffer, const std::string& shown,
                       const ShutdownCheck& shutdown) {
    auto file = writer.create_file(name);
    if (!file)
        return sync_error_io("failed to create file " + shown + ": " + file.error());
    auto copied = copy_entry_data(archive, entry, *file, buffer, shown, shutdown);
    if (auto kept = writer.check(); !kept) {
        (void)writer.remove_file(name);
        if (copied)
            return sync_error_io("failed to create file " + shown + ": " + kept.error());
    }
    return copied;
}

} // namespace

std::optional<std::filesystem::path> entry_relative_path(std::string_view entry_name) {
    if (entry_name.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string_view rest = entry_name.substr(drive_prefix_length(entry_name));
    std::vector<std::string_view> components;
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && !is_separator(rest[end]))
            ++end;
        std::string_view component = rest.substr(0, end);
        rest.remove_prefix(end == rest.size() ? end : end + 1);
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            if (components.empty())
                return std::nullopt;
            components.pop_back();
            continue;
        }
        components.push_back(component);
    }
    std::filesystem::path relative;
    for (auto component : components)
        relative /= std::filesystem::path(std::string(component));
    return relative;
}

bool should_skip_entry(const std::filesystem::path& relative_path) {
    std::string last = relative_path.filename().string();
    if (last == ".DS_Store" || last == "Thumbs.db")
        return true;
    for (const auto& component : relative_path) {
        const std::string& text = component.native();
        if (text == ".git" || text == "__MACOSX")
            return true;
    }
    return false;
}

namespace {

SyncResult<std::uint32_t> extract_into(const std::filesystem::path& zip_path,
                                       const std::filesystem::path& destination,
                                       const ProgressEmitter& emitter,
                                       const ShutdownCheck& shutdown,
                                       const std::optional<FileIdentity>& expected) {
    if (is_empty_zip(zip_path)) {
        emit_sync_progress(emitter, "extract", 0, 0);
        return 0u;
    }
    auto names = ZipEntryNames::read(zip_path);
    auto survey = TRY(survey_archive(zip_path, names, shutdown));
    if (survey.declared_bytes > 0) {
        auto space = available_space(destination);
        if (space && survey.declared_bytes > *space)
            return sync_error_invalid_response(
                "invalid zip from server: its files need " +
                std::string(survey.declared_bytes_saturated ? "more than " : "") +
                std::to_string(survey.declared_bytes) + " bytes, more than the " +
                std::to_string(*space) + " bytes free");
    }

    auto reader = TRY(open_zip(zip_path));
    auto writer = TreeWriter::open(destination, expected);
    if (!writer) {
        // The system's text alone names nothing (a folder on the way swapped or moved since the
        // caller made the destination): the destination is named, by its real path when it was
        // given through a held folder, as the writer's own text names it.
        const std::string shown = name_held_folders(lossy_path_text(destination));
        if (writer.error().starts_with(shown + ": "))
            return sync_error_io("failed to create folder: " + writer.error());
        return sync_error_io("failed to create folder: " + shown + ": " + writer.error());
    }
    // One buffer for every entry: a project of many small files allocates it once.
    std::vector<char> buffer(256 * 1024);
    std::uint32_t written = 0;
    std::size_t index = 0;
    ProgressThrottle throttle;
    struct archive_entry* entry = nullptr;
    for (;;) {
        if (shutdown.raised())
            return sync_error_shutting_down();
        int status = archive_read_next_header(reader.archive.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
            return sync_error_invalid_response("corrupt zip entry: " +
                                               archive_error(reader.archive.get()));
        auto named = TRY(named_entry(reader.archive.get(), entry, *names, index++));
        auto relative = entry_relative_path(named.name->text);
        if (!relative || should_skip_entry(*relative))
            continue;
        std::string shown = relative->string();
        if (named.folder) {
            if (auto created = writer->enter(*relative); !created)
                return sync_error_io("failed to create folder: " + created.error());
            continue;
        }
        if (relative->empty())
            continue;
        if (auto created = writer->enter(relative->parent_path()); !created)
            return sync_error_io("failed to create folder: " + created.error());
        TRY(write_entry(reader.archive.get(), entry, *writer, relative->filename().native(), buffer,
                        shown, shutdown));
        ++written;
        if (throttle.due())
            emit_sync_progress(emitter, "extract", written, survey.entries);
        sync_step("extract-file");
    }
    emit_sync_progress(emitter, "extract", written, survey.entries);
    return written;
}

} // namespace

SyncResult<std::uint32_t>
extract_project_zip(const std::filesystem::path& zip_path, const std::filesystem::path& destination,
                    const ProgressEmitter& emitter, const ShutdownCheck& shutdown,
                    const std::optional<FileIdentity>& expected,
                    const std::optional<std::filesystem::path>& shown_as) {
    auto written = extract_into(zip_path, destination, emitter, shutdown, expected);
    if (written || !shown_as)
        return written;
    // A destination given through a handle path is named by the path it stands for.
    const std::string given = lossy_path_text(destination);
    const std::string shown = lossy_path_text(*shown_as);
    std::string& message = written.error().message;
    for (auto at = message.find(given); at != std::string::npos;
         at = message.find(given, at + shown.size()))
        message.replace(at, given.size(), shown);
    return written;
}

} // namespace quillora::sync
