#pragma once

#include "core/backend/backend.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/json/json_store.hpp"

#include <filesystem>

namespace quillora {

// The application data folder, created again when it has gone; fails with the system's text.
[[nodiscard]] Result<std::filesystem::path> data_folder(const Backend& backend);

} // namespace quillora
