/*
 * Wraps ICU to lower-case, count, cut, decode and classify UTF-8 text. Counting and cutting both
 * step through next_scalar, so they agree on where one character ends and the next begins, even in
 * malformed input. Functions that build new text repair it through lossy_utf8 or an ICU converter,
 * while cutting returns the original bytes untouched.
 */
#include "platform/text/unicode_text.hpp"

#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace quillora {

namespace {

// Decodes the scalar value at `offset` and moves past it; invalid bytes give U+FFFD.
UChar32 next_scalar(std::string_view text, std::int32_t& offset) {
    // U8_NEXT yields a negative value for an ill-formed sequence but still moves the offset on, so
    // the loops that call this function end on any input.
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset,
            static_cast<std::int32_t>(text.size()), c);
    return c < 0 ? 0xFFFD : c;
}

} // namespace

std::string unicode_lower(std::string_view text) {
    std::string valid = lossy_utf8(text);
    auto unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    // The root locale keeps the result the same on every machine; a Turkish locale, for instance,
    // would map "I" to a dotless i.
    unicode.toLower(icu::Locale::getRoot());
    std::string lowered;
    unicode.toUTF8String(lowered);
    return lowered;
}

std::size_t count_scalar_values(std::string_view text) {
    std::size_t count = 0;
    std::int32_t offset = 0;
    while (offset < static_cast<std::int32_t>(text.size())) {
        next_scalar(text, offset);
        ++count;
    }
    return count;
}

std::string first_scalar_values(std::string_view text, std::size_t count) {
    std::int32_t offset = 0;
    for (std::size_t taken = 0; taken < count && offset < static_cast<std::int32_t>(text.size());
         ++taken)
        next_scalar(text, offset);
    // The offset stands on a character boundary, so no sequence is split: for "aé" and a count of
    // 2 it goes 0, 1, 3 and three bytes are returned.
    return std::string(text.substr(0, static_cast<std::size_t>(offset)));
}

std::string decode_with_charset(std::string_view bytes, std::string_view charset) {
    std::string label(trim_ascii_space(charset));
    std::string lowered = label;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (label.empty() || lowered == "utf-8" || lowered == "utf8" || lowered == "unicode-1-1-utf-8")
        return lossy_utf8(bytes);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(label.c_str(), &status),
                                                                 &ucnv_close);
    // An unknown label makes ucnv_open fail, and the bytes are then read as UTF-8 instead of being
    // refused.
    if (U_FAILURE(status) || !converter)
        return lossy_utf8(bytes);
    icu::UnicodeString unicode(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(),
                               status);
    if (U_FAILURE(status))
        return lossy_utf8(bytes);
    std::string decoded;
    unicode.toUTF8String(decoded);
    return decoded;
}

bool is_unicode_white_space(char32_t code_point) {
    return u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

bool is_blank_text(std::string_view text) {
    std::int32_t offset = 0;
    auto length = static_cast<std::int32_t>(text.size());
    while (offset < length) {
        UChar32 code_point = 0;
        U8_NEXT(text.data(), offset, length, code_point);
        // A malformed sequence makes the text non-blank at once; empty text never enters the loop
        // and counts as blank.
        if (code_point < 0 || !u_isUWhiteSpace(code_point))
            return false;
    }
    return true;
}

} // namespace quillora
