/*
 * Packs a project folder into a zip with libarchive, and hands out upload bytes in chunks with
 * progress. One pass walks the project, reopens the listed files, streams them piece by piece into
 * the caller's open file and then checks the walked folders again. A pass that meets a change is
 * no error: the output is emptied and another pass runs, up to `k_pack_attempts` in all. Real read
 * and write failures end the work at once, as does a raised shutdown, which is looked at between
 * files and between pieces.
 */
#include "core/sync/zip_pack.hpp"

#include "core/sync/project_walk.hpp"
#include "core/sync/sync_hooks.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/open_file_place.hpp"
#include "platform/fs/output_file.hpp"
#include "platform/text/classic_locale.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <span>

namespace quillora::sync {

namespace {

namespace fs = std::filesystem;

// The local-time instant of 1980-01-01 00:00:00, which the zip writer stores as DOS date 0x0021
// and time 0.
std::time_t dos_epoch() {
    // `std::tm` counts years from 1900 and months from 0, so 80, 0, 1 is the first of January
    // 1980. The -1 lets `mktime` work out daylight saving from the time zone; a wrong fixed value
    // could move the result by an hour.
    std::tm start{};
    start.tm_year = 80;
    start.tm_mon = 0;
    start.tm_mday = 1;
    start.tm_isdst = -1;
    return std::mktime(&start);
}

// The libarchive callback can return only a count or -1, so the text of a failed write is kept
// here for `writer_error`. The file is borrowed and must outlive the writer.
struct ZipSink {
    File& file;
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

// The sink's own text comes first because it gives the cause of the failed write, where libarchive
// knows only that its callback failed.
std::string writer_error(struct archive* archive, const ZipSink& sink) {
    if (!sink.error.empty())
        return sink.error;
    const char* text = archive_error_string(archive);
    return text ? lossy_utf8(text) : "unknown archive error";
}

std::unexpected<SyncError> folder_moved(const fs::path& path, std::string_view what) {
    return sync_error_io("failed to read folder " + lossy_path_text(path) + ": folder moved or " +
                         std::string(what) + " while it was packed");
}

// One pass of packing: the files packed, or the first folder found no longer as it was walked.
struct Pass {
    std::uint32_t count = 0;
    std::uint64_t total = 0;
    // When this is set, the zip written so far is to be discarded and the counts are not used.
    std::optional<fs::path> changed;
};

// `open` gives libarchive the address of `m_sink`, so the object must stay where it is from then
// on.
class ZipWriter {
  public:
    explicit ZipWriter(File& file) : m_sink{file, {}} {}

    SyncStatus open() {
        // The format is chosen first because the options address its module, and opening comes
        // last because it fixes the settings. The chain stops at the first failure, so `error`
        // describes that one. A last block of 1 byte keeps the end of the zip from being padded.
        if (!m_archive || archive_write_set_format_zip(get()) != ARCHIVE_OK ||
            archive_write_set_format_option(get(), "zip", "compression", "deflate") != ARCHIVE_OK ||
            archive_write_set_format_option(get(), "zip", "compression-level", "6") != ARCHIVE_OK ||
            archive_write_set_format_option(get(), "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
            archive_write_set_bytes_in_last_block(get(), 1) != ARCHIVE_OK ||
            archive_write_open2(get(), &m_sink, nullptr, &write_to_file, nullptr, nullptr) !=
                ARCHIVE_OK)
            return sync_error_io("failed to create zip: " + error());
        return {};
    }

    struct archive* get() {
        return m_archive.get();
    }
    std::string error() { return writer_error(m_archive.get(), m_sink); }

  private:
    // Declared before `m_archive` and so destroyed after it: freeing an archive that is still open
    // closes it, which can call `write_to_file` once more.
    ZipSink m_sink;
    std::unique_ptr<struct archive, decltype(&archive_write_free)> m_archive{archive_write_new(),
                                                                             &archive_write_free};
};

// Writes the open `file` into the zip as the entry `relative`, a piece at a time, so that a
// large file hears the shutdown too. The entry holds the size the file had when it was opened.
SyncStatus write_entry(ZipWriter& zip, struct archive_entry* entry, std::time_t entry_time,
                       const fs::path& relative, File& file, std::vector<std::uint8_t>& buffer,
                       const ShutdownCheck& shutdown) {
    const std::string shown = relative.string();
    auto info = file.info();
    if (!info)
        return sync_error_io("failed to read " + shown + ": " + info.error());
    // One entry object serves the whole pass, so what the previous file set must go first.
    // Permissions and time are then the same for each entry, whatever the file itself has.
    archive_entry_clear(entry);
    std::string name = lossy_utf8(relative.generic_string());
    archive_entry_set_pathname_utf8(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_mtime(entry, entry_time, 0);
    // The size is promised before the data, and the loop below has to deliver exactly that many
    // bytes. What a growing file gains after this point is left out; a file that shrinks is an
    // error.
    archive_entry_set_size(entry, static_cast<la_int64_t>(info->size));
    // libarchive's codes fall as they get worse, so a mere warning passes and a failed or fatal
    // header does not.
    if (archive_write_header(zip.get(), entry) < ARCHIVE_WARN)
        return sync_error_io("failed to add " + shown + " to zip: " + zip.error());
    for (std::uint64_t left = info->size; left > 0;) {
        if (shutdown.raised())
            return sync_error_shutting_down();
        // The minimum is taken in 64 bits before narrowing. With the 1 MiB buffer, a file of 2.5
        // MiB is asked for in steps of at most 1, 1 and 0.5 MiB, and a short read only adds steps.
        auto piece = std::span(buffer).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
        auto read = file.read_some(piece);
        if (!read)
            return sync_error_io("failed to read " + shown + ": " + read.error());
        if (*read == 0)
            return sync_error_io("failed to read " + shown +
                                 ": the file shrank while it was packed");
        if (archive_write_data(zip.get(), buffer.data(), *read) != static_cast<la_ssize_t>(*read))
            return sync_error_io("failed to write " + shown + " to zip: " + zip.error());
        left -= *read;
        sync_step("pack-piece");
    }
    return {};
}

// Walks the project and packs what it found into `zip_file` from its start; then checks that
// every folder walked is still as it was listed.
SyncResult<Pass> pack_once(const ProgressEmitter& emitter, const Folder& root,
                           const fs::path& root_path, File& zip_file,
                           const ShutdownCheck& shutdown) {
    auto walk = TRY(walk_project(root, root_path, shutdown));
    if (walk.changed)
        return Pass{0, 0, walk.changed};
    sync_step("pack-walked");
    // The writer converts names through the thread's character set, and a UTF-8 one would
    // normalise them: under the "C" locale the UTF-8 names go into the zip as they are.
    ClassicLocaleScope classic_locale;
    // Declared after the locale scope and so destroyed before it, which keeps anything libarchive
    // writes on closing under the "C" locale as well.
    ZipWriter zip(zip_file);
    TRY(zip.open());
    Pass pass;
    pass.total = walk.files.size();
    ProgressThrottle throttle;
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                               &archive_entry_free);
    std::vector<std::uint8_t> buffer(k_pack_piece);
    const std::time_t entry_time = dos_epoch();
    WalkedFolders folders(root, walk);
    for (const auto& walked : walk.files) {
        if (shutdown.raised())
            return sync_error_shutting_down();
        const fs::path& relative = walk.folders[walked.folder].relative;
        // Joining an empty relative path would leave a trailing separator, so the root is shown as
        // it is.
        const fs::path shown = relative.empty() ? root_path : root_path / relative;
        auto folder = folders.open(walked.folder);
        if (!folder)
            return sync_error_io("failed to read folder " + lossy_path_text(shown) + ": " +
                                 folder.error());
        // A folder that can't be read is an error above; an empty result means it is no longer the
        // folder that was walked, and asks for a new pass.
        if (!*folder) {
            pass.changed = shown;
            return pass;
        }
        auto file = open_walked_file(root, root_path, **folder, walked);
        if (!file)
            return sync_error_io("failed to read " + walked.relative.string() + ": " +
                                 file.error());
        // Removed, replaced or turned into a folder by another program since the walk found
        // it: the project is read again.
        if (!*file) {
            pass.changed = root_path / walked.relative;
            return pass;
        }
        TRY(write_entry(zip, entry.get(), entry_time, walked.relative, **file, buffer, shutdown));
        ++pass.count;
        if (throttle.due())
            emit_sync_progress(emitter, "pack", pass.count, pass.total);
        sync_step("pack-file");
    }
    // Closing writes the zip's central directory. It is done explicitly because the destructor
    // would drop the result.
    if (archive_write_close(zip.get()) != ARCHIVE_OK)
        return sync_error_io("failed to finish zip: " + zip.error());
    // Comes after the last file was read, so that a folder altered during the packing is noticed
    // and not only one altered during the walk.
    pass.changed = TRY(first_changed_folder(root, root_path, walk));
    return pass;
}

} // namespace

SyncStatus collect_project_files(const Folder& folder, const fs::path& folder_path,
                                 std::vector<fs::path>& files, const ShutdownCheck& shutdown) {
    std::optional<fs::path> changed;
    for (int attempt = 0; attempt < k_pack_attempts; ++attempt) {
        auto walk = TRY(walk_project(folder, folder_path, shutdown));
        if (walk.changed) {
            changed = std::move(walk.changed);
            continue;
        }
        // Paths are added only after an unchanged walk, so a failed attempt leaves nothing in
        // `files`. What the caller already had there stays.
        for (const auto& file : walk.files)
            files.push_back(folder_path / file.relative);
        return {};
    }
    // The loop ends here only when its last attempt set `changed`; reading it relies on
    // `k_pack_attempts` being at least 1.
    return folder_moved(*changed, "changed");
}

SyncResult<std::uint32_t> zip_project_folder(const ProgressEmitter& emitter, const Folder& root,
                                             const fs::path& root_path, File zip_file,
                                             const ShutdownCheck& shutdown) {
    auto identity = root.identity();
    if (!identity)
        return sync_error_io("failed to read folder " + lossy_path_text(root_path) + ": " +
                             identity.error());
    std::optional<fs::path> changed;
    for (int attempt = 0; attempt < k_pack_attempts; ++attempt) {
        // The previous pass has destroyed its writer by now, so whatever that wrote on closing is
        // emptied away too. The first attempt writes into the file as it was given.
        if (attempt > 0)
            if (auto emptied = empty_open_file(zip_file); !emptied)
                return sync_error_io("failed to create zip: " + emptied.error());
        auto pass = TRY(pack_once(emitter, root, root_path, zip_file, shutdown));
        // The project folder itself is the one its path names, or the answer would be another's.
        auto now = file_info(root_path, Links::Follow);
        // Tested before `pass.changed`, so a replaced project folder fails at once and is not
        // retried. A path that can no longer be looked up counts as replaced.
        if (!now || now->identity() != *identity)
            return folder_moved(root_path, "replaced");
        if (!pass.changed) {
            // Closed before success is reported, so an error that shows only on closing still
            // fails the call. The progress after it skips the throttle, which may have held back
            // the last file's count.
            if (auto closed = zip_file.close(); !closed)
                return sync_error_io("failed to finish zip: " + closed.error());
            emit_sync_progress(emitter, "pack", pass.count, pass.total);
            sync_step("pack-done");
            return pass.count;
        }
        changed = std::move(pass.changed);
    }
    return folder_moved(*changed, "changed");
}

std::size_t UploadChunkStream::read(char* buffer, std::size_t capacity) {
    std::size_t length = m_bytes->size();
    if (m_offset >= length || capacity == 0)
        return 0;
    // The end of the chunk that holds `m_offset`. With a chunk size of 100 and 250 bytes, offset
    // 130 gives 200, and offset 200 gives 300, which is cut to 250.
    std::size_t chunk_end = (m_offset / k_chunk_size + 1) * k_chunk_size;
    chunk_end = std::min(chunk_end, length);
    // Progress is emitted once per chunk, on its first read, and already counts the whole chunk.
    // Smaller reads inside the chunk stay silent.
    if (m_offset % k_chunk_size == 0)
        emit_sync_progress(m_emitter, "upload", chunk_end, m_total);
    // A piece never crosses the chunk's end, even with room left in the buffer. That makes the
    // offset land on each chunk boundary, which the progress test above needs.
    std::size_t piece = std::min(capacity, chunk_end - m_offset);
    std::memcpy(buffer, m_bytes->data() + m_offset, piece);
    m_offset += piece;
    return piece;
}

} // namespace quillora::sync
