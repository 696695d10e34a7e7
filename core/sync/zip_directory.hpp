#pragma once

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::sync {

// Little-endian fields of zip records; `at` plus the field's width must lie inside `bytes`.
std::uint16_t zip_u16(std::string_view bytes, std::size_t at);
std::uint32_t zip_u32(std::string_view bytes, std::size_t at);
std::uint64_t zip_u64(std::string_view bytes, std::size_t at);

// Reads of a zip file at given offsets, never past its end, through a window so that a walk over
// neighbouring records reads each part of the file once. Not thread-safe.
class ZipBytes {
  public:
    [[nodiscard]] static Result<ZipBytes> open(const std::filesystem::path& path);

    std::uint64_t size() const { return m_size; }
    // The `length` bytes at `offset`, or nothing when the file ends before them (or cannot be
    // read). The view lasts until the next call.
    std::optional<std::string_view> at(std::uint64_t offset, std::size_t length);

  private:
    ZipBytes() = default;

    std::ifstream m_file;
    std::uint64_t m_size = 0;
    std::string m_window;
    std::uint64_t m_window_start = 0;
};

// A record of the central directory, with the local-header offset that the zip reader derives
// from it (the correction for data before the archive applied, zip64 fields read).
struct DirectoryRecord {
    std::uint64_t local_offset = 0;
    std::uint16_t flags = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::string name;  // the stored bytes
    std::string extra; // the extra fields
};

// The records of the central directory, in directory order, found exactly where libarchive's
// seekable zip reader finds them: its search for the end record, its zip64 locator and record
// checks, its forward search for the first record and its walk up to the end signature. Fails
// with the reason where that reader finds no directory, or where this walk cannot be sure to
// agree with it (an offset outside the file, a record cut short, a malformed extra field).
[[nodiscard]] Result<std::vector<DirectoryRecord>> read_central_directory(ZipBytes& zip);

// The sizes and offset of an entry as its header gives them, to be widened from zip64 fields.
struct EntryExtent {
    std::uint64_t uncompressed_size = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t offset = 0;
};

// Applies the header's extra fields the way the zip reader does: each zip64 field replaces, in
// this order, the uncompressed size, the compressed size and the offset that read 0xFFFFFFFF.
// Fails where the reader refuses the fields (a field running past the end, a stray short tail
// that is not zeros, a zip64 value missing or beyond the signed 64-bit range).
[[nodiscard]] Status apply_extra_fields(std::string_view extra, EntryExtent& extent);

// The data of the first extra field `id` in `extra`, if any.
std::optional<std::string_view> extra_field(std::string_view extra, std::uint16_t id);

} // namespace quillora::sync
