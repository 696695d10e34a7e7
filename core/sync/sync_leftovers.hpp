#pragma once

#include "core/backend/shutdown_check.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace quillora::sync {

// The folder of the sync commands' intents and records, inside the data folder `data`.
[[nodiscard]] std::filesystem::path sync_intent_folder(const std::filesystem::path& data);

// The text by which the start-up's settling knows the project folder `project_root` (see
// left_redownload_projects): its canonical path, or the text as given when it cannot be resolved
// (no settling names such a folder). Asks the file system that holds it.
[[nodiscard]] std::string settled_folder_key(const std::string& project_root);

// The start-up's settling of what sync commands ended by a kill left (only what was left before
// `started`, this process's start, and that no running command holds): re-downloads cut during
// their swap are finished or undone (settle_left_redownloads), the hidden folders of cut
// downloads removed (settle_left_downloads), the link files' temporaries of cut link writes
// removed (settle_left_links), and the temporary zips in `temp` removed
// (remove_abandoned_sync_zips). Stops at the shutdown, leaving the rest to the next start.
// Blocking file work, for a background job; failures are ignored.
void settle_sync_leftovers(const std::filesystem::path& data, const std::filesystem::path& temp,
                           std::chrono::system_clock::time_point started,
                           const ShutdownCheck& shutdown);

} // namespace quillora::sync
