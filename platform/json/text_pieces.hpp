#pragma once

#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quillora {

// Where a record's text goes piece by piece (a file being written, for one): each call gets the
// next piece; a failure ends the writing.
using TextSink = std::function<Status(std::string_view)>;

// The text of a record as it is made: either kept whole (no sink) or handed to a sink in pieces
// of `piece` bytes to about twice that (a value appended whole after the last look), so that a
// record of any size needs only one bounded buffer. Writers
// append to `text()` and call `pass_on_when_full()` between values; byte lists of any length go
// through `byte_list`, which passes them on in slices. After the sink's first failure nothing
// more is handed on and `finish` returns it. One thread at a time.
class TextPieces {
  public:
    static constexpr std::size_t k_piece = std::size_t(64) << 10;

    TextPieces() = default;
    explicit TextPieces(TextSink sink, std::size_t piece = k_piece);

    // The text not handed on yet (all of it without a sink); writers append to it.
    std::string& text() { return m_text; }
    // Hands the text so far to the sink once it holds a piece or more (nothing without a sink).
    void pass_on_when_full();
    // Appends `bytes` as a stored byte list at `depth` (append_pretty_byte_list), passing it on
    // in slices as it is made.
    void byte_list(std::span<const std::uint8_t> bytes, std::size_t depth);
    // Appends the lines of `bytes` (append_pretty_byte_lines) as one part of a byte list written
    // in parts, passing the text before them on in slices: the part appended last stays in the
    // buffer, so that the list's end can take its last "," off.
    void byte_lines(std::span<const std::uint8_t> bytes, std::size_t depth);
    // Makes room for `size` bytes of text (kept whole only: with a sink the buffer stays one
    // piece).
    void reserve(std::size_t size);
    // Hands on the rest: the sink's first failure, if any. Without a sink, nothing.
    [[nodiscard]] Status finish();
    // The whole text (no sink).
    std::string take() { return std::move(m_text); }

  private:
    void pass_on();

    TextSink m_sink;
    std::size_t m_piece = k_piece;
    std::string m_text;
    Status m_status;
};

} // namespace quillora
