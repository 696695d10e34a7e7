#pragma once

// Finding and reading the SyncTeX file of a build: "<stem>.synctex.gz" (gzip) or
// "<stem>.synctex" (plain text).

#include "core/backend/shutdown_check.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/folder.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::synctex {

// What identifies one version of a file on disk: a rewrite changes at least one of these.
struct FileStamp {
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    bool operator==(const FileStamp&) const = default;
};

enum class Compression { Gzip, Plain };

struct SourceFile {
    // The file's name, which the cache knows it by.
    std::filesystem::path path;
    Compression compression = Compression::Plain;
    // Where it is read and examined: empty for `path` itself (a link followed); else its path
    // through the open folder that holds it (Folder::handle_path), so that a folder swapped for a
    // link since it was opened is never read through, and its last component is never followed.
    std::filesystem::path held_path;

    const std::filesystem::path& read_path() const { return held_path.empty() ? path : held_path; }
    Links links() const { return held_path.empty() ? Links::Follow : Links::NoFollow; }
};

// Picks the compressed file when its metadata can be read, else the plain one when it can,
// else nothing.
std::optional<SourceFile> find_source_file(const std::filesystem::path& compressed,
                                           const std::filesystem::path& plain);

// The SyncTeX file of `stem` in the open folder `folder` (whose path is `folder_path`), read
// through that opening: "<stem>.synctex.gz" when it is a regular file there, else
// "<stem>.synctex" when it is; nothing otherwise (a link there is never followed).
std::optional<SourceFile> find_held_source_file(const Folder& folder,
                                                const std::filesystem::path& folder_path,
                                                const std::string& stem);

// The stamp of the file now; nothing when it cannot be examined.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);
// The stamp of `file` now, examined where it is read; nothing when it cannot be examined.
std::optional<FileStamp> stamp_of(const SourceFile& file);

enum class ReadFailure {
    Read,       // the file could not be read; text is the system's error text
    Decompress, // not gzip, corrupt or truncated; text is the decoder's
    NotUtf8,    // the content is not UTF-8; text is "stream did not contain valid UTF-8"
    Stopped,    // the backend's shutdown stopped the read; text is k_shutting_down
};

struct ReadError {
    ReadFailure kind = ReadFailure::Read;
    std::string text;
    // The version of the file the failure belongs to when its content was refused (too large,
    // not gzip, not UTF-8): the same version fails the same way. Nothing when it could not be
    // read.
    std::optional<FileStamp> stamp;
};

// The file's whole text, decompressed when it is gzip, with the stamp of the version read.
struct SourceText {
    std::string text;
    FileStamp stamp;
};

// The most text a SyncTeX file may hold, decompressed: a small file that expands without end (a
// "bomb") fails with k_synctex_too_large instead of filling the memory. pdflatex writes about
// 80 MB (77 MiB) for a 2,000-page article of dense prose with inline formulas; pages of
// tables and displayed formulas write two to three times the records of prose, so 512 MiB
// leaves such a book of 2,000 pages room while the indexes of a file at the limit still stay
// near a gigabyte.
inline constexpr std::size_t k_max_synctex_text = std::size_t{512} << 20;
inline constexpr std::string_view k_synctex_too_large = "SyncTeX file too large";

// What the indexes of a SyncTeX text of `text_size` bytes may cost together, counted as they are
// held (lists with the room they keep, the maps used while building): about twice the text.
// Real files need less than that; a file whose records are built to cost more (the shortest
// possible lines, by the million) is refused with k_synctex_too_large. With the text itself, held
// while the indexes are built, a file costs at most about three times its text.
constexpr std::size_t synctex_index_budget(std::size_t text_size) {
    return 2 * text_size + (std::size_t{1} << 20);
}

// Reads the file whole and checks that it is UTF-8. Only a regular file is read (a pipe or a
// device put in its place is refused at once, never waited on); a text longer than `max_size`
// (decompressed) fails with k_synctex_too_large, a gzip file as soon as it inflates past it.
// The decompression ends early with ReadFailure::Stopped once `stop` is raised. Blocks; any
// thread.
[[nodiscard]] std::expected<SourceText, ReadError>
read_source_text(const SourceFile& file, std::size_t max_size = k_max_synctex_text,
                 const ShutdownCheck& stop = {});

// Decodes one gzip member (RFC 1952) whole; past `max_size` bytes of output it stops with
// k_synctex_too_large (SIZE_MAX: no limit); once `stop` is raised, with k_shutting_down (asked
// every few megabytes of output). Room for the text is taken as it fills.
[[nodiscard]] std::expected<std::string, std::string> gunzip(std::string_view compressed);
[[nodiscard]] std::expected<std::string, std::string>
gunzip(std::string_view compressed, std::size_t max_size, const ShutdownCheck& stop = {});

// True when `text` is well-formed UTF-8 (with a fast path for the ASCII that SyncTeX files are
// made of).
bool is_utf8(std::string_view text);

inline constexpr std::string_view k_not_utf8 = "stream did not contain valid UTF-8";

} // namespace quillora::synctex
