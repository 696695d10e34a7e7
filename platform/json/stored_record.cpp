/*
 * Loads a stored record's text under a byte bound and turns such text into a JSON value under a
 * separate memory bound. The path overload opens the file and passes it to the `File` overload,
 * which checks the stated size and then has `read_within` enforce the same bound on the bytes that
 * really arrive. Parsing is a second step that the caller starts with the text it got.
 */
#include "platform/json/stored_record.hpp"

#include "platform/fs/file_status.hpp"

#include <algorithm>
#include <cstdlib>

namespace quillora {

namespace {

constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

// Appends the file's text from its start on to `text`, never past `bound` + 1 bytes: true when it
// ended within the bound.
Result<bool> read_within(File& file, std::uint64_t size, std::uint64_t bound, std::string& text) {
    // One byte past the size it states, to see a file that grew meanwhile.
    std::uint64_t room = std::min(size, bound) + 1;
    text.resize(static_cast<std::size_t>(room));
    std::size_t used = 0;
    for (;;) {
        // Growing before the read keeps the span non-empty, so a count of 0 means the end of the
        // file and not a full buffer. With size 100 and bound 1000 the buffer starts at 101 bytes;
        // if the file fills it, it grows to 202, 404, 808 and then 1001, and a full 1001 is over
        // the bound.
        if (used == text.size()) {
            if (used > bound)
                return false;
            text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * used, bound + 1)));
        }
        auto count = file.read_some(
            std::span(reinterpret_cast<std::uint8_t*>(text.data()) + used, text.size() - used));
        if (!count)
            return failure(count.error());
        if (*count == 0)
            break;
        used += *count;
    }
    text.resize(used);
    return used <= bound;
}

} // namespace

std::string_view without_byte_order_mark(std::string_view text) {
    if (text.starts_with(k_byte_order_mark))
        text.remove_prefix(k_byte_order_mark.size());
    return text;
}

std::size_t stored_value_bound() {
    return lowered_bound(k_stored_value_bytes, std::getenv("QUILLORA_STORED_JSON_BYTES"));
}

std::string record_too_large(std::string_view file_name, std::uint64_t bound) {
    return std::string(file_name) + ": record larger than " + std::to_string(bound) + " bytes";
}

std::string record_out_of_memory(std::string_view file_name) {
    return std::string(file_name) + ": out of memory reading the record";
}

Result<std::string> read_stored_record(File& file, std::string_view file_name,
                                       std::uint64_t bound) {
    auto info = TRY(file.info());
    if (info.size > bound)
        return failure(record_too_large(file_name, bound));
    // Resizing the text can throw either of the two exceptions caught below; both become the same
    // named failure.
    try {
        std::string text;
        if (!TRY(read_within(file, info.size, bound, text)))
            return failure(record_too_large(file_name, bound));
        return text;
    } catch (const std::bad_alloc&) {
        return failure(record_out_of_memory(file_name));
    } catch (const std::length_error&) {
        return failure(record_out_of_memory(file_name));
    }
}

Result<std::string> read_stored_record(const std::filesystem::path& path, std::uint64_t bound) {
    auto file = TRY(open_regular_file(path));
    return read_stored_record(file, path.native(), bound);
}

Result<Json> parse_stored_json(std::string_view text, std::string_view file_name,
                               DuplicateKeys duplicates) {
    auto parsed =
        parse_json_within(without_byte_order_mark(text), ParseBudget{stored_value_bound()},
                          ArgsByteLists::AsArrays, duplicates);
    if (!parsed) {
        // Only the over-budget message gets the file name put in front; other parse failures pass
        // through unchanged.
        if (is_over_budget_failure(parsed.error()))
            return failure(std::string(file_name) + ": " + parsed.error());
        return failure(std::move(parsed).error());
    }
    return std::move(parsed->value);
}

} // namespace quillora
