#pragma once

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quillora::testing {

// `text` as a gzip member, as TeX writes a .synctex.gz.
inline std::string gzip_text(const std::string& text, int level = Z_DEFAULT_COMPRESSION) {
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Writes to `path` a gzip file whose text is `head`, then `record` repeated, then `tail`, then
// '%' (an ignored line's bytes) up to `size` bytes in all. Streamed, so that a text of hundreds of
// megabytes is never whole in memory; a repeated record compresses to about a thousandth.
inline void write_gzip_records(const std::filesystem::path& path, const std::string& head,
                               const std::string& record, std::size_t size,
                               const std::string& tail = "") {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string buffer(1 << 20, '\0');
    auto feed = [&](std::string_view text, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream.avail_in = static_cast<uInt>(text.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            deflate(&stream, flush);
            out.write(buffer.data(),
                      static_cast<std::streamsize>(buffer.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    };
    std::string block;
    while (block.size() + record.size() <= (1u << 20))
        block += record;
    feed(head, Z_NO_FLUSH);
    std::size_t written = head.size();
    while (written + block.size() + tail.size() <= size) {
        feed(block, Z_NO_FLUSH);
        written += block.size();
    }
    std::string rest;
    while (written + rest.size() + record.size() + tail.size() <= size)
        rest += record;
    rest += tail;
    rest.append(size - std::min(size, written + rest.size()), '%');
    feed(rest, Z_FINISH);
    deflateEnd(&stream);
}

} // namespace quillora::testing
