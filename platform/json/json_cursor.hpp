#pragma once

#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// Reads JSON text value by value, without building a tree: records are decoded straight into
// their fields, byte lists straight into bytes. Every failure names the place where reading
// stopped (" at line <l> column <c>"). Objects and arrays nested deeper than `max_depth` fail
// with "recursion limit exceeded"; nothing here recurses, so any depth is safe to refuse.
// One thread at a time.
class JsonCursor {
  public:
    enum class Kind { Object, Array, String, Number, Boolean, Null, End, Invalid };

    explicit JsonCursor(std::string_view text, std::size_t max_depth = 1100)
        : m_text(text), m_max_depth(max_depth) {}

    // The kind of the next value, white space skipped.
    Kind peek();

    // The byte offset reached (after peek: where the next value starts).
    std::size_t position() const { return m_position; }

    // `message` with the current position appended.
    std::string failure_here(std::string_view message) const;
    // "invalid type: <the next value>, expected <expected>" at the current position.
    std::string type_failure(std::string_view expected);

    // Opens an object ("invalid type ..., expected <expected>" for any other value).
    [[nodiscard]] Status begin_object(std::string_view expected);
    // Reads the next key of the open object and its ":"; false (and the object closed) at "}".
    [[nodiscard]] Result<bool> next_key(std::string& key);
    // As next_key, but a key whose text is longer than `longest` bytes is read past without being
    // kept: `key` is then left empty.
    [[nodiscard]] Result<bool> next_key(std::string& key, std::size_t longest);
    // Moves to the next key of the open object, leaving it unread: true with the cursor on the
    // key's opening quote, false (and the object closed) at "}". Then member_key reads it.
    [[nodiscard]] Result<bool> next_member();
    // Reads the key next_member stopped at and its ":"; the key is kept only when `key` is given.
    [[nodiscard]] Status member_key(std::string* key);
    [[nodiscard]] Status begin_array(std::string_view expected);
    // Whether another element of the open array follows; false (and the array closed) at "]".
    [[nodiscard]] Result<bool> next_element();

    [[nodiscard]] Result<std::string> string_value(std::string_view expected);
    // With the cursor on a string's opening quote (after peek, or next_member): the bytes between
    // its quotes as they stand in the text, escapes included (the rest of the text when it has
    // no end). Its value takes at most that many bytes. Reads nothing.
    [[nodiscard]] std::size_t string_extent() const;
    // The text of the number that comes next (after peek gave Number), read past; whether it
    // holds a fraction or an exponent.
    [[nodiscard]] Result<std::string_view> number_text(bool& is_float);
    [[nodiscard]] Result<bool> boolean_value(std::string_view expected);
    // Consumes a null when one comes next.
    bool null_value();
    // An unsigned integer up to `limit`, written without sign, fraction or exponent.
    [[nodiscard]] Result<std::uint64_t> unsigned_value(std::string_view expected,
                                                       std::uint64_t limit = UINT64_MAX);
    // An array of integers 0 to 255.
    [[nodiscard]] Result<Bytes> byte_list(std::string_view expected);
    // Skips one value of any kind.
    [[nodiscard]] Status skip_value();
    // Nothing but white space may follow: "trailing characters" otherwise.
    [[nodiscard]] Status finish();

  private:
    void skip_space();
    [[nodiscard]] Status open();
    [[nodiscard]] Result<std::string> read_string();
    // Reads the string at the cursor, appending its value to `out` when given (else only checks
    // it).
    [[nodiscard]] Status scan_string(std::string* out);
    [[nodiscard]] Status expect_literal(std::string_view word);
    // Scans a number; its text, whether it holds a fraction or exponent.
    [[nodiscard]] Result<std::string_view> scan_number(bool& is_float);
    std::string describe_next();
    // Reads the values of the open byte list while they are plain (digits of a value 0 to 255,
    // commas and white space): true when the list ended, else the rest is left from the end of
    // the last value read.
    bool read_plain_bytes(Bytes& bytes);

    std::string_view m_text;
    std::size_t m_position = 0;
    std::size_t m_max_depth;
    std::vector<bool> m_first; // per open container: no element read yet
};

} // namespace quillora
