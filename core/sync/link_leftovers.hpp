#pragma once

#include "core/sync/sync_error.hpp"
#include "core/sync/sync_intents.hpp"
#include "core/sync/sync_link.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>

namespace quillora {
class Folder;
}

namespace quillora::sync {

inline constexpr const char* k_link_intent = "link";

// Writes the link of the open folder `folder` as write_sync_metadata does, the folder first
// named by an intent in `intent_folder` (nothing is recorded when it is empty) that lives while
// the link is written: a kill during the write leaves the link file's temporary in the user's
// folder, and the next start removes it there (settle_left_links). A failure to record the intent
// does not keep the link from being written.
[[nodiscard]] SyncStatus write_recorded_sync_metadata(const std::filesystem::path& intent_folder,
                                                      const Folder& folder, const SyncMeta& meta);

// Names the open folder `folder` (its place now and its identity) in an intent of its own in
// `intent_folder`, held while its link is written; none when it cannot be recorded (or
// `intent_folder` is empty).
[[nodiscard]] std::optional<SyncIntent>
begin_link_intent(const std::filesystem::path& intent_folder, const Folder& folder);

// Removes from the open folder `folder` the temporaries of its link file
// (".quillora-sync.<uuid>.tmp") that writes ended by a kill left: regular files last written
// before `before` that no write in progress holds. Failures are ignored.
void remove_abandoned_link_temporaries(const Folder& folder, const timespec& before);

// The moment `time` as the file system stamps it.
[[nodiscard]] timespec file_time_of(std::chrono::system_clock::time_point time);

// Settles the link intents in `intent_folder` that kills left (written before `started`, held by
// no running command): in the folder each names, while it is still that very folder (not a link
// by now), the link file's temporaries last written before `started` are removed. `stop` is
// asked before each. Blocking file work; failures are ignored.
void settle_left_links(const std::filesystem::path& intent_folder,
                       std::chrono::system_clock::time_point started,
                       const std::function<bool()>& stop);

} // namespace quillora::sync
