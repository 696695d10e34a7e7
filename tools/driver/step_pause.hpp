#pragma once

#include <filesystem>
#include <string>

namespace quillora {

// For tests that must change the disk at a known point: the first time the sync or the skills
// replacement reaches `step`, creates `folder`/paused and waits until `folder`/resume exists (at
// most 60 seconds) before the command goes on.
void pause_at_step(const std::string& step, const std::filesystem::path& folder);

} // namespace quillora
