#pragma once

#include "platform/fs/file.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::sync {

// A new temporary zip of this call alone, open for writing.
struct TempZip {
    std::filesystem::path path;
    File file;
};

// Creates a temporary zip in `folder` (the backend's temporary folder; empty: the system's),
// exclusively and readable by the owner only: `prefix` + `project_folder_name(name)` + "-" +
// milliseconds + ".zip", or, when another call has that name already (two commands in one
// millisecond), the same name with "-" and a random UUID before ".zip". Fails with the system's
// text.
[[nodiscard]] Result<TempZip> create_temp_zip(std::string_view prefix, const std::string& name,
                                              const std::filesystem::path& folder = {});

} // namespace quillora::sync
