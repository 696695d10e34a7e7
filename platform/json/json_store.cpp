#include "platform/json/json_store.hpp"

#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quillora {

Result<Json> parse_json(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return failure(error.what());
    }
}

Result<OrderedJson> parse_ordered_json(std::string_view text) {
    try {
        return OrderedJson::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return failure(error.what());
    }
}

Result<std::string> read_file_text(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failure(os_error_text(errno));
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int error_number = errno;
            ::close(fd);
            return failure(os_error_text(error_number));
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

} // namespace quillora
