#pragma once

#include "platform/json/text_pieces.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// Writes JSON text in the stored form (two spaces of indent, one member or element per line,
// ": " after keys, "{}" and "[]" for empty containers, no final newline), the same text as a
// pretty-printed JSON value, but value by value: byte lists go straight from bytes to text.
// Strings that are not valid UTF-8 make `take` (or `finish`) fail with the serialiser's message.
// Made with a sink, it hands the text on in pieces as it is written (TextPieces), byte lists
// included, and `finish` ends it: a record of any size is written with one bounded buffer.
// One thread at a time.
class PrettyJsonWriter {
  public:
    PrettyJsonWriter() = default;
    explicit PrettyJsonWriter(TextSink sink) : m_text(std::move(sink)) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The key of the next member of the open object.
    void key(std::string_view name);
    void string(std::string_view text);
    void boolean(bool value);
    void null();
    void number(std::uint64_t value);
    // Each byte on a line of its own (append_pretty_byte_list).
    void byte_list(std::span<const std::uint8_t> bytes);
    // A byte list written in parts, as they come: the same text as byte_list of all the parts at
    // once. Between begin_byte_list and end_byte_list only byte_list_part is called.
    void begin_byte_list();
    void byte_list_part(std::span<const std::uint8_t> bytes);
    void end_byte_list();

    // Makes room for `size` bytes of text in all, so that a writer that knows its size (or a
    // bound of it, pretty_byte_list_bound) fills one buffer without growing it.
    void reserve(std::size_t size);
    // How many arrays and objects are open.
    std::size_t depth() const;

    // The finished text, or the first failure (a writer without a sink).
    [[nodiscard]] Result<std::string> take();
    // Hands on the rest of the text (a writer with a sink): the first failure, the sink's
    // included.
    [[nodiscard]] Status finish();

  private:
    void before_value();
    void new_line();
    void write_string(std::string_view text);
    std::string& out() { return m_text.text(); }

    TextPieces m_text;
    std::vector<bool> m_has_items; // per open container
    bool m_after_key = false;
    bool m_list_has_bytes = false; // of the byte list being written in parts
    std::string m_error;
};

} // namespace quillora
