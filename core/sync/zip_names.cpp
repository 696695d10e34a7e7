/*
 * Builds the list of names that goes with the zip reader's entries, decoded from the archive's own
 * bytes. `read` takes the central directory's records, puts them in the reader's order and follows
 * each to its local header, which gives the stored name, the size and the place where the header
 * ends. The name becomes text through the Unicode path field, UTF-8 or code page 437, with the
 * extra fields of both headers searched. Later `match` compares the entry at an index with what
 * the reader reports at the same step, so the index has to advance with the reader.
 */
#include "core/sync/zip_names.hpp"

#include "core/sync/zip_directory.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <zlib.h>

#include <algorithm>

namespace quillora::sync {

namespace {

constexpr std::uint32_t k_local_header = 0x04034b50;
constexpr std::size_t k_local_header_size = 30;
constexpr std::uint16_t k_utf8_flag = 0x0800;
constexpr std::uint16_t k_unicode_path_field = 0x7075;
// A 32-bit size that still reads this after the extra fields were applied is no real size, and
// `entry_name` takes the directory's figure instead.
constexpr std::uint32_t k_all_ones = 0xFFFFFFFF;

// Code page 437 from 0x80 to 0xFF.
constexpr char16_t k_code_page_437_upper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// A stored name in quotes, for messages.
std::string quoted_name(std::string_view stored) {
    std::string text = "\"";
    text += shown_stored_name(stored);
    text += '"';
    return text;
}

// What naming an entry needs from its local header.
struct LocalHeader {
    std::uint16_t flags = 0;
    std::string name;
    std::string extra;
    std::uint64_t header_end = 0;
    std::uint64_t uncompressed_size = 0; // widened by its zip64 field
};

Result<LocalHeader> read_local_header(ZipBytes& zip, std::uint64_t offset) {
    auto fixed_view = zip.at(offset, k_local_header_size);
    if (!fixed_view || zip_u32(*fixed_view, 0) != k_local_header)
        return failure("no local header where the central directory points");
    // Copied so that the fields stay readable whatever the next `at` does with the bytes behind
    // the view.
    std::string fixed(*fixed_view);
    std::size_t name_length = zip_u16(fixed, 26);
    std::size_t extra_length = zip_u16(fixed, 28);
    auto variable = zip.at(offset + k_local_header_size, name_length + extra_length);
    if (!variable)
        return failure("a local header is cut short");
    LocalHeader header;
    header.flags = zip_u16(fixed, 6);
    header.name = std::string(variable->substr(0, name_length));
    header.extra = std::string(variable->substr(name_length));
    // For a header at offset 1000 with a 9-byte name and 20 bytes of extra fields this is 1000 +
    // 30 + 9 + 20 = 1059, where `match` expects the reader to stand.
    header.header_end = offset + k_local_header_size + name_length + extra_length;
    // The reader widens only what its own fields read as all ones; the offset it already has.
    EntryExtent extent{zip_u32(fixed, 22), zip_u32(fixed, 18), offset};
    TRY(apply_extra_fields(header.extra, extent));
    header.uncompressed_size = extent.uncompressed_size;
    return header;
}

// The name of one entry as the reader pairs it: its local header's, checked against its
// directory record.
Result<ZipEntryName> entry_name(ZipBytes& zip, const DirectoryRecord& record) {
    auto local = TRY(read_local_header(zip, record.local_offset));
    ZipEntryName entry;
    // Each name is tried with its own header's extra fields first and the other header's second.
    // The checksum test in `zip_entry_name` keeps a path field found in one header from renaming a
    // different stored name in the other.
    entry.text = zip_entry_name(local.name, local.flags, {local.extra, record.extra});
    std::string central_text =
        zip_entry_name(record.name, record.flags, {record.extra, local.extra});
    // The text can be empty although the stored name is not: a matching Unicode path field of
    // exactly 5 bytes has no path after its version and checksum.
    if (entry.text.empty() || central_text.empty())
        return failure("an entry has an empty name");
    if (is_folder_name(entry.text) != is_folder_name(central_text))
        return failure("the entry " + quoted_name(local.name) + " is a " +
                       (is_folder_name(entry.text) ? "folder" : "file") +
                       " in its local header but the central directory names a " +
                       (is_folder_name(central_text) ? "folder " : "file ") +
                       quoted_name(record.name));
    // Moved only here, because the message above still quotes `local.name`.
    entry.stored = std::move(local.name);
    entry.header_end = local.header_end;
    // With 0 in the local header and 512 in the directory the size is 512; with 300 and 512 it is
    // 300, since a usable local size wins.
    entry.size = local.uncompressed_size == 0 || local.uncompressed_size == k_all_ones
                     ? record.uncompressed_size
                     : local.uncompressed_size;
    return entry;
}

} // namespace

std::string code_page_437_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        // Byte 0x82 takes slot 2 of the table, U+00E9, and adds two bytes. A box-drawing byte adds
        // three, so the reserve above is a guess and not a bound.
        if (byte < 0x80)
            text.push_back(c);
        else
            append_utf8(text, k_code_page_437_upper[byte - 0x80]);
    }
    return text;
}

std::string zip_entry_name(std::string_view stored, std::uint16_t flags,
                           const std::vector<std::string_view>& extras) {
    // The path field carries the checksum of the stored name it was made for. If the entry was
    // renamed without updating the field, the two differ and the field is passed over.
    auto stored_checksum = static_cast<std::uint32_t>(::crc32(
        0, reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size())));
    for (auto extra : extras) {
        auto field = extra_field(extra, k_unicode_path_field);
        // The field holds one version byte, four checksum bytes and then the path. The length is
        // tested first because the reads after it rely on those five bytes.
        if (field && field->size() >= 5 && static_cast<unsigned char>((*field)[0]) == 1 &&
            zip_u32(*field, 1) == stored_checksum)
            return lossy_utf8(field->substr(5));
    }
    // A flagged name stays UTF-8 even when its bytes are broken. The lone byte 0x82 without the
    // flag is not valid UTF-8, so it goes on to code page 437 and becomes U+00E9.
    if ((flags & k_utf8_flag) != 0 || is_valid_utf8(stored))
        return lossy_utf8(stored);
    return code_page_437_text(stored);
}

std::string shown_stored_name(std::string_view stored) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string shown;
    while (!stored.empty()) {
        auto byte = static_cast<unsigned char>(stored.front());
        std::size_t length = leading_utf8_sequence_length(stored);
        // A newline fails this test and is shown as \x0a, so a stored name cannot split a message
        // into lines. Both branches take at least one byte off `stored`, which ends the loop.
        if (length > 0 && byte >= 0x20 && byte != 0x7F) {
            shown.append(stored.substr(0, length));
            stored.remove_prefix(length);
            continue;
        }
        shown += "\\x";
        shown.push_back(k_digits[byte >> 4]);
        shown.push_back(k_digits[byte & 15]);
        stored.remove_prefix(1);
    }
    return shown;
}

bool is_folder_name(std::string_view name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

Result<ZipEntryNames> ZipEntryNames::read(const std::filesystem::path& zip_path) {
    auto zip = TRY(ZipBytes::open(zip_path));
    auto records = TRY(read_central_directory(zip));
    // The reader visits the local headers in ascending offset and each offset once, the first
    // record naming it winning.
    std::ranges::stable_sort(records, {}, &DirectoryRecord::local_offset);
    // `unique` keeps the first of a run of equal offsets, and the stable sort has left that run in
    // directory order. Offsets 90, 0, 90 sort to 0, 90, 90 and leave two records.
    auto repeated = std::ranges::unique(records, {}, &DirectoryRecord::local_offset);
    records.erase(repeated.begin(), repeated.end());
    ZipEntryNames names;
    names.m_entries.reserve(records.size());
    for (const auto& record : records)
        names.m_entries.push_back(TRY(entry_name(zip, record)));
    return names;
}

Result<const ZipEntryName*> ZipEntryNames::match(std::size_t index,
                                                 const ReportedEntry& reported) const {
    if (index >= m_entries.size())
        return failure("the zip reader finds more entries than its central directory names");
    const ZipEntryName& entry = m_entries[index];
    auto shown = [&] { return quoted_name(entry.stored); };
    bool link = reported.kind == ReportedKind::Link;
    // A link's target is read along with its header, so the reader stands further on: with
    // `header_end` 1059 and a 7-byte target, at 1066. Only a lower bound is checked for links.
    bool placed =
        link ? reported.position >= entry.header_end : reported.position == entry.header_end;
    if (!placed)
        return failure("the zip reader's entry " + std::to_string(index + 1) +
                       " is not the one named " + shown());
    // An absent reported size equals no number, so it fails here too. Links are exempt from the
    // comparison.
    if (!link && reported.size != entry.size)
        return failure("the entry " + shown() + " has another size for the zip reader");
    if ((reported.kind == ReportedKind::Folder || is_folder_name(entry.text)) && entry.size > 0)
        return failure("the folder entry " + shown() + " carries data");
    if (reported.kind == ReportedKind::Special && entry.size > 0)
        return failure("the entry " + shown() + " is no plain file but carries data");
    // Points into `m_entries`, so it must not outlive this object.
    return &entry;
}

} // namespace quillora::sync
