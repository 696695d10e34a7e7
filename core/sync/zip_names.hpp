#pragma once

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::sync {

// An entry of a zip, named from the archive's own bytes.
struct ZipEntryName {
    std::string stored; // the name's bytes in the local header
    std::string text;   // the name as UTF-8 text (zip_entry_name)
    // The offset just past the local header's name and extra fields.
    std::uint64_t header_end = 0;
    // The uncompressed size that the zip reader gives the entry (the local header's, unless that
    // reads 0 or 0xFFFFFFFF: then the central directory's).
    std::uint64_t size = 0;
};

// The kind of entry the zip reader makes of an entry's mode and name. It gives data only for a
// plain file; a link's target it reads with the header.
enum class ReportedKind { File, Folder, Link, Special };

// What the zip reader (libarchive) reports for the entry it has just opened.
struct ReportedEntry {
    std::uint64_t position = 0; // its offset in the zip file, just past the entry's header
    std::optional<std::uint64_t> size;
    ReportedKind kind = ReportedKind::File;
};

// The names of a zip's entries, read from the archive itself. The zip reader converts every name
// through the process's character set and gives no name for one it cannot convert, and it does
// not tell the character set a name was stored in; so the names are taken here, and only the
// data from the reader. Each name is paired with the reader's entry by the place of its local
// header and checked against what the reader reports (`match`), so a name never lands on
// another entry's data. Immutable once read; safe to share between threads.
class ZipEntryNames {
  public:
    // Reads the central directory of the zip at `zip_path` where the zip reader finds it and, for
    // each entry, the name in its local header, in the order the reader visits the entries
    // (ascending local-header offset, one entry per offset, the first record naming it winning).
    // Fails with the reason when the directory or a local header cannot be read as the reader
    // reads it, when a name is empty, or when the local header and the directory disagree on
    // whether the entry is a folder.
    [[nodiscard]] static Result<ZipEntryNames> read(const std::filesystem::path& zip_path);

    std::size_t size() const { return m_entries.size(); }

    // The entry at `index` in reading order, once it agrees with what the reader reports for its
    // entry at that index: the reader stands just past this entry's local header (past the link
    // target for a link) and gives the same uncompressed size; a folder, or an entry that is no
    // plain file (a device), carries no data, which the reader would drop. Fails with the
    // disagreement otherwise.
    [[nodiscard]] Result<const ZipEntryName*> match(std::size_t index,
                                                    const ReportedEntry& reported) const;

  private:
    std::vector<ZipEntryName> m_entries;
};

// An entry's name as text: the Info-ZIP Unicode path in `extras` (field 0x7075, searched in
// order) when one is there and belongs to `stored` (its checksum matches); else `stored` as UTF-8
// when `flags` has the UTF-8 bit (0x800) or when it is valid UTF-8; else `stored` as code page
// 437, the zip format's character set for names without the flag. Sequences that are not valid
// UTF-8 in a name declared UTF-8 become U+FFFD.
std::string zip_entry_name(std::string_view stored, std::uint16_t flags,
                           const std::vector<std::string_view>& extras);

// `bytes` read as code page 437 (IBM PC), as UTF-8 text; the lower half is ASCII.
std::string code_page_437_text(std::string_view bytes);

// A stored name for messages: valid UTF-8 as it is, every other byte and every control
// character as "\xNN".
std::string shown_stored_name(std::string_view stored);

// Whether a name as text ends with "/" or "\": the entry is a folder.
bool is_folder_name(std::string_view name);

} // namespace quillora::sync
