/*
 * Works out per-user folders from the environment first, then from fallbacks: the password
 * database, fixed paths below home, or /tmp. Only home_folder can report failure; the others fall
 * back to a path. Callers pass the home folder into the two lookups that build on it.
 */
#include "platform/fs/known_folders.hpp"

#include "platform/fs/file.hpp"

#include <cstdlib>
#include <pwd.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace quillora {

Result<std::filesystem::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    // An empty HOME counts as unset. The entry lies in static storage that later calls may
    // overwrite, so its folder is copied out at once.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return std::filesystem::path(entry->pw_dir);
    return failure("Cannot determine home directory");
}

std::filesystem::path application_data_folder(const std::filesystem::path& home) {
    // A relative value is ignored, since it would depend on the working folder.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && data[0] == '/')
        return std::filesystem::path(data) / k_application_identifier;
    return home / ".local" / "share" / k_application_identifier;
}

std::filesystem::path system_temp_folder() {
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : folder;
}

std::filesystem::path xdg_user_folder(const std::filesystem::path& home, const char* key,
                                      const char* fallback) {
    std::filesystem::path config;
    if (const char* base = std::getenv("XDG_CONFIG_HOME"); base && *base && base[0] == '/')
        config = std::filesystem::path(base) / "user-dirs.dirs";
    else
        config = home / ".config" / "user-dirs.dirs";
    std::string text;
    // When the file cannot be opened, text stays empty and the loop ends at the fallback.
    if (auto file = open_regular_file(config))
        (void)file->read_to_end(text);
    std::istringstream lines(text);
    std::string line;
    std::string prefix = std::string("XDG_") + key + "_DIR=";
    while (std::getline(lines, line)) {
        if (!line.starts_with(prefix))
            continue;
        std::string value = line.substr(prefix.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // With key "MUSIC", the line XDG_MUSIC_DIR="$HOME/Songs" loses its prefix and quotes, then
        // the six characters of "$HOME/", giving home / "Songs".
        if (value.starts_with("$HOME/"))
            return home / value.substr(6);
        if (value == "$HOME")
            return home;
        // Other relative or empty values are passed over, and a later line may still match.
        if (!value.empty() && value.front() == '/')
            return value;
    }
    return home / fallback;
}

} // namespace quillora
