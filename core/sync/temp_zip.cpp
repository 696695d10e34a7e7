#include "core/sync/temp_zip.hpp"

#include "core/sync/sync_text.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/fs/output_file.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/uuid.hpp"

namespace quillora::sync {

Result<TempZip> create_temp_zip(std::string_view prefix, const std::string& name,
                                const std::filesystem::path& folder) {
    const auto place = folder.empty() ? system_temp_folder() : folder;
    std::string stem =
        std::string(prefix) + project_folder_name(name) + "-" + std::to_string(now_millis());
    constexpr int k_attempts = 8;
    for (int attempt = 0;; ++attempt) {
        auto path = place / (attempt == 0 ? stem + ".zip" : stem + "-" + new_uuid_v4() + ".zip");
        auto created = open_file(path, k_private_new_file);
        if (created)
            return TempZip{std::move(path), std::move(*created)};
        bool taken = file_info(path, Links::NoFollow).has_value();
        if (!taken || attempt + 1 == k_attempts)
            return failure(created.error());
    }
}

} // namespace quillora::sync
