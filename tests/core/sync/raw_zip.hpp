#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::testing {

// One entry of a zip written byte by byte: its data is stored (no compression). The central
// directory repeats the local header's name, flags and extra fields unless told otherwise.
struct RawEntry {
    std::string name;
    std::string data;
    std::uint16_t flags = 0; // 0x800: the name is UTF-8
    std::string extra;
    std::optional<std::string> central_name;
    std::optional<std::uint16_t> central_flags;
    std::optional<std::string> central_extra;
    // When set, both headers declare this size, compressed and uncompressed, in a zip64 field
    // (the 32-bit fields all ones), whatever the data holds.
    std::optional<std::uint64_t> declared_size;
};

// Writes zips record by record, so that tests can build what no zip tool writes: local headers in
// another order than the directory, two directories, zip64 records that disagree, offsets at the
// edges. Offsets are those recorded, counted from where the archive starts (`start_archive`).
class RawZip {
  public:
    // Where the archive begins: bytes written before it are data put in front of the archive.
    void start_archive() { m_base = m_bytes.size(); }
    void raw(std::string_view bytes) { m_bytes.append(bytes); }
    // The offset of the next record, as recorded.
    std::uint64_t offset() const { return m_bytes.size() - m_base; }

    // A local header and the entry's data; gives its recorded offset.
    std::uint64_t local(const RawEntry& entry);
    // A central directory record naming `entry` at `offset`; an offset beyond 32 bits is written
    // as 0xFFFFFFFF with a zip64 field holding it.
    void central(const RawEntry& entry, std::uint64_t offset);
    // The zip64 end record; gives its recorded offset. `size_field` is the record's own size
    // field (44 for a record without extension data).
    std::uint64_t zip64_end(std::uint64_t entries, std::uint64_t directory_size,
                            std::uint64_t directory_offset, std::uint64_t size_field = 44);
    void zip64_locator(std::uint64_t record_offset, std::uint32_t disks = 1);
    void end(std::uint16_t entries, std::uint32_t directory_size, std::uint32_t directory_offset);

    const std::string& bytes() const { return m_bytes; }

  private:
    std::string m_bytes;
    std::size_t m_base = 0;
};

// A plain zip: local headers in order, then the directory and its end record.
std::string raw_zip(const std::vector<RawEntry>& entries);

// The Info-ZIP Unicode path field for a name stored as `stored`.
std::string unicode_path_field(std::string_view stored, std::string_view name);

} // namespace quillora::testing
