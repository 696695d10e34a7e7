#include "core/sync/zip_names.hpp"

#include "platform/text/lossy_utf8.hpp"

#include <zlib.h>

#include <algorithm>
#include <fstream>

namespace quillora::sync {

namespace {

constexpr std::uint32_t k_end_of_directory = 0x06054b50;
constexpr std::uint32_t k_zip64_end_of_directory = 0x06064b50;
constexpr std::uint32_t k_zip64_locator = 0x07064b50;
constexpr std::uint32_t k_directory_record = 0x02014b50;
constexpr std::uint32_t k_local_header = 0x04034b50;
constexpr std::uint16_t k_zip64_field = 0x0001;
constexpr std::uint16_t k_unicode_path_field = 0x7075;
constexpr std::size_t k_end_record_size = 22;
constexpr std::size_t k_zip64_end_record_size = 56;
constexpr std::size_t k_largest_comment = 65535;

std::uint16_t u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}
std::uint32_t u32(std::string_view bytes, std::size_t at) {
    return u16(bytes, at) | (static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16);
}
std::uint64_t u64(std::string_view bytes, std::size_t at) {
    return u32(bytes, at) | (static_cast<std::uint64_t>(u32(bytes, at + 4)) << 32);
}

// `length` bytes at `offset`, or nothing when the file holds fewer.
std::optional<std::string> read_at(std::ifstream& file, std::uint64_t offset, std::size_t length) {
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(length));
    if (!file || static_cast<std::size_t>(file.gcount()) != length)
        return std::nullopt;
    return bytes;
}

// The data of the first extra field `id` in `extra`, if any.
std::optional<std::string_view> extra_field(std::string_view extra, std::uint16_t id) {
    while (extra.size() >= 4) {
        std::uint16_t field = u16(extra, 0);
        std::size_t length = u16(extra, 2);
        if (length > extra.size() - 4)
            return std::nullopt;
        if (field == id)
            return extra.substr(4, length);
        extra.remove_prefix(4 + length);
    }
    return std::nullopt;
}

// Where the central directory lies and how many records it has.
struct Directory {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t records = 0;
    std::int64_t correction = 0; // added to recorded offsets (data prepended to the archive)
};

std::optional<Directory> find_directory(std::ifstream& file, std::uint64_t file_size) {
    std::size_t tail_length = static_cast<std::size_t>(
        std::min<std::uint64_t>(file_size, k_end_record_size + k_largest_comment));
    std::uint64_t tail_start = file_size - tail_length;
    auto tail = read_at(file, tail_start, tail_length);
    if (!tail || tail_length < k_end_record_size)
        return std::nullopt;
    std::optional<std::size_t> end;
    for (std::size_t at = tail_length - k_end_record_size + 1; at-- > 0;)
        if (u32(*tail, at) == k_end_of_directory &&
            at + k_end_record_size + u16(*tail, at + 20) <= tail_length) {
            end = at;
            break;
        }
    if (!end)
        return std::nullopt;
    std::uint64_t record_position = tail_start + *end;
    Directory directory{0, u32(*tail, *end + 12), u16(*tail, *end + 10), 0};
    std::uint64_t recorded_start = u32(*tail, *end + 16);
    if (record_position >= 20) {
        auto locator = read_at(file, record_position - 20, 20);
        if (locator && u32(*locator, 0) == k_zip64_locator) {
            std::uint64_t stated = u64(*locator, 8);
            std::optional<std::string> record;
            for (std::uint64_t candidate :
                 {stated, record_position - 20 - k_zip64_end_record_size}) {
                if (candidate > record_position)
                    continue;
                record = read_at(file, candidate, k_zip64_end_record_size);
                if (record && u32(*record, 0) == k_zip64_end_of_directory) {
                    record_position = candidate;
                    break;
                }
                record.reset();
            }
            if (!record)
                return std::nullopt;
            directory.records = u64(*record, 32);
            directory.size = u64(*record, 40);
            recorded_start = u64(*record, 48);
        }
    }
    if (directory.size > record_position)
        return std::nullopt;
    directory.start = record_position - directory.size;
    directory.correction =
        static_cast<std::int64_t>(directory.start) - static_cast<std::int64_t>(recorded_start);
    return directory;
}

struct Record {
    std::uint64_t offset = 0;
    std::string extra; // the directory record's extra fields
};

// The records of the central directory, in directory order.
std::optional<std::vector<Record>> read_records(std::ifstream& file, const Directory& directory) {
    auto bytes = read_at(file, directory.start, static_cast<std::size_t>(directory.size));
    if (!bytes)
        return std::nullopt;
    std::string_view rest(*bytes);
    std::vector<Record> records;
    for (std::uint64_t i = 0; i < directory.records; ++i) {
        if (rest.size() < 46 || u32(rest, 0) != k_directory_record)
            return std::nullopt;
        std::size_t name_length = u16(rest, 28);
        std::size_t extra_length = u16(rest, 30);
        std::size_t comment_length = u16(rest, 32);
        std::size_t total = 46 + name_length + extra_length + comment_length;
        if (total > rest.size())
            return std::nullopt;
        Record record;
        record.extra = std::string(rest.substr(46 + name_length, extra_length));
        record.offset = u32(rest, 42);
        if (record.offset == 0xFFFFFFFF) {
            // The zip64 field holds, in this order, only the values whose field reads all ones.
            auto wide = extra_field(record.extra, k_zip64_field).value_or("");
            std::size_t at = 0;
            at += u32(rest, 24) == 0xFFFFFFFF ? 8 : 0;
            at += u32(rest, 20) == 0xFFFFFFFF ? 8 : 0;
            if (wide.size() < at + 8)
                return std::nullopt;
            record.offset = u64(wide, at);
        }
        records.push_back(std::move(record));
        rest.remove_prefix(total);
    }
    return records;
}

// The name in the local header at `offset`, nothing when there is no local header there.
std::optional<std::string> local_name(std::ifstream& file, std::uint64_t offset,
                                      std::string_view directory_extra) {
    auto header = read_at(file, offset, 30);
    if (!header || u32(*header, 0) != k_local_header)
        return std::nullopt;
    std::size_t name_length = u16(*header, 26);
    std::size_t extra_length = u16(*header, 28);
    auto rest = read_at(file, offset + 30, name_length + extra_length);
    if (!rest)
        return std::nullopt;
    std::string_view view(*rest);
    return zip_entry_name(view.substr(0, name_length), {view.substr(name_length), directory_extra});
}

} // namespace

std::string zip_entry_name(std::string_view stored, const std::vector<std::string_view>& extras) {
    auto stored_checksum = static_cast<std::uint32_t>(::crc32(
        0, reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size())));
    for (auto extra : extras) {
        auto field = extra_field(extra, k_unicode_path_field);
        if (field && field->size() >= 5 && static_cast<unsigned char>((*field)[0]) == 1 &&
            u32(*field, 1) == stored_checksum)
            return lossy_utf8(field->substr(5));
    }
    return lossy_utf8(stored);
}

std::optional<std::string> ZipEntryNames::at(std::size_t index) const {
    return index < m_names.size() ? m_names[index] : std::nullopt;
}

ZipEntryNames ZipEntryNames::read(const std::filesystem::path& zip_path) {
    ZipEntryNames names;
    std::ifstream file(zip_path, std::ios::binary);
    file.seekg(0, std::ios::end);
    std::streamoff file_size = file.tellg();
    if (!file || file_size < 0)
        return names;
    auto directory = find_directory(file, static_cast<std::uint64_t>(file_size));
    if (!directory)
        return names;
    auto records = read_records(file, *directory);
    if (!records)
        return names;
    // The reader visits the local headers in ascending offset and each offset once, the first
    // record naming it winning.
    std::stable_sort(records->begin(), records->end(),
                     [](const Record& a, const Record& b) { return a.offset < b.offset; });
    auto duplicate =
        std::unique(records->begin(), records->end(),
                    [](const Record& a, const Record& b) { return a.offset == b.offset; });
    records->erase(duplicate, records->end());
    for (const auto& record : *records) {
        auto offset = static_cast<std::int64_t>(record.offset) + directory->correction;
        names.m_names.push_back(
            offset < 0 ? std::nullopt
                       : local_name(file, static_cast<std::uint64_t>(offset), record.extra));
    }
    return names;
}

} // namespace quillora::sync
