/*
 * Parses an absolute URL into its parts the way browsers do and joins those parts back into text.
 * parse_web_url takes the scheme first, cuts the fragment and query off the end, then splits the
 * authority into credentials, host and port, and resolves the path last. Whether the scheme is
 * special decides which separators count, how the host is read and how the query is encoded. Parts
 * are stored already encoded, so serialize only has to join them. A part that is refused gives
 * nullopt, which ends the whole parse without a partial result.
 */
#include "platform/text/web_url.hpp"

#include "platform/text/hex_digit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace quillora {

namespace {

constexpr std::array<std::pair<std::string_view, int>, 5> k_special = {
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

// Answers two questions: is_special only asks whether there is a value, while parse_web_url
// compares the number to leave out a port that is the scheme's default.
std::optional<int> special_default_port(std::string_view scheme) {
    for (auto [name, port] : k_special)
        if (name == scheme)
            return port;
    return std::nullopt;
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Names the URL part being written. Each set adds its own reserved characters to the bytes that
// needs_encoding escapes for all of them.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
    // The test is on bytes, not characters, so each byte of a multi-byte UTF-8 character is
    // escaped: "é" becomes "%C3%A9".
    if (c < 0x20 || c >= 0x7F)
        return true;
    auto in = [c](std::string_view chars) { return chars.find(char(c)) != std::string_view::npos; };
    switch (set) {
    case EncodeSet::C0:
        return false;
    case EncodeSet::Fragment:
        return in(" \"<>`");
    case EncodeSet::Query:
        return in(" \"#<>");
    case EncodeSet::SpecialQuery:
        return in(" \"#<>'");
    case EncodeSet::Path:
        return in(" \"#<>?`{}");
    case EncodeSet::Userinfo:
        return in(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

// No set contains "%", so escapes already in the input pass through unchanged: "a%20b" stays as it
// is and is not escaped twice.
std::string encode(std::string_view text, EncodeSet set) {
    std::string out;
    for (unsigned char c : text) {
        if (needs_encoding(c, set))
            out += fmt::format("%{:02X}", c);
        else
            out.push_back(char(c));
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a "%" followed by two hex digits is decoded; an incomplete escape such as "%4" at
        // the end is copied literally.
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(char(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x").
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" has no digits left after its prefix and counts as zero.
    if (part.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = hex_digit_value(c);
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        value = value * radix + digit;
        // The cap lies above 2^32, the largest limit parse_ipv4 tests against, and sixteen times
        // the cap still fits in 64 bits. A very long run of digits therefore cannot wrap round to
        // a small, valid number.
        if (value > 0xFFFFFFFFull * 256)
            value = 0xFFFFFFFFull * 256; // already out of range; stays so
    }
    return value;
}

// The result has at least one part, even for empty text, so callers may use back() without a
// check. A separator at the end gives an empty last part. The parts are views into `text` and must
// not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        // One dot at the end is allowed, so the part before it is the one to judge.
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, is_digit))
        return true;
    return last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x' &&
           std::ranges::all_of(last.substr(2), [](char c) { return hex_digit_value(c) >= 0; });
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    // The last number fills all bytes the earlier ones leave over. For "127.1" there are two
    // numbers, so the last may use three bytes and the limit is 2^24.
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255,
                       (address >> 8) & 255, address & 255);
}

std::optional<std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    // Holds the index of the piece after the "::" gap. The gap itself takes up one piece while
    // reading, and a second "::" is refused because this is already set.
    std::optional<int> compress;
    std::size_t i = 0;
    // Reading past the end gives a null character, which is neither a digit nor a separator, so
    // the lookahead below needs no bounds checks.
    auto at = [&](std::size_t index) { return index < input.size() ? input[index] : '\0'; };
    if (at(0) == ':') {
        if (at(1) != ':')
            return std::nullopt;
        i = 2;
        compress = ++piece;
    }
    while (i < input.size()) {
        if (piece == 8)
            return std::nullopt;
        if (at(i) == ':') {
            if (compress)
                return std::nullopt;
            ++i;
            compress = ++piece;
            continue;
        }
        int value = 0, length = 0;
        while (length < 4 && hex_digit_value(at(i)) >= 0) {
            value = value * 16 + hex_digit_value(at(i));
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            // An embedded IPv4 address fills two pieces, so it can start no later than piece 6,
            // and it needs a digit before its first dot.
            if (length == 0 || piece > 6)
                return std::nullopt;
            // The digits just read as hexadecimal belong to the first decimal number, so the
            // position goes back to read them again.
            i -= length;
            int seen = 0;
            while (i < input.size()) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(i) == '.' && seen < 4)
                        ++i;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(i)))
                    return std::nullopt;
                while (is_digit(at(i))) {
                    int digit = at(i) - '0';
                    if (v4 == -1)
                        v4 = digit;
                    else if (v4 == 0)
                        return std::nullopt;
                    else
                        v4 = v4 * 10 + digit;
                    if (v4 > 255)
                        return std::nullopt;
                    ++i;
                }
                address[piece] = std::uint16_t(address[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4)
                    ++piece;
            }
            if (seen != 4)
                return std::nullopt;
            break;
        }
        if (at(i) == ':') {
            ++i;
            // A single colon at the end promises a piece that does not follow. In "1::" the second
            // colon is still unread here, so that form gets through.
            if (i >= input.size())
                return std::nullopt;
        } else if (i < input.size()) {
            return std::nullopt;
        }
        address[piece++] = std::uint16_t(value);
    }
    if (compress) {
        // Moves the pieces read after the gap to the end of the address, last one first, which
        // leaves the zeros in the middle. For "1::2" the 2 was stored at index 2; compress is 2
        // and piece is 3, so one swap puts it at index 7.
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // The longest run of zero pieces (longer than one) is written as "::".
    int best_start = -1, best_length = 1;
    for (int start = 0; start < 8;) {
        if (address[start] != 0) {
            ++start;
            continue;
        }
        int end = start;
        while (end < 8 && address[end] == 0)
            ++end;
        // The strict comparison keeps the first of two equally long runs: "1:0:0:2:0:0:3:4"
        // becomes "[1::2:0:0:3:4]".
        if (end - start > best_length) {
            best_start = start;
            best_length = end - start;
        }
        start = end;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int index = 0; index < 8; ++index) {
        if (ignore0 && address[index] == 0)
            continue;
        ignore0 = false;
        if (index == best_start) {
            // Past index 0 the piece before has already written one colon, so a single one
            // completes the "::".
            out += index == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", address[index]);
        if (index != 7)
            out += ':';
    }
    return out + "]";
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']'))
            return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        // The explicit length of 17 is needed because the list starts with a null character, which
        // would otherwise end it at once.
        for (char c : input)
            if (std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos)
                return std::nullopt;
        return encode(input, EncodeSet::C0);
    }
    // Decoding comes before the checks so that escapes cannot hide a forbidden character: "%2F"
    // turns into "/" and is refused, while "%65xample.com" becomes "example.com".
    std::string domain = percent_decode(input);
    for (auto& c : domain) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80)
            return std::nullopt; // would need IDNA
        if (byte <= 0x20 || byte == 0x7F ||
            std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
            return std::nullopt;
        c = lower(c);
    }
    if (domain.empty())
        return std::nullopt;
    if (ends_in_number(domain))
        return parse_ipv4(domain);
    return domain;
}

// The path after the authority, with "." and ".." segments applied.
std::string parse_path(std::string_view input, bool special) {
    if (input.empty())
        return special ? "/" : "";
    std::vector<std::string> segments;
    std::string_view rest = input.substr(1); // the leading separator
    for (;;) {
        // Special schemes treat a backslash as a separator too; for others it is ordinary text
        // within a segment.
        auto end = special ? rest.find_first_of("/\\") : rest.find('/');
        auto segment = rest.substr(0, end);
        bool last = end == std::string_view::npos;
        auto lowered = std::string(segment);
        std::ranges::transform(lowered, lowered.begin(), lower);
        bool dot = lowered == "." || lowered == "%2e";
        bool dot_dot =
            lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
        if (dot_dot) {
            // A ".." at the root has nothing to remove and is dropped, so the path cannot climb
            // above "/".
            if (!segments.empty())
                segments.pop_back();
            // An empty last segment keeps the slash at the end: "/a/b/.." becomes "/a/", not "/a".
            if (last)
                segments.emplace_back();
        } else if (dot) {
            if (last)
                segments.emplace_back();
        } else {
            segments.push_back(encode(segment, EncodeSet::Path));
        }
        if (last)
            break;
        rest.remove_prefix(end + 1);
    }
    std::string path;
    for (const auto& segment : segments)
        path += "/" + segment;
    return path;
}

} // namespace

bool WebUrl::is_special() const {
    return special_default_port(scheme).has_value();
}

std::string WebUrl::serialize() const {
    std::string out = scheme + ":";
    // A host that is present but empty still writes "//", which keeps it apart from a URL without
    // an authority. In the same way an empty query or fragment keeps its "?" or "#".
    if (host) {
        out += "//";
        if (!username.empty() || password) {
            out += username;
            if (password)
                out += ":" + *password;
            out += "@";
        }
        out += *host;
        if (port)
            out += fmt::format(":{}", *port);
    }
    out += path;
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

std::optional<WebUrl> parse_web_url(std::string_view raw) {
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!raw.empty() && is_c0_or_space(raw.front()))
        raw.remove_prefix(1);
    while (!raw.empty() && is_c0_or_space(raw.back()))
        raw.remove_suffix(1);
    std::string text;
    // Tabs and line breaks are removed from inside the text as well, so a URL broken over two
    // lines still parses.
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r')
            text.push_back(c);
    std::string_view input = text;

    WebUrl url;
    if (input.empty() || !is_alpha(input[0]))
        return std::nullopt;
    std::size_t colon = 1;
    while (colon < input.size() &&
           (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
            input[colon] == '-' || input[colon] == '.'))
        ++colon;
    // Text without a scheme is refused, but "localhost:8080" passes: "localhost" is read as the
    // scheme and "8080" becomes an opaque path without a host.
    if (colon >= input.size() || input[colon] != ':')
        return std::nullopt;
    for (char c : input.substr(0, colon))
        url.scheme.push_back(lower(c));
    input.remove_prefix(colon + 1);
    // This must follow the loop that fills the scheme, since is_special looks the scheme up.
    bool special = url.is_special();
    if (url.scheme == "file")
        return std::nullopt;

    // The fragment and the query come off the end first.
    if (auto hash = input.find('#'); hash != std::string_view::npos) {
        // The fragment has to go before the query is looked for, so that a "?" after the "#" stays
        // in the fragment.
        url.fragment = encode(input.substr(hash + 1), EncodeSet::Fragment);
        input = input.substr(0, hash);
    }
    if (auto question = input.find('?'); question != std::string_view::npos) {
        url.query = encode(input.substr(question + 1),
                           special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        input = input.substr(0, question);
    }

    if (special) {
        // Any number of slashes is accepted here, even none, so "http:example.com" has the host
        // "example.com".
        while (!input.empty() && (input[0] == '/' || input[0] == '\\'))
            input.remove_prefix(1);
    } else if (input.starts_with("//")) {
        input.remove_prefix(2);
    } else {
        // No authority: an opaque path ("mailto:..."), or a path that starts with "/".
        url.path = input.starts_with('/') ? parse_path(input, false) : encode(input, EncodeSet::C0);
        return url;
    }

    auto authority_end = special ? input.find_first_of("/\\") : input.find('/');
    auto authority = input.substr(0, authority_end);
    auto path =
        authority_end == std::string_view::npos ? std::string_view() : input.substr(authority_end);
    // The last "@" ends the credentials; earlier ones belong to them and are escaped, so
    // "a@b@host" gives the username "a%40b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        auto userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        auto split_at = userinfo.find(':');
        url.username = encode(userinfo.substr(0, split_at), EncodeSet::Userinfo);
        if (split_at != std::string_view::npos) {
            auto password = encode(userinfo.substr(split_at + 1), EncodeSet::Userinfo);
            // An empty password is left unset, so "user:@host" is written back as "user@host".
            if (!password.empty())
                url.password = std::move(password);
        }
        if (authority.empty())
            return std::nullopt;
    }
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    // Colons inside brackets belong to an IPv6 address; the first one outside them starts the
    // port.
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[')
            in_brackets = true;
        else if (authority[i] == ']')
            in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) {
            host_text = authority.substr(0, i);
            port_text = authority.substr(i + 1);
            break;
        }
    }
    if (special && host_text.empty())
        return std::nullopt;
    auto host = parse_host(host_text, special);
    if (!host)
        return std::nullopt;
    url.host = std::move(*host);
    // An empty host gets this far only for schemes that are not special, and then it may carry
    // neither credentials nor a port.
    if (url.host->empty() && (!url.username.empty() || url.password || port_text))
        return std::nullopt;
    if (port_text && !port_text->empty()) {
        std::uint32_t port = 0;
        for (char c : *port_text) {
            if (!is_digit(c))
                return std::nullopt;
            port = port * 10 + std::uint32_t(c - '0');
            // Checking after each digit also keeps a long run of digits from overflowing the
            // 32-bit value.
            if (port > 65535)
                return std::nullopt;
        }
        if (special_default_port(url.scheme) != int(port))
            url.port = std::uint16_t(port);
    }
    url.path = parse_path(path, special);
    return url;
}

} // namespace quillora
