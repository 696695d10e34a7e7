#include "core/backend/state_store.hpp"

#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"

namespace quillora {

Result<std::filesystem::path> data_folder(const Backend& backend) {
    auto folder = backend->data;
    TRY(create_folders(folder));
    return folder;
}

} // namespace quillora
