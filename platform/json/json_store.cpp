/*
 * Loads JSON text and guards it against deep nesting. A flat scan finds the first bracket that
 * goes too deep, and its offset becomes a line and column in the failure message. The ordered
 * parser runs that scan first and turns the library's exceptions into failures, so callers see
 * only a Result.
 */
#include "platform/json/json_store.hpp"

#include "platform/fs/file.hpp"
#include "platform/json/stored_record.hpp"

#include <algorithm>

namespace quillora {

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
    return json_nesting_excess(text, limit).has_value();
}

std::optional<std::size_t> json_nesting_excess(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Steps over the escaped character too, so the quote in \" does not close the string;
            // a backslash at the very end simply ends the loop.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[[" answers 2, the offset of the third bracket.
            if (++depth > limit)
                return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Reached only while something is open: a stray closing bracket must not wrap the
            // unsigned depth round to a huge value.
            --depth;
        }
    }
    return std::nullopt;
}

std::string json_failure_at(std::string_view text, std::size_t offset, std::string_view message) {
    std::size_t line = 1;
    std::size_t column = 0;
    std::size_t end = std::min(offset, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return std::string(message) + " at line " + std::to_string(line) + " column " +
           std::to_string(column);
}

std::optional<std::string> json_nesting_failure(std::string_view text) {
    auto excess = json_nesting_excess(text, k_json_max_nesting);
    if (!excess)
        return std::nullopt;
    // One past the bracket: 513 opening brackets on one line give offset 512, reported as column
    // 513.
    return json_failure_at(text, *excess + 1,
                           "nesting deeper than " + std::to_string(k_json_max_nesting) + " levels");
}

Result<Json> parse_json(std::string_view text) {
    auto parsed = TRY(parse_json_within(
        without_byte_order_mark(text), ParseBudget{k_stored_value_bytes}, ArgsByteLists::AsArrays));
    return std::move(parsed.value);
}

Result<OrderedJson> parse_ordered_json(std::string_view text) {
    if (auto nesting = json_nesting_failure(text))
        return failure(std::move(*nesting));
    try {
        return OrderedJson::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return failure(error.what());
    }
}

Result<std::string> read_file_text(const std::filesystem::path& path) {
    auto file = TRY(open_regular_file(path));
    std::string text;
    TRY(file.read_to_end(text));
    return text;
}

} // namespace quillora
