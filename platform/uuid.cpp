/*
 * Creates random UUIDs through libuuid and checks and normalises UUID text. parse_uuid strips a
 * prefix or braces, checks the characters, then the grouping, and returns the hyphenated
 * lower-case form. is_uuid_v4_text relies on that form by comparing the result with its input.
 */
#include "platform/uuid.hpp"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <array>
#include <cctype>

namespace quillora {

std::string new_uuid_v4() {
    uuid_t raw;
    uuid_generate_random(raw);
    // 36 characters and the terminating null that uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(raw, text);
    return text;
}

namespace {

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// `index` counts from zero in the caller's whole text, while the message counts from one.
std::string invalid_character(char c, std::size_t index) {
    return fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                       "[0-9a-fA-F-], found `{}` at {}",
                       c, index + 1);
}

} // namespace

Result<std::string> parse_uuid(std::string_view text) {
    std::size_t offset = 0;
    std::string_view body = text;
    if (body.starts_with("urn:uuid:")) {
        // The offset remembers how much was cut off, so that error positions refer to the text as
        // it was given.
        offset = 9;
        body.remove_prefix(9);
    } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
        offset = 1;
        body = body.substr(1, body.size() - 2);
    }

    // At this length every character must be a hex digit, so a hyphen is reported as an invalid
    // character, not as a grouping fault.
    if (body.size() == 32) {
        for (std::size_t i = 0; i < body.size(); ++i)
            if (!is_hex(body[i]))
                return failure(invalid_character(body[i], offset + i));
        auto l = lower(body);
        return fmt::format("{}-{}-{}-{}-{}", l.substr(0, 8), l.substr(8, 4), l.substr(12, 4),
                           l.substr(16, 4), l.substr(20));
    }

    for (std::size_t i = 0; i < body.size(); ++i)
        if (!is_hex(body[i]) && body[i] != '-')
            return failure(invalid_character(body[i], offset + i));

    bool has_hyphen = body.find('-') != std::string_view::npos;
    if (!has_hyphen)
        return failure(fmt::format("invalid length: expected length 32 for simple format, found {}",
                                   body.size()));

    static constexpr std::array<std::size_t, 5> k_group_lengths = {8, 4, 4, 4, 12};
    std::size_t group = 0;
    std::size_t start = 0;
    // The loop runs one step past the end so that the last group, which no hyphen follows, is
    // checked too.
    for (std::size_t i = 0; i <= body.size(); ++i) {
        if (i < body.size() && body[i] != '-')
            continue;
        if (group >= k_group_lengths.size()) {
            // Hyphens are counted over the whole body, since the loop stops at the sixth group but
            // the message gives the full number.
            std::size_t groups = 1;
            for (char c : body)
                groups += c == '-';
            return failure(fmt::format("invalid group count: expected 5, found {}", groups));
        }
        std::size_t length = i - start;
        if (length != k_group_lengths[group])
            return failure(fmt::format("invalid group length in group {}: expected {}, found {}",
                                       group, k_group_lengths[group], length));
        ++group;
        start = i + 1;
    }
    // Reached with too few groups: "12345678-1234" has two of the right length and reports 2.
    if (group != k_group_lengths.size())
        return failure(fmt::format("invalid group count: expected 5, found {}", group));
    return lower(body);
}

bool is_uuid_v4_text(std::string_view text) {
    // Index 14 is the version digit, after 8 + 1 + 4 + 1 characters; the size test must come first
    // to make it readable.
    if (text.size() != 36 || text[14] != '4')
        return false;
    auto parsed = parse_uuid(text);
    // Upper-case digits parse but come back changed, so they fail here.
    return parsed && *parsed == text;
}

} // namespace quillora
