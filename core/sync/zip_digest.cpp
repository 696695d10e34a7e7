/*
 * Turns a zip's contents into a single SHA-256 text. Both entry points, one for bytes in memory
 * and one for a file, open a libarchive reader and hand it over to one shared loop. That loop
 * hashes each file entry on its own, then hashes the sorted results together, so any read error
 * fails the whole digest.
 */
#include "core/sync/zip_digest.hpp"

#include "platform/hash.hpp"
#include "platform/text/classic_locale.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace quillora::sync {

namespace {

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

std::string reader_error(struct archive* archive) {
    const char* text = archive_error_string(archive);
    return text ? text : "unknown archive error";
}

// Takes ownership of the reader, so it is freed on every return path.
Result<std::string> digest_of(Reader reader) {
    std::vector<std::string> lines;
    struct archive_entry* entry = nullptr;
    std::vector<char> buffer(65536);
    for (;;) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // Warnings pass; only statuses below ARCHIVE_WARN end the walk.
        if (status < ARCHIVE_WARN)
            return failure(reader_error(reader.get()));
        const char* utf8 = archive_entry_pathname_utf8(entry);
        const char* raw = archive_entry_pathname(entry);
        std::string name = utf8 ? utf8 : (raw ? raw : "");
        if (archive_entry_filetype(entry) == AE_IFDIR || name.ends_with('/') ||
            name.ends_with('\\'))
            continue;
        Sha1Stream content;
        for (;;) {
            // One buffer serves all entries: 150000 bytes arrive as 65536, 65536 and 18928, then 0
            // ends the entry.
            auto read = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (read < 0)
                return failure(reader_error(reader.get()));
            if (read == 0)
                break;
            content.update(buffer.data(), static_cast<std::size_t>(read));
        }
        // The name comes from a C string and cannot hold a NUL, so the NUL marks unambiguously
        // where it ends.
        lines.push_back(name + '\0' + content.finish_hex() + '\n');
    }
    // Sorting removes the archive's entry order; duplicate entries stay and count twice.
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto& line : lines)
        all += line;
    return sha256_hex(all);
}

Reader new_reader() {
    Reader reader(archive_read_new(), &archive_read_free);
    if (reader)
        archive_read_support_format_zip_seekable(reader.get());
    return reader;
}

} // namespace

Result<std::string> zip_content_digest(std::string_view zip_bytes) {
    // Lives until the return, because libarchive converts entry names by the current locale while
    // reading.
    ClassicLocaleScope classic_locale;
    auto reader = new_reader();
    if (!reader)
        return failure("out of memory");
    // libarchive reads straight from the caller's bytes, which must stay valid until the digest is
    // done.
    if (archive_read_open_memory(reader.get(), zip_bytes.data(), zip_bytes.size()) != ARCHIVE_OK)
        return failure(reader_error(reader.get()));
    return digest_of(std::move(reader));
}

Result<std::string> zip_file_content_digest(const std::filesystem::path& path) {
    ClassicLocaleScope classic_locale;
    auto reader = new_reader();
    if (!reader)
        return failure("out of memory");
    if (archive_read_open_filename(reader.get(), path.c_str(), 65536) != ARCHIVE_OK)
        return failure(reader_error(reader.get()));
    return digest_of(std::move(reader));
}

} // namespace quillora::sync
