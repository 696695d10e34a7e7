#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::sync {

// The stored names of a zip's entries, read from the archive itself. The zip reader (libarchive)
// converts every name through the process's character set and gives no name at all for one it
// cannot convert, which under the "C" locale is every UTF-8 name; so the names are taken here and
// only the data from the reader.
class ZipEntryNames {
  public:
    // Reads the central directory of the zip at `zip_path` and, for each entry, the name in its
    // local header, in the order the reader gives the entries (ascending local-header offset,
    // one entry per offset). Empty when the directory cannot be read; an entry whose local
    // header cannot be read has no name here.
    static ZipEntryNames read(const std::filesystem::path& zip_path);

    std::size_t size() const { return m_names.size(); }
    // The name of the entry at `index` in reading order, when known.
    std::optional<std::string> at(std::size_t index) const;
    void clear() { m_names.clear(); }

  private:
    std::vector<std::optional<std::string>> m_names;
};

// An entry's name as text: the Info-ZIP Unicode path in `extra` (field 0x7075) when it is there
// and belongs to `stored` (its checksum matches), else `stored` itself, read as UTF-8 whatever
// the entry's flags say; every sequence that is not valid UTF-8 becomes U+FFFD. `extras` are
// the extra fields to search, in order.
std::string zip_entry_name(std::string_view stored, const std::vector<std::string_view>& extras);

} // namespace quillora::sync
