#include "platform/json/text_pieces.hpp"

#include "platform/json/byte_array.hpp"

#include <algorithm>

namespace quillora {

TextPieces::TextPieces(TextSink sink, std::size_t piece)
    : m_sink(std::move(sink)), m_piece(std::max<std::size_t>(piece, 64)) {
    // One piece, a slice's slack and the line of a deep byte list fit without growing.
    m_text.reserve(m_piece + m_piece / 2 + 4096);
}

void TextPieces::pass_on() {
    if (m_status)
        m_status = m_sink(m_text);
    m_text.clear();
}

void TextPieces::pass_on_when_full() {
    if (m_sink && m_text.size() >= m_piece)
        pass_on();
}

void TextPieces::byte_list(std::span<const std::uint8_t> bytes, std::size_t depth) {
    // A line is at most its indent, three digits, "," and a line break.
    std::size_t line = 2 * (depth + 1) + 5;
    std::size_t slice = std::max<std::size_t>(m_piece / line, 1);
    if (!m_sink || bytes.size() <= slice) {
        append_pretty_byte_list(m_text, bytes, depth);
        pass_on_when_full();
        return;
    }
    m_text += '[';
    for (std::size_t at = 0; at < bytes.size(); at += slice) {
        // The last slice stays in the buffer until its last "," is taken off.
        if (at > 0)
            pass_on_when_full();
        append_pretty_byte_lines(m_text, bytes.subspan(at, std::min(slice, bytes.size() - at)),
                                 depth);
    }
    m_text.back() = '\n';
    m_text.append(2 * depth, ' ');
    m_text += ']';
    pass_on_when_full();
}

void TextPieces::byte_lines(std::span<const std::uint8_t> bytes, std::size_t depth) {
    std::size_t line = 2 * (depth + 1) + 5;
    std::size_t slice = std::max<std::size_t>(m_piece / line, 1);
    for (std::size_t at = 0; at < bytes.size(); at += slice) {
        pass_on_when_full();
        append_pretty_byte_lines(m_text, bytes.subspan(at, std::min(slice, bytes.size() - at)),
                                 depth);
    }
}

void TextPieces::reserve(std::size_t size) {
    if (m_sink || m_text.capacity() >= size)
        return;
    m_text.reserve(size);
    prepare_fresh_buffer(m_text.data() + m_text.size(), m_text.capacity() - m_text.size());
}

Status TextPieces::finish() {
    if (m_sink && !m_text.empty())
        pass_on();
    return m_status;
}

} // namespace quillora
