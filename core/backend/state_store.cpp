#include "core/backend/state_store.hpp"

#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"

namespace quillora {

Result<std::filesystem::path> data_folder(const Backend& backend) {
    auto folder = backend->data;
    TRY(create_folders(folder));
    return folder;
}

Result<FileLock> lock_data_folder_across_processes(const Backend& backend) {
    auto folder = TRY(data_folder(backend));
    return FileLock::acquire(folder);
}

} // namespace quillora
