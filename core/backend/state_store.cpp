#include "core/backend/state_store.hpp"

#include "platform/fs/os_error.hpp"

namespace quillora {

Result<std::filesystem::path> data_folder(const Backend& backend) {
    auto folder = backend->data;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return failure(os_error_text(error));
    return folder;
}

} // namespace quillora
