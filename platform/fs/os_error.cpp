#include "platform/fs/os_error.hpp"

#include "platform/fs/guarded_opens.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace quillora {

std::string os_error_text(int error_number) {
    // A file refused at its opening for its size says which bound it passed.
    if (error_number == EFBIG)
        if (auto refused = take_open_refusal_reason())
            return fmt::format("{}: {} (os error {})", std::strerror(error_number), *refused,
                               error_number);
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string os_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_text(error.value());
    return error.message();
}

} // namespace quillora
