#include "core/sync/zip_directory.hpp"

#include <algorithm>
#include <limits>

namespace quillora::sync {

namespace {

constexpr std::uint32_t k_end_of_directory = 0x06054b50;
constexpr std::uint32_t k_zip64_end_of_directory = 0x06064b50;
constexpr std::uint32_t k_zip64_locator = 0x07064b50;
constexpr std::uint32_t k_directory_record = 0x02014b50;
constexpr std::uint16_t k_zip64_field = 0x0001;
constexpr std::uint16_t k_extended_time_field = 0x5455;
constexpr std::uint16_t k_aes_field = 0x9901;
constexpr std::uint32_t k_all_ones = 0xFFFFFFFF;
constexpr std::size_t k_end_record_size = 22;
constexpr std::size_t k_locator_size = 20;
constexpr std::size_t k_directory_record_size = 46;
constexpr std::size_t k_end_search = 16 * 1024;
constexpr std::uint64_t k_zip64_record_least = 56;
constexpr std::uint64_t k_zip64_record_most = 16 * 1024;
// The reader looks for the first record only where this many bytes are left in the file.
constexpr std::uint64_t k_record_search_room = 20;
constexpr std::size_t k_scan_chunk = 64 * 1024;
// The least a read of the file brings into the window: a page, so that a walk over neighbouring
// records reads each part of the file once, while local headers far apart cost one page each.
constexpr std::size_t k_least_read = 4096;

// Where the reader starts its search for the first record of the directory, and the directory's
// offset as the archive records it (their difference corrects every entry's offset).
struct DirectoryPlace {
    std::optional<std::uint64_t> search_from; // nothing: outside the file, the reader fails
    std::uint64_t recorded_offset = 0;
};

// The directory of the end record at `end`, when the reader accepts that record.
std::optional<DirectoryPlace> end_record_place(std::string_view record, std::uint64_t end) {
    std::uint32_t size = zip_u32(record, 12);
    std::uint32_t offset = zip_u32(record, 16);
    if (zip_u16(record, 4) != 0 || zip_u16(record, 6) != 0 ||
        zip_u16(record, 10) != zip_u16(record, 8))
        return std::nullopt;
    // The reader adds the two 32-bit fields in 32 bits, so the sum wraps.
    if (static_cast<std::uint32_t>(offset + size) > end)
        return std::nullopt;
    DirectoryPlace place;
    place.recorded_offset = offset;
    if (size <= end)
        place.search_from = end - size;
    return place;
}

// The directory of the zip64 end record that `locator` points at, when the reader accepts both.
// The reader checks the disk counts, the record's size and its disk fields, not its signature.
std::optional<DirectoryPlace> zip64_place(ZipBytes& zip, std::string_view locator) {
    if (zip_u32(locator, 0) != k_zip64_locator || zip_u32(locator, 4) != 0 ||
        zip_u32(locator, 16) != 1)
        return std::nullopt;
    std::uint64_t record_offset = zip_u64(locator, 8);
    auto head = zip.at(record_offset, k_zip64_record_least);
    if (!head)
        return std::nullopt;
    std::uint64_t record_size = zip_u64(*head, 4) + 12; // wraps as the reader's sum does
    if (record_size < k_zip64_record_least || record_size > k_zip64_record_most)
        return std::nullopt;
    auto record = zip.at(record_offset, static_cast<std::size_t>(record_size));
    if (!record || zip_u32(*record, 16) != 0 || zip_u32(*record, 20) != 0 ||
        zip_u64(*record, 24) != zip_u64(*record, 32))
        return std::nullopt;
    DirectoryPlace place;
    place.recorded_offset = zip_u64(*record, 48);
    if (place.recorded_offset <= zip.size())
        place.search_from = place.recorded_offset;
    return place;
}

Result<DirectoryPlace> locate_directory(ZipBytes& zip) {
    std::uint64_t tail_length = std::min<std::uint64_t>(zip.size(), k_end_search);
    std::uint64_t tail_start = zip.size() - tail_length;
    auto tail_view = zip.at(tail_start, static_cast<std::size_t>(tail_length));
    if (!tail_view)
        return failure("its end cannot be read");
    std::string tail(*tail_view);
    // The last end signature that leaves room for the record, never at the tail's first byte.
    std::optional<std::size_t> found;
    for (std::size_t at = tail.size() >= k_end_record_size ? tail.size() - k_end_record_size : 0;
         at > 0; --at)
        if (zip_u32(tail, at) == k_end_of_directory) {
            found = at;
            break;
        }
    if (!found)
        return failure("it has no end of central directory record");
    std::string_view view(tail);
    auto place = end_record_place(view.substr(*found, k_end_record_size), tail_start + *found);
    if (*found >= k_locator_size)
        if (auto wide = zip64_place(zip, view.substr(*found - k_locator_size, k_locator_size)))
            place = wide;
    if (!place)
        return failure("its end of central directory record is not usable");
    return *place;
}

bool is_directory_signature(std::uint32_t signature) {
    return signature == k_directory_record || signature == k_end_of_directory ||
           signature == k_zip64_end_of_directory;
}

// The first directory record or end signature at or after `from`, as the reader searches for it.
Result<std::uint64_t> first_record(ZipBytes& zip, std::uint64_t from) {
    for (std::uint64_t at = from; at <= zip.size() && zip.size() - at >= 4;) {
        auto chunk = zip.at(
            at, static_cast<std::size_t>(std::min<std::uint64_t>(k_scan_chunk, zip.size() - at)));
        if (!chunk)
            return failure("its central directory cannot be read");
        for (std::size_t i = 0; i + 4 <= chunk->size(); ++i) {
            if (!is_directory_signature(zip_u32(*chunk, i)))
                continue;
            if (zip.size() - (at + i) < k_record_search_room)
                return failure("its central directory starts too close to its end");
            return at + i;
        }
        at += chunk->size() - 3;
    }
    return failure("it has no central directory record");
}

Status apply_zip64_field(std::string_view data, EntryExtent& extent) {
    auto widen = [&](std::uint64_t& value, const char* what) -> Status {
        if (value != k_all_ones)
            return {};
        if (data.size() < 8 ||
            zip_u64(data, 0) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return failure(std::string("malformed 64-bit ") + what);
        value = zip_u64(data, 0);
        data.remove_prefix(8);
        return {};
    };
    TRY(widen(extent.uncompressed_size, "uncompressed size"));
    TRY(widen(extent.compressed_size, "compressed size"));
    TRY(widen(extent.offset, "local header offset"));
    return {};
}

} // namespace

std::uint16_t zip_u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}
std::uint32_t zip_u32(std::string_view bytes, std::size_t at) {
    return zip_u16(bytes, at) | (static_cast<std::uint32_t>(zip_u16(bytes, at + 2)) << 16);
}
std::uint64_t zip_u64(std::string_view bytes, std::size_t at) {
    return zip_u32(bytes, at) | (static_cast<std::uint64_t>(zip_u32(bytes, at + 4)) << 32);
}

Result<ZipBytes> ZipBytes::open(const std::filesystem::path& path) {
    ZipBytes zip;
    zip.m_file.rdbuf()->pubsetbuf(nullptr, 0); // the window is the only buffer
    zip.m_file.open(path, std::ios::binary);
    if (!zip.m_file)
        return failure("it cannot be opened");
    zip.m_file.seekg(0, std::ios::end);
    std::streamoff size = zip.m_file.tellg();
    if (!zip.m_file || size < 0)
        return failure("its size cannot be read");
    zip.m_size = static_cast<std::uint64_t>(size);
    return zip;
}

std::optional<std::string_view> ZipBytes::at(std::uint64_t offset, std::size_t length) {
    if (offset > m_size || length > m_size - offset)
        return std::nullopt;
    if (offset >= m_window_start && offset - m_window_start <= m_window.size() &&
        length <= m_window.size() - (offset - m_window_start))
        return std::string_view(m_window).substr(offset - m_window_start, length);
    auto fill = static_cast<std::size_t>(
        std::max<std::uint64_t>(length, std::min<std::uint64_t>(k_least_read, m_size - offset)));
    m_window.resize(fill);
    m_file.clear();
    m_file.seekg(static_cast<std::streamoff>(offset));
    m_file.read(m_window.data(), static_cast<std::streamsize>(fill));
    if (!m_file || static_cast<std::size_t>(m_file.gcount()) != fill) {
        m_window.clear();
        m_window_start = 0;
        return std::nullopt;
    }
    m_window_start = offset;
    return std::string_view(m_window).substr(0, length);
}

Status apply_extra_fields(std::string_view extra, EntryExtent& extent) {
    if (extra.size() < 4) {
        // The reader accepts a short tail of zeros in place of fields.
        if (std::ranges::any_of(extra, [](char c) { return c != 0; }))
            return failure("too-small extra data");
        return {};
    }
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        std::uint16_t id = zip_u16(extra, at);
        std::size_t length = zip_u16(extra, at + 2);
        at += 4;
        if (length > extra.size() - at)
            return failure("extra data overflow");
        std::string_view data = extra.substr(at, length);
        if (id == k_zip64_field)
            TRY(apply_zip64_field(data, extent));
        else if (id == k_extended_time_field && data.empty())
            return failure("incomplete extended time field");
        else if (id == k_aes_field && data.size() < 6)
            return failure("incomplete AES field");
        at += length;
    }
    return {};
}

std::optional<std::string_view> extra_field(std::string_view extra, std::uint16_t id) {
    while (extra.size() >= 4) {
        std::uint16_t field = zip_u16(extra, 0);
        std::size_t length = zip_u16(extra, 2);
        if (length > extra.size() - 4)
            return std::nullopt;
        if (field == id)
            return extra.substr(4, length);
        extra.remove_prefix(4 + length);
    }
    return std::nullopt;
}

Result<std::vector<DirectoryRecord>> read_central_directory(ZipBytes& zip) {
    auto place = TRY(locate_directory(zip));
    if (!place.search_from)
        return failure("its central directory lies outside the file");
    std::uint64_t start = TRY(first_record(zip, *place.search_from));
    std::vector<DirectoryRecord> records;
    for (std::uint64_t at = start;;) {
        auto signature = zip.at(at, 4);
        if (!signature)
            return failure("its central directory is cut short");
        std::uint32_t kind = zip_u32(*signature, 0);
        if (kind == k_end_of_directory || kind == k_zip64_end_of_directory)
            break;
        if (kind != k_directory_record)
            return failure("invalid central directory signature");
        auto fixed_view = zip.at(at, k_directory_record_size);
        if (!fixed_view)
            return failure("its central directory is cut short");
        std::string fixed(*fixed_view);
        std::size_t name_length = zip_u16(fixed, 28);
        std::size_t extra_length = zip_u16(fixed, 30);
        std::size_t comment_length = zip_u16(fixed, 32);
        auto variable = zip.at(at + k_directory_record_size, name_length + extra_length);
        if (!variable)
            return failure("its central directory is cut short");
        DirectoryRecord record;
        record.flags = zip_u16(fixed, 8);
        record.name = std::string(variable->substr(0, name_length));
        record.extra = std::string(variable->substr(name_length));
        // The reader moves every recorded offset by as much as the directory itself moved (data
        // put before the archive); an offset moved before the file's start makes it fail.
        std::uint64_t recorded = zip_u32(fixed, 42);
        if (recorded + start < place.recorded_offset)
            return failure("an entry's local header lies before the start of the file");
        EntryExtent extent{zip_u32(fixed, 24), zip_u32(fixed, 20),
                           recorded + start - place.recorded_offset};
        TRY(apply_extra_fields(record.extra, extent));
        record.local_offset = extent.offset;
        record.uncompressed_size = extent.uncompressed_size;
        record.compressed_size = extent.compressed_size;
        records.push_back(std::move(record));
        at += k_directory_record_size + name_length + extra_length + comment_length;
    }
    return records;
}

} // namespace quillora::sync
