#include "core/sync/zip_pack.hpp"

#include "core/sync/sync_hooks.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/output_file.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/text/classic_locale.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <span>

namespace quillora::sync {

namespace {

namespace fs = std::filesystem;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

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

bool is_skipped_folder_name(std::string_view name) {
    return std::any_of(
        k_skipped_folders.begin(), k_skipped_folders.end(),
        [&](std::string_view skipped) { return equals_ignoring_case(name, skipped); });
}

bool is_skipped_file(const fs::path& relative) {
    const std::string name = relative.filename().native();
    if (is_valid_utf8(name)) {
        for (auto skipped : k_skipped_names)
            if (equals_ignoring_case(name, skipped))
                return true;
        for (auto ending : k_skipped_endings)
            if (ends_with_ignoring_case(name, ending))
                return true;
    }
    for (const auto& component : relative)
        if (is_valid_utf8(component.native()) && is_skipped_folder_name(component.native()))
            return true;
    return false;
}

fs::path relative_to_root(const fs::path& root, const fs::path& path) {
    const std::string& full = path.native();
    const std::string& prefix = root.native();
    if (full.size() > prefix.size() && full.compare(0, prefix.size(), prefix) == 0) {
        std::string_view rest = std::string_view(full).substr(prefix.size());
        while (!rest.empty() && rest.front() == '/')
            rest.remove_prefix(1);
        return fs::path(std::string(rest));
    }
    return path;
}

// Whether a link resolves to something inside the project (a file, or a folder read as one).
bool link_stays_inside(const fs::path& root, const fs::path& link) {
    auto target = canonical_path(link);
    auto canonical_root = canonical_path(root);
    if (!target || !canonical_root)
        return false;
    const std::string& inside = canonical_root->native();
    const std::string& resolved = target->native();
    return resolved.size() > inside.size() && resolved.compare(0, inside.size(), inside) == 0 &&
           (inside == "/" || resolved[inside.size()] == '/');
}

// The local-time instant of 1980-01-01 00:00:00, which the zip writer stores as DOS date 0x0021
// and time 0.
std::time_t dos_epoch() {
    std::tm start{};
    start.tm_year = 80;
    start.tm_mon = 0;
    start.tm_mday = 1;
    start.tm_isdst = -1;
    return std::mktime(&start);
}

struct ZipSink {
    File file;
    std::string error;
};

la_ssize_t write_to_file(struct archive*, void* context, const void* data, size_t length) {
    auto& sink = *static_cast<ZipSink*>(context);
    auto written = sink.file.write_all(std::string_view(static_cast<const char*>(data), length));
    if (!written) {
        sink.error = written.error();
        return -1;
    }
    return static_cast<la_ssize_t>(length);
}

// The most of one file read and compressed between two looks at the shutdown.
constexpr std::size_t k_pack_piece = std::size_t{1} << 20;

// Whether a failure to open a file the walk found at `path` says that it is not there as a file
// any more: gone, or a folder by now (a link to a folder stays a failure).
bool is_gone(const std::string& error, const fs::path& path) {
    if (error == os_error_text(EISDIR))
        return !is_symlink_entry(path);
    return error == os_error_text(ENOENT) || error == os_error_text(ENOTDIR);
}

std::string writer_error(struct archive* archive, const ZipSink& sink) {
    if (!sink.error.empty())
        return sink.error;
    const char* text = archive_error_string(archive);
    return text ? lossy_utf8(text) : "unknown archive error";
}

SyncResult<std::uint32_t> write_project_zip(const ProgressEmitter& emitter, const fs::path& root,
                                            const std::vector<fs::path>& files, File zip_file,
                                            const ShutdownCheck& shutdown);

} // namespace

namespace {

// Where a walk is: the folder it was asked for must be there; a subfolder may have gone.
enum class Start { Top, Subfolder };

SyncStatus collect_folder(const fs::path& root, const fs::path& folder,
                          std::vector<fs::path>& files, const ShutdownCheck& shutdown, Start start);

} // namespace

SyncStatus collect_project_files(const fs::path& root, const fs::path& folder,
                                 std::vector<fs::path>& files, const ShutdownCheck& shutdown) {
    return collect_folder(root, folder, files, shutdown, Start::Top);
}

namespace {

SyncStatus collect_folder(const fs::path& root, const fs::path& folder,
                          std::vector<fs::path>& files, const ShutdownCheck& shutdown,
                          Start start) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    auto failed = [&](const std::error_code& cause) {
        return sync_error_io("failed to read folder " + lossy_path_text(folder) + ": " +
                             os_error_text(cause));
    };
    // A folder below the root that another program removed since its parent was read holds
    // nothing any more.
    if (error && start == Start::Subfolder &&
        (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory))
        return {};
    if (error)
        return failed(error);
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return failed(error);
        if (shutdown.raised())
            return sync_error_shutting_down();
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    for (const auto& entry : entries) {
        const fs::path& path = entry.path();
        fs::path relative = relative_to_root(root, path);
        std::error_code status_error;
        auto status = entry.symlink_status(status_error);
        if (fs::is_directory(status)) {
            const std::string name = path.filename().native();
            if (is_valid_utf8(name) && is_skipped_folder_name(name))
                continue;
            TRY(collect_folder(root, path, files, shutdown, Start::Subfolder));
            continue;
        }
        if (is_skipped_file(relative))
            continue;
        if (fs::is_symlink(status)) {
            if (!link_stays_inside(root, path))
                continue;
        } else if (!fs::is_regular_file(status)) {
            continue; // pipes, sockets and devices are no project files
        }
        files.push_back(path);
    }
    return {};
}

} // namespace

SyncResult<std::uint32_t> zip_project_folder(const ProgressEmitter& emitter, const fs::path& root,
                                             const fs::path& zip_path,
                                             const ShutdownCheck& shutdown) {
    std::vector<fs::path> files;
    TRY(collect_project_files(root, root, files, shutdown));
    auto created = open_file(zip_path, k_private_new_file);
    if (!created)
        return sync_error_io("failed to create zip: " + created.error());
    return write_project_zip(emitter, root, files, std::move(*created), shutdown);
}

SyncResult<std::uint32_t> zip_project_folder(const ProgressEmitter& emitter, const fs::path& root,
                                             File zip_file, const ShutdownCheck& shutdown) {
    std::vector<fs::path> files;
    TRY(collect_project_files(root, root, files, shutdown));
    return write_project_zip(emitter, root, files, std::move(zip_file), shutdown);
}

namespace {

SyncResult<std::uint32_t> write_project_zip(const ProgressEmitter& emitter, const fs::path& root,
                                            const std::vector<fs::path>& files, File zip_file,
                                            const ShutdownCheck& shutdown) {
    // The writer converts names through the thread's character set, and a UTF-8 one would
    // normalise them: under the "C" locale the UTF-8 names go into the zip as they are.
    ClassicLocaleScope classic_locale;
    ZipSink sink{std::move(zip_file), {}};
    std::unique_ptr<struct archive, decltype(&archive_write_free)> archive(archive_write_new(),
                                                                           &archive_write_free);
    if (!archive || archive_write_set_format_zip(archive.get()) != ARCHIVE_OK ||
        archive_write_set_format_option(archive.get(), "zip", "compression", "deflate") !=
            ARCHIVE_OK ||
        archive_write_set_format_option(archive.get(), "zip", "compression-level", "6") !=
            ARCHIVE_OK ||
        archive_write_set_format_option(archive.get(), "zip", "hdrcharset", "UTF-8") !=
            ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(archive.get(), 1) != ARCHIVE_OK ||
        archive_write_open2(archive.get(), &sink, nullptr, &write_to_file, nullptr, nullptr) !=
            ARCHIVE_OK)
        return sync_error_io("failed to create zip: " + writer_error(archive.get(), sink));

    std::time_t entry_time = dos_epoch();
    std::uint64_t total = files.size();
    std::uint32_t count = 0;
    ProgressThrottle throttle;
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                               &archive_entry_free);
    std::vector<std::uint8_t> buffer(k_pack_piece);
    for (const auto& path : files) {
        if (shutdown.raised())
            return sync_error_shutting_down();
        fs::path relative = relative_to_root(root, path);
        std::string shown = relative.string();
        auto file = open_regular_file(path);
        // Removed (or turned into a folder) by another program since the walk found it: it is
        // no part of the project any more.
        if (!file && is_gone(file.error(), path))
            continue;
        if (!file)
            return sync_error_io("failed to read " + shown + ": " + file.error());
        auto info = file->info();
        if (!info)
            return sync_error_io("failed to read " + shown + ": " + info.error());
        archive_entry_clear(entry.get());
        std::string name = lossy_utf8(relative.generic_string());
        archive_entry_set_pathname_utf8(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_mtime(entry.get(), entry_time, 0);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(info->size));
        if (archive_write_header(archive.get(), entry.get()) < ARCHIVE_WARN)
            return sync_error_io("failed to add " + shown +
                                 " to zip: " + writer_error(archive.get(), sink));
        // A piece at a time, so that a large file hears the shutdown too. The entry holds the
        // size the file had when it was opened.
        for (std::uint64_t left = info->size; left > 0;) {
            if (shutdown.raised())
                return sync_error_shutting_down();
            auto piece = std::span(buffer).first(
                static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
            auto read = file->read_some(piece);
            if (!read)
                return sync_error_io("failed to read " + shown + ": " + read.error());
            if (*read == 0)
                return sync_error_io("failed to read " + shown +
                                     ": the file shrank while it was packed");
            if (archive_write_data(archive.get(), buffer.data(), *read) !=
                static_cast<la_ssize_t>(*read))
                return sync_error_io("failed to write " + shown +
                                     " to zip: " + writer_error(archive.get(), sink));
            left -= *read;
            sync_step("pack-piece");
        }
        ++count;
        if (throttle.due())
            emit_sync_progress(emitter, "pack", count, total);
        sync_step("pack-file");
    }
    if (archive_write_close(archive.get()) != ARCHIVE_OK)
        return sync_error_io("failed to finish zip: " + writer_error(archive.get(), sink));
    if (auto closed = sink.file.close(); !closed)
        return sync_error_io("failed to finish zip: " + closed.error());
    emit_sync_progress(emitter, "pack", count, total);
    return count;
}

} // namespace

std::size_t UploadChunkStream::read(char* buffer, std::size_t capacity) {
    std::size_t length = m_bytes->size();
    if (m_offset >= length || capacity == 0)
        return 0;
    std::size_t chunk_end = (m_offset / k_chunk_size + 1) * k_chunk_size;
    chunk_end = std::min(chunk_end, length);
    if (m_offset % k_chunk_size == 0)
        emit_sync_progress(m_emitter, "upload", chunk_end, m_total);
    std::size_t piece = std::min(capacity, chunk_end - m_offset);
    std::memcpy(buffer, m_bytes->data() + m_offset, piece);
    m_offset += piece;
    return piece;
}

} // namespace quillora::sync
