#pragma once

// The characters of JSON's grammar that its readers test one at a time.

namespace quillora::json_syntax {

// JSON's white space: blank, tab, line feed, carriage return.
inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace quillora::json_syntax
