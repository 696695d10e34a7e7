#pragma once

#include "core/sync/sync_error.hpp"
#include "core/sync/sync_intents.hpp"
#include "core/sync/sync_link.hpp"
#include "platform/fs/folder.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace quillora::sync {

inline constexpr const char* k_redownload_intent = "redownload";
inline constexpr const char* k_staging_prefix = ".quillora-staging-";
inline constexpr const char* k_backup_prefix = ".quillora-backup-";

// The backup folder's name that goes with the staging folder `staging_name`
// (".quillora-staging-<ms>" gives ".quillora-backup-<ms>").
[[nodiscard]] std::string backup_name_for(const std::string& staging_name);

// Records, in `intent_folder` (empty: nothing recorded), that a re-download of the open project
// folder `project` (at `project_path`) is about to make its staging folder `staging_name` and
// its backup folder (backup_name_for). Fails with the system's text.
[[nodiscard]] Result<SyncIntent> begin_redownload_intent(const std::filesystem::path& intent_folder,
                                                         const Folder& project,
                                                         const std::filesystem::path& project_path,
                                                         const std::string& staging_name);

// Adds to the intent what the swap needs settled: the entries of the open staging folder
// (names and identities), now whole, every entry under it as placed (identity, and a file's size
// and last-write time), and the link that the re-download writes last. Fails with
// the system's text.
[[nodiscard]] Status record_redownload_swap(SyncIntent& intent, const Folder& staging,
                                            const SyncMeta& link);

// Settles the re-downloads that a kill ended, from their intents in `intent_folder` (only those
// written before `started` that no running re-download holds): one whose link was written is
// finished (its backup and staging folders removed); any other is undone: the downloaded
// entries that were moved into the project and are still just as placed (nothing in them edited,
// added or removed since) go back to the staging folder, the others stay in the project, the
// project's own entries come back from the backup folder (never replacing anything), then the
// staging folder is removed, and the backup folder too once it is empty; a backup folder that still
// holds something stays. The project must still be the folder the intent names (not a link);
// anything else there is left alone. `stop` is asked before each; each intent taken up passes
// the sync step "redownload-settle" first (sync_hooks.hpp). Blocking file work.
// With `chosen`, only the re-downloads of the project folders it picks, by the folder's text as
// the intent names it (none: the intent cannot be read or names no folder).
using ProjectChoice = std::function<bool(const std::optional<std::string>& project)>;
void settle_left_redownloads(const std::filesystem::path& intent_folder,
                             std::chrono::system_clock::time_point started,
                             const std::function<bool()>& stop, const ProjectChoice& chosen = {});

// The project folders, as their intents name them (their canonical paths), that the re-downloads
// a kill ended before `started` left to settle. Reads the data folder alone.
[[nodiscard]] std::set<std::string>
left_redownload_projects(const std::filesystem::path& intent_folder,
                         std::chrono::system_clock::time_point started);

} // namespace quillora::sync
