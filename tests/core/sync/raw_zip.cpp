/*
 * Builds zip archives field by field, low byte first, in one growing string, so a test can give
 * records values that contradict each other. The writers do not check one another: the caller
 * keeps the offset that each local header returns and passes it on to the directory record, then
 * gives the directory's size and start to the end record. The last two functions show the plain
 * order of calls and build an extra field that an entry can carry.
 */
#include "tests/core/sync/raw_zip.hpp"

#include <zlib.h>

namespace quillora::testing {

namespace {

// Keeps only the low 16 bits and cuts the rest without notice: 0x12345 is written as the bytes 45
// 23.
void put16(std::string& out, std::uint64_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
// The low half goes first, so the signature 0x04034b50 comes out as 50 4b 03 04, which begins with
// the letters PK.
void put32(std::string& out, std::uint64_t value) {
    put16(out, value & 0xFFFF);
    put16(out, (value >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t value) {
    put32(out, value & 0xFFFFFFFF);
    put32(out, value >> 32);
}

// The length is narrowed to zlib's uInt, so the data must be shorter than that type can count.
std::uint32_t checksum(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The fields that both headers share, from "version needed" to the name length.
void common_fields(std::string& out, std::uint16_t flags, const RawEntry& entry,
                   std::size_t name_length, std::size_t extra_length) {
    // All ones sends a reader to the zip64 field for the size. The checksum still covers the data
    // really held, whatever size is declared.
    std::uint64_t size = entry.declared_size ? 0xFFFFFFFF : entry.data.size();
    put16(out, 20); // version needed
    put16(out, flags);
    put16(out, 0);    // stored
    put16(out, 0);    // time
    put16(out, 0x21); // date: 1980-01-01
    put32(out, checksum(entry.data));
    put32(out, size);
    put32(out, size);
    put16(out, name_length);
    put16(out, extra_length);
}

// A zip64 field holding `values` in the order the format gives them (uncompressed size,
// compressed size, local header offset).
std::string zip64_field(const std::vector<std::uint64_t>& values) {
    std::string field;
    put16(field, 0x0001);
    // Counts the values only, not the four bytes of id and length before them: two sizes give 16.
    put16(field, 8 * values.size());
    for (auto value : values)
        put64(field, value);
    return field;
}

} // namespace

std::uint64_t RawZip::local(const RawEntry& entry) {
    // Taken before the first write, as the offset must be that of the header's first byte.
    std::uint64_t at = offset();
    std::string extra = entry.extra;
    if (entry.declared_size)
        extra += zip64_field({*entry.declared_size, *entry.declared_size});
    put32(m_bytes, 0x04034b50);
    common_fields(m_bytes, entry.flags, entry, entry.name.size(), extra.size());
    m_bytes += entry.name + extra + entry.data;
    return at;
}

void RawZip::central(const RawEntry& entry, std::uint64_t offset) {
    // value_or returns a new string; binding it to a const reference keeps it alive until the
    // function ends.
    const std::string& name = entry.central_name.value_or(entry.name);
    std::string extra = entry.central_extra.value_or(entry.extra);
    // 0xFFFFFFFF itself counts as wide, because in the 32-bit field that value means "see the
    // zip64 field".
    bool wide = offset >= 0xFFFFFFFF;
    // Holds just the values whose 32-bit fields are all ones, sizes before offset. A wide offset
    // without a declared size gives a field with one value of 8 bytes.
    std::vector<std::uint64_t> widened;
    if (entry.declared_size)
        widened = {*entry.declared_size, *entry.declared_size};
    if (wide)
        widened.push_back(offset);
    if (!widened.empty())
        extra += zip64_field(widened);
    put32(m_bytes, 0x02014b50);
    put16(m_bytes, 0x031e); // made by Unix, 3.0
    common_fields(m_bytes, entry.central_flags.value_or(entry.flags), entry, name.size(),
                  extra.size());
    put16(m_bytes, 0);                            // comment length
    put16(m_bytes, 0);                            // disk
    put16(m_bytes, 0);                            // internal attributes
    put32(m_bytes, std::uint32_t{0100644} << 16); // a regular file
    put32(m_bytes, wide ? 0xFFFFFFFF : offset);
    m_bytes += name + extra;
}

std::uint64_t RawZip::zip64_end(std::uint64_t entries, std::uint64_t directory_size,
                                std::uint64_t directory_offset, std::uint64_t size_field) {
    std::uint64_t at = offset();
    put32(m_bytes, 0x06064b50);
    // The default of 44 counts the bytes after this field: 2 + 2 + 4 + 4, then four values of 8.
    put64(m_bytes, size_field);
    put16(m_bytes, 45);
    put16(m_bytes, 45);
    put32(m_bytes, 0); // this disk
    put32(m_bytes, 0); // the directory's disk
    put64(m_bytes, entries);
    put64(m_bytes, entries);
    put64(m_bytes, directory_size);
    put64(m_bytes, directory_offset);
    return at;
}

void RawZip::zip64_locator(std::uint64_t record_offset, std::uint32_t disks) {
    put32(m_bytes, 0x07064b50);
    put32(m_bytes, 0); // the record's disk
    put64(m_bytes, record_offset);
    put32(m_bytes, disks);
}

void RawZip::end(std::uint16_t entries, std::uint32_t directory_size,
                 std::uint32_t directory_offset) {
    put32(m_bytes, 0x06054b50);
    put16(m_bytes, 0);
    put16(m_bytes, 0);
    put16(m_bytes, entries);
    put16(m_bytes, entries);
    put32(m_bytes, directory_size);
    put32(m_bytes, directory_offset);
    put16(m_bytes, 0); // comment length
}

std::string raw_zip(const std::vector<RawEntry>& entries) {
    RawZip zip;
    std::vector<std::uint64_t> offsets;
    for (const auto& entry : entries)
        offsets.push_back(zip.local(entry));
    // Must be read between the two loops: it is the directory's start, and the size below is the
    // distance from here to the offset after the last record.
    std::uint64_t directory = zip.offset();
    for (std::size_t i = 0; i < entries.size(); ++i)
        zip.central(entries[i], offsets[i]);
    zip.end(static_cast<std::uint16_t>(entries.size()),
            static_cast<std::uint32_t>(zip.offset() - directory),
            static_cast<std::uint32_t>(directory));
    return zip.bytes();
}

std::string unicode_path_field(std::string_view stored, std::string_view name) {
    std::string field;
    put16(field, 0x7075);
    // The 5 stands for the version byte and the four bytes of checksum before the name.
    put16(field, 5 + name.size());
    field.push_back(1);
    // Taken over the name as the header stores it, so a reader can tell whether this field still
    // belongs to that name.
    put32(field, checksum(stored));
    field.append(name);
    return field;
}

} // namespace quillora::testing
