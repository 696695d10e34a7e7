/*
 * Turns the caller's path into an absolute, normalized one and hands it to the desktop's file
 * manager, giving a failure of either step the same opening words.
 */
#include "core/environment/reveal.hpp"

#include "platform/desktop/file_manager.hpp"
#include "platform/fs/os_error.hpp"

namespace quillora {

Status reveal_in_file_manager(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error)
        return failure("cannot open file manager: " + os_error_text(error));
    if (auto shown = show_in_file_manager(absolute.lexically_normal()); !shown)
        return failure("cannot open file manager: " + shown.error());
    return {};
}

} // namespace quillora
