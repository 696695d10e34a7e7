#include "platform/json/json_pieces.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quillora {

namespace {

// The bytes turned into text at once: at most four characters each.
constexpr std::size_t k_bytes_per_piece = std::size_t(16) << 10;

// The text escaped at once for a JSON string.
constexpr std::size_t k_text_per_piece = std::size_t(16) << 10;

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

bool write_json_string(std::string_view text, const std::function<bool(std::string_view)>& write) {
    if (!write("\""))
        return false;
    std::string piece;
    while (!text.empty()) {
        std::size_t cut = std::min(k_text_per_piece, text.size());
        // Cut before the first byte of a character: the library's reader then stands where it
        // would stand in the whole text (an unfinished sequence before the cut is replaced
        // either way, and the byte after it read afresh). Past three bytes that continue a
        // character, none is pending at the cut.
        if (cut < text.size()) {
            std::size_t back = cut;
            for (int step = 0; step < 3 && is_continuation(text[back]); ++step)
                --back;
            if (!is_continuation(text[back]))
                cut = back;
        }
        piece = nlohmann::json(std::string(text.substr(0, cut)))
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (!write(std::string_view(piece).substr(1, piece.size() - 2)))
            return false;
        text.remove_prefix(cut);
    }
    return write("\"");
}

bool write_json_pieces(const JsonPieces& pieces,
                       const std::function<bool(std::string_view)>& write) {
    std::string buffer;
    for (const auto& piece : pieces) {
        if (const auto* text = std::get_if<std::string>(&piece)) {
            if (!text->empty() && !write(*text))
                return false;
            continue;
        }
        if (const auto* string = std::get_if<JsonStringOf>(&piece)) {
            if (!write_json_string(string->text, write))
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
        else if (const auto* string = std::get_if<JsonStringOf>(&piece))
            write_json_string(string->text, [&joined](std::string_view text) {
                joined += text;
                return true;
            });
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
        else if (const auto* string = std::get_if<JsonStringOf>(&piece))
            size += string->text.size();
    }
    return size;
}

} // namespace quillora
