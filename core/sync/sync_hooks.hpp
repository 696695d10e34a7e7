#pragma once

#include <functional>
#include <string_view>

namespace quillora::sync {

// Called at named steps of the sync's file work ("extract-file", "redownload-downloaded" (the
// re-download's zip is in, the project not yet touched), "redownload-staged" (its staging folder
// made, nothing extracted yet), "redownload-backup",
// "redownload-move-in", "pack-listed" (a folder of the project listed), "pack-walked",
// "pack-piece", "pack-file", "pack-done" (the zip finished and checked), "download-linked" (the
// download's hidden folder whole and linked), "download-placed" (renamed into its place),
// "upload-answered" (the service's reply to an upload read), "local-copies-listed" (a folder the
// local copies are looked for in listed, its sub-folders not yet entered), ...), so that tests can
// stop or pause the process there. Set it before any sync work runs; empty by default.
using SyncStepHook = std::function<void(std::string_view step)>;
void set_sync_step_hook(SyncStepHook hook);
void sync_step(std::string_view step);

} // namespace quillora::sync
