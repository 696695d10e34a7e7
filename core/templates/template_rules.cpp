/*
 * Holds the text rules for templates: how path components are counted, which main file paths are
 * accepted, which names a walk skips, which keys are TeX files and whether bytes contain a
 * document class command. The functions work on the text they are given and touch no files. The
 * command search exists in two forms: has_documentclass takes all the bytes at once, while
 * DocumentclassScan joins pieces into lines and runs that same function on each. The scan keeps
 * its state between calls, so pieces must arrive in order and finish() must come after the last.
 */
#include "core/templates/template_rules.hpp"

#include "platform/text/lossy_utf8.hpp"
#include "platform/text/unicode_text.hpp"

#include <array>
#include <cctype>
#include <optional>

namespace quillora {

namespace {

// Compared with case: ".git" is skipped, ".Git" is not.
constexpr std::array<std::string_view, 10> k_skipped_names = {
    ".git", ".claudeorvel", ".codexorvel",  ".orvel",      ".venv",
    "venv", "env",          "node_modules", "__pycache__", "target"};

// Entries must be lower case, since the name is lowered before the comparison. ".synctex.gz" needs
// its own entry because "a.synctex.gz" does not end with ".synctex".
constexpr std::array<std::string_view, 18> k_skipped_endings = {
    ".aux",        ".log", ".out", ".toc", ".lof", ".lot", ".fls",     ".fdb_latexmk", ".synctex",
    ".synctex.gz", ".blg", ".bbl", ".nav", ".snm", ".vrb", ".run.xml", ".bcf",         ".pyc"};

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of non-ASCII text can be.
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The length of a leading drive or network-share prefix, 0 when there is none.
std::size_t prefix_length(std::string_view text) {
    if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':')
        return 2;
    if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
        // "\\server\share": the server and share names belong to the prefix.
        std::size_t at = 2;
        // For "\\server\share\x" the first round stops at 8 and steps over the separator, and the
        // second stops at 14, so the separator before "x" stays for the caller to count as a root.
        for (int part = 0; part < 2; ++part) {
            while (at < text.size() && !is_separator(text[at]))
                ++at;
            if (part == 0 && at < text.size())
                ++at;
        }
        return at;
    }
    return 0;
}

// The first code point of UTF-8 text, or nothing for empty text.
std::optional<char32_t> first_code_point(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    auto lead = static_cast<unsigned char>(text[0]);
    // The lead byte gives the sequence length. This relies on well-formed text, which
    // has_documentclass ensures by decoding first. For example C2 A0 gives 2, then (2 << 6) | 0x20
    // = 0xA0, a no-break space.
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t value = length == 1   ? lead
                     : length == 2 ? lead & 0x1F
                     : length == 3 ? lead & 0x0F
                                   : lead & 0x07;
    for (int i = 1; i < length && i < static_cast<int>(text.size()); ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return value;
}

bool line_has_documentclass(std::string_view line) {
    constexpr std::string_view command = "\\documentclass";
    auto comment = line.find('%');
    if (comment != std::string_view::npos)
        line = line.substr(0, comment);
    // The search goes on after a longer command, so "\documentclassx \documentclass{a}" still
    // matches at the second place.
    for (auto at = line.find(command); at != std::string_view::npos;
         at = line.find(command, at + 1)) {
        auto next = first_code_point(line.substr(at + command.size()));
        // A command at the very end of the line has no following character and does not count.
        // DocumentclassScan depends on this when a piece ends right after the command.
        if (!next)
            continue;
        if (*next == '[' || *next == '{' || is_unicode_white_space(*next))
            return true;
    }
    return false;
}

} // namespace

// "C:\a\.\b" gives 4: the drive, the root, "a" and "b". "./a/./b" gives 3, because only the
// leading "." counts.
std::size_t path_component_count(std::string_view text) {
    std::size_t count = 0;
    auto prefix = prefix_length(text);
    if (prefix > 0) {
        ++count;
        text.remove_prefix(prefix);
    }
    if (!text.empty() && is_separator(text.front())) {
        ++count;
        while (!text.empty() && is_separator(text.front()))
            text.remove_prefix(1);
    }
    // After a drive or a root, a "." is no longer the first component, so "/./a" gives 2.
    bool first = count == 0;
    while (!text.empty()) {
        std::size_t end = 0;
        while (end < text.size() && !is_separator(text[end]))
            ++end;
        auto piece = text.substr(0, end);
        if (!piece.empty() && (piece != "." || first))
            ++count;
        if (!piece.empty())
            first = false;
        text.remove_prefix(end < text.size() ? end + 1 : end);
    }
    return count;
}

// Only the path's shape is checked here, not its ending or whether the file exists. Empty pieces
// and later "." pieces pass, as in "a//b" or "a/./b", while "./a" and "a/../b" are refused.
Status validate_main_file(std::string_view text) {
    if (text.empty() || text.find('\\') != std::string_view::npos ||
        text.find(':') != std::string_view::npos || text.front() == '/')
        return failure(k_relative_path_message);
    bool first = true;
    while (!text.empty()) {
        auto end = text.find('/');
        auto piece = text.substr(0, end);
        if (piece == ".." || (first && piece == "."))
            return failure(k_relative_path_message);
        if (!piece.empty())
            first = false;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return {};
}

bool is_skipped_template_name(std::string_view name) {
    for (auto skipped : k_skipped_names) {
        if (name == skipped)
            return true;
    }
    auto lower = ascii_lower(name);
    for (auto ending : k_skipped_endings) {
        if (std::string_view(lower).ends_with(ending))
            return true;
    }
    return false;
}

std::vector<std::string> collect_tex_files(const TemplateFiles& files) {
    std::vector<std::string> keys;
    for (const auto& [key, bytes] : files) {
        if (std::string_view(ascii_lower(key)).ends_with(".tex"))
            keys.push_back(key);
    }
    return keys;
}

// Keeps the given order and any duplicates; it does not sort.
std::vector<std::string> collect_tex_keys(const std::vector<std::string>& keys) {
    std::vector<std::string> tex_keys;
    for (const auto& key : keys) {
        if (std::string_view(ascii_lower(key)).ends_with(".tex"))
            tex_keys.push_back(key);
    }
    return tex_keys;
}

void DocumentclassScan::add(std::string_view bytes) {
    while (!m_found && !bytes.empty()) {
        auto end = bytes.find('\n');
        // The flag says whether the line's end was seen: "a\nb" passes "a" as whole and "b" as
        // cut, and the next add() continues "b".
        look_at(bytes.substr(0, end), end != std::string_view::npos);
        if (end == std::string_view::npos)
            return;
        bytes.remove_prefix(end + 1);
    }
}

void DocumentclassScan::look_at(std::string_view piece, bool whole) {
    // The command, the character after it (four bytes at most) and a "\r" fit in this many of
    // the line's last bytes: a match cut by a piece's end is found again with the next piece.
    constexpr std::size_t k_kept = 32;
    // Once a "%" was seen, the rest of the line is ignored, even when it arrives in later pieces.
    if (!m_commented) {
        std::string line = m_tail;
        auto comment = piece.find('%');
        line.append(piece.substr(0, comment));
        m_commented = comment != std::string_view::npos;
        std::string_view looked = line;
        // A "\r" right before the "\n" is no part of the line; at a piece's end it waits for the
        // next piece. One before a "%" is.
        if (looked.ends_with('\r') && !m_commented)
            looked.remove_suffix(1);
        // The kept tail is searched together with the new piece, so "\docu" followed by
        // "mentclass{a}" matches. A character cut by the piece's end decodes as a replacement,
        // which is no match, and is looked at again once its remaining bytes arrive.
        m_found = has_documentclass(looked);
        m_tail =
            m_commented ? std::string() : line.substr(line.size() - std::min(line.size(), k_kept));
    }
    // Tail and comment state belong to one line and must not reach into the next.
    if (whole) {
        m_tail.clear();
        m_commented = false;
    }
}

// Needed for a final "\documentclass\r" without "\n": look_at held the "\r" back, and only here
// does it count as the white space after the command.
bool DocumentclassScan::finish() {
    // The last line, without a line end: a "\r" at its end is part of it.
    if (!m_found && !m_commented)
        m_found = has_documentclass(m_tail);
    return m_found;
}

bool has_documentclass(std::string_view bytes) {
    // Bad bytes are replaced before the text is split, so the code point reading further down
    // meets only valid UTF-8.
    auto text = lossy_utf8(bytes);
    std::string_view rest = text;
    for (;;) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (line_has_documentclass(line))
            return true;
        // Tested after the line was searched, so a last line without "\n" is covered and empty
        // input ends after one round.
        if (end == std::string_view::npos)
            return false;
        rest.remove_prefix(end + 1);
    }
}

} // namespace quillora
