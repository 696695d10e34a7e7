// The reading of single values: strings (escapes decoded), numbers, literals and byte lists.

#include "platform/json/json_cursor.hpp"

#include "platform/json/json_syntax.hpp"
#include "platform/text/hex_digit.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quillora {

using json_syntax::is_digit;
using json_syntax::is_space;

std::size_t JsonCursor::string_extent() const {
    std::size_t at = m_position + 1;
    while (at < m_text.size()) {
        const void* found = std::memchr(m_text.data() + at, '"', m_text.size() - at);
        if (!found)
            break;
        std::size_t quote =
            static_cast<std::size_t>(static_cast<const char*>(found) - m_text.data());
        // A quote after an odd number of backslashes is escaped.
        std::size_t slashes = 0;
        // The count stops at `at`: what stands before it is the opening quote or an escaped quote,
        // so no run of backslashes reaches further back.
        while (quote - slashes > at && m_text[quote - slashes - 1] == '\\')
            ++slashes;
        if (slashes % 2 == 0)
            return quote - (m_position + 1);
        at = quote + 1;
    }
    // The min keeps the subtraction from wrapping below zero when the cursor is at or past the end
    // of the text.
    return m_text.size() - std::min(m_text.size(), m_position + 1);
}

Result<std::string> JsonCursor::read_string() {
    std::string out;
    // One block of the right size: never more than the text's length.
    out.reserve(string_extent());
    TRY(scan_string(&out));
    return out;
}

// Needs the cursor on the opening quote and leaves it behind the closing one. The value is built
// from plain runs and decoded escapes, and both ways of calling check the same rules. On failure
// `out_or_null` may already hold the part read so far.
Status JsonCursor::scan_string(std::string* out_or_null) {
    ++m_position; // the opening quote
    std::string unused;
    std::string& out = out_or_null ? *out_or_null : unused;
    bool keep = out_or_null != nullptr;
    for (;;) {
        // The plain run up to the next quote, escape or control character, through the raw
        // bytes: this loop reads every byte of a request's long values.
        std::size_t start = m_position;
        const char* text = m_text.data();
        const std::size_t size = m_text.size();
        while (m_position < size) {
            // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative,
            // fall below 0x20 and be refused as control characters. As it is, they are copied as
            // they stand.
            auto byte = static_cast<unsigned char>(text[m_position]);
            if (byte == '"' || byte == '\\' || byte < 0x20)
                break;
            ++m_position;
        }
        if (keep)
            out.append(m_text.substr(start, m_position - start));
        if (m_position >= m_text.size())
            return failure(failure_here("EOF while parsing a string"));
        char c = m_text[m_position];
        if (c == '"') {
            ++m_position;
            return {};
        }
        // Only a quote, a backslash or a control character ends the run, so what remains here is a
        // control character, and the cursor is still on it for the message.
        if (c != '\\')
            return failure(
                failure_here("control character (\\u0000-\\u001F) found while parsing a string"));
        ++m_position;
        if (m_position >= m_text.size())
            return failure(failure_here("EOF while parsing a string"));
        char escape = m_text[m_position++];
        switch (escape) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '/':
            out += '/';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            auto read_hex = [&]() -> Result<std::uint32_t> {
                if (m_position + 4 > m_text.size())
                    return failure(failure_here("EOF while parsing a string"));
                std::uint32_t value = 0;
                for (int i = 0; i < 4; ++i) {
                    int digit = hex_digit_value(m_text[m_position++]);
                    if (digit < 0)
                        return failure(failure_here("invalid escape"));
                    value = value * 16 + static_cast<std::uint32_t>(digit);
                }
                return value;
            };
            std::uint32_t code = TRY(read_hex());
            // A code from DC00 to DFFF is valid only as the second half of a pair, and that half
            // is read below, so one met here stands alone.
            if (code >= 0xDC00 && code <= 0xDFFF)
                return failure(failure_here("lone leading surrogate in hex escape"));
            if (code >= 0xD800 && code <= 0xDBFF) {
                if (m_position + 2 > m_text.size() || m_text[m_position] != '\\' ||
                    m_text[m_position + 1] != 'u')
                    return failure(failure_here("unexpected end of hex escape"));
                m_position += 2;
                std::uint32_t low = TRY(read_hex());
                if (low < 0xDC00 || low > 0xDFFF)
                    return failure(failure_here("lone leading surrogate in hex escape"));
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, code);
            break;
        }
        default:
            return failure(failure_here("invalid escape"));
        }
        if (!keep)
            out.clear(); // an escape's few bytes, when the string is only checked
    }
}

// Compares just the word itself; a letter directly behind it, as in "truex", is left for the next
// read to refuse. substr shortens at the end of the text, so a cut-off word compares unequal.
Status JsonCursor::expect_literal(std::string_view word) {
    if (m_text.substr(m_position, word.size()) != word)
        return failure(failure_here("expected value"));
    m_position += word.size();
    return {};
}

// Checks the JSON form of a number without computing it. The result is a view into the text being
// read, so it is usable only as long as that text is. `is_float` is set once the whole part is
// accepted, and an exponent sets it even for a whole value such as "1e2".
Result<std::string_view> JsonCursor::scan_number(bool& is_float) {
    std::size_t start = m_position;
    if (m_position < m_text.size() && m_text[m_position] == '-')
        ++m_position;
    if (m_position >= m_text.size() || !is_digit(m_text[m_position]))
        return failure(failure_here("invalid number"));
    // A leading zero stands alone: "012" yields "0" and leaves "12", which whatever reads next
    // finds where a separator or the end should be.
    if (m_text[m_position] == '0') {
        ++m_position;
    } else {
        while (m_position < m_text.size() && is_digit(m_text[m_position]))
            ++m_position;
    }
    is_float = false;
    if (m_position < m_text.size() && m_text[m_position] == '.') {
        is_float = true;
        ++m_position;
        if (m_position >= m_text.size() || !is_digit(m_text[m_position]))
            return failure(failure_here("invalid number"));
        while (m_position < m_text.size() && is_digit(m_text[m_position]))
            ++m_position;
    }
    if (m_position < m_text.size() && (m_text[m_position] == 'e' || m_text[m_position] == 'E')) {
        is_float = true;
        ++m_position;
        if (m_position < m_text.size() && (m_text[m_position] == '+' || m_text[m_position] == '-'))
            ++m_position;
        if (m_position >= m_text.size() || !is_digit(m_text[m_position]))
            return failure(failure_here("invalid number"));
        while (m_position < m_text.size() && is_digit(m_text[m_position]))
            ++m_position;
    }
    return m_text.substr(start, m_position - start);
}

Result<std::string_view> JsonCursor::number_text(bool& is_float) {
    if (peek() != Kind::Number)
        return failure(type_failure("a number"));
    return scan_number(is_float);
}

Result<std::string> JsonCursor::string_value(std::string_view expected) {
    if (peek() != Kind::String)
        return failure(type_failure(expected));
    return read_string();
}

Result<bool> JsonCursor::boolean_value(std::string_view expected) {
    if (peek() != Kind::Boolean)
        return failure(type_failure(expected));
    // peek saw only the first letter; expect_literal checks the rest, so "tru" fails with
    // "expected value".
    bool value = m_text[m_position] == 't';
    TRY(expect_literal(value ? "true" : "false"));
    return value;
}

// A false result consumes no part of the value, though white space before it is gone. A misspelt
// null is also false, so the caller's next read reports it.
bool JsonCursor::null_value() {
    if (peek() != Kind::Null || m_text.substr(m_position, 4) != "null")
        return false;
    m_position += 4;
    return true;
}

// A value of another kind is reported at its start; a number that is refused is reported at its
// end, since scan_number has moved past it.
Result<std::uint64_t> JsonCursor::unsigned_value(std::string_view expected, std::uint64_t limit) {
    if (peek() != Kind::Number)
        return failure(type_failure(expected));
    bool is_float = false;
    auto number = TRY(scan_number(is_float));
    std::uint64_t value = 0;
    // from_chars takes no minus sign for an unsigned type, so the sign is cut off first and judged
    // below. That refuses "-0" as well.
    bool negative = number.starts_with('-');
    auto digits = negative ? number.substr(1) : number;
    auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // On overflow from_chars leaves `value` at 0, which would pass the limit check, so the error
    // code has to be tested first. 18446744073709551616, one above the largest 64-bit value, is
    // thus reported as a floating point number. For "1.5" from_chars stops after the 1, and
    // is_float catches it.
    if (is_float || parsed.ec == std::errc::result_out_of_range)
        return failure(failure_here(
            fmt::format("invalid type: floating point `{}`, expected {}", number, expected)));
    if (negative || value > limit)
        return failure(failure_here(
            fmt::format("invalid value: integer `{}`, expected {}", number, expected)));
    return value;
}

// Needs the array just opened by begin_array. It works on local copies and writes m_position and
// m_first back when it leaves, so that next_element can carry on from there.
bool JsonCursor::read_plain_bytes(Bytes& bytes) {
    const char* text = m_text.data();
    std::size_t size = m_text.size();
    std::size_t at = m_position;
    // Only digits, commas and white space stand before the "]" of a well-formed list: its
    // commas count the values, and the bytes are held in one allocation.
    if (const void* close = std::memchr(text + at, ']', size - at)) {
        auto count = std::count(text + at, static_cast<const char*>(close), ',');
        bytes.reserve(bytes.size() + static_cast<std::size_t>(count) + 1);
    }
    bool first = m_first.back();
    auto skip = [&](std::size_t& i) {
        while (i < size && is_space(text[i]))
            ++i;
    };
    // The separator of the stored form (",", a line break and the indent) is the same between
    // every two values: once seen, it is compared 16 bytes at a time instead of read by the byte.
    std::uint64_t separator[2] = {0, 0};
    // Has 0xFF for each byte of the separator and 0 behind it, so the digits that follow it are
    // ignored in the comparison. Both arrays are filled by memcpy, so byte order does not matter.
    std::uint64_t separator_mask[2] = {0, 0};
    std::size_t separator_length = 0;
    auto is_separator_at = [&](std::size_t i) {
        // Near the end of the text 16 bytes can no longer be loaded, so the last separators are
        // read by the byte.
        if (separator_length == 0 || i + 16 > size)
            return false;
        std::uint64_t words[2];
        std::memcpy(words, text + i, 16);
        return ((words[0] ^ separator[0]) & separator_mask[0]) == 0 &&
               ((words[1] ^ separator[1]) & separator_mask[1]) == 0;
    };
    for (;;) {
        // One separator and value at a time: whatever this loop does not expect is left, from
        // the end of the last value read, to the general path and its messages.
        std::size_t i = at;
        if (is_separator_at(i)) {
            i += separator_length;
        } else {
            skip(i);
            // Reached only before a comma is taken, so it ends an empty list or a complete one; a
            // "]" behind a comma fails the digit test below.
            if (i < size && text[i] == ']') {
                m_position = i + 1;
                m_first.pop_back();
                return true;
            }
            if (!first) {
                if (i >= size || text[i] != ',')
                    break;
                ++i;
                skip(i);
                // Learned once, from the first separator of at most 16 bytes, counting white space
                // on both sides of the comma. A comma, a line break and 4 spaces make 6 bytes;
                // with more than 14 spaces the list is read by the byte throughout. A later
                // separator that begins the same but is longer fails the digit test and goes to
                // the general path: slower, with the same result.
                if (separator_length == 0 && i - at <= 16) {
                    char pattern[16] = {};
                    char mask[16] = {};
                    std::memcpy(pattern, text + at, i - at);
                    std::memset(mask, 0xFF, i - at);
                    std::memcpy(separator, pattern, 16);
                    std::memcpy(separator_mask, mask, 16);
                    separator_length = i - at;
                }
            }
        }
        if (i >= size || !is_digit(text[i]))
            break;
        unsigned value = static_cast<unsigned>(text[i] - '0');
        std::size_t digits = 1;
        // A zero takes no further digits, so "07" stops at the check below instead of being read
        // as 7.
        if (value != 0) {
            while (digits < 3 && i + digits < size && is_digit(text[i + digits])) {
                value = value * 10 + static_cast<unsigned>(text[i + digits] - '0');
                ++digits;
            }
        }
        std::size_t end = i + digits;
        // Leaves whatever is not a complete plain byte: 256 is too large, "1234" still has a digit
        // after three, and "1.5" or "1e2" has a fraction or an exponent.
        if (value > 255 || (end < size && (is_digit(text[end]) || text[end] == '.' ||
                                           text[end] == 'e' || text[end] == 'E')))
            break;
        bytes.push_back(static_cast<std::uint8_t>(value));
        first = false;
        // Moves only once the value is stored, so a break leaves the cursor before the separator
        // of the value that was not taken.
        at = end;
    }
    m_position = at;
    // Tells next_element whether to expect a comma: true when no value was stored, false
    // otherwise.
    m_first.back() = first;
    return false;
}

// Values stored by the quick pass are kept and the general path appends to them. For "[1,2,300]"
// the quick pass stores 1 and 2 and stops before the second comma; next_element takes that comma
// and unsigned_value refuses 300.
Result<Bytes> JsonCursor::byte_list(std::string_view expected) {
    TRY(begin_array(expected));
    Bytes bytes;
    if (read_plain_bytes(bytes))
        return bytes;
    // The general path: numbers in any form, and the messages of a list that is not well formed.
    for (;;) {
        if (!TRY(next_element()))
            return bytes;
        // The limit of 255 is what makes the cast to one byte lossless.
        bytes.push_back(static_cast<std::uint8_t>(TRY(unsigned_value("u8", 255))));
    }
}

} // namespace quillora
