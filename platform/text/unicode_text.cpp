#include "platform/text/unicode_text.hpp"

#include "platform/text/lossy_utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace quillora {

bool is_unicode_white_space(char32_t code_point) {
    return u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

bool is_blank_text(std::string_view text) {
    std::int32_t offset = 0;
    auto length = static_cast<std::int32_t>(text.size());
    while (offset < length) {
        UChar32 code_point = 0;
        U8_NEXT(text.data(), offset, length, code_point);
        if (code_point < 0 || !u_isUWhiteSpace(code_point))
            return false;
    }
    return true;
}

std::string unicode_lower(std::string_view text) {
    auto valid = lossy_utf8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t units = 0;
    u_strFromUTF8(nullptr, 0, &units, valid.data(), static_cast<std::int32_t>(valid.size()),
                  &status);
    status = U_ZERO_ERROR;
    std::vector<UChar> wide(static_cast<std::size_t>(units) + 1);
    u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &units, valid.data(),
                  static_cast<std::int32_t>(valid.size()), &status);
    if (U_FAILURE(status))
        return valid;
    // The lower-case form can be longer than the original (e.g. U+0130).
    std::vector<UChar> lower(static_cast<std::size_t>(units) * 3 + 1);
    status = U_ZERO_ERROR;
    auto lower_units = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()),
                                    wide.data(), units, "", &status);
    if (U_FAILURE(status))
        return valid;
    std::string out(static_cast<std::size_t>(lower_units) * 3 + 1, '\0');
    std::int32_t written = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &written, lower.data(),
                lower_units, &status);
    if (U_FAILURE(status))
        return valid;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

} // namespace quillora
