/*
 * Builds indented JSON text from a sequence of calls. Each value first goes through before_value,
 * which adds the comma and line break it needs, driven by a stack holding one flag per open
 * container. A key counts as the item and leaves a mark, so that its value stays on the same line.
 * Text gathers in a shared buffer, and a string failure is held back until take or finish.
 */
#include "platform/json/pretty_writer.hpp"

#include "platform/json/byte_array.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace quillora {

void PrettyJsonWriter::new_line() {
    m_text.pass_on_when_full();
    out() += '\n';
    out().append(2 * m_has_items.size(), ' ');
}

// Two numbers in a top-level array give "[", newline, two spaces, "1,", newline, two spaces, "2":
// the flag is false for the first item, so no comma precedes it.
void PrettyJsonWriter::before_value() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_has_items.empty())
        return;
    if (m_has_items.back())
        out() += ',';
    m_has_items.back() = true;
    new_line();
}

void PrettyJsonWriter::key(std::string_view name) {
    before_value();
    write_string(name);
    out() += ": ";
    m_after_key = true;
}

void PrettyJsonWriter::begin_object() {
    before_value();
    out() += '{';
    m_has_items.push_back(false);
}

void PrettyJsonWriter::end_object() {
    // Read before the pop, which must itself come before new_line so that the closing bracket is
    // indented at the parent's level. A container must be open here.
    bool had_items = m_has_items.back();
    m_has_items.pop_back();
    if (had_items)
        new_line();
    out() += '}';
}

void PrettyJsonWriter::begin_array() {
    before_value();
    out() += '[';
    m_has_items.push_back(false);
}

void PrettyJsonWriter::end_array() {
    // The brace end_object just appended is still the buffer's last character, so it can be
    // swapped for a bracket.
    end_object();
    out().back() = ']';
}

void PrettyJsonWriter::string(std::string_view text) {
    before_value();
    write_string(text);
}

void PrettyJsonWriter::write_string(std::string_view text) {
    bool plain = true;
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
            plain = false;
            break;
        }
    }
    if (plain) {
        out() += '"';
        out().append(text);
        out() += '"';
        return;
    }
    try {
        out() += nlohmann::json(std::string(text)).dump();
    } catch (const nlohmann::json::exception& error) {
        // Keeps the first failure only; the string is left out of the text, and writing goes on.
        if (m_error.empty())
            m_error = error.what();
    }
}

void PrettyJsonWriter::boolean(bool value) {
    before_value();
    out() += value ? "true" : "false";
}

void PrettyJsonWriter::null() {
    before_value();
    out() += "null";
}

void PrettyJsonWriter::number(std::uint64_t value) {
    before_value();
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out().append(digits, end);
}

void PrettyJsonWriter::byte_list(std::span<const std::uint8_t> bytes) {
    before_value();
    m_text.byte_list(bytes, m_has_items.size());
}

void PrettyJsonWriter::begin_byte_list() {
    // Nothing is pushed on the stack, so the parts and the closing bracket both use the depth of
    // the enclosing container.
    before_value();
    out() += '[';
    m_list_has_bytes = false;
}

void PrettyJsonWriter::byte_list_part(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return;
    m_text.byte_lines(bytes, m_has_items.size());
    m_list_has_bytes = true;
}

void PrettyJsonWriter::end_byte_list() {
    if (m_list_has_bytes) {
        // The last line's "," is still in the buffer (TextPieces::byte_lines).
        out().back() = '\n';
        out().append(2 * m_has_items.size(), ' ');
    }
    out() += ']';
}

void PrettyJsonWriter::reserve(std::size_t size) {
    m_text.reserve(size);
}

std::size_t PrettyJsonWriter::depth() const {
    return m_has_items.size();
}

Result<std::string> PrettyJsonWriter::take() {
    if (!m_error.empty())
        return failure(m_error);
    return m_text.take();
}

Status PrettyJsonWriter::finish() {
    // The rest of the text is handed on even after a string failure, but that failure is reported
    // ahead of the sink's.
    auto handed = m_text.finish();
    if (!m_error.empty())
        return failure(m_error);
    return handed;
}

} // namespace quillora
