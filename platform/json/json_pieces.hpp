#pragma once

#include "platform/json/byte_array.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillora {

// What a line keeps alive until it is written, without any text of its own: the charge of the
// memory its bytes were made in (platform/runtime/memory_account.hpp).
using KeptWhileWritten = std::shared_ptr<const void>;

// A text that stands for its JSON string, made only as it is written, a bounded piece at a time:
// the quotes, the escapes and the replacement of what is not UTF-8 exactly as the JSON library
// writes the whole string (dump without ASCII escapes, invalid bytes replaced by U+FFFD).
struct JsonStringOf {
    std::string text;
};

// One piece of a JSON text that is written out rather than held whole: a text as it stands,
// bytes that stand for their byte list ("[37,80,68]"), a text that stands for its JSON string,
// whose text is made only as it is written, or something kept alive until the text is written
// (no text).
using JsonPiece = std::variant<std::string, Bytes, KeptWhileWritten, JsonStringOf>;
using JsonPieces = std::vector<JsonPiece>;

// Hands the text of `pieces` to `write` in order, a byte list's text a bounded piece at a time
// (never more than about 64 KiB made at once); stops at the first `write` that returns false,
// and answers whether every piece was written.
bool write_json_pieces(const JsonPieces& pieces,
                       const std::function<bool(std::string_view)>& write);

// The whole text of `pieces`, for a receiver that needs it in one block.
[[nodiscard]] std::string join_json_pieces(const JsonPieces& pieces);

// Hands the JSON string of `text` to `write` as json_string_text would make it, a bounded piece at
// a time; stops at the first `write` that returns false and answers whether all was written.
bool write_json_string(std::string_view text, const std::function<bool(std::string_view)>& write);

// What `pieces` hold in memory: their texts and bytes.
[[nodiscard]] std::size_t json_pieces_size(const JsonPieces& pieces);

} // namespace quillora
