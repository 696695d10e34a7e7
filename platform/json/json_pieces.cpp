#include "platform/json/json_pieces.hpp"

#include <algorithm>

namespace quillora {

namespace {

// The bytes turned into text at once: at most four characters each.
constexpr std::size_t k_bytes_per_piece = std::size_t(16) << 10;

} // namespace

bool write_json_pieces(const JsonPieces& pieces,
                       const std::function<bool(std::string_view)>& write) {
    std::string buffer;
    for (const auto& piece : pieces) {
        if (const auto* text = std::get_if<std::string>(&piece)) {
            if (!text->empty() && !write(*text))
                return false;
            continue;
        }
        const auto* held = std::get_if<Bytes>(&piece);
        if (!held)
            continue;
        const auto& bytes = *held;
        if (bytes.empty()) {
            if (!write("[]"))
                return false;
            continue;
        }
        for (std::size_t at = 0; at < bytes.size(); at += k_bytes_per_piece) {
            std::size_t count = std::min(k_bytes_per_piece, bytes.size() - at);
            buffer.clear();
            append_json_byte_array(buffer, std::span(bytes).subspan(at, count));
            // Each piece is a list of its own: the pieces join into one.
            std::string_view text = buffer;
            if (at > 0)
                buffer[0] = ',';
            if (at + count < bytes.size())
                text.remove_suffix(1);
            if (!write(text))
                return false;
        }
    }
    return true;
}

std::string join_json_pieces(const JsonPieces& pieces) {
    std::string joined;
    for (const auto& piece : pieces) {
        if (const auto* text = std::get_if<std::string>(&piece))
            joined += *text;
        else if (const auto* bytes = std::get_if<Bytes>(&piece))
            append_json_byte_array(joined, *bytes);
    }
    return joined;
}

std::size_t json_pieces_size(const JsonPieces& pieces) {
    std::size_t size = 0;
    for (const auto& piece : pieces) {
        if (const auto* text = std::get_if<std::string>(&piece))
            size += text->size();
        else if (const auto* bytes = std::get_if<Bytes>(&piece))
            size += bytes->size();
    }
    return size;
}

} // namespace quillora
