#pragma once

#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

inline constexpr const char* k_application_identifier = "com.quillora.app";

// The user's home folder: $HOME, else the password database; "Cannot determine home directory".
[[nodiscard]] Result<std::filesystem::path> home_folder();

// The per-user data folder of the application: $XDG_DATA_HOME (else ~/.local/share) joined with
// the application identifier.
std::filesystem::path application_data_folder(const std::filesystem::path& home);

// The system temporary folder.
std::filesystem::path system_temp_folder();

// A folder named by the XDG user-dirs file ("DOCUMENTS", "DOWNLOAD"), else home/<fallback>.
std::filesystem::path xdg_user_folder(const std::filesystem::path& home, const char* key,
                                      const char* fallback);

} // namespace quillora
