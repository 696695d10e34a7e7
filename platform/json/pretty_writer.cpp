#include "platform/json/pretty_writer.hpp"

#include "platform/json/byte_array.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace quillora {

void PrettyJsonWriter::new_line() {
    m_out += '\n';
    m_out.append(2 * m_has_items.size(), ' ');
}

void PrettyJsonWriter::before_value() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_has_items.empty())
        return;
    if (m_has_items.back())
        m_out += ',';
    m_has_items.back() = true;
    new_line();
}

void PrettyJsonWriter::key(std::string_view name) {
    before_value();
    write_string(name);
    m_out += ": ";
    m_after_key = true;
}

void PrettyJsonWriter::begin_object() {
    before_value();
    m_out += '{';
    m_has_items.push_back(false);
}

void PrettyJsonWriter::end_object() {
    bool had_items = m_has_items.back();
    m_has_items.pop_back();
    if (had_items)
        new_line();
    m_out += '}';
}

void PrettyJsonWriter::begin_array() {
    before_value();
    m_out += '[';
    m_has_items.push_back(false);
}

void PrettyJsonWriter::end_array() {
    end_object();
    m_out.back() = ']';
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
        m_out += '"';
        m_out.append(text);
        m_out += '"';
        return;
    }
    try {
        m_out += nlohmann::json(std::string(text)).dump();
    } catch (const nlohmann::json::exception& error) {
        if (m_error.empty())
            m_error = error.what();
    }
}

void PrettyJsonWriter::boolean(bool value) {
    before_value();
    m_out += value ? "true" : "false";
}

void PrettyJsonWriter::null() {
    before_value();
    m_out += "null";
}

void PrettyJsonWriter::number(std::uint64_t value) {
    before_value();
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    m_out.append(digits, end);
}

void PrettyJsonWriter::byte_list(std::span<const std::uint8_t> bytes) {
    before_value();
    append_pretty_byte_list(m_out, bytes, m_has_items.size());
}

void PrettyJsonWriter::reserve(std::size_t size) {
    if (m_out.capacity() >= size)
        return;
    m_out.reserve(size);
    prepare_fresh_buffer(m_out.data() + m_out.size(), m_out.capacity() - m_out.size());
}

std::size_t PrettyJsonWriter::depth() const {
    return m_has_items.size();
}

Result<std::string> PrettyJsonWriter::take() {
    if (!m_error.empty())
        return failure(m_error);
    return std::move(m_out);
}

} // namespace quillora
