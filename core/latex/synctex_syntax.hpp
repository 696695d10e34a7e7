#pragma once

// The line syntax of SyncTeX files, shared by the lookups in both directions. Everything here
// works on views into the file's text and allocates nothing.

#include "core/backend/shutdown_check.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillora::synctex {

// Asks `stop` once every 65,536 lines: a pass over a large text hears the shutdown within a few
// milliseconds for next to nothing per line. Not thread-safe.
class LineStop {
  public:
    explicit LineStop(const ShutdownCheck& stop) : m_stop(stop) {}
    // True once the stop was raised (asked on every 65,536th call only).
    bool raised() { return (++m_lines & 0xFFFF) == 0 && m_stop.raised(); }

  private:
    const ShutdownCheck& m_stop;
    std::uint32_t m_lines = 0;
};

// Calls `visit(line)` for every line of `text` split at "\n", with a "\r" before the "\n" and
// leading and trailing (Unicode) white space removed; empty lines are skipped. `visit` returns
// false to stop early.
template <class Visit> void for_each_line(std::string_view text, Visit&& visit);

// Removes leading and trailing white space: ASCII white space and the Unicode space characters
// written in UTF-8.
std::string_view trim(std::string_view text);

// An unsigned 32-bit decimal number: a leading "+" is allowed, nothing else (no blanks, no
// overflow).
std::optional<std::uint32_t> parse_u32(std::string_view text);
// A signed 64-bit decimal number with an optional leading "+" or "-".
std::optional<std::int64_t> parse_i64(std::string_view text);
// A decimal floating-point number (also "inf" and "nan", optionally signed).
std::optional<double> parse_f64(std::string_view text);

// The preamble values that turn SyncTeX units into PDF points.
struct Units {
    double magnification = 1000;
    double unit = 1;
    double x_offset = 0;
    double y_offset = 0;

    // SyncTeX units are scaled points at magnification 1000; 72/72.27 turns TeX points into PDF
    // points.
    double scale() const { return unit * magnification / 65536000.0 * 72.0 / 72.27; }

    // Applies a "Magnification:", "Unit:", "X Offset:" or "Y Offset:" line; a value that does not
    // parse resets the key to its default. False for any other line.
    bool apply(std::string_view line);
};

// One record line ("x1,5:100,200" and its kin) with the leading type character removed.
struct Record {
    std::uint32_t tag = 0;
    std::uint32_t line = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
};

// Reads the tag, line and position of a record (the line without its type character); nothing
// when the fields do not have that shape.
std::optional<Record> parse_record(std::string_view rest);

// The third ":"-separated field of a whole line (empty when there is none).
std::string_view third_field(std::string_view line);

// The tag and the file name of an "Input:<tag>:<name>" line. Nothing when the line has no ":"
// after the tag or the tag is not an unsigned 32-bit number.
struct InputLine {
    std::uint32_t tag = 0;
    std::string_view name;
};
std::optional<InputLine> parse_input_line(std::string_view line);

// The page number of a "{" line: the number after "{", or 0 when it does not parse.
inline std::uint32_t page_of_open_line(std::string_view line) {
    return parse_u32(line.substr(1)).value_or(0);
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

template <class Visit> void for_each_line(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // The common case, a short ASCII line without surrounding blanks, skips trim's loops.
        if (!line.empty() && static_cast<unsigned char>(line.front()) > ' ' &&
            static_cast<unsigned char>(line.back()) > ' ' &&
            static_cast<unsigned char>(line.back()) < 0x80 &&
            static_cast<unsigned char>(line.front()) < 0x80) {
            if (!visit(line))
                return;
            continue;
        }
        line = trim(line);
        if (line.empty())
            continue;
        if (!visit(line))
            return;
    }
}

} // namespace quillora::synctex
