#include "core/history/content_file.hpp"

#include "core/backend/shutdown_check.hpp"
#include "platform/hash.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <cstring>
#include <string_view>
#include <vector>

namespace quillora {

namespace {

// One piece of a content read as a stream.
constexpr std::size_t k_content_piece = std::size_t{1} << 18;

// A zero byte, then a text no file held whole is taken for: only the ContentFiles beside a map
// tell which of its entries are stand-ins.
constexpr std::string_view k_stand_in_mark{"\0quillora content kept on disk\0", 31};

// How many bytes the sequence a UTF-8 lead byte begins takes (1 for a byte that begins none, so
// that the check of the text refuses it where it stands).
std::size_t sequence_length(std::uint8_t lead) {
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

} // namespace

Bytes content_stand_in(const ContentFile& content) {
    auto text = std::string(k_stand_in_mark) + content.id + ':' + std::to_string(content.size);
    return Bytes(text.begin(), text.end());
}

Result<ContentFile> hash_file_content(File& file, const std::function<bool()>& stopped) {
    Sha1Stream hash;
    std::vector<std::uint8_t> buffer(k_content_piece);
    ContentFile content;
    for (;;) {
        if (stopped && stopped())
            return failure(k_shutting_down);
        auto count = TRY(file.read_some(buffer));
        if (count == 0)
            break;
        hash.update(buffer.data(), count);
        content.size += count;
    }
    content.id = hash.finish_hex();
    return content;
}

Status stream_content_file(const ContentFile& content, const ByteSink& sink) {
    auto file = TRY(open_regular_file(content.file, Links::NoFollow));
    Sha1Stream hash;
    std::vector<std::uint8_t> buffer(k_content_piece);
    std::uint64_t size = 0;
    auto changed = [&content] {
        return failure(content.file.native() + ": changed while it was read");
    };
    for (;;) {
        auto count = TRY(file.read_some(buffer));
        if (count == 0)
            break;
        size += count;
        if (size > content.size)
            return changed();
        hash.update(buffer.data(), count);
        TRY(sink(std::string_view(reinterpret_cast<const char*>(buffer.data()), count)));
    }
    if (size != content.size || hash.finish_hex() != content.id)
        return changed();
    return {};
}

void TextCheck::feed(const std::uint8_t* data, std::size_t size) {
    if (!m_valid || size == 0)
        return;
    if (std::memchr(data, 0, size)) {
        m_valid = false;
        return;
    }
    // A sequence the last piece began is completed from the front of this one first.
    if (m_carried_size > 0) {
        std::size_t wanted = sequence_length(m_carried[0]);
        while (m_carried_size < wanted && size > 0) {
            m_carried[m_carried_size++] = *data++;
            --size;
        }
        if (m_carried_size < wanted)
            return;
        m_valid = is_valid_utf8({reinterpret_cast<const char*>(m_carried), m_carried_size});
        m_carried_size = 0;
        if (!m_valid)
            return;
    }
    // The last sequence begun within the last four bytes waits for its end when it is cut.
    std::size_t whole = size;
    for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
        auto byte = data[size - back];
        if ((byte & 0xC0) == 0x80)
            continue;
        if (sequence_length(byte) > back)
            whole = size - back;
        break;
    }
    m_valid = is_valid_utf8({reinterpret_cast<const char*>(data), whole});
    std::memcpy(m_carried, data + whole, size - whole);
    m_carried_size = size - whole;
}

bool TextCheck::finish() {
    if (m_valid && m_carried_size > 0)
        m_valid = is_valid_utf8({reinterpret_cast<const char*>(m_carried), m_carried_size});
    m_carried_size = 0;
    return m_valid;
}

Result<bool> file_is_valid_text(File& file) {
    std::vector<std::uint8_t> buffer(k_content_piece);
    TextCheck check;
    for (;;) {
        auto count = TRY(file.read_some(buffer));
        if (count == 0)
            break;
        check.feed(buffer.data(), count);
    }
    return check.finish();
}

} // namespace quillora
