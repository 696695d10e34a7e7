#include "core/projects/change_token.hpp"

#include <fmt/format.h>

#include <iterator>

namespace quillora {

void append_change_token(std::string& out, std::uint64_t size, const timespec& modified) {
    fmt::format_to(std::back_inserter(out), "{}:{}.{:09}", size,
                   static_cast<std::int64_t>(modified.tv_sec), modified.tv_nsec);
}

std::string change_token(std::uint64_t size, const timespec& modified) {
    std::string token;
    append_change_token(token, size, modified);
    return token;
}

std::uint64_t unix_millis(const timespec& time) {
    if (time.tv_sec < 0)
        return 0;
    return static_cast<std::uint64_t>(time.tv_sec) * 1000 +
           static_cast<std::uint64_t>(time.tv_nsec) / 1000000;
}

} // namespace quillora
