/*
 * Builds the application's folder paths from the XDG environment variables, each with a default
 * under the given home folder.
 */
#include "shell/app_folders.hpp"

#include "platform/fs/known_folders.hpp"

#include <cstdlib>

namespace quillora {

namespace {

// A relative or empty value counts as unset: with XDG_CACHE_HOME=tmp the cache stays under
// `home`/.cache. The null test must come before value[0] is read.
std::filesystem::path xdg_base(const char* variable, const std::filesystem::path& fallback) {
    const char* value = std::getenv(variable);
    return value && value[0] == '/' ? std::filesystem::path(value) : fallback;
}

} // namespace

ApplicationFolders application_folders(const std::filesystem::path& home) {
    ApplicationFolders folders;
    folders.data = application_data_folder(home);
    folders.local_data = folders.data;
    folders.config = xdg_base("XDG_CONFIG_HOME", home / ".config") / k_application_identifier;
    folders.cache = xdg_base("XDG_CACHE_HOME", home / ".cache") / k_application_identifier;
    folders.log =
        xdg_base("XDG_STATE_HOME", home / ".local/state") / k_application_identifier / "logs";
    return folders;
}

} // namespace quillora
