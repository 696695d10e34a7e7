/*
 * Parses ignore-file text into patterns and tests paths against them. Parsing sorts a pattern once
 * by its shape, recording its wildcard-free length, whether it holds a slash and whether it is a
 * plain suffix, so that matching can use cheap comparisons and keep the backtracking matcher for
 * what remains. The verdict walks the patterns from last to first and sends those that apply to a
 * test of the last path part or of the whole path below the list's base. Calls share no state, but
 * the recorded lengths and flags hold only for the pattern text stored beside them, so they must
 * change together.
 */
#include "core/history/ignore_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quillora {

namespace {

// The two aborts cut backtracking short. AbortAll says that giving a star more text cannot help;
// AbortToStarStar says that a star stopped at "/" and only an enclosing star that may cross
// slashes can go on.
enum Wild { Match, NoMatch, AbortAll, AbortToStarStar };

// The backslash counts too: the literal prefix is compared byte for byte, so it must stop before
// an escape.
bool is_wildcard(char c) {
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

unsigned char fold(unsigned char c, bool ignore_case) {
    return ignore_case && std::isupper(c) ? static_cast<unsigned char>(std::tolower(c)) : c;
}

bool class_holds(std::string_view name, unsigned char c) {
    if (name == "alnum")
        return std::isalnum(c);
    if (name == "alpha")
        return std::isalpha(c);
    if (name == "blank")
        return c == ' ' || c == '\t';
    if (name == "cntrl")
        return std::iscntrl(c);
    if (name == "digit")
        return std::isdigit(c);
    if (name == "graph")
        return std::isgraph(c);
    if (name == "lower")
        return std::islower(c);
    if (name == "print")
        return std::isprint(c);
    if (name == "punct")
        return std::ispunct(c);
    if (name == "space")
        return c == ' ' || c == '\t' || c == '\n' || c == '\r'; // git's table: no \v, no \f
    if (name == "upper")
        return std::isupper(c);
    return std::isxdigit(c); // "xdigit"; other names are refused before
}

// Must run before class_holds, which treats a name it does not list as "xdigit".
bool known_class(std::string_view name) {
    for (const char* known : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower",
                              "print", "punct", "space", "upper", "xdigit"})
        if (name == known)
            return true;
    return false;
}

// git's dowild, on NUL-ended texts.
Wild match_from(const unsigned char* p, const unsigned char* text, bool pathname,
                bool ignore_case) {
    // Kept so that a "**" at the very start of this call's pattern can be told from one that
    // follows another character.
    const unsigned char* pattern = p;
    for (; *p; ++text, ++p) {
        unsigned char p_ch = *p;
        unsigned char t_ch = *text;
        // A star may still match nothing at the end of the text; other pattern characters need a
        // byte. Longer star runs only shorten the text, hence the abort.
        if (t_ch == '\0' && p_ch != '*')
            return AbortAll;
        t_ch = fold(t_ch, ignore_case);
        p_ch = fold(p_ch, ignore_case);
        switch (p_ch) {
        case '\\':
            // If the backslash ends the pattern, p_ch becomes NUL and differs from t_ch, which is
            // not NUL here, so the return comes before the loop could step past the end.
            p_ch = *++p;
            if (t_ch != p_ch)
                return NoMatch;
            continue;
        default:
            if (t_ch != p_ch)
                return NoMatch;
            continue;
        case '?':
            if (pathname && t_ch == '/')
                return NoMatch;
            continue;
        case '*': {
            bool match_slash;
            if (*++p == '*') {
                // p is on the second star, so two back is the character before the first. It is
                // read only once it is known not to lie before the pattern's start.
                const unsigned char* before = p - 2;
                while (*++p == '*') {
                }
                if ((before < pattern || *before == '/') &&
                    (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
                    if (p[0] == '/' && match_from(p + 1, text, pathname, ignore_case) == Match)
                        return Match;
                    match_slash = true;
                } else {
                    match_slash = !pathname;
                }
            } else {
                match_slash = !pathname;
            }
            // A star that ends the pattern takes all the remaining text, unless it would have to
            // cross a slash.
            if (*p == '\0') {
                if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/'))
                    return NoMatch;
                return Match;
            }
            // A single star before "/" has one possible end, the next slash, so no backtracking is
            // needed.
            if (!match_slash && *p == '/') {
                auto slash = std::strchr(reinterpret_cast<const char*>(text), '/');
                if (!slash)
                    return NoMatch;
                text = reinterpret_cast<const unsigned char*>(slash);
                break; // the loop's step consumes the slash
            }
            for (;;) {
                if (t_ch == '\0')
                    break;
                // When a literal follows the star, only places where that byte occurs can match;
                // skipping to them saves a recursive call for each byte between.
                if (!is_wildcard(static_cast<char>(*p))) {
                    unsigned char literal = fold(*p, ignore_case);
                    while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
                        t_ch = fold(t_ch, ignore_case);
                        if (t_ch == literal)
                            break;
                        ++text;
                    }
                    if (t_ch != literal)
                        return NoMatch;
                }
                Wild matched = match_from(p, text, pathname, ignore_case);
                if (matched != NoMatch) {
                    // A star that may cross slashes ignores AbortToStarStar and tries further on;
                    // the other results are final for it.
                    if (!match_slash || matched != AbortToStarStar)
                        return matched;
                } else if (!match_slash && t_ch == '/') {
                    return AbortToStarStar;
                }
                t_ch = *++text;
            }
            return AbortAll;
        }
        case '[': {
            p_ch = *++p;
            if (p_ch == '^')
                p_ch = '!';
            bool negated = p_ch == '!';
            if (negated)
                p_ch = *++p;
            unsigned char previous = 0;
            bool matched = false;
            // The body runs before "]" is tested for, so a "]" placed first is a member: "[]a]"
            // holds "]" and "a".
            do {
                if (!p_ch)
                    return AbortAll;
                if (p_ch == '\\') {
                    p_ch = *++p;
                    if (!p_ch)
                        return AbortAll;
                    if (t_ch == p_ch)
                        matched = true;
                } else if (p_ch == '-' && previous && p[1] && p[1] != ']') {
                    p_ch = *++p;
                    if (p_ch == '\\') {
                        p_ch = *++p;
                        if (!p_ch)
                            return AbortAll;
                    }
                    if (t_ch <= p_ch && t_ch >= previous) {
                        // t_ch is already lowercase when case is ignored, so a range such as "A-Z"
                        // is tried again with its uppercase form: "q" is tested as "Q".
                        matched = true;
                    } else if (ignore_case && std::islower(t_ch)) {
                        auto upper = static_cast<unsigned char>(std::toupper(t_ch));
                        if (upper <= p_ch && upper >= previous)
                            matched = true;
                    }
                    // Zero becomes the next previous, so the end of a range cannot start another:
                    // in "[a-c-e]" the second "-" is an ordinary member.
                    p_ch = 0;
                } else if (p_ch == '[' && p[1] == ':') {
                    const unsigned char* start = p += 2;
                    while ((p_ch = *p) && p_ch != ']')
                        ++p;
                    if (!p_ch)
                        return AbortAll;
                    // Leaves out the closing colon: in "[:digit:]", p is on "]", 6 past start,
                    // which gives 5.
                    std::ptrdiff_t length = p - start - 1;
                    if (length < 0 || p[-1] != ':') {
                        // No ":]": an ordinary "[".
                        p = start - 2;
                        p_ch = '[';
                        if (t_ch == p_ch)
                            matched = true;
                        // In a do-while this still runs the condition, so "[" becomes previous and
                        // reading resumes at the ":" after it.
                        continue;
                    }
                    std::string_view name(reinterpret_cast<const char*>(start),
                                          static_cast<std::size_t>(length));
                    if (!known_class(name))
                        return AbortAll;
                    // Folding has made t_ch lowercase, so "upper" would hold no letter if
                    // lowercase ones were not accepted here.
                    if (class_holds(name, t_ch) ||
                        (ignore_case && name == "upper" && std::islower(t_ch)))
                        matched = true;
                    p_ch = 0;
                } else if (t_ch == p_ch) {
                    matched = true;
                }
            } while (previous = p_ch, (p_ch = *++p) != ']');
            // Equal flags mean a listed byte in a negated set or an unlisted one in a plain set.
            // With pathname even "[!a]" cannot take a slash.
            if (matched == negated || (pathname && t_ch == '/'))
                return NoMatch;
            continue;
        }
        }
    }
    return *text ? NoMatch : Match;
}

bool same_text(std::string_view a, std::string_view b, bool ignore_case) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(static_cast<unsigned char>(a[i]), ignore_case) !=
            fold(static_cast<unsigned char>(b[i]), ignore_case))
            return false;
    return true;
}

// Trailing spaces go, unless a backslash escapes them.
void trim_trailing_spaces(std::string& line) {
    // Where the run of spaces at the end begins; the line's size while there is none.
    std::size_t spaces_from = line.size();
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            // Only the first space of a run sets the mark; a later character that is not a space
            // clears it, so inner spaces stay.
            if (spaces_from == line.size())
                spaces_from = i;
            continue;
        }
        if (line[i] == '\\' && ++i == line.size())
            return;
        spaces_from = line.size();
    }
    line.resize(spaces_from);
}

IgnorePattern parse_pattern(std::string_view text) {
    IgnorePattern parsed;
    if (text.starts_with('!')) {
        parsed.negative = true;
        text.remove_prefix(1);
    }
    // The literal part is measured before a trailing "/" goes, as git measures it.
    std::size_t literal = 0;
    while (literal < text.size() && !is_wildcard(text[literal]))
        ++literal;
    if (text.ends_with('/')) {
        parsed.folders_only = true;
        text.remove_suffix(1);
    }
    // Tested after the trailing slash is gone, so "build/" matches at all depths, while the
    // leading slash of "/build" still ties it to the base.
    parsed.name_only = text.find('/') == std::string_view::npos;
    parsed.pattern = std::string(text);
    // For "build/" the count was 6 with the slash and the stored pattern has 5 bytes; the cap
    // makes it compare as fully literal.
    parsed.literal_length = std::min(literal, parsed.pattern.size());
    parsed.ends_with =
        text.starts_with('*') && std::none_of(text.begin() + 1, text.end(), is_wildcard);
    return parsed;
}

bool match_name(const IgnorePattern& p, std::string_view name, bool ignore_case) {
    // An empty pattern, as "!" or "/" leaves, also ends here and equals no name that has text.
    if (p.literal_length == p.pattern.size())
        return same_text(p.pattern, name, ignore_case);
    if (p.ends_with) {
        // For "*.o" the tail is ".o"; "main.o" has 6 bytes, so its bytes from 4 on are compared.
        std::string_view tail = std::string_view(p.pattern).substr(1);
        return tail.size() <= name.size() &&
               same_text(tail, name.substr(name.size() - tail.size()), ignore_case);
    }
    std::string text(name);
    return match_from(reinterpret_cast<const unsigned char*>(p.pattern.c_str()),
                      reinterpret_cast<const unsigned char*>(text.c_str()), false,
                      ignore_case) == Match;
}

bool match_path(const IgnorePattern& p, std::string_view path, std::string_view base,
                bool ignore_case) {
    std::string_view pattern = p.pattern;
    std::size_t literal = p.literal_length;
    if (pattern.starts_with('/')) {
        pattern.remove_prefix(1);
        literal = literal ? literal - 1 : 0;
    }
    if (!base.empty()) {
        if (path.size() < base.size() || !same_text(path.substr(0, base.size()), base, ignore_case))
            return false;
        // The base ends in "/", so what remains is relative to the list's folder and starts
        // without a slash.
        path.remove_prefix(base.size());
    }
    if (literal) {
        if (literal > path.size() ||
            !same_text(pattern.substr(0, literal), path.substr(0, literal), ignore_case))
            return false;
        pattern.remove_prefix(literal);
        path.remove_prefix(literal);
        // If only the pattern is used up, match_from answers NoMatch: "doc/a" does not match
        // "doc/a/b" itself. entry_ignored covers that path by testing its leading folders.
        if (pattern.empty() && path.empty())
            return true;
    }
    std::string pattern_text(pattern);
    std::string text(path);
    return match_from(reinterpret_cast<const unsigned char*>(pattern_text.c_str()),
                      reinterpret_cast<const unsigned char*>(text.c_str()), true,
                      ignore_case) == Match;
}

} // namespace

bool wildcard_match(const char* pattern, const char* text, bool pathname, bool ignore_case) {
    return match_from(reinterpret_cast<const unsigned char*>(pattern),
                      reinterpret_cast<const unsigned char*>(text), pathname, ignore_case) == Match;
}

IgnoreList parse_ignore_list(std::string_view text, std::string base) {
    IgnoreList list{std::move(base), {}};
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // Only a "#" in the first column makes a comment; "\#" passes on, and the matcher takes
        // the escaped "#" literally.
        if (line.empty() || line.starts_with('#'))
            continue;
        std::string kept(line);
        trim_trailing_spaces(kept);
        if (kept.empty())
            continue;
        list.patterns.push_back(parse_pattern(kept));
    }
    return list;
}

std::optional<bool> list_verdict(const IgnoreList& list, std::string_view path, bool is_folder,
                                 bool ignore_case) {
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Walking backwards lets the first hit decide: with "*.log" then "!keep.log", "keep.log"
    // yields false and "a.log" falls through to true.
    for (auto it = list.patterns.rbegin(); it != list.patterns.rend(); ++it) {
        // A file below such a folder is not lost: entry_ignored asks about each leading folder,
        // with is_folder set, before the file.
        if (it->folders_only && !is_folder)
            continue;
        bool matched = it->name_only ? match_name(*it, name, ignore_case)
                                     : match_path(*it, path, list.base, ignore_case);
        if (matched)
            return !it->negative;
    }
    return std::nullopt;
}

} // namespace quillora
