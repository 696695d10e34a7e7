/*
 * Names the folder of the sync intents and runs the start-up's clean-up over it and the temporary
 * folder. The four steps run one after another on the calling thread, each with the same start
 * time and the same stop question.
 */
#include "core/sync/sync_leftovers.hpp"

#include "core/sync/link_leftovers.hpp"
#include "core/sync/project_download.hpp"
#include "core/sync/redownload_settle.hpp"
#include "core/sync/temp_zip.hpp"
#include "platform/fs/file_status.hpp"

namespace quillora::sync {

std::filesystem::path sync_intent_folder(const std::filesystem::path& data) {
    return data / "sync-intents";
}

std::string settled_folder_key(const std::string& project_root) {
    auto canonical = canonical_path(project_root);
    return canonical ? canonical->native() : project_root;
}

void settle_sync_leftovers(const std::filesystem::path& data, const std::filesystem::path& temp,
                           std::chrono::system_clock::time_point started,
                           const ShutdownCheck& shutdown) {
    // Holds the check by reference and asks it anew at each call, so a shutdown raised midway is
    // noticed by a step already running.
    auto stop = [&shutdown] { return shutdown.raised(); };
    auto intents = sync_intent_folder(data);
    settle_left_redownloads(intents, started, stop);
    settle_left_downloads(intents, started, stop);
    settle_left_links(intents, started, stop);
    remove_abandoned_sync_zips(temp, started, stop);
}

} // namespace quillora::sync
