/*
 * Converts text between the forms that request URLs, headers and local folder names need, and
 * reads the clock in milliseconds. The functions keep no state. Decoded headers and folder names
 * pass through lossy_utf8 before they are used further, and the two number readers take the whole
 * text or give nothing.
 */
#include "core/sync/sync_text.hpp"

#include "platform/text/hex_digit.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/unicode_text.hpp"

#include <charconv>
#include <chrono>

namespace quillora::sync {

std::string normalize_server_url(std::string_view server_url) {
    std::string url(trim_unicode_space(server_url));
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    if (url.empty())
        return url;
    if (url.starts_with("http://") || url.starts_with("https://"))
        return url;
    return "https://" + url;
}

std::string bearer_header(std::string_view api_key) {
    return "Bearer " + std::string(trim_unicode_space(api_key));
}

std::string percent_decode_header(std::string_view bytes) {
    std::string decoded;
    decoded.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Both digits must lie inside the text, so a cut escape such as "%4" stays as it is. A "%"
        // that starts no valid escape is copied alone and the next byte is looked at afresh:
        // "%%41" gives "%A".
        if (bytes[i] == '%' && i + 2 < bytes.size()) {
            int high = hex_digit_value(bytes[i + 1]);
            int low = hex_digit_value(bytes[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(bytes[i]);
    }
    // Done once over all the bytes, because one character may be spread over several escapes:
    // "%C3%A9" is a single "é".
    return lossy_utf8(decoded);
}

std::string percent_encode_name(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : text) {
        // Where plain char is signed, bytes from 0x80 up are negative, and the shift below would
        // then index outside `digits`.
        auto byte = static_cast<unsigned char>(c);
        bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                          byte == '_' || byte == '~';
        if (unreserved) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(digits[byte >> 4]);
            encoded.push_back(digits[byte & 0xF]);
        }
    }
    return encoded;
}

std::string project_folder_name(std::string_view name) {
    // The byte tests below rely on valid UTF-8, where C2 is always the first of a two-byte
    // character and never the middle of another.
    std::string valid = lossy_utf8(name);
    std::string replaced;
    replaced.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        auto byte = static_cast<unsigned char>(valid[i]);
        bool forbidden = byte < 0x20 || byte == 0x7F || byte == '"' || byte == '*' || byte == '/' ||
                         byte == ':' || byte == '<' || byte == '>' || byte == '?' || byte == '\\' ||
                         byte == '|';
        // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
        if (byte == 0xC2 && i + 1 < valid.size() &&
            static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            // One "-" replaces the two-byte character, and the extra step skips its second byte,
            // which would be invalid UTF-8 on its own.
            replaced.push_back('-');
            ++i;
            continue;
        }
        replaced.push_back(forbidden ? '-' : valid[i]);
    }
    std::string trimmed(trim_unicode_space(replaced));
    std::string_view dots = trimmed;
    while (!dots.empty() && dots.front() == '.')
        dots.remove_prefix(1);
    while (!dots.empty() && dots.back() == '.')
        dots.remove_suffix(1);
    // Removing the dots can uncover white space, hence the second trim: ".. a .." becomes " a "
    // and then "a".
    std::string result(trim_unicode_space(dots));
    if (result.empty())
        return "quillora-project";
    return first_scalar_values(result, 80);
}

std::uint64_t now_millis() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock before 1970 gives a negative count, which the cast would turn into a huge one.
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

bool is_visible_header_value(std::string_view value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        // DEL and the bytes from 0x80 up are refused along with the control bytes. An empty value
        // passes.
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
            return false;
    }
    return true;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    text = trim_ascii_space(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars takes a leading "-" itself, so without this test "--5" and "+-5" would get
    // through after their first sign is cut.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    // Appended, not `"-" + text`, which GCC 12 at -O3 takes for overlapping copies (-Wrestrict).
    std::string digits = negative ? "-" : "";
    // The sign goes back in front before the conversion so that -9223372036854775808 can be read;
    // its digits alone exceed the largest positive value.
    digits += text;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The error covers numbers out of range, and the end test covers text after the digits, as in
    // "12a".
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    text = trim_ascii_space(text);
    // A "-" is left in place and fails the digit test below, so even "-0" gives nothing.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace quillora::sync
