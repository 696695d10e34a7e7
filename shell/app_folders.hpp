#pragma once

#include <filesystem>

namespace quillora {

// The folders the application owns on this machine, each named by the application identifier:
// data ($XDG_DATA_HOME), local data (the same on Linux), configuration ($XDG_CONFIG_HOME), cache
// ($XDG_CACHE_HOME) and logs ($XDG_STATE_HOME/…/logs), each variable's default under `home`.
struct ApplicationFolders {
    std::filesystem::path data;
    std::filesystem::path local_data;
    std::filesystem::path config;
    std::filesystem::path cache;
    std::filesystem::path log;
};

ApplicationFolders application_folders(const std::filesystem::path& home);

} // namespace quillora
