#include "core/skills/skill_front.hpp"

#include "platform/runtime/counted_growth.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace quillora {

namespace {

// What is kept of a line after the title: 1,024 bytes of UTF-8 hold at least 256 characters,
// more than the 200 a record's description keeps.
constexpr std::size_t k_line_kept = 1024;

constexpr std::string_view k_not_utf8 = "stream did not contain valid UTF-8";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Gathers the front of a skill file line by line, as split_lines and parse_installed_skill see
// its lines.
class FrontLines {
  public:
    explicit FrontLines(std::string_view name) : m_growth(std::string(name)) {}

    bool done() const { return m_stage == Stage::Done; }

    // Takes the next bytes of the current line (no line end among them).
    Status take(std::string_view bytes) {
        if (m_stage == Stage::Done || bytes.empty())
            return {};
        m_line_length += bytes.size();
        if (m_stage == Stage::SeekTitle) {
            if (m_line == Line::Other)
                return {};
            std::size_t before = m_kept.capacity();
            if (m_line == Line::Undecided) {
                std::size_t take = std::min(bytes.size(), 2 - m_kept.size());
                m_kept.append(bytes.substr(0, take));
                bytes.remove_prefix(take);
                if (m_kept.size() < 2)
                    return {};
                m_line = m_kept == "# " ? Line::Title : Line::Other;
                if (m_line == Line::Other) {
                    m_kept.clear();
                    return {};
                }
            }
            m_kept.append(bytes);
            if (m_kept.capacity() > before)
                TRY(m_growth.grow(m_kept.capacity() - before));
            return {};
        }
        if (m_all_space)
            for (char c : bytes)
                if (!is_space(c)) {
                    m_all_space = false;
                    break;
                }
        if (m_kept.size() < k_line_kept)
            m_kept.append(bytes.substr(0, k_line_kept - m_kept.size()));
        return {};
    }

    // Ends the line taken so far.
    void end_line() {
        if (m_stage == Stage::Done)
            return;
        bool whole = m_kept.size() == m_line_length;
        if (whole && m_kept.ends_with('\r'))
            m_kept.pop_back();
        if (m_stage == Stage::SeekTitle) {
            if (m_line == Line::Title) {
                m_front = std::move(m_kept);
                m_front += '\n';
                m_stage = Stage::AfterTitle;
            }
        } else if (m_all_space) {
            if (m_stage == Stage::Description)
                m_stage = Stage::Done;
        } else if (m_kept.starts_with('#')) {
            m_stage = Stage::Done;
        } else {
            // A line whose first kept bytes are blank but whose rest is not stays a paragraph
            // line: the mark goes past the characters a record keeps.
            if (trim_ascii_space(m_kept).empty())
                m_kept += 'x';
            m_front += m_kept;
            m_front += '\n';
            m_paragraph += m_kept.size();
            m_stage = m_paragraph >= k_line_kept ? Stage::Done : Stage::Description;
        }
        m_kept = std::string();
        m_line = Line::Undecided;
        m_line_length = 0;
        m_all_space = true;
    }

    // The front once the file has ended (its last line ended if it had bytes).
    std::string finish() {
        if (m_line_length != 0)
            end_line();
        return std::move(m_front);
    }

  private:
    enum class Stage { SeekTitle, AfterTitle, Description, Done };
    enum class Line { Undecided, Title, Other };
    CountedGrowth m_growth;
    Stage m_stage = Stage::SeekTitle;
    Line m_line = Line::Undecided;
    std::string m_kept;
    std::size_t m_line_length = 0;
    bool m_all_space = true;
    std::string m_front;
    std::size_t m_paragraph = 0;
};

} // namespace

Result<std::string> read_skill_front(File& file, std::string_view name) {
    FrontLines lines(name);
    // The first bytes of the buffer hold what a piece ended with of an unfinished character.
    std::array<std::uint8_t, 64 << 10> buffer;
    std::size_t carried = 0;
    for (;;) {
        auto got = TRY(file.read_some(std::span(buffer).subspan(carried)));
        if (got == 0)
            break;
        std::string_view piece(reinterpret_cast<const char*>(buffer.data()) + carried, got);
        while (!lines.done() && !piece.empty()) {
            auto end = piece.find('\n');
            TRY(lines.take(piece.substr(0, end)));
            if (end == std::string_view::npos)
                break;
            lines.end_line();
            piece.remove_prefix(end + 1);
        }
        std::string_view checked(reinterpret_cast<const char*>(buffer.data()), carried + got);
        std::size_t valid = valid_utf8_length(checked);
        std::size_t rest = checked.size() - valid;
        // At most three bytes may be the start of a character the next piece finishes.
        if (rest > 3)
            return failure(std::string(k_not_utf8));
        std::memmove(buffer.data(), buffer.data() + valid, rest);
        carried = rest;
    }
    if (carried != 0)
        return failure(std::string(k_not_utf8));
    return lines.finish();
}

} // namespace quillora
