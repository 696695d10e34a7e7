// The walk of JSON text: containers opened and closed, keys, skipped values, and the place a
// failure names (the single values themselves: json_cursor_values.cpp).

#include "platform/json/json_cursor.hpp"

#include "platform/json/json_syntax.hpp"
#include <fmt/format.h>

#include <algorithm>

namespace quillora {

using json_syntax::is_digit;
using json_syntax::is_space;

// Stops with m_position equal to the text's size when nothing else is left, so callers compare the
// two before they index m_text.
void JsonCursor::skip_space() {
    while (m_position < m_text.size() && is_space(m_text[m_position]))
        ++m_position;
}

// Decides by the first character alone and consumes nothing but white space. A Boolean or Null
// kind therefore promises only a 't', 'f' or 'n'; expect_literal and null_value compare the whole
// word later. A stray ',' or ']' comes out as Invalid.
JsonCursor::Kind JsonCursor::peek() {
    skip_space();
    if (m_position >= m_text.size())
        return Kind::End;
    switch (m_text[m_position]) {
    case '{':
        return Kind::Object;
    case '[':
        return Kind::Array;
    case '"':
        return Kind::String;
    case 't':
    case 'f':
        return Kind::Boolean;
    case 'n':
        return Kind::Null;
    default:
        return m_text[m_position] == '-' || is_digit(m_text[m_position]) ? Kind::Number
                                                                         : Kind::Invalid;
    }
}

std::string JsonCursor::failure_here(std::string_view message) const {
    std::size_t line = 1;
    std::size_t column = 0;
    std::size_t end = std::min(m_position, m_text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (m_text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("{} at line {} column {}", message, line, column);
}

// Reads a string or number only to quote it in the message, then puts the cursor back, so
// type_failure names the value's start. One that cannot be read is named by its kind alone.
std::string JsonCursor::describe_next() {
    switch (peek()) {
    case Kind::Object:
        return "map";
    case Kind::Array:
        return "sequence";
    case Kind::Null:
        return "null";
    case Kind::Boolean:
        return m_text[m_position] == 't' ? "boolean `true`" : "boolean `false`";
    case Kind::String: {
        auto saved = m_position;
        auto text = read_string();
        m_position = saved;
        return text ? fmt::format("string {:?}", *text) : "string";
    }
    case Kind::Number: {
        auto saved = m_position;
        bool is_float = false;
        auto number = scan_number(is_float);
        m_position = saved;
        if (!number)
            return "number";
        return fmt::format("{} `{}`", is_float ? "floating point" : "integer", *number);
    }
    default:
        return "value";
    }
}

std::string JsonCursor::type_failure(std::string_view expected) {
    // End and Invalid have no type to name, so they get messages of their own before describe_next
    // is asked.
    if (peek() == Kind::End)
        return failure_here("EOF while parsing a value");
    if (peek() == Kind::Invalid)
        return failure_here("expected value");
    auto found = describe_next();
    return failure_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Needs the cursor on the opening bracket, where peek leaves it. m_first holds one entry per open
// container, so its size is the depth: with a limit of 2, "[[[" fails at the third bracket.
Status JsonCursor::open() {
    if (m_first.size() >= m_max_depth)
        return failure(failure_here("recursion limit exceeded"));
    ++m_position;
    m_first.push_back(true);
    return {};
}

Status JsonCursor::begin_object(std::string_view expected) {
    if (peek() != Kind::Object)
        return failure(type_failure(expected));
    return open();
}

Status JsonCursor::begin_array(std::string_view expected) {
    if (peek() != Kind::Array)
        return failure(type_failure(expected));
    return open();
}

Result<bool> JsonCursor::next_key(std::string& key) {
    return next_key(key, SIZE_MAX);
}

Result<bool> JsonCursor::next_key(std::string& key, std::size_t longest) {
    if (!TRY(next_member()))
        return false;
    // member_key appends, so the previous member's key has to go first; this is also what leaves a
    // dropped key empty.
    key.clear();
    TRY(member_key(string_extent() <= longest ? &key : nullptr));
    return true;
}

// Needs an open object whose previous member's value has been read: m_first.back() belongs to the
// innermost container and does not record whether that is an object or an array.
Result<bool> JsonCursor::next_member() {
    skip_space();
    if (m_position >= m_text.size())
        return failure(failure_here("EOF while parsing an object"));
    bool first = m_first.back();
    // Looked for before the comma, so it closes an empty object as well as one whose last member
    // was read. After a comma it is no longer accepted: a trailing comma ends in "key must be a
    // string".
    if (m_text[m_position] == '}') {
        ++m_position;
        m_first.pop_back();
        return false;
    }
    if (!first) {
        if (m_text[m_position] != ',')
            return failure(failure_here("expected `,` or `}`"));
        ++m_position;
        skip_space();
    }
    m_first.back() = false;
    if (m_position >= m_text.size())
        return failure(failure_here("EOF while parsing an object"));
    if (m_text[m_position] != '"')
        return failure(failure_here("key must be a string"));
    return true;
}

// Appends to the key rather than replacing it. Afterwards the cursor stands behind the ":", ready
// for the value.
Status JsonCursor::member_key(std::string* key) {
    if (key)
        key->reserve(string_extent());
    TRY(scan_string(key));
    skip_space();
    if (m_position >= m_text.size())
        return failure(failure_here("EOF while parsing an object"));
    if (m_text[m_position] != ':')
        return failure(failure_here("expected `:`"));
    ++m_position;
    return {};
}

// After a comma this returns true without looking further: for "[1,]" it announces an element, and
// the read that follows fails on the "]".
Result<bool> JsonCursor::next_element() {
    skip_space();
    if (m_position >= m_text.size())
        return failure(failure_here("EOF while parsing a list"));
    bool first = m_first.back();
    if (m_text[m_position] == ']') {
        ++m_position;
        m_first.pop_back();
        return false;
    }
    if (!first) {
        if (m_text[m_position] != ',')
            return failure(failure_here("expected `,` or `]`"));
        ++m_position;
    }
    m_first.back() = false;
    return true;
}

// Keeps its own stack and leaves m_first alone, so the enclosing container goes on as after any
// other value. For [1,{"a":2}] it pushes '[', ends 1, takes the comma, pushes '{' and reads the
// key, ends 2, then pops both and returns.
Status JsonCursor::skip_value() {
    std::vector<char> open_containers; // '{' or '[', innermost last
    auto read_member_key = [&]() -> Status {
        skip_space();
        if (m_position >= m_text.size())
            return failure(failure_here("EOF while parsing an object"));
        if (m_text[m_position] != '"')
            return failure(failure_here("key must be a string"));
        TRY(scan_string(nullptr));
        skip_space();
        if (m_position >= m_text.size() || m_text[m_position] != ':')
            return failure(failure_here("expected `:`"));
        ++m_position;
        return {};
    };
    for (;;) {
        // Stays true for a single value or an empty container; it turns false when a container was
        // entered and its first value comes next.
        bool value_ended = true;
        switch (peek()) {
        case Kind::Object:
        case Kind::Array: {
            // Both stacks count, so a skipped value meets the same depth limit as one opened by
            // begin_object or begin_array.
            if (m_first.size() + open_containers.size() >= m_max_depth)
                return failure(failure_here("recursion limit exceeded"));
            char bracket = m_text[m_position++];
            skip_space();
            // An empty container is closed here and not pushed, because past this point a key or a
            // value is required.
            if (m_position < m_text.size() && m_text[m_position] == (bracket == '{' ? '}' : ']')) {
                ++m_position;
                break;
            }
            open_containers.push_back(bracket);
            if (bracket == '{')
                TRY(read_member_key());
            value_ended = false;
            break;
        }
        case Kind::String:
            TRY(scan_string(nullptr));
            break;
        case Kind::Number: {
            bool is_float = false;
            TRY(scan_number(is_float));
            break;
        }
        case Kind::Boolean:
            TRY(expect_literal(m_text[m_position] == 't' ? "true" : "false"));
            break;
        case Kind::Null:
            TRY(expect_literal("null"));
            break;
        case Kind::End:
            return failure(failure_here("EOF while parsing a value"));
        case Kind::Invalid:
            return failure(failure_here("expected value"));
        }
        if (!value_ended)
            continue;
        // A value ended: close the containers that end here, then go to the next element.
        for (;;) {
            if (open_containers.empty())
                return {};
            skip_space();
            if (m_position >= m_text.size())
                return failure(failure_here("EOF while parsing a value"));
            char c = m_text[m_position];
            char closing = open_containers.back() == '{' ? '}' : ']';
            if (c == closing) {
                ++m_position;
                open_containers.pop_back();
                continue;
            }
            if (c != ',')
                return failure(failure_here(fmt::format("expected `,` or `{}`", closing)));
            ++m_position;
            // An object's next value has a key before it; an array's is read directly by the next
            // turn, where a "]" after the comma fails as "expected value".
            if (open_containers.back() == '{')
                TRY(read_member_key());
            break;
        }
    }
}

Status JsonCursor::finish() {
    skip_space();
    if (m_position != m_text.size())
        return failure(failure_here("trailing characters"));
    return {};
}

} // namespace quillora
