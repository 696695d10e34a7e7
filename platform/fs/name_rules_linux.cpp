/*
 * Judges names by their bytes alone, so "c:" is an ordinary name and a NUL disqualifies one.
 */
#include "platform/fs/name_rules.hpp"

namespace quillora {

bool is_path_separator(char c) {
    return c == '/';
}

bool is_drive_prefix(std::string_view) {
    return false;
}

bool can_name_file(std::string_view name) {
    return !name.empty() && name.find('\0') == std::string_view::npos;
}

} // namespace quillora
