#pragma once

#include "shell/dispatcher.hpp"

namespace quillora {

// The web-service sync commands: quillora_list_projects, quillora_download_project,
// quillora_redownload_project, quillora_upload_project, quillora_create_project,
// quillora_unlink_project, quillora_find_local_copies, quillora_sync_meta. They take no backend;
// their failures are error records (JSON objects), and their progress goes to every window as
// "quillora-sync-progress".
void add_sync_commands(CommandTable& table);

} // namespace quillora
