#include "core/latex/synctex_source.hpp"

#include "platform/fs/file.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace quillora::synctex {

namespace {

FileStamp stamp_from(const FileInfo& info) {
    return FileStamp{info.size,
                     static_cast<std::int64_t>(info.modified.tv_sec) * 1'000'000'000 +
                         info.modified.tv_nsec,
                     info.inode, info.device};
}

// The file's bytes as they are, or the failure (with the stamp of the version when it is refused
// for its size).
std::expected<SourceText, ReadError> read_whole(const SourceFile& source, std::size_t max_size) {
    auto read_failure = [](std::string text) {
        return std::unexpected(ReadError{ReadFailure::Read, std::move(text)});
    };
    auto file = open_regular_file(source.read_path(), source.links());
    if (!file)
        return read_failure(std::move(file.error()));
    auto info = file->info();
    if (!info)
        return read_failure(std::move(info.error()));
    SourceText result;
    result.stamp = stamp_from(*info);
    if (info->size > max_size)
        return std::unexpected(
            ReadError{ReadFailure::Read, std::string(k_synctex_too_large), result.stamp});
    auto read = file->read_to_end(result.text);
    if (!read)
        return read_failure(std::move(read.error()));
    return result;
}

} // namespace

std::optional<SourceFile> find_source_file(const std::filesystem::path& compressed,
                                           const std::filesystem::path& plain) {
    if (exists_following_links(compressed))
        return SourceFile{compressed, Compression::Gzip};
    if (exists_following_links(plain))
        return SourceFile{plain, Compression::Plain};
    return std::nullopt;
}

std::optional<SourceFile> find_held_source_file(const Folder& folder,
                                                const std::filesystem::path& folder_path,
                                                const std::string& stem) {
    for (auto [name, compression] : {std::pair{stem + ".synctex.gz", Compression::Gzip},
                                     std::pair{stem + ".synctex", Compression::Plain}}) {
        auto info = folder.info(name.c_str());
        if (info && info->type == EntryType::File)
            return SourceFile{folder_path / name, compression, folder.handle_path() / name};
    }
    return std::nullopt;
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
    return stamp_of(SourceFile{path});
}

std::optional<FileStamp> stamp_of(const SourceFile& file) {
    auto info = file_info(file.read_path(), file.links());
    if (!info || (file.links() == Links::NoFollow && info->type != EntryType::File))
        return std::nullopt;
    return stamp_from(*info);
}

std::expected<std::string, std::string> gunzip(std::string_view compressed) {
    return gunzip(compressed, k_max_synctex_text);
}

namespace {

// The status of a decoding that the stop ended.
constexpr int k_inflate_stopped = Z_NEED_DICT + 1000;

// Inflates `compressed` (from `fed` on) into `out[used, size)` until the output is full, the
// stream ends, it fails or `stop` is raised; at most 16 MiB move between two looks at the stop.
int inflate_into(z_stream& stream, std::string_view compressed, std::size_t& fed, char* out,
                 std::size_t size, std::size_t& used, const ShutdownCheck& stop) {
    constexpr std::size_t step = 16u << 20;
    int status = Z_OK;
    while (used < size) {
        if (stop.raised())
            return k_inflate_stopped;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data())) + fed;
        stream.avail_in = static_cast<uInt>(std::min(compressed.size() - fed, step));
        stream.next_out = reinterpret_cast<Bytef*>(out) + used;
        stream.avail_out = static_cast<uInt>(std::min(size - used, step));
        uInt in_before = stream.avail_in;
        uInt out_before = stream.avail_out;
        status = inflate(&stream, Z_NO_FLUSH);
        fed += in_before - stream.avail_in;
        used += out_before - stream.avail_out;
        if (status != Z_OK)
            return status;
    }
    return status;
}

} // namespace

namespace {

// How one decoding of the member from its start ended: its zlib status (k_inflate_stopped for
// the stop), the bytes it produced, and the decoder's message for a corrupt stream.
struct Pass {
    int status = Z_OK;
    std::size_t produced = 0;
    std::string message;
};

// Decodes `compressed` from its start into `out[0, size)`, or, with `out` null, only counts the
// bytes it produces, at most `size` of them (through a small buffer of its own). Ends when the
// room is full, the stream ends, it fails or the stop is raised.
Pass decode_pass(std::string_view compressed, char* out, std::size_t size,
                 const ShutdownCheck& stop) {
    Pass pass;
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        pass.status = Z_STREAM_ERROR;
        pass.message = "cannot start the gzip decoder";
        return pass;
    }
    std::size_t fed = 0;
    if (out) {
        pass.status = inflate_into(stream, compressed, fed, out, size, pass.produced, stop);
    } else {
        constexpr std::size_t k_scratch = std::size_t{256} << 10;
        auto scratch = std::make_unique<char[]>(k_scratch);
        while (pass.produced < size) {
            const std::size_t room = std::min(k_scratch, size - pass.produced);
            std::size_t here = 0;
            pass.status = inflate_into(stream, compressed, fed, scratch.get(), room, here, stop);
            pass.produced += here;
            if (pass.status != Z_OK || here < room)
                break;
        }
    }
    if (pass.status != Z_OK && pass.status != Z_STREAM_END && pass.status != Z_BUF_ERROR &&
        pass.status != k_inflate_stopped)
        pass.message = stream.msg ? stream.msg : "corrupt gzip stream";
    inflateEnd(&stream);
    return pass;
}

// The failure of a pass that did not end the stream within its room, if it failed; nothing for
// a room that filled up.
std::optional<std::string> pass_failure(const Pass& pass, std::size_t room) {
    if (pass.status == k_inflate_stopped)
        return std::string(k_shutting_down);
    if (pass.status == Z_BUF_ERROR && pass.produced < room)
        return std::string("unexpected end of file");
    if (pass.status != Z_OK && pass.status != Z_BUF_ERROR && pass.status != Z_STREAM_END)
        return pass.message;
    return std::nullopt;
}

// The size the gzip trailer states when it can be the text's: the trailer's last four bytes
// hold it modulo 2^32, and no deflate stream expands more than 1032 times.
std::optional<std::size_t> plausible_stated_size(std::string_view compressed) {
    if (compressed.size() < 18)
        return std::nullopt;
    const auto* tail =
        reinterpret_cast<const unsigned char*>(compressed.data()) + compressed.size() - 4;
    std::size_t stated =
        tail[0] | (tail[1] << 8) | (tail[2] << 16) | (static_cast<std::size_t>(tail[3]) << 24);
    if (stated < compressed.size() || stated > compressed.size() * 1032)
        return std::nullopt;
    return stated;
}

} // namespace

std::expected<std::string, std::string> gunzip(std::string_view compressed, std::size_t max_size,
                                               const ShutdownCheck& stop) {
    // The text is held in one block of exactly its size (and one byte), never in a larger room
    // grown by copies: the address space a load takes is what it holds. An honest trailer gives
    // the size for one pass; otherwise a first pass counts the text, and a second decodes it.
    std::string out;
    if (auto stated = plausible_stated_size(compressed); stated && *stated <= max_size) {
        // One byte past the stated size shows a longer text.
        const std::size_t room = *stated + 1;
        Pass pass;
        out.resize_and_overwrite(room, [&](char* data, std::size_t size) {
            pass = decode_pass(compressed, data, size, stop);
            return pass.produced;
        });
        if (pass.status == Z_STREAM_END && pass.produced + 1 < room)
            out.shrink_to_fit(); // bytes after the member stated more than it holds
        if (pass.status == Z_STREAM_END)
            return out;
        if (auto failed = pass_failure(pass, room))
            return std::unexpected(std::move(*failed));
        std::string().swap(out); // a longer text than the trailer states: counted below
    }
    // One byte past the limit shows that the text is longer; with no limit there is none.
    const std::size_t count_limit = max_size == SIZE_MAX ? max_size : max_size + 1;
    auto counted = decode_pass(compressed, nullptr, count_limit, stop);
    if (auto failed = pass_failure(counted, count_limit))
        return std::unexpected(std::move(*failed));
    // A small file can expand without end (a "bomb"): refused past the limit.
    if (counted.produced > max_size ||
        (counted.status != Z_STREAM_END && counted.produced == count_limit))
        return std::unexpected(std::string(k_synctex_too_large));
    if (counted.status != Z_STREAM_END)
        return std::unexpected(std::string("unexpected end of file"));
    const std::size_t room = counted.produced + 1;
    Pass pass;
    out.resize_and_overwrite(room, [&](char* data, std::size_t size) {
        pass = decode_pass(compressed, data, size, stop);
        return pass.produced;
    });
    if (pass.status == Z_STREAM_END)
        return out;
    if (auto failed = pass_failure(pass, room))
        return std::unexpected(std::move(*failed));
    return std::unexpected(std::string("corrupt gzip stream"));
}

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 with `bad` set to the length of the
// maximal ill-formed prefix there (at least 1).
std::size_t sequence_at(const unsigned char* bytes, std::size_t size, std::size_t i,
                        std::size_t& bad) {
    unsigned char lead = bytes[i];
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        bool fits = i + k < size && (k == 1 ? bytes[i + k] >= low && bytes[i + k] <= high
                                            : (bytes[i + k] & 0xC0) == 0x80);
        if (!fits) {
            bad = k;
            return 0;
        }
    }
    return length;
}

} // namespace

bool is_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Eight ASCII bytes at a time: SyncTeX files are almost all ASCII.
        if (i + 8 <= size) {
            std::uint64_t block;
            std::memcpy(&block, bytes + i, 8);
            if ((block & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        std::size_t bad = 0;
        std::size_t length = sequence_at(bytes, size, i, bad);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::expected<SourceText, ReadError> read_source_text(const SourceFile& file, std::size_t max_size,
                                                      const ShutdownCheck& stop) {
    // gzip shrinks SyncTeX text several times over: compressed bytes past the limit could never
    // expand to a text within it.
    auto read = TRY(read_whole(file, max_size));
    if (file.compression == Compression::Gzip) {
        auto text = gunzip(read.text, max_size, stop);
        if (!text && text.error() == k_shutting_down)
            return std::unexpected(ReadError{ReadFailure::Stopped, std::move(text.error())});
        if (!text)
            return std::unexpected(
                ReadError{ReadFailure::Decompress, std::move(text.error()), read.stamp});
        read.text = std::move(*text);
    }
    if (!is_utf8(read.text))
        return std::unexpected(
            ReadError{ReadFailure::NotUtf8, std::string(k_not_utf8), read.stamp});
    return read;
}

} // namespace quillora::synctex
