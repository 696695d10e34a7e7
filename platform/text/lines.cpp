/*
 * Cuts text into lines without copying: "a\r\n\nb" gives "a", "" and "b", and empty text gives no
 * lines.
 */
#include "platform/text/lines.hpp"

namespace quillora {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        // The last line had no line feed.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

} // namespace quillora
