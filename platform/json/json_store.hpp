#pragma once

#include "platform/fs/atomic_write.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace quillora {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The stored form of every state file: two spaces of indent, UTF-8, no final newline. Fails
// with the serialiser's message (invalid UTF-8 in a string).
template <class BasicJson>
[[nodiscard]] Result<std::string> to_stored_json(const BasicJson& value) {
    try {
        return value.dump(2);
    } catch (const nlohmann::json::exception& error) {
        return failure(error.what());
    }
}

// How deep outside JSON may nest. The JSON library recurses when it copies, dumps or destroys
// a value, so deeper input is refused before it becomes one.
inline constexpr std::size_t k_json_max_nesting = 512;

// Whether `text` opens more than `limit` arrays and objects inside each other (strings and their
// escapes are skipped). Linear, no recursion; used before parsing outside input.
[[nodiscard]] bool json_nesting_exceeds(std::string_view text, std::size_t limit);
// The offset of the bracket that opens the first array or object nested `limit` + 1 deep, if any.
[[nodiscard]] std::optional<std::size_t> json_nesting_excess(std::string_view text,
                                                             std::size_t limit);

// `message` followed by the place of the byte at `offset` in `text`: " at line <l> column <c>",
// lines counted from 1, the column being the number of bytes before `offset` on its line.
[[nodiscard]] std::string json_failure_at(std::string_view text, std::size_t offset,
                                          std::string_view message);

// "nesting deeper than 512 levels at line <l> column <c>" when `text` nests deeper than
// k_json_max_nesting levels (the place just past the bracket that goes too deep), else nothing.
[[nodiscard]] std::optional<std::string> json_nesting_failure(std::string_view text);

// Parses untrusted text with the bounded reader (parse_json_within, within
// k_stored_value_bytes; a leading byte-order mark skipped, the last of two equal keys kept); fails
// with the reader's message, never throws. Input nested deeper than k_json_max_nesting levels
// fails with json_nesting_failure's message before it is parsed.
[[nodiscard]] Result<Json> parse_json(std::string_view text);
// The same with the JSON library's reader, keeping the order of the keys; for tests.
[[nodiscard]] Result<OrderedJson> parse_ordered_json(std::string_view text);

// Reads a whole regular file (links followed); fails with the system's error text. A pipe, a
// device or a socket at the path is refused at once ("<path> is not a regular file"), never
// waited on or read without end.
[[nodiscard]] Result<std::string> read_file_text(const std::filesystem::path& path);

} // namespace quillora
